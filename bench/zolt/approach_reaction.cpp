// How soon after two healthy arms come within the minimum distance does each arm's controller receive the
// self-collision monitor's stop?
//
// Two simulated 7-joint arms (in this process) stand upright 0.7 m apart, turned towards each other, their
// links 0.247 m apart, both in a motion mode; the monitor runs at its default 10 ms interval. Each round
// raises the minimum distance to 0.3 m, which puts the arms within it at that instant, and times until each
// controller has received its switch to IDLE (the time the simulator stamps on the request). The figure
// includes the wait for the monitor's next cycle (up to one interval), the cycle itself and the stop's
// dispatch. Between rounds the distance goes back to 0.2 m and the arms back into their motion mode.
//
//   zolt_approach_reaction [rounds]   (default 200)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "bench_support.h"
#include "varnik/oka/modes.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/arm_simulator.h"
#include "varnik/sim/locations.h"
#include "varnik/zolt/robot_pair.h"
#include "varnik/zolt/self_collision_monitor.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kHalfPi = 1.5707963267948966;

std::unique_ptr<varnik::sim::ArmSimulator> StartArm(int index, bool left)
{
    varnik::sim::ArmSimulator::Options options;
    options.serial = "Zerak4-" + std::to_string(getpid()) + "8" + std::to_string(index);
    options.whitelist = varnik::bench::kLoopback;
    options.initial_positions = {left ? -kHalfPi : kHalfPi, 0.0, 0.0, 0.3, 0.0, 0.0, 0.0};
    auto arm = std::make_unique<varnik::sim::ArmSimulator>(options);
    arm->Start();
    return arm;
}

// When the arm received its first switch to IDLE since its records were cleared.
std::optional<Clock::time_point> FirstIdle(const varnik::sim::ArmSimulator& arm)
{
    const std::vector<int32_t> idle{static_cast<int32_t>(varnik::oka::Mode::IDLE)};
    for (const auto& request : arm.requests(varnik::oka_impl::procedure::kSwitchCtrlMode)) {
        if (request.int_args == idle) {
            return request.received;
        }
    }
    return std::nullopt;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void Print(const char* what, std::vector<double> samples_ms)
{
    std::sort(samples_ms.begin(), samples_ms.end());
    const auto at = [&](double share) {
        return samples_ms[std::min(samples_ms.size() - 1, static_cast<size_t>(share * samples_ms.size()))];
    };
    std::printf("%-14s median %6.2f ms   p90 %6.2f ms   max %6.2f ms   (min %5.2f ms)\n", what, at(0.5),
        at(0.9), samples_ms.back(), samples_ms.front());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
    varnik::bench::PinDdsEnvironment();
    spdlog::set_level(spdlog::level::err);

    auto left = StartArm(1, true);
    auto right = StartArm(2, false);
    varnik::zolt::RobotPair pair({left->options().serial, right->options().serial},
        {{0.0, 0.35, 0.0}, {0.0, -0.35, 0.0}}, varnik::bench::kLoopback);
    pair.SwitchMode(varnik::oka::Mode::NRT_JOINT_POSITION);
    varnik::zolt::SelfCollisionMonitor monitor(
        pair, {varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath()});
    monitor.SetMinDistance(0.2);
    monitor.Start(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<double> first_arm, second_arm, both;
    int missed = 0;
    for (int round = 0; round < rounds; ++round) {
        left->ClearRecords();
        right->ClearRecords();
        // Off the monitor's cycle phase, so that the wait for the next cycle spreads over the interval.
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (round * 3700) % 10000));
        const auto close = Clock::now();
        monitor.SetMinDistance(0.3);
        if (!WaitUntil([&] { return FirstIdle(*left) && FirstIdle(*right); }, std::chrono::seconds(3))) {
            ++missed;
        } else {
            const auto ms = [&](Clock::time_point at) {
                return std::chrono::duration<double, std::milli>(at - close).count();
            };
            first_arm.push_back(ms(*FirstIdle(*left)));
            second_arm.push_back(ms(*FirstIdle(*right)));
            both.push_back(std::max(first_arm.back(), second_arm.back()));
        }
        // Apart again, for long enough that the monitor sees it, and both arms back in their motion mode.
        WaitUntil([&] { return pair.stopped(); }, std::chrono::seconds(3));
        monitor.SetMinDistance(0.2);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        try {
            pair.SwitchMode(varnik::oka::Mode::NRT_JOINT_POSITION);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "round %d: %s\n", round, error.what());
        }
    }
    monitor.Stop();

    std::printf("rounds: %d, stops not received within 3 s: %d, monitor interval 10 ms\n", rounds, missed);
    if (both.empty()) {
        return 1;
    }
    Print("first arm", first_arm);
    Print("second arm", second_arm);
    Print("both arms", both);
    return missed == 0 ? 0 : 1;
}
