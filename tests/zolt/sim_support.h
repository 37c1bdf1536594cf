#pragma once

// Simulated arms for the end-to-end pair tests: unique serial numbers, started simulators on the loopback
// interface, and a capture of the default logger.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "varnik/sim/arm_simulator.h"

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
        void flush_() override {}

    private:
        std::vector<std::string> lines_;
    };

    std::shared_ptr<Sink> sink_;
};

} // namespace varnik::zolt::test
