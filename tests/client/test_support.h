#pragma once

// Helpers shared by the client tests: a log sink on the default logger, unique serial numbers and the
// loopback whitelist.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace varnik::test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// A serial number no other test process uses at the same time: tests run in parallel on one domain, and
// every topic is named after the serial.
inline std::string UniqueSerial(const std::string& tag)
{
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return "T" + tag + "-" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" +
           std::to_string(counter++);
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::steady_clock::time_point at{};
};

// Records every line of the default logger (at debug level and above) while it lives.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<Sink>()), previous_level_(spdlog::default_logger()->level())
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
    void Clear() { sink_->Clear(); }

    size_t Count(spdlog::level::level_enum level, const std::string& text) const
    {
        const auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
            return line.level == level && line.text == text;
        }));
    }
    size_t Count(const std::string& text) const
    {
        const auto all = lines();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const LogLine& line) { return line.text == text; }));
    }
    bool Has(spdlog::level::level_enum level, const std::string& text) const { return Count(level, text) > 0; }

    // Index of the first line equal to `text`, or -1.
    long IndexOf(const std::string& text) const
    {
        const auto all = lines();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].text == text) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    // Lines of the given level, in order.
    std::vector<std::string> At(spdlog::level::level_enum level) const
    {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.level == level) {
                out.push_back(line.text);
            }
        }
        return out;
    }

private:
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<LogLine> lines()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return lines_;
        }
        void Clear()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            lines_.push_back(
                {msg.level, std::string(msg.payload.data(), msg.payload.size()), std::chrono::steady_clock::now()});
        }
        void flush_() override {}

    private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Repeats `call` until it succeeds (at most `tries` times). Discovery of a peer's endpoints may finish on one
// side before the other; a sample sent meanwhile is only repaired at the writer's next heartbeat, seconds
// later. When a call had to be repeated, the late replies of the failed ones are waited out too, so that they
// cannot answer a later call of the test.
inline bool WarmUp(const std::function<bool()>& call, int tries = 5)
{
    for (int i = 0; i < tries; ++i) {
        if (call()) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            }
            return true;
        }
    }
    return false;
}

}  // namespace varnik::test
