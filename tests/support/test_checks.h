#pragma once

// What a call did, checked the same way by every test program: the exception it threw and the lines it
// logged.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace varnik::test {

// The exception checks: `call` must throw exactly the given type (not a derived one) with exactly `message`.
// The EXPECT forms go on after a mismatch; the ASSERT forms make "no exception at all" a fatal failure, so
// wrap them in ASSERT_NO_FATAL_FAILURE to end the test there. The type may be a template argument or, for
// tables of cases, a std::type_index.
template <typename Call>
void ExpectThrowExactly(Call&& call, std::type_index type, const std::string& message)
{
    try {
        call();
        ADD_FAILURE() << "no exception; expected: " << message;
    } catch (const std::exception& error) {
        EXPECT_EQ(std::type_index(typeid(error)), type)
            << "expected " << type.name() << ", got " << typeid(error).name();
        EXPECT_EQ(error.what(), message);
    }
}

template <typename Expected, typename Call> void ExpectThrowExactly(Call&& call, const std::string& message)
{
    ExpectThrowExactly(std::forward<Call>(call), typeid(Expected), message);
}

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
    ASSERT_TRUE(thrown.has_value()) << "no exception; expected: " << message;
    EXPECT_EQ(*thrown, type) << "expected " << type.name() << ", got " << thrown->name();
    EXPECT_EQ(what, message);
}

template <typename Expected, typename Call> void AssertThrowsExactly(Call&& call, const std::string& message)
{
    AssertThrowsExactly(std::forward<Call>(call), typeid(Expected), message);
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
    std::chrono::steady_clock::time_point at{};
};

// Records every line of the default logger, whatever its level, while it lives; the logger lets every level
// through meanwhile.
class LogCapture {
public:
    LogCapture()
        : sink_(std::make_shared<Sink>())
        , previous_level_(spdlog::default_logger()->level())
    {
        spdlog::default_logger()->sinks().push_back(sink_);
        spdlog::set_level(spdlog::level::trace);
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
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
            [&](const LogLine& line) { return line.level == level && line.text == text; }));
    }
    size_t Count(const std::string& text) const
    {
        const auto all = lines();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const LogLine& line) { return line.text == text; }));
    }
    bool Has(spdlog::level::level_enum level, const std::string& text) const
    {
        return Count(level, text) > 0;
    }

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
        void Clear()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                std::chrono::steady_clock::now()});
        }
        void flush_() override { }

    private:
        std::vector<LogLine> lines_;
    };

    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

} // namespace varnik::test
