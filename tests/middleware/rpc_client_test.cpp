#include "varnik/middleware2/fastdds_rpc_client.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <gtest/gtest.h>

#include "dds_test_support.h"
#include "oka_msgs/msg/RPCReplyPubSubTypes.h"
#include "oka_msgs/msg/RPCRequestPubSubTypes.h"
#include "varnik/middleware2/nodes.h"

namespace varnik::middleware2 {
namespace {

using namespace eprosima::fastdds::dds;
using oka_msgs::msg::RPCReply;
using oka_msgs::msg::RPCRequest;
using test::UniqueTopic;
using test::WaitUntil;
using namespace std::chrono_literals;

constexpr uint16_t kRefusedId = 0xFFFF;

// Run while a request is serialised, that is inside the client's write, before it has returned. Set and
// cleared by the thread that makes the call.
std::function<void()>& InsideWrite()
{
    static std::function<void()> hook;
    return hook;
}

// The request type support with two faults injected: a request with kRefusedId fails to serialise, so the
// data writer refuses it; and InsideWrite runs during the write.
class RefusingRequestPubSubType : public oka_msgs::msg::RPCRequestPubSubType {
public:
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override
    {
        if (static_cast<RPCRequest*>(data)->procedure_id() == kRefusedId) {
            return false;
        }
        if (InsideWrite()) {
            InsideWrite()();
        }
        return RPCRequestPubSubType::serialize(data, payload);
    }
};

using Client = FastDDSRpcClient<RefusingRequestPubSubType, oka_msgs::msg::RPCReplyPubSubType>;

using eprosima::fastrtps::rtps::SampleIdentity;
using eprosima::fastrtps::rtps::SequenceNumber_t;
using eprosima::fastrtps::rtps::WriteParams;

// The arm controller's side of a request/reply pair, on the client's own participant and topics. It
// answers automatically (reply id = request id) or only when told to; an automatic reply names the request
// it answers when `name_requests` is set.
class Replier : public DataReaderListener {
public:
    Replier(DomainParticipant* participant, const std::string& topic_name, bool auto_reply,
        bool name_requests = false)
        : participant_(participant)
        , auto_reply_(auto_reply)
        , name_requests_(name_requests)
    {
        auto* request_topic = participant_->lookup_topicdescription("rt/" + topic_name + "_request");
        auto* reply_topic
            = dynamic_cast<Topic*>(participant_->lookup_topicdescription("rt/" + topic_name + "_reply"));
        if (request_topic == nullptr || reply_topic == nullptr) {
            throw std::runtime_error("client topics missing");
        }
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        DataWriterQos writer_qos = publisher_->get_default_datawriter_qos();
        writer_qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        writer_qos.durability().kind = VOLATILE_DURABILITY_QOS;
        writer_qos.history().depth = 10;
        // Replies have a megabyte bound: allocate history as samples come, not 100 bounds up front.
        writer_qos.resource_limits().allocated_samples = 1;
        writer_qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        writer_ = publisher_->create_datawriter(reply_topic, writer_qos);
        subscriber_ = participant_->create_subscriber(SUBSCRIBER_QOS_DEFAULT);
        DataReaderQos reader_qos = subscriber_->get_default_datareader_qos();
        reader_qos.reliability().kind = RELIABLE_RELIABILITY_QOS;
        reader_qos.durability().kind = VOLATILE_DURABILITY_QOS;
        reader_qos.history().depth = 10;
        reader_qos.resource_limits().allocated_samples = 1;
        reader_qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
        reader_ = subscriber_->create_datareader(request_topic, reader_qos, this);
        if (writer_ == nullptr || reader_ == nullptr) {
            throw std::runtime_error("replier endpoints not created");
        }
    }

    ~Replier() override
    {
        subscriber_->delete_datareader(reader_);
        participant_->delete_subscriber(subscriber_);
        publisher_->delete_datawriter(writer_);
        participant_->delete_publisher(publisher_);
    }

    // Both directions matched with the client's endpoints.
    bool Matched() const
    {
        SubscriptionMatchedStatus in;
        PublicationMatchedStatus out;
        reader_->get_subscription_matched_status(in);
        writer_->get_publication_matched_status(out);
        return in.current_count > 0 && out.current_count > 0;
    }

    bool Send(uint32_t procedure_id, const std::string& file = "")
    {
        auto reply = std::make_unique<RPCReply>();
        return Send(*reply, procedure_id, file);
    }

