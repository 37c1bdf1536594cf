/*
 * Keeps the middleware tests' participants and topics apart from everything else. A static object
 * clears the Fast DDS environment before `main`. The domain and topic names are derived from the
 * test process's pid and the running test's name. Participants use only a UDP transport bound to
 * 127.0.0.1. `ScopedParticipant` can either delete its participant outright or report whether the
 * library would delete it as it stands. `SameTopicWriter` attaches a writer to a topic object that
 * already exists on a participant, instead of creating a second one.
 */
#include "dds_test_support.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include <memory>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <gtest/gtest.h>

namespace varnik::middleware2::test {
namespace {

// Runs before main, so before the library reads its environment: no profile file, no default XML from
// the working directory, no discovery server and no statistics may reach the participants under test.
struct PinnedDdsEnvironment {
    PinnedDdsEnvironment()
    {
        // Variables that could add a profile file, environment file, discovery server,
        // super-client role or statistics to the participants are removed.
        for (const char* name : {"FASTRTPS_DEFAULT_PROFILES_FILE", "FASTDDS_ENVIRONMENT_FILE",
                 "ROS_DISCOVERY_SERVER", "ROS_SUPER_CLIENT", "FASTDDS_STATISTICS"}) {
            unsetenv(name);
        }
        // The last argument 1 overwrites any value already set.
        setenv("SKIP_DEFAULT_XML_FILE", "1", 1);
    }
};
const PinnedDdsEnvironment pinned_environment;

} // namespace

// pid % 80 lies in 0..79, so the domain is 20..99. For example, pid 12345 gives 12345 % 80 = 25
// and domain 45.
uint32_t TestDomain() { return 20 + static_cast<uint32_t>(getpid()) % 80; }

// Outside a running test, `current_test_info()` is null and the name is "mw_test/" alone. For
// suite "S", test "a b", pid 42 and suffix "_x", the result is "mw_test/S/a_b_42_x".
std::string UniqueTopic(const std::string& suffix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "mw_test/";
    if (info != nullptr) {
        name += std::string(info->test_suite_name()) + "/" + info->name();
    }
    // '/' and '.' are kept, so the "mw_test/" prefix and the '/' in parameterised test names
    // survive. Every other non-alphanumeric character becomes '_'.
    for (char& c : name) {
        if (c == '/' || c == '.') {
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name + "_" + std::to_string(getpid()) + suffix;
}

ScopedParticipant::ScopedParticipant()
{
    using namespace eprosima::fastdds::dds;
    DomainParticipantQos qos;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = kLoopback;
    // With the built-in transports off, the only transport is this UDP one. It has no shared
    // memory and is limited to 127.0.0.1.
    qos.transport().use_builtin_transports = false;
    qos.transport().user_transports.push_back(udp);
    participant_ = DomainParticipantFactory::get_instance()->create_participant(TestDomain(), qos);
    // Throws rather than leaving a null participant for the test to use.
    if (participant_ == nullptr) {
        throw std::runtime_error("test participant not created");
    }
}

ScopedParticipant::~ScopedParticipant()
{
    // `participant_` is null after a successful `DeleteIfEmpty`. Otherwise the contained entities
    // go first, because the library will not delete a participant that still holds any.
    if (participant_ != nullptr) {
        participant_->delete_contained_entities();
        eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->delete_participant(participant_);
    }
}

// Unlike the destructor, this does not delete contained entities first, so a failed return code
// shows something was left. On failure the participant is kept and the destructor cleans it up.
bool ScopedParticipant::DeleteIfEmpty()
{
    using eprosima::fastrtps::types::ReturnCode_t;
    if (eprosima::fastdds::dds::DomainParticipantFactory::get_instance()->delete_participant(participant_)
        != ReturnCode_t::RETCODE_OK) {
        return false;
    }
    participant_ = nullptr;
    return true;
}

SameTopicWriter::SameTopicWriter(
    eprosima::fastdds::dds::DomainParticipant* participant, const std::string& dds_topic_name, bool reliable)
    : participant_(participant)
{
    using namespace eprosima::fastdds::dds;
    // Looks up the topic description the endpoint under test registered under this name. The cast
    // gives null when none exists or when the description is not a plain `Topic`.
    auto* topic = dynamic_cast<Topic*>(participant_->lookup_topicdescription(dds_topic_name));
    if (topic == nullptr) {
        throw std::runtime_error("no topic " + dds_topic_name);
    }
    publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
    DataWriterQos qos = publisher_->get_default_datawriter_qos();
    // Volatile durability with keep-last 10. Only reliability varies, so the writer can match the
    // profile of the reader under test.
    qos.durability().kind = VOLATILE_DURABILITY_QOS;
    qos.reliability().kind = reliable ? RELIABLE_RELIABILITY_QOS : BEST_EFFORT_RELIABILITY_QOS;
    qos.history().kind = KEEP_LAST_HISTORY_QOS;
    qos.history().depth = 10;
    writer_ = publisher_->create_datawriter(topic, qos);
    if (writer_ == nullptr) {
        throw std::runtime_error("test writer not created");
    }
}

SameTopicWriter::~SameTopicWriter()
{
    // The writer is deleted before its publisher, since the library refuses to delete a publisher
    // that still has writers.
    publisher_->delete_datawriter(writer_);
    participant_->delete_publisher(publisher_);
}

} // namespace varnik::middleware2::test
