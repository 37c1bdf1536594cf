/*
 * Tests FastDDSSubscriber against a real DDS participant: constructor argument checks, the reader
 * QoS each profile applies, the topic-name prefix, cleanup after a failed topic creation, the
 * listener's matched flag, callback thinning by the filtering factor, and a callback that throws.
 * Most tests build a subscriber on the fixture's participant and call one of its
 * Initialize…Profile methods, which creates the topic and reader. They then drive it either
 * straight through its listener or through a SameTopicWriter on the same participant. Unique topic
 * names keep cases apart, and a final DeleteIfEmpty shows that destroying the subscriber removed
 * everything it created. The last test uses two UDP nodes to check that an interface name in a
 * whitelist is accepted.
 */
#include "varnik/middleware2/fastdds_subscriber.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dds_test_support.h"
#include "std_msgs/msg/BoolPubSubTypes.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/nodes.h"
#include "varnik_uma_msgs/msg/RPCRequestPubSubTypes.h"

namespace varnik::middleware2 {
namespace {

using namespace eprosima::fastdds::dds;
using test::UniqueTopic;
using test::WaitUntil;
using ::testing::ElementsAre;

using IdType = varnik_uma_msgs::msg::RPCRequestPubSubType;
using IdMessage = varnik_uma_msgs::msg::RPCRequest;
using IdSubscriber = FastDDSSubscriber<IdType>;

// A bare participant: tests that create entities end by deleting it, which the library refuses while
// anything is left on it.
class SubscriberTest : public ::testing::Test {
protected:
    DomainParticipant* participant() const { return participant_.get(); }