    // A reply that names `answering` as the request it answers.
    bool SendAnswering(const SampleIdentity& answering, uint32_t procedure_id, const std::string& file)
    {
        auto reply = std::make_unique<RPCReply>();
        reply->procedure_id(procedure_id);
        reply->success(true);
        reply->file_container(file);
        WriteParams params;
        params.related_sample_identity(answering);
        return writer_->write(reply.get(), params);
    }

    // With a reply object the caller reuses: replies are megabyte records, costly to make per sample.
    bool Send(RPCReply& reply, uint32_t procedure_id, const std::string& file)
    {
        reply.procedure_id(procedure_id);
        reply.success(true);
        reply.file_container(file);
        return writer_->write(&reply);
    }

    std::vector<uint16_t> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // The identity (writer and sequence number) of each request received, in order.
    std::vector<SampleIdentity> Identities()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return identities_;
    }

    // Every reply written so far has reached the client's reader.
    bool Acknowledged()
    {
        return writer_->wait_for_acknowledgments(Duration_t(5, 0)) == ReturnCode_t::RETCODE_OK;
    }

    void on_data_available(DataReader* reader) override
    {
        auto request = std::make_unique<RPCRequest>();
        SampleInfo info;
        while (reader->take_next_sample(request.get(), &info) == ReturnCode_t::RETCODE_OK) {
            if (!info.valid_data) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request->procedure_id());
                identities_.push_back(info.sample_identity);
            }
            if (auto_reply_) {
                if (name_requests_) {
                    SendAnswering(info.sample_identity, request->procedure_id(), request->file_arg().c_str());
                } else {
                    Send(request->procedure_id(), request->file_arg().c_str());
                }
            }
        }
    }

private:
    DomainParticipant* participant_;
    bool auto_reply_;
    bool name_requests_;
    Publisher* publisher_ = nullptr;
    Subscriber* subscriber_ = nullptr;
    DataWriter* writer_ = nullptr;
    DataReader* reader_ = nullptr;
    std::mutex mutex_;
    std::vector<uint16_t> requests_;
    std::vector<SampleIdentity> identities_;
};

// The operations service's rule: a reply answers a request of the same procedure id.
bool SameProcedure(const RPCRequest& request, const RPCReply& reply)
{
    return reply.procedure_id() == request.procedure_id();
}

class RpcClientTest : public ::testing::Test {
protected:
    void Start(bool auto_reply, Client::ReplyMatcher matcher = {}, bool name_requests = false)
    {
        const std::string name = UniqueTopic();
        client_ = std::make_shared<Client>(node_.participant(), name, std::move(matcher));
        replier_ = std::make_unique<Replier>(node_.participant(), name, auto_reply, name_requests);
        ASSERT_TRUE(WaitUntil([&] { return replier_->Matched(); }));
    }

    void TearDown() override
    {
        replier_.reset();
        client_.reset();
    }

    static std::unique_ptr<RPCRequest> Request(uint16_t id)
    {
        auto request = std::make_unique<RPCRequest>();
        request->procedure_id(id);
        return request;
    }

    DefaultNode node_{"rpc_client_test", 0, test::TestDomain(), test::kLoopback};
    std::shared_ptr<Client> client_;
    std::unique_ptr<Replier> replier_;
    // Replies are large (a bounded megabyte string): keep them off the stack.
    std::unique_ptr<RPCReply> reply_ = std::make_unique<RPCReply>();
};

TEST_F(RpcClientTest, ConstructionCreatesPrefixedTopicPair)
{
    const std::string name = UniqueTopic();
    Client client(node_.participant(), name);
    auto* request_topic = node_.participant()->lookup_topicdescription("rt/" + name + "_request");
    auto* reply_topic = node_.participant()->lookup_topicdescription("rt/" + name + "_reply");
    ASSERT_NE(request_topic, nullptr);
    ASSERT_NE(reply_topic, nullptr);
    EXPECT_EQ(request_topic->get_type_name(), "oka_msgs::msg::dds_::RPCRequest_");
    EXPECT_EQ(reply_topic->get_type_name(), "oka_msgs::msg::dds_::RPCReply_");
}

TEST_F(RpcClientTest, RoundTripCopiesTheWholeReply)
{
    Start(true);
    const std::string file(200000, 'f');
    auto request = Request(7);
    request->file_arg(file);
    ASSERT_TRUE(client_->SendRequestAndGetReply(*request, *reply_, 10.0));
    EXPECT_EQ(reply_->procedure_id(), 7u);
    EXPECT_TRUE(reply_->success());
    EXPECT_EQ(std::string(reply_->file_container().c_str()), file);
}

