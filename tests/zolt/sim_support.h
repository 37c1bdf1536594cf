#pragma once

// Simulated arms for the end-to-end pair tests: unique serial numbers, started simulators on the loopback
// interface, a suite that shares one pair of them, and a capture of the default logger.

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

#include "varnik/sim/arm_simulator.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt::test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// "<type>-<digits>", unique across the test programs that run at the same time (topics are named after the
// serial number).
inline std::string UniqueSerial(const std::string& type = "Zerak4")
{
    static std::atomic<int> counter{0};
    return type + "-" + std::to_string(::getpid()) + "9" + std::to_string(counter++);
}

inline bool WaitFor(const std::function<bool()>& condition,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
{
    return sim::ArmSimulator::WaitUntil(condition, timeout);
}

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

// Records every line of the default logger while it lives.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<Sink>())
    {
        spdlog::default_logger()->sinks().push_back(sink_);
    }
    ~LogCapture()
    {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> info_lines() const { return sink_->lines(); }
    long Count(const std::string& text) const
    {
        const auto lines = info_lines();
        return std::count(lines.begin(), lines.end(), text);
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> lines()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            if (msg.level == spdlog::level::info) {
                lines_.emplace_back(msg.payload.data(), msg.payload.size());
            }
        }
        void flush_() override { }

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
};

} // namespace varnik::zolt::test
