// How much of its period does one self-collision monitor cycle take, and what does it add to the collision
// library and the forward kinematics it is built on?
//
// Two simulated 7-joint arms (armsim, a process of its own) stand 0.7 m apart, turned towards each other and
// leaning over the gap, less than 0.1 m apart: close enough that the distance query has real work to do. Each
// round times, on the same joint states:
//   cycle          the monitor's cycle: both arms' connection and stream-sample age, the pair's states, both
//                  model updates, the link poses and their finiteness, the transform update and the distance
//                  query (the stop is not part of it: it happens once per approach)
//   own work       the same without the states query
//   bare FK        both model updates and the pose of every mesh link
//   bare distance  the collision library's manager-to-manager distance query on the same placed meshes
// Targets: the cycle's median within 10 % of the 10 ms default period; own work within 1.5 x (bare distance +
// bare FK), medians.
//
//   zolt_collision_cycle [rounds]   (default 3000)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcl/broadphase/default_broadphase_callbacks.h>
#include <spdlog/spdlog.h>

#include "arms_geometry.h"
#include "bench_support.h"
#include "collision_watch.h"
#include "varnik/oka/robot.h"
#include "varnik/sim/locations.h"
#include "varnik/zolt/robot_pair.h"

namespace {

using varnik::bench::MicrosecondsSince;
using varnik::bench::Summarise;
using varnik::bench::Summary;
using Clock = std::chrono::steady_clock;

constexpr double kPeriodUs = 10000.0;
constexpr double kHalfPi = 1.5707963267948966;

std::string Serial(int index) { return "Zerak4-" + std::to_string(getpid()) + "7" + std::to_string(index); }

void Print(const char* what, const Summary& summary)
{
    std::printf("%-16s median %8.1f us (%5.2f %% of 10 ms)   p99 %8.1f us (%5.2f %%)\n", what,
        summary.median_us, 100.0 * summary.median_us / kPeriodUs, summary.p99_us,
        100.0 * summary.p99_us / kPeriodUs);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 3000;
    varnik::bench::PinDdsEnvironment();
    spdlog::set_level(spdlog::level::warn);

    const std::pair<std::string, std::string> serials{Serial(1), Serial(2)};
    varnik::bench::ArmsimProcess armsim({serials.first, serials.second});
    const std::pair<std::array<double, 3>, std::array<double, 3>> translations{
        {0.0, 0.35, 0.0}, {0.0, -0.35, 0.0}};
    varnik::zolt::RobotPair pair(serials, translations, varnik::bench::kLoopback);

    // Lean both arms over the gap and wait until they are there.
    const std::vector<double> left_target{-kHalfPi, 0.15, 0.0, 0.3, 0.0, 0.0, 0.0};
    const std::vector<double> right_target{kHalfPi, 0.15, 0.0, 0.3, 0.0, 0.0, 0.0};
    const std::vector<double> zeros(7, 0.0), max_vel(7, 2.0), max_acc(7, 10.0);
    pair.SwitchMode(varnik::oka::Mode::NRT_JOINT_POSITION);
    pair.SendJointPosition(
        {left_target, right_target}, {zeros, zeros}, {max_vel, max_vel}, {max_acc, max_acc});
    for (int wait = 0; wait < 100 && std::abs(pair.states().first.link_position[1] - 0.15) > 1e-4; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const auto robots = pair.instances();
    varnik::zolt::ArmsGeometry geometry(*robots.first, *robots.second, translations,
        {varnik::sim::SimUrdfPath(), varnik::sim::SimUrdfPath()});
    auto& collision = geometry.collision();

    const auto stale_after = varnik::zolt::StaleAfter(10);
    std::vector<double> cycle, own, fk, distance;
    int imminent_at_10cm = 0;
    int unmeasured = 0;
    varnik::zolt::ArmsGeometry::States states;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        // Moved in, not copied: the round keeps the states for the rows below at no cost to this one.
        const auto measurement = geometry.MeasureCycle(
            start, stale_after,
            [&]() -> const varnik::zolt::ArmsGeometry::States& {
                states = pair.states();
                return states;
            },
            0.05);
        cycle.push_back(MicrosecondsSince(start));
        unmeasured += measurement.measured() ? 0 : 1;

        start = Clock::now();
        varnik::zolt::Measurement own_measurement;
        geometry.CheckArms(start, stale_after, own_measurement);
        geometry.Measure(states, 0.1, own_measurement);
        imminent_at_10cm += own_measurement.measured() && own_measurement.imminent ? 1 : 0;
        own.push_back(MicrosecondsSince(start));

        start = Clock::now();
        geometry.UpdateModels(states);
        geometry.PlaceLinks();
        fk.push_back(MicrosecondsSince(start));

        start = Clock::now();
        fcl::DefaultDistanceData<double> data;
        collision.left.manager->distance(
            collision.right.manager.get(), &data, fcl::DefaultDistanceFunction<double>);
        distance.push_back(MicrosecondsSince(start));

        // A monitor cycle starts every 10 ms; back-to-back rounds would measure warm caches only.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const Summary cycle_s = Summarise(cycle), own_s = Summarise(own), fk_s = Summarise(fk),
                  distance_s = Summarise(distance);
    std::printf(
        "rounds: %d, mesh links %zu + %zu, arms closer than 0.1 m in %d rounds, cycles that could not "
        "measure: %d\n",
        rounds, collision.left.link_names.size(), collision.right.link_names.size(), imminent_at_10cm,
        unmeasured);
    Print("cycle", cycle_s);
    Print("own work", own_s);
    Print("bare FK", fk_s);
    Print("bare distance", distance_s);
    const double cycle_share = cycle_s.median_us / kPeriodUs;
    const double own_ratio = own_s.median_us / (distance_s.median_us + fk_s.median_us);
    std::printf("cycle median %.2f %% of the period (target 10 %%): %s\n", 100.0 * cycle_share,
        cycle_share <= 0.10 ? "within" : "EXCEEDED");
    std::printf("own work / (bare distance + bare FK) %.3f (limit 1.5): %s\n", own_ratio,
        own_ratio <= 1.5 ? "within" : "EXCEEDED");
    return cycle_share <= 0.10 && own_ratio <= 1.5 ? 0 : 1;
}