// No deadline at all, and deadlines so far away that a naive conversion would overflow into the past.
TEST_F(RpcClientTest, InfiniteAndHugeTimeoutsWaitForTheReply)
{
    Start(true);
    const std::vector<double> timeouts{
        std::numeric_limits<double>::infinity(), 1e12, 1e300, std::numeric_limits<double>::max()};
    uint16_t id = 1;
    for (double timeout : timeouts) {
        auto request = Request(id);
        EXPECT_TRUE(client_->SendRequestAndGetReply(*request, *reply_, timeout)) << "timeout " << timeout;
        EXPECT_EQ(reply_->procedure_id(), id);
        ++id;
    }
}

TEST_F(RpcClientTest, NonPositiveOrNanTimeoutIsRefusedBeforeWriting)
{
    Start(true);
    for (double timeout : {0.0, -1.0, 1e-17, -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::quiet_NaN()}) {
        auto request = Request(1);
        try {
            client_->SendRequestAndGetReply(*request, *reply_, timeout);
            ADD_FAILURE() << "accepted timeout " << timeout;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "timeout_sec must be greater than 0");
        }
    }
    // 1e-15 s is accepted: a wait of zero whole milliseconds.
    auto request = Request(2);
    EXPECT_NO_THROW(client_->SendRequestAndGetReply(*request, *reply_, 1e-15));
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 1; }));
    EXPECT_EQ(replier_->Requests().front(), 2);
}

TEST_F(RpcClientTest, RefusedWriteFailsAtOnce)
{
    Start(true);
    auto request = Request(kRefusedId);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client_->SendRequestAndGetReply(*request, *reply_, 5.0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The client stays usable.
    auto next = Request(3);
    EXPECT_TRUE(client_->SendRequestAndGetReply(*next, *reply_, 10.0));
    EXPECT_EQ(reply_->procedure_id(), 3u);
}

// Nobody answers: false after the time-out on the steady clock, and the caller's reply is untouched. A
// reply that then arrives while nobody waits completes nothing; the next call gets its own reply.
TEST_F(RpcClientTest, TimeoutThenReplyWhileNobodyWaits)
{
    Start(false);
    reply_->procedure_id(4242);
    auto request = Request(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client_->SendRequestAndGetReply(*request, *reply_, 0.25));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 2s);
    EXPECT_EQ(reply_->procedure_id(), 4242u);

    ASSERT_TRUE(replier_->Send(1));
    std::this_thread::sleep_for(100ms); // the late reply lands in the idle client
    EXPECT_EQ(reply_->procedure_id(), 4242u);

    auto second = Request(2);
    auto call = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*second, *reply_, 5.0); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 2; }));
    ASSERT_TRUE(replier_->Send(2));
    EXPECT_TRUE(call.get());
    EXPECT_EQ(reply_->procedure_id(), 2u);
}

// Replies match calls by time alone: a late reply of a timed-out call completes the next call at once.
TEST_F(RpcClientTest, LateReplyCompletesTheNextCall)
{
    Start(false);
    auto first = Request(1);
    EXPECT_FALSE(client_->SendRequestAndGetReply(*first, *reply_, 0.05));

    auto second = Request(2);
    auto call = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*second, *reply_, 10.0); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(replier_->Send(1));
    EXPECT_TRUE(call.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(reply_->procedure_id(), 1u);
}

