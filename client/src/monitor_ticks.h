#pragma once

// The decisions the two monitor threads take on each tick, kept apart from the threads and their sleeps so
// that long tick sequences can be checked without waiting for them.

#include <cstdint>

namespace varnik::oka_impl {

// Tells a connected arm from a lost one by whether the real-time sample count moves. Silence is counted in
// ticks of 50 ms, not in measured time, and starts at the threshold so that the first silent tick already
// counts as disconnected.
class ConnectionWatch {
public:
    static constexpr uint32_t kTickMs = 50;
    static constexpr uint32_t kSilenceLimitMs = 1000;

    enum class Change { kNone, kConnected, kDisconnected };
    struct Tick {
        bool connected;
        Change change;
    };

    Tick Update(uint64_t sample_count)
    {
        bool connected_now = true;
        if (sample_count != last_count_) {
            last_count_ = sample_count;
            silence_ms_ = 0;
        } else {
            if (silence_ms_ <= kSilenceLimitMs) {
                silence_ms_ += kTickMs;
            }
            connected_now = silence_ms_ <= kSilenceLimitMs;
        }
        Change change = Change::kNone;
        if (connected_now != was_connected_) {
            was_connected_ = connected_now;
            change = connected_now ? Change::kConnected : Change::kDisconnected;
        }
        return {connected_now, change};
    }

private:
    uint64_t last_count_ = 0;
    uint32_t silence_ms_ = kSilenceLimitMs;
    bool was_connected_ = false;
};

// Counts the arm's timeliness failure reports, one per 1 ms tick at most, against the client's limit.
// A failure count is forgotten after kCleanTicksToReset clean ticks in a row. The fault is raised when the
// count reaches or passes the limit, so a limit lowered below a running count still fires (and a limit of 0
// fires on every tick).
class TimelinessCounter {
public:
    static constexpr uint32_t kCleanTicksToReset = 10000;

    struct Tick {
        bool failure; // this tick saw a failure report
        bool reset; // the failure count was forgotten on this tick
        bool raise; // the fault must be raised
        uint32_t failures; // failure count after this tick's update, before a raise clears it
    };

    Tick Update(bool failed, uint32_t limit)
    {
        Tick tick{failed, false, false, 0};
        if (failed) {
            ++failures_;
            clean_ticks_ = 0;
        } else {
            if (clean_ticks_ < kCleanTicksToReset) {
                ++clean_ticks_;
            }
            if (clean_ticks_ >= kCleanTicksToReset && failures_ != 0) {
                failures_ = 0;
                tick.reset = true;
            }
        }
        tick.failures = failures_;
        if (failures_ >= limit) {
            tick.raise = true;
            failures_ = 0;
        }
        return tick;
    }

private:
    uint32_t failures_ = 0;
    uint32_t clean_ticks_ = 0;
};

} // namespace varnik::oka_impl
