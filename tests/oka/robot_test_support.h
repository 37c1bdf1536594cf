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
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/arm_simulator.h"

namespace varnik::oka::test {

using varnik::test::ExpectThrowExactly;
using varnik::test::LogCapture;
using varnik::test::LogLine;

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// "<type>-<digits>", unique across the test processes that ctest runs at the same time (every topic is
// named after the serial number). The number part holds no separator, as the robot requires.
inline std::string UniqueSerial(const std::string& type)
{
    static std::atomic<int> counter{0};
    return type + "-" + std::to_string(::getpid()) + "0" + std::to_string(counter++);
}

// Polls `condition` until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& condition,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
{
    return sim::ArmSimulator::WaitUntil(condition, timeout);
}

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

// Exactly the type `type`, not a derived one, with exactly `message`. No exception at all is a fatal failure:
// wrap the call in ASSERT_NO_FATAL_FAILURE to end the test there.
template <typename Call>
void AssertThrowsExactly(Call&& call, std::type_index type, const std::string& message)
{
    std::optional<std::type_index> thrown;
    std::string what;
    try {
        call();
    } catch (const std::exception& error) {
        thrown.emplace(typeid(error));
        what = error.what();
    }
    ASSERT_TRUE(thrown.has_value()) << "no exception";
    EXPECT_EQ(*thrown, type) << thrown->name();
    EXPECT_EQ(what, message);
}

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