// A late reply to an earlier call of the same procedure, arriving while the next call waits: when it names
// the request it answers (writer and sequence number) it is dropped and the call takes its own reply; when
// it names this writer without a number, or no request at all, nothing tells it apart and it is taken.
TEST_F(RpcClientTest, LateReplyIsDroppedWhenItNamesTheEarlierRequest)
{
    Start(false, SameProcedure);
    struct Case {
        const char* late_reply;
        std::function<SampleIdentity(const SampleIdentity& earlier)> names;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"names the earlier request", [](const SampleIdentity& earlier) { return earlier; }, true},
        {"names the writer without a sequence number",
            [](const SampleIdentity& earlier) {
                SampleIdentity named;
                named.writer_guid(earlier.writer_guid());
                named.sequence_number(SequenceNumber_t::unknown());
                return named;
            },
            false},
        {"names no request", [](const SampleIdentity&) { return SampleIdentity::unknown(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late_reply);
        const size_t before = replier_->Requests().size();
        auto first = Request(4);
        EXPECT_FALSE(client_->SendRequestAndGetReply(*first, *reply_, 0.05));
        auto second = Request(4);
        auto call = std::async(
            std::launch::async, [&] { return client_->SendRequestAndGetReply(*second, *reply_, 10.0); });
        ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == before + 2; }));
        const std::vector<SampleIdentity> identities = replier_->Identities();
        const SampleIdentity earlier = identities[before];
        const SampleIdentity own = identities[before + 1];
        ASSERT_LT(earlier.sequence_number(), own.sequence_number());

        ASSERT_TRUE(replier_->SendAnswering(c.names(earlier), 4, "late"));
        if (c.dropped) {
            std::this_thread::sleep_for(100ms);
            ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "the late reply ended the call";
            ASSERT_TRUE(replier_->SendAnswering(own, 4, "own"));
        }
        EXPECT_TRUE(call.get());
        EXPECT_EQ(std::string(reply_->file_container().c_str()), c.dropped ? "own" : "late");
    }
}

// A reply can reach the listener before the write of its request has returned with the request's sequence
// number. Here one is written while the request is being written (a writer's requests are numbered one after
// another, so the number is known ahead) and taken by the client's listener before the write goes on: only
// one naming the request being written answers the call, also when one naming a request not written yet came
// before it; otherwise the call takes its own reply, which the replier writes after the request.
TEST_F(RpcClientTest, ReplyArrivingBeforeTheWriteReturnsAnswersOnlyItsRequest)
{
    Start(true, SameProcedure, true);
    auto warm_up = Request(2);
    ASSERT_TRUE(client_->SendRequestAndGetReply(*warm_up, *reply_, 10.0));
    struct Case {
        const char* early_reply;
        uint32_t ahead; // of the previous request's sequence number
        bool taken;
        std::optional<uint32_t> decoy_ahead = std::nullopt; // an early reply written before it
    };
    const std::vector<Case> cases = {
        {"names the request being written", 1, true},
        {"names the previous request", 0, false},
        {"names a request not written yet", 2, false},
        {"names the request being written, after one naming a request not written yet", 1, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.early_reply);
        const size_t before = replier_->Identities().size();
        const SampleIdentity previous = replier_->Identities().back();
        SampleIdentity named = previous;
        named.sequence_number(previous.sequence_number() + c.ahead);
        SampleIdentity decoy = previous;
        decoy.sequence_number(previous.sequence_number() + c.decoy_ahead.value_or(0));
        bool delivered = false;
        InsideWrite() = [&] {
            // The listener takes a reply while holding the client's reply lock and keeps it through the
            // callback, so once the reader has nothing unread the reply has been judged before the write
            // can return.
            delivered = (!c.decoy_ahead || replier_->SendAnswering(decoy, 2, "decoy"))
                && replier_->SendAnswering(named, 2, "early") && replier_->Acknowledged()
                && WaitUntil([&] { return client_->reply_reader()->get_unread_count() == 0; });
        };
        auto request = Request(2);
        request->file_arg("own");
        const bool answered = client_->SendRequestAndGetReply(*request, *reply_, 10.0);
        InsideWrite() = nullptr;
        ASSERT_TRUE(delivered);
        EXPECT_TRUE(answered);
        EXPECT_EQ(std::string(reply_->file_container().c_str()), c.taken ? "early" : "own");
        // The request was numbered as expected (the replier may take it after the call returned).
        ASSERT_TRUE(WaitUntil([&] { return replier_->Identities().size() == before + 1; }));
        EXPECT_EQ(replier_->Identities().back().sequence_number(), previous.sequence_number() + 1);
    }
}

// With a matcher, a reply to another procedure (a late one, or another client's) does not end the call: it
// is dropped and the call waits on for its own reply, or fails at its time-out with the caller's reply
// untouched.
TEST_F(RpcClientTest, ForeignRepliesAreDroppedUntilTheCallsOwn)
{
    Start(false, SameProcedure);
    auto request = Request(5);
    auto call = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*request, *reply_, 10.0); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 1; }));
    ASSERT_TRUE(replier_->Send(6, "foreign"));
    ASSERT_TRUE(replier_->Send(5u + 65536u, "foreign above 16 bits"));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "a foreign reply ended the call";
    ASSERT_TRUE(replier_->Send(5, "own"));
    EXPECT_TRUE(call.get());
    EXPECT_EQ(reply_->procedure_id(), 5u);
    EXPECT_EQ(std::string(reply_->file_container().c_str()), "own");

    reply_->procedure_id(4242);
    auto lonely = Request(8);
    auto timed_out = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*lonely, *reply_, 0.5); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 2; }));
    ASSERT_TRUE(replier_->Send(9, "foreign"));
    EXPECT_FALSE(timed_out.get());
    EXPECT_EQ(reply_->procedure_id(), 4242u);
}

