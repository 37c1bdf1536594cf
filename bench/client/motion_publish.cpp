// One motion-command publication through MotionCommandsPub (set and write in one locked step, as the
// streaming loops use it) next to a bare DataWriter write of the same message with the same profile, in the
// same run, both read by the simulated arm controller in another process. Prints median, p99 and their
// ratio; exits non-zero when the publisher's median exceeds 1.2 times the bare one.
//
//   client_motion_publish [publications]

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include <thread>

#include "bench_support.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/middleware2/qos_profiles.h"
#include "varnik/oka_impl/oka_client.h"

namespace {

using namespace eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;

constexpr double kLimit = 1.2;
constexpr int kJoints = 7;

class BareMotionWriter {
public:
    BareMotionWriter(DomainParticipant* participant, const std::string& suffix)
        : participant_(participant)
    {
        type_.register_type(participant_);
        publisher_ = participant_->create_publisher(PUBLISHER_QOS_DEFAULT);
        topic_ = participant_->create_topic(
            "rt/varnik_oka/motion_commands/" + suffix, type_.get_type_name(), TOPIC_QOS_DEFAULT);
        DataWriterQos qos = publisher_->get_default_datawriter_qos();
        varnik::middleware2::detail::ApplyRealtimeProfile(qos);
        qos.publish_mode().kind = SYNCHRONOUS_PUBLISH_MODE;
        writer_ = publisher_->create_datawriter(topic_, qos);
        if (writer_ == nullptr) {
            throw std::runtime_error("bare writer not created");
        }
    }
    ~BareMotionWriter()
    {
        publisher_->delete_datawriter(writer_);
        participant_->delete_publisher(publisher_);
        participant_->delete_topic(topic_);
    }

    bool Write(oka_msgs::msg::MotionCommands& message) { return writer_->write(&message); }

private:
    DomainParticipant* participant_;
    TypeSupport type_{new oka_msgs::msg::MotionCommandsPubSubType()};
    Publisher* publisher_ = nullptr;
    Topic* topic_ = nullptr;
    DataWriter* writer_ = nullptr;
};

// What joint-position streaming sends: positions and velocities, one zero torque per joint.
oka_msgs::msg::JointCommands JointPart(uint64_t n)
{
    oka_msgs::msg::JointCommands joint;
    std::vector<float> positions(kJoints, 0.001f * static_cast<float>(n % 1000));
    joint.position(positions);
    joint.velocity(std::vector<float>(kJoints, 0.0f));
    joint.acceleration(std::vector<float>(kJoints, 0.0f));
    joint.torque(std::vector<float>(kJoints, 0.0f));
    return joint;
}

int Run(int publications)
{
    using varnik::bench::MicrosecondsSince;
    const std::string ours_serial = varnik::bench::BenchSerial("mot", 0);
    const std::string bare_serial = varnik::bench::BenchSerial("mot", 1);
    varnik::bench::ArmsimProcess arm({ours_serial, bare_serial});

    varnik::middleware2::RealtimeUdpNode node("bench_motion", 10, varnik::bench::kLoopback);
    varnik::oka_impl::MotionCommandsPub pub;
    pub.Init(node, varnik::oka_impl::TopicSuffix(ours_serial));
    BareMotionWriter bare(node.participant(), varnik::oka_impl::TopicSuffix(bare_serial));
    // Let both writers match the arm's readers.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    oka_msgs::msg::MotionCommands bare_message;
    std::vector<double> ours;
    std::vector<double> raw;
    int failures = 0;
    uint64_t n = 0;
    constexpr int kBlock = 100;
    // A real-time loop publishes about once per millisecond; the spacing keeps the socket from saturating.
    const auto spacing = std::chrono::microseconds(250);
    for (int done = 0; done < publications; done += kBlock) {
        for (int i = 0; i < kBlock; ++i) {
            const oka_msgs::msg::JointCommands joint = JointPart(++n);
            const auto start = Clock::now();
            failures += _IsQelOk(pub.PublishJointCommands(joint, n)) ? 0 : 1;
            ours.push_back(MicrosecondsSince(start));
            std::this_thread::sleep_for(spacing);
        }
        for (int i = 0; i < kBlock; ++i) {
            const oka_msgs::msg::JointCommands joint = JointPart(++n);
            const auto start = Clock::now();
            bare_message.sequence_num(n);
            bare_message.joint_commands(joint);
            failures += bare.Write(bare_message) ? 0 : 1;
            raw.push_back(MicrosecondsSince(start));
            std::this_thread::sleep_for(spacing);
        }
    }
    std::printf("motion-command publication (%d joints, real-time profile, synchronous), failed: %d\n",
        kJoints, failures);
    const bool within
        = varnik::bench::Report("MotionCommandsPub", ours, "bare DataWriter::write", raw, kLimit);
    return within && failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    varnik::bench::PinDdsEnvironment();
    try {
        return Run(argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
