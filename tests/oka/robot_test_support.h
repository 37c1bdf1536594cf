#pragma once

// Helpers shared by the single-arm robot tests: unique serial numbers, a simulated arm with a robot
// connected to it, exact exception checks and a capture of the default logger.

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
#include <thread>
#include <typeinfo>
#include <vector>

#include <unistd.h>

#include "varnik/oka/robot.h"
#include "varnik/sim/arm_simulator.h"

namespace varnik::oka::test {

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

// Runs `call` and checks that it throws exactly `Expected` (not a derived type) with exactly `message`.
template <typename Expected, typename Call>
void ExpectThrowExactly(Call&& call, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::exception& error) {
        EXPECT_EQ(typeid(error), typeid(Expected))
            << "expected " << typeid(Expected).name() << ", got " << typeid(error).name();
        EXPECT_EQ(error.what(), message);
    }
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

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Records every line of the default logger, at debug level and above, while it lives.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<Sink>())
        , previous_level_(spdlog::default_logger()->level())
    {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::set_level(spdlog::level::debug);
    }

    ~LogCapture()
    {
        auto& sinks = spdlog::default_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        spdlog::set_level(previous_level_);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> lines() const { return sink_->lines(); }

    // Texts of the lines of one level that start with `prefix`, in order.
    std::vector<std::string> Find(spdlog::level::level_enum level, const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.level == level && line.text.compare(0, prefix.size(), prefix) == 0) {
                found.push_back(line.text);
            }
        }
        return found;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogLine> lines()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}

    private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

} // namespace varnik::oka::test