// A call made while the controller's endpoints are missing (it is starting or restarting) waits for them
// within its own time-out and then writes the request, which is answered; without them it fails at the
// time-out.
TEST_F(RpcClientTest, CallWaitsForTheControllerEndpoints)
{
    const std::string name = UniqueTopic();
    client_ = std::make_shared<Client>(node_.participant(), name);
    auto early = Request(1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client_->SendRequestAndGetReply(*early, *reply_, 0.3));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);

    auto request = Request(2);
    auto call = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*request, *reply_, 10.0); });
    std::this_thread::sleep_for(300ms);
    replier_ = std::make_unique<Replier>(node_.participant(), name, true);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the request went out before the match";
    EXPECT_TRUE(call.get());
    EXPECT_EQ(reply_->procedure_id(), 2u);
    EXPECT_EQ(replier_->Requests(), std::vector<uint16_t>{2});
}

// Two replies during one call: the call returns the first once, and the second neither fails nor touches
// the caller's reply after the call returned.
TEST_F(RpcClientTest, SecondReplyDuringOneCallIsIgnored)
{
    Start(false);
    auto request = Request(5);
    auto call = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*request, *reply_, 10.0); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 1; }));
    ASSERT_TRUE(replier_->Send(5, "first"));
    ASSERT_TRUE(replier_->Send(99, "second"));
    EXPECT_TRUE(call.get());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(reply_->procedure_id(), 5u);
    EXPECT_EQ(std::string(reply_->file_container().c_str()), "first");
}

// The call lock serialises callers: the second request is written only after the first call returned.
TEST_F(RpcClientTest, ConcurrentCallersAreSerialised)
{
    Start(false);
    auto first_request = Request(1);
    auto second_request = Request(2);
    auto second_reply = std::make_unique<RPCReply>();
    auto first = std::async(
        std::launch::async, [&] { return client_->SendRequestAndGetReply(*first_request, *reply_, 10.0); });
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 1; }));
    auto second = std::async(std::launch::async,
        [&] { return client_->SendRequestAndGetReply(*second_request, *second_reply, 10.0); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(replier_->Requests().size(), 1u) << "second request written while the first call waits";

    ASSERT_TRUE(replier_->Send(1));
    EXPECT_TRUE(first.get());
    ASSERT_TRUE(WaitUntil([&] { return replier_->Requests().size() == 2; }));
    ASSERT_TRUE(replier_->Send(2));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(reply_->procedure_id(), 1u);
    EXPECT_EQ(second_reply->procedure_id(), 2u);
}

// Replies stream in without pause while calls with tiny and short time-outs come and go: every reply a
// call returns is one whole reply (its text matches its id), and the promise hand-over never breaks.
// Run under TSan this is the check on the reply copy and the promise replacement.
TEST_F(RpcClientTest, RepliesRacingCallsAreHandedOutWhole)
{
    Start(false);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        auto reply = std::make_unique<RPCReply>();
        uint32_t id = 0;
        while (!stop.load()) {
            id = id % 50 + 1;
            replier_->Send(*reply, id, std::string(1000 + id * 100, static_cast<char>('a' + id % 26)));
        }
    });
    int completed = 0;
    auto request = Request(0);
    for (int i = 0; i < 100; ++i) {
        request->procedure_id(static_cast<uint16_t>(i));
        const double timeout = (i % 2 == 0) ? 1e-15 : 0.01;
        if (client_->SendRequestAndGetReply(*request, *reply_, timeout)) {
            ++completed;
            const uint32_t id = reply_->procedure_id();
            const std::string text = reply_->file_container().c_str();
            if (text != std::string(1000 + id * 100, static_cast<char>('a' + id % 26))) {
                ADD_FAILURE() << "torn reply " << id;
                break;
            }
        }
    }
    stop.store(true);
    flood.join();
    EXPECT_GT(completed, 0);
}

} // namespace
} // namespace varnik::middleware2
