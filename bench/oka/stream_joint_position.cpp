// What does a streamed joint-position command cost the caller's control loop, and does every command reach
// the controller in order?
//
// A 1 kHz loop against a simulated arm on loopback. Each 1 ms tick makes one Robot::StreamJointPosition call
// and, half a tick later on a second writer of the same topic, one bare DataWriter write of the same message.
// Prints the per-call cost (median, p99) of both, their ratio, and the share of the robot's commands
// that the controller received in order. Targets: median cost within 1.2x of the bare write, at least 99.9%
// received in order.
//
//   oka_stream_joint_position [seconds]   (default 10)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fastdds/dds/publisher/DataWriter.hpp>

#include "oka_msgs/msg/MotionCommands.h"
#include "oka_msgs/msg/MotionCommandsPubSubTypes.h"
#include "varnik/middleware2/fastdds_publisher.h"
#include "varnik/middleware2/nodes.h"
#include "varnik/oka/robot.h"
#include "varnik/sim/arm_simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const std::vector<std::string> kLoopback{"127.0.0.1"};
constexpr uint32_t kDomain = 10;
constexpr int kDoF = 7;
constexpr auto kPeriod = microseconds(1000);
// The bare writer numbers its messages from here, so that the controller's record tells them apart.
constexpr uint64_t kBareSequenceBase = uint64_t{1} << 40;

struct Figures {
    double median_us;
    double p99_us;
};

Figures Summarise(std::vector<double> samples_us)
{
    std::sort(samples_us.begin(), samples_us.end());
    const auto at = [&](double quantile) {
        const auto index = static_cast<std::size_t>(quantile * static_cast<double>(samples_us.size() - 1));
        return samples_us[index];
    };
    return {at(0.5), at(0.99)};
}

double MicrosecondsSince(Clock::time_point start)
{
    return duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int ticks = seconds * 1000;

    // Arm and robot. The controller keeps every command of the run.
    varnik::sim::ArmSimulator::Options options;
    options.serial = "Zerak4-" + std::to_string(::getpid()) + "0";
    options.whitelist = kLoopback;
    options.domain_id = kDomain;
    options.dof = kDoF;
    options.record_limit = static_cast<std::size_t>(2 * ticks + 1000);
    varnik::sim::ArmSimulator arm(options);
    arm.Start();
    varnik::oka::Robot robot(options.serial, kLoopback, false, false);
    arm.WaitForClient(milliseconds(2000));
    robot.SwitchMode(varnik::oka::Mode::RT_JOINT_POSITION);
    // The mode check reads the controller's real-time states, which report the switch a moment later.
    varnik::sim::ArmSimulator::WaitUntil(
        [&] { return robot.mode() == varnik::oka::Mode::RT_JOINT_POSITION; }, milliseconds(2000));

    // The bare writer: same topic, same real-time profile, its own participant.
    varnik::middleware2::RealtimeUdpNode node("bench_bare_writer", kDomain, kLoopback);
    varnik::middleware2::FastDDSPublisher<oka_msgs::msg::MotionCommandsPubSubType> bare(
        node.participant(), "varnik_oka/motion_commands/" + arm.topic_suffix());
    bare.InitializeRealtimeSocketProfile(true);
    // Let both writers match the controller's reader before measuring.
    std::this_thread::sleep_for(milliseconds(1000));
    arm.ClearRecords();

    const std::vector<double> positions = arm.joint_positions();
    const std::vector<double> zeros(kDoF, 0.0);
    oka_msgs::msg::MotionCommands bare_message;
    for (const double position : positions) {
        bare_message.joint_commands().position().push_back(static_cast<float>(position));
    }
    bare_message.joint_commands().velocity().assign(kDoF, 0.0F);
    bare_message.joint_commands().acceleration().assign(kDoF, 0.0F);
    bare_message.joint_commands().torque().assign(kDoF, 0.0F);

    std::vector<double> robot_us;
    std::vector<double> bare_us;
    robot_us.reserve(static_cast<std::size_t>(ticks));
    bare_us.reserve(static_cast<std::size_t>(ticks));
    int robot_errors = 0;
    int bare_errors = 0;

    const auto robot_call = [&] {
        const auto start = Clock::now();
        try {
            robot.StreamJointPosition(positions, zeros, zeros);
        } catch (const std::exception& error) {
            ++robot_errors;
            if (robot_errors == 1) {
                std::fprintf(stderr, "StreamJointPosition: %s\n", error.what());
            }
        }
        robot_us.push_back(MicrosecondsSince(start));
    };
    const auto bare_write = [&](int tick) {
        bare_message.sequence_num(kBareSequenceBase + static_cast<uint64_t>(tick) + 1);
        const auto start = Clock::now();
        if (!bare.writer()->write(&bare_message)) {
            ++bare_errors;
        }
        bare_us.push_back(MicrosecondsSince(start));
    };

    // Each write gets half a period to itself, as the one write of a control loop's cycle would: back to
    // back, the second write of a pair runs on caches the first has warmed and costs about half as much.
    auto next = Clock::now();
    for (int tick = 0; tick < ticks; ++tick) {
        robot_call();
        std::this_thread::sleep_until(next + kPeriod / 2);
        bare_write(tick);
        next += kPeriod;
        std::this_thread::sleep_until(next);
    }
    // Let the last commands arrive.
    std::this_thread::sleep_for(milliseconds(500));

    // In order: a command whose number is above every number received before it. Lost, repeated or
    // overtaken commands do not count.
    uint64_t highest = 0;
    int received = 0;
    int in_order = 0;
    for (const auto& command : arm.motion_commands()) {
        if (command.sequence_num >= kBareSequenceBase) {
            continue;
        }
        ++received;
        if (command.sequence_num > highest) {
            highest = command.sequence_num;
            ++in_order;
        }
    }
    robot.Stop();

    const Figures robot_figures = Summarise(robot_us);
    const Figures bare_figures = Summarise(bare_us);
    const double median_ratio = robot_figures.median_us / bare_figures.median_us;
    const double p99_ratio = robot_figures.p99_us / bare_figures.p99_us;
    const double in_order_share = 100.0 * in_order / ticks;

    std::printf("StreamJointPosition at 1 kHz for %d s (%d calls, DoF %d), loopback, simulated arm\n",
        seconds, ticks, kDoF);
    std::printf("  %-24s median %8.2f us   p99 %8.2f us   errors %d\n", "StreamJointPosition",
        robot_figures.median_us, robot_figures.p99_us, robot_errors);
    std::printf("  %-24s median %8.2f us   p99 %8.2f us   errors %d\n", "bare DataWriter::write",
        bare_figures.median_us, bare_figures.p99_us, bare_errors);
    std::printf("  cost ratio               median %8.3fx   p99 %8.3fx   (target: median <= 1.2x)\n",
        median_ratio, p99_ratio);
    std::printf("  received %d of %d, in order %d = %.3f%%   (target: >= 99.9%%)\n", received, ticks,
        in_order, in_order_share);
    const bool met = median_ratio <= 1.2 && in_order_share >= 99.9;
    std::printf("  targets %s\n", met ? "met" : "NOT met");
    return 0;
}