    // Owns the participant for each test; DeleteIfEmpty returning true is how tests check that
    // every subscriber left nothing on it.
    test::ScopedParticipant participant_;
};

// The message pointer is checked before the factor, so null with factor 0 still reports the
// nullptr text; only a valid message with factor 0 reaches the out_of_range check.
TEST_F(SubscriberTest, BadArgumentsThrowBeforeRegistering)
{
    IdMessage message;
    struct Case {
        IdMessage* message;
        uint32_t factor;
        bool invalid_argument; // else out_of_range
        const char* text;
    };
    const std::vector<Case> cases{
        {nullptr, 1, true, "Input param <message> is nullptr"},
        {nullptr, 0, true, "Input param <message> is nullptr"},
        {&message, 0, false, "Input param <filtering_factor> must be positive"},
    };
    for (const Case& c : cases) {
        try {
            // Constructed inside the try, so a throwing constructor leaves nothing to destroy;
            // reaching ADD_FAILURE means a bad argument was accepted.
            IdSubscriber subscriber(
                participant(), UniqueTopic(), [] {}, c.message, c.factor);
            ADD_FAILURE() << "constructed with " << c.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const std::out_of_range& e) {
            EXPECT_FALSE(c.invalid_argument);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    // An empty find_type result shows the type was never registered, so both checks run before any
    // registration.
    EXPECT_TRUE(participant()->find_type("varnik_uma_msgs::msg::dds_::RPCRequest_").empty());
}

// The table expects the realtime profile to ignore depth, depth 10 to give history 10 and
// max_samples 100, and depths 1, 0 and -5 all to give history 1 and max_samples 10.
struct ReaderProfileCase {
    const char* label;
    bool realtime;
    int depth;
    ReliabilityQosPolicyKind reliability;
    int32_t history_depth;
    int32_t max_samples;
    // Checked against both max_samples_per_instance and allocated_samples, which the table keeps
    // equal to the history depth.
    int32_t per_instance_and_allocated;
};

// The reader QoS actually applied, read back from the created reader, against the profile tables.
TEST_F(SubscriberTest, ProfilesApplyTheirReaderQos)
{
    const std::vector<ReaderProfileCase> cases{
        {"realtime", true, 0, BEST_EFFORT_RELIABILITY_QOS, 1, 10, 1},
        {"default 10", false, 10, RELIABLE_RELIABILITY_QOS, 10, 100, 10},
        {"default 1", false, 1, RELIABLE_RELIABILITY_QOS, 1, 10, 1},
        {"default 0", false, 0, RELIABLE_RELIABILITY_QOS, 1, 10, 1},
        {"default -5", false, -5, RELIABLE_RELIABILITY_QOS, 1, 10, 1},
    };
    IdMessage message;
    int index = 0;
    for (const ReaderProfileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh topic suffix per case, a null callback and factor 1; the subscriber is destroyed
        // at the end of each iteration.
        IdSubscriber subscriber(
            participant(), UniqueTopic("_" + std::to_string(index++)), nullptr, &message, 1);
        if (c.realtime) {
            subscriber.InitializeRealtimeSocketProfile();
        } else {
            subscriber.InitializeDefaultProfile(c.depth);
        }
        ASSERT_NE(subscriber.reader(), nullptr);
        const DataReaderQos& qos = subscriber.reader()->get_qos();
        // The subscriber's default reader QoS, used as the baseline for every field the profiles
        // are expected to leave alone.
        const DataReaderQos stock = subscriber.reader()->get_subscriber()->get_default_datareader_qos();

        EXPECT_EQ(qos.durability().kind, VOLATILE_DURABILITY_QOS);
        EXPECT_EQ(qos.reliability().kind, c.reliability);
        // Only the realtime profile sets a blocking time, 0 s and 50,000 ns (50 µs); the default
        // profile keeps the stock value.
        EXPECT_EQ(qos.reliability().max_blocking_time,
            c.realtime ? eprosima::fastrtps::Duration_t(0, 50000) : stock.reliability().max_blocking_time);
        EXPECT_EQ(qos.history().kind, KEEP_LAST_HISTORY_QOS);
        EXPECT_EQ(qos.history().depth, c.history_depth);
        EXPECT_EQ(qos.resource_limits().max_samples, c.max_samples);
        EXPECT_EQ(qos.resource_limits().max_samples_per_instance, c.per_instance_and_allocated);
        EXPECT_EQ(qos.resource_limits().allocated_samples, c.per_instance_and_allocated);
        EXPECT_EQ(qos.resource_limits().extra_samples, 1);
        EXPECT_EQ(qos.resource_limits().max_instances, stock.resource_limits().max_instances);
        EXPECT_EQ(qos.endpoint().history_memory_policy,
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
        EXPECT_EQ(qos.data_sharing().kind(), OFF);
        EXPECT_TRUE(qos.data_sharing().shm_directory().empty());
        EXPECT_TRUE(qos.data_sharing().domain_ids().empty());
        EXPECT_EQ(qos.liveliness(), stock.liveliness());
        EXPECT_EQ(qos.ownership(), stock.ownership());
        EXPECT_EQ(qos.deadline(), stock.deadline());
    }
    // Succeeds only if each iteration's subscriber removed its entities when it went out of scope.
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

TEST_F(SubscriberTest, TopicNameGetsPrefix)
{
    IdMessage message;
    // An empty name is accepted at construction and still gets the prefix.
    EXPECT_EQ(IdSubscriber(participant(), "", nullptr, &message, 1).topic_name(), "rt/");
    const std::string name = UniqueTopic();
    IdSubscriber subscriber(participant(), name, nullptr, &message, 1);
    EXPECT_EQ(subscriber.topic_name(), "rt/" + name);
    // Construction alone creates no topic; it appears only once a profile is initialized.
    EXPECT_EQ(participant()->lookup_topicdescription("rt/" + name), nullptr);
    subscriber.InitializeRealtimeSocketProfile();
    EXPECT_EQ(subscriber.reader()->get_topicdescription()->get_name(), "rt/" + name);
    EXPECT_EQ(subscriber.reader()->get_topicdescription()->get_type_name(),
        "varnik_uma_msgs::msg::dds_::RPCRequest_");
}

// The second subscriber's topic creation fails because the first already holds that topic name on
// this participant. The second's destructor must still clean up what it did create, and releasing
// the first then empties the participant.
TEST_F(SubscriberTest, TopicFailureLeavesOnlyTheSubscriberToDelete)
{
    const std::string name = UniqueTopic();
    IdMessage message;
    auto first = std::make_unique<IdSubscriber>(participant(), name, nullptr, &message, 1);
    first->InitializeDefaultProfile(10);
    {
        IdSubscriber second(participant(), name, nullptr, &message, 1);
        try {
            second.InitializeRealtimeSocketProfile();
            FAIL() << "a duplicate topic was created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create DDS subscriber topic");
        }
        // A failed initialization leaves the reader null.
        EXPECT_EQ(second.reader(), nullptr);
    }
    first.reset();
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

// Feeds synthetic status changes straight to the listener. The expected flag is set by the first
// +1, kept through +2 and 0, cleared by -1, and not set again by the later +2.
TEST_F(SubscriberTest, MatchedFlagFollowsCountChanges)
{
    IdMessage message;
    IdSubscriber subscriber(participant(), UniqueTopic(), nullptr, &message, 1);
    auto& listener = subscriber.listener();
    struct Step {
        int32_t change;
        bool matched_after;
    };
    const std::vector<Step> steps{
        {1, true}, {2, true}, {0, true}, {-1, false}, {2, false}, {-2, false}, {0, false}};
    for (const Step& step : steps) {
        SubscriptionMatchedStatus status;
        status.current_count_change = step.change;
        // Only current_count_change is filled in; the other status fields keep their defaults.
        listener.on_subscription_matched(nullptr, status);
        EXPECT_EQ(listener.matched(), step.matched_after) << "after change " << step.change;
    }
}

// A live writer sets the flag on matching and clears it when it goes away.
TEST_F(SubscriberTest, MatchedFlagFollowsARealWriter)
{
    const std::string name = UniqueTopic();
    IdMessage message;
    IdSubscriber subscriber(participant(), name, nullptr, &message, 1);
    subscriber.InitializeDefaultProfile(10);
    EXPECT_FALSE(subscriber.listener().matched());
    // Given the already prefixed name, so the writer meets the reader on the same topic.
    auto writer = std::make_unique<test::SameTopicWriter>(participant(), subscriber.topic_name(), true);
    // Matching happens asynchronously on the library's threads, hence the polling.
    EXPECT_TRUE(WaitUntil([&] { return subscriber.listener().matched(); }));
    writer.reset();
    EXPECT_TRUE(WaitUntil([&] { return !subscriber.listener().matched(); }));
}

// Records, under its own lock, the id the owner's message held at each callback.
struct CallbackLog {
    // Guards ids, since Record runs on the listener thread while the test polls size.
    std::mutex mutex;
    std::vector<uint16_t> ids;
    // Must point at the subscriber's destination message before any sample arrives, as Record
    // reads through it.
    const IdMessage* message = nullptr;

    void Record()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Reads the id the subscriber has just written into the message, so the log shows which
        // sample was current at each callback.
        ids.push_back(message->request_id());
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ids.size();
    }
};

// Writes ids 1..count reliably and returns once the reader has taken all of them.
void WriteIds(DataWriter* writer, DataReader* reader, uint16_t count)
{
    for (uint16_t id = 1; id <= count; ++id) {
        IdMessage sample;
        sample.request_id(id);
        ASSERT_TRUE(writer->write(&sample));
    }
    // An ASSERT failing here returns from WriteIds only, not from the calling test. After the 5 s
    // acknowledgement wait, the unread count reaching 0 means the listener has taken every sample.
    ASSERT_EQ(writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(5, 0)),
        eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
    ASSERT_TRUE(WaitUntil([&] { return reader->get_unread_count() == 0; }));
}

// Factor 3 and seven samples: the callback runs after the third and the sixth, and the owner's message
// still receives the seventh.
TEST_F(SubscriberTest, FilteringFactorThinsCallbacksNotReception)
{
    const std::string name = UniqueTopic();
    IdMessage message;
    CallbackLog log;
    log.message = &message;
    // With factor 3, ids 1 to 7 are expected to produce callbacks at ids 3 and 6 only.
    auto subscriber = std::make_unique<IdSubscriber>(
        participant(), name, [&log] { log.Record(); }, &message, 3);
    subscriber->InitializeDefaultProfile(10);
    auto writer = std::make_unique<test::SameTopicWriter>(participant(), subscriber->topic_name(), true);
    ASSERT_TRUE(WaitUntil([&] { return subscriber->listener().matched(); }));

    WriteIds(writer->writer(), subscriber->reader(), 7);
    // Waits for both callbacks; the seventh sample updates the message without a third callback.
    ASSERT_TRUE(WaitUntil([&] { return log.size() == 2; }));
    // Deleting the reader ends the listener's access to the message before it is read here.
    writer.reset();
    subscriber.reset();
    // log.ids is read without the lock because the subscriber, and with it the listener, is gone.
    EXPECT_THAT(log.ids, ElementsAre(3, 6));
    // 7 shows the message was still filled for a sample that triggered no callback.
    EXPECT_EQ(message.request_id(), 7);
}

TEST_F(SubscriberTest, EmptyCallbackStillTakesSamples)
{
    const std::string name = UniqueTopic();
    IdMessage message;
    // A null callback: the listener is expected to take samples into the message all the same.
    auto subscriber = std::make_unique<IdSubscriber>(participant(), name, nullptr, &message, 1);
    subscriber->InitializeDefaultProfile(10);
    auto writer = std::make_unique<test::SameTopicWriter>(participant(), subscriber->topic_name(), true);
    ASSERT_TRUE(WaitUntil([&] { return subscriber->listener().matched(); }));

    WriteIds(writer->writer(), subscriber->reader(), 2);
    writer.reset();
    subscriber.reset();
    // 2 is the last id WriteIds wrote.
    EXPECT_EQ(message.request_id(), 2);
}

// A throwing callback is contained on the listener thread; later samples keep arriving.
TEST_F(SubscriberTest, CallbackExceptionIsContained)
{
    const std::string name = UniqueTopic();
    IdMessage message;
    std::atomic<int> calls{0};
    // The callback throws on every call; reaching 3 calls shows each later sample was still
    // delivered after the first throw.
    auto subscriber = std::make_unique<IdSubscriber>(
        participant(), name,
        [&calls] {
            ++calls;
            throw std::runtime_error("callback failure");
        },
        &message, 1);
    subscriber->InitializeDefaultProfile(10);
    auto writer = std::make_unique<test::SameTopicWriter>(participant(), subscriber->topic_name(), true);
    ASSERT_TRUE(WaitUntil([&] { return subscriber->listener().matched(); }));

    WriteIds(writer->writer(), subscriber->reader(), 3);
    EXPECT_TRUE(WaitUntil([&] { return calls.load() == 3; }));
}

// Two participants over UDP: one given the interface name "lo", the other its address. They only find
// each other if the name was turned into the address the library matches against.
TEST(SubscriberAcrossNodes, InterfaceNameWhitelistDiscoversOverUdp)
{
    const std::string name = UniqueTopic();
    // The writer node's whitelist is the interface name; the reader node gets test::kLoopback.
    RealtimeUdpNode writer_node("lo_writer_node", test::TestDomain(), {"lo"});
    RealtimeUdpNode reader_node("loopback_reader_node", test::TestDomain(), test::kLoopback);

    std_msgs::msg::Bool message;
    std::atomic<int> received{0};
    auto subscriber = std::make_unique<FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
        reader_node.participant(), name, [&received] { ++received; }, &message, 1);
    subscriber->InitializeRealtimeSocketProfile();
    FastDDSPublisher<std_msgs::msg::BoolPubSubType> publisher(writer_node.participant(), name);
    publisher.InitializeRealtimeSocketProfile(true);

    // A longer bound than the other waits here, for discovery between two UDP participants.
    ASSERT_TRUE(WaitUntil([&] { return subscriber->listener().matched(); }, std::chrono::seconds(10)));
    // Best effort: keep writing until one arrives.
    std_msgs::msg::Bool sample;
    sample.data(true);
    EXPECT_TRUE(WaitUntil([&] {
        publisher.writer()->write(&sample);
        return received.load() > 0;
    }));
    // Released before message is read, so the listener no longer writes into it.
    subscriber.reset();
    // True can only have come from a received sample, since message was never set by the test.
    EXPECT_TRUE(message.data());
}

} // namespace
} // namespace varnik::middleware2
