#pragma once

// Helpers shared by the single-arm robot tests: unique serial numbers, a simulated arm with a robot
// connected to it (alone or shared by a whole suite) and an exact exception check for types known only at
// run time. The log capture and the typed exception check are the ones every test program shares.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include "test_checks.h"
#include "unique_serial.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/arm_simulator.h"
#include "wait_for.h"

namespace varnik::oka::test {

using varnik::test::AssertThrowsExactly;
using varnik::test::ExpectThrowExactly;
using varnik::test::kLoopback;
using varnik::test::LogCapture;
using varnik::test::LogLine;
using varnik::test::UniqueSerial;
using varnik::test::WaitFor;

// One simulated arm and, optionally, a robot connected to it.
struct SimulatedArm {
    explicit SimulatedArm(const std::string& type, sim::ArmSimulator::Options options = {})
    {
        options.serial = UniqueSerial(type);
        options.whitelist = kLoopback;
        simulator = std::make_unique<sim::ArmSimulator>(options);
        simulator->Start();
    }

    std::string serial() const { return simulator->options().serial; }

    std::unique_ptr<Robot> Connect(bool verbose = false, bool lite = false) const
    {
        auto robot = std::make_unique<Robot>(serial(), kLoopback, verbose, lite);
        // Replies are matched to readers that exist; let the client's readers match before the test acts.
        simulator->WaitForClient(std::chrono::milliseconds(2000));
        return robot;
    }

    // Operations requests of one procedure received so far.
    size_t RequestCount(uint16_t procedure_id) const { return simulator->requests(procedure_id).size(); }

    std::unique_ptr<sim::ArmSimulator> simulator;
};

// A suite whose tests share one simulated arm and a robot connected to it for the whole suite.
class SharedArmTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { StartArm(); }

    static void TearDownTestSuite()
    {
        robot_.reset();
        arm_.reset();
    }

    static sim::ArmSimulator& simulator() { return *arm_->simulator; }
    static Robot& robot() { return *robot_; }

    // For suites that need an arm of other options: call from their own SetUpTestSuite.
    static void StartArm(sim::ArmSimulator::Options options = {})
    {
        arm_ = std::make_unique<SimulatedArm>("Zerak4", options);
        robot_ = arm_->Connect();
    }

    static inline std::unique_ptr<SimulatedArm> arm_;
    static inline std::unique_ptr<Robot> robot_;
};

} // namespace varnik::oka::test
