#pragma once

// Simulated arms for the end-to-end pair tests: started simulators on the loopback interface and a suite
// that shares one pair of them.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_checks.h"
#include "unique_serial.h"
#include "varnik/oka/modes.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/arm_simulator.h"
#include "varnik/zolt/robot_pair.h"
#include "wait_for.h"

namespace varnik::zolt::test {

using varnik::test::kLoopback;
using varnik::test::LogCapture;
using varnik::test::UniqueSerial;
using varnik::test::WaitFor;

// How long a pair test waits for a state to reach both arms' clients.
inline constexpr std::chrono::milliseconds kPairWait{3000};

// A started simulated arm with a serial number of its own.
inline std::unique_ptr<sim::ArmSimulator> StartArm(const std::string& type = "Zerak4")
{
    sim::ArmSimulator::Options options;
    options.serial = UniqueSerial(type);
    options.whitelist = kLoopback;
    auto arm = std::make_unique<sim::ArmSimulator>(options);
    arm->Start();
    return arm;
}

// When each switch to `mode` reached the simulated arm, in order.
inline std::vector<sim::Clock::time_point> SwitchTimes(const sim::ArmSimulator& arm, oka::Mode mode)
{
    std::vector<sim::Clock::time_point> times;
    for (const auto& request : arm.requests(oka_impl::procedure::kSwitchCtrlMode)) {
        if (request.int_args == std::vector<int32_t>{static_cast<int32_t>(mode)}) {
            times.push_back(request.received);
        }
    }
    return times;
}

// When each stop (a switch to IDLE) reached the simulated arm, in order.
inline std::vector<sim::Clock::time_point> IdleTimes(const sim::ArmSimulator& arm)
{
    return SwitchTimes(arm, oka::Mode::IDLE);
}

// A suite whose tests share two simulated arms and one pair connected to them.
class SimulatedPairTest : public ::testing::Test {
protected:
    // Call from the suite's own SetUpTestSuite with the bases' places in the world frame.
    static void StartPair(const std::pair<std::array<double, 3>, std::array<double, 3>>& translations)
    {
        left_ = StartArm().release();
        right_ = StartArm().release();
        pair_ = new RobotPair({left_->options().serial, right_->options().serial}, translations, kLoopback);
        left_->WaitForClient(std::chrono::milliseconds(2000));
        right_->WaitForClient(std::chrono::milliseconds(2000));
    }
    static void TearDownTestSuite()
    {
        delete pair_;
        delete left_;
        delete right_;
    }
    void SetUp() override { ClearRecords(); }

    static void ClearRecords()
    {
        left_->ClearRecords();
        right_->ClearRecords();
    }

    static inline sim::ArmSimulator* left_ = nullptr;
    static inline sim::ArmSimulator* right_ = nullptr;
    static inline RobotPair* pair_ = nullptr;
};

} // namespace varnik::zolt::test
