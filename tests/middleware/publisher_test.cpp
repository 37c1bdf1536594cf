/*
 * Checks the Fast DDS Bool publisher wrapper against a live participant. Construction only
 * registers the type and computes the topic name, which gets an "rt/" prefix. One of the two
 * Initialize calls then creates the topic and the writer with that profile's QoS. Each test ends
 * with DeleteIfEmpty, which passes only if destroying the publishers removed every entity they
 * created.
 */
#include "varnik/middleware2/fastdds_publisher.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/dds/publisher/Publisher.hpp>
#include <gtest/gtest.h>

#include "dds_test_support.h"
#include "std_msgs/msg/BoolPubSubTypes.h"

namespace varnik::middleware2 {
namespace {

using namespace eprosima::fastdds::dds;
using BoolPublisher = FastDDSPublisher<std_msgs::msg::BoolPubSubType>;
using test::UniqueTopic;

// A bare participant: each test ends by deleting it, which the library refuses while anything is left on it.
class PublisherTest : public ::testing::Test {
protected:
    DomainParticipant* participant() const { return participant_.get(); }

    test::ScopedParticipant participant_;
};

// One table row: which profile to apply and with what argument, followed by the writer QoS that
// profile is expected to produce.
struct WriterProfileCase {
    const char* label;
    bool realtime;
    bool synchronous; // realtime only
    int depth; // default only
    ReliabilityQosPolicyKind reliability;
    PublishModeQosPolicyKind publish_mode;
    int32_t history_depth;
    int32_t max_samples;
    // Expected for both max_samples_per_instance and allocated_samples, which the profiles keep
    // equal.
    int32_t per_instance_and_allocated;
};

// The writer QoS actually applied, read back from the created writer, against the profile tables.
TEST_F(PublisherTest, ProfilesApplyTheirWriterQos)
{
    // A default depth of 10 gives history 10 and max_samples 100. Depths of 0 and -3 are expected
    // to fall back to history 1 and max_samples 10, the same values the realtime rows expect.
    const std::vector<WriterProfileCase> cases{
        {"realtime sync", true, true, 0, BEST_EFFORT_RELIABILITY_QOS, SYNCHRONOUS_PUBLISH_MODE, 1, 10, 1},
        {"realtime async", true, false, 0, BEST_EFFORT_RELIABILITY_QOS, ASYNCHRONOUS_PUBLISH_MODE, 1, 10, 1},
        {"default 10", false, false, 10, RELIABLE_RELIABILITY_QOS, ASYNCHRONOUS_PUBLISH_MODE, 10, 100, 10},
        {"default 0", false, false, 0, RELIABLE_RELIABILITY_QOS, ASYNCHRONOUS_PUBLISH_MODE, 1, 10, 1},
        {"default -3", false, false, -3, RELIABLE_RELIABILITY_QOS, ASYNCHRONOUS_PUBLISH_MODE, 1, 10, 1},
    };
    int index = 0;
    for (const WriterProfileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each iteration needs a distinct topic name, because that iteration's publisher, topic
        // included, is destroyed only at the end of the loop body.
        BoolPublisher publisher(participant(), UniqueTopic("_" + std::to_string(index++)));
        if (c.realtime) {
            publisher.InitializeRealtimeSocketProfile(c.synchronous);
        } else {
            publisher.InitializeDefaultProfile(c.depth);
        }
        ASSERT_NE(publisher.writer(), nullptr);
        const DataWriterQos& qos = publisher.writer()->get_qos();
        // Taken from the writer's own publisher, this is the baseline for every field that no
        // profile sets.
        const DataWriterQos stock = publisher.writer()->get_publisher()->get_default_datawriter_qos();

        EXPECT_EQ(qos.durability().kind, VOLATILE_DURABILITY_QOS);
        EXPECT_EQ(qos.reliability().kind, c.reliability);
        // Duration_t takes seconds and nanoseconds, so realtime writers are expected to block for
        // at most 50 µs.
        EXPECT_EQ(qos.reliability().max_blocking_time,
            c.realtime ? eprosima::fastrtps::Duration_t(0, 50000) : stock.reliability().max_blocking_time);
        EXPECT_EQ(qos.history().kind, KEEP_LAST_HISTORY_QOS);
        EXPECT_EQ(qos.history().depth, c.history_depth);
        EXPECT_EQ(qos.resource_limits().max_samples, c.max_samples);
        EXPECT_EQ(qos.resource_limits().max_samples_per_instance, c.per_instance_and_allocated);
        EXPECT_EQ(qos.resource_limits().allocated_samples, c.per_instance_and_allocated);
        EXPECT_EQ(qos.resource_limits().extra_samples, 1);
        EXPECT_EQ(qos.resource_limits().max_instances, stock.resource_limits().max_instances);
        EXPECT_EQ(qos.publish_mode().kind, c.publish_mode);
        EXPECT_EQ(qos.endpoint().history_memory_policy,
            eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
        EXPECT_EQ(qos.data_sharing().kind(), OFF);
        EXPECT_TRUE(qos.data_sharing().shm_directory().empty());
        EXPECT_TRUE(qos.data_sharing().domain_ids().empty());
        // Fields outside the profile keep the publisher's defaults.
        EXPECT_EQ(qos.liveliness(), stock.liveliness());
        EXPECT_EQ(qos.ownership(), stock.ownership());
        EXPECT_EQ(qos.deadline(), stock.deadline());
        EXPECT_EQ(qos.lifespan(), stock.lifespan());
    }
    // This fails if any of the five publishers left its writer, publisher or topic on the
    // participant.
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

TEST_F(PublisherTest, ConstructionRegistersTypeOnlyAndTopicGetsPrefix)
{
    const std::string name = UniqueTopic();
    {
        BoolPublisher publisher(participant(), name);
        EXPECT_EQ(publisher.topic_name(), "rt/" + name);
        EXPECT_EQ(publisher.writer(), nullptr);
        // The type is registered at construction, while the topic (next line) is not created until
        // a profile is initialised.
        EXPECT_FALSE(participant()->find_type("std_msgs::msg::dds_::Bool_").empty());
        EXPECT_EQ(participant()->lookup_topicdescription("rt/" + name), nullptr);

        publisher.InitializeDefaultProfile(10);
        ASSERT_NE(publisher.writer(), nullptr);
        EXPECT_EQ(publisher.writer()->get_topic()->get_name(), "rt/" + name);
        EXPECT_EQ(publisher.writer()->get_topic()->get_type_name(), "std_msgs::msg::dds_::Bool_");
        std_msgs::msg::Bool sample;
        sample.data(true);
        // The write succeeds even with no reader matched.
        EXPECT_TRUE(publisher.writer()->write(&sample));
    }
    // Destruction deleted writer, publisher and topic.
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

// The participant refuses a second topic of the same name: the failing instance keeps its publisher and
// deletes it on destruction, leaving nothing behind.
TEST_F(PublisherTest, TopicFailureLeavesOnlyThePublisherToDelete)
{
    const std::string name = UniqueTopic();
    auto first = std::make_unique<BoolPublisher>(participant(), name);
    // The first instance now owns the topic, so the second instance's topic creation below must
    // fail.
    first->InitializeRealtimeSocketProfile(false);
    {
        BoolPublisher second(participant(), name);
        try {
            second.InitializeDefaultProfile(10);
            FAIL() << "a duplicate topic was created";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to create DDS publisher topic");
        }
        // The throw comes before any writer exists, so writer() stays null.
        EXPECT_EQ(second.writer(), nullptr);
    }
    // The first instance still holds its topic and writer, so it has to be destroyed before the
    // participant can be deleted.
    first.reset();
    EXPECT_TRUE(participant_.DeleteIfEmpty());
}

} // namespace
} // namespace varnik::middleware2
