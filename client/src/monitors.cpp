// The connection and timeliness monitor threads of OKAClient.

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

#include "monitor_ticks.h"
#include "varnik/oka_impl/oka_client.h"

namespace varnik::oka_impl {

// Init starts this thread only when not lite, after InitMiddleware has created heartbeat_pub, so
// the heartbeat writer below is present on every tick.
void OKAClient::MonitorConnection(const RealtimeStatesSub& rt_states)
{
    // Every heartbeat carries the default record; the arm only watches that heartbeats arrive.
    const std_msgs::msg::Bool heartbeat;
    ConnectionWatch watch;
    while (!stop_monitors.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ConnectionWatch::kTickMs));

        // The writer API takes a non-const sample pointer but does not modify it.
        if (!heartbeat_pub->writer()->write(const_cast<std_msgs::msg::Bool*>(&heartbeat)) && verbose) {
            spdlog::warn("[varnik::oka::Robot] Missed 1 heartbeat signal transmission");
        }

        // The watch starts silent past its limit, so an unchanged count keeps the state
        // disconnected. Once the count moves, it takes 21 silent ticks (silence 1050 ms > 1000 ms)
        // to report a disconnect, about 1.05 s.
        const ConnectionWatch::Tick tick = watch.Update(rt_states.sample_count.load());
        if (verbose && tick.change == ConnectionWatch::Change::kConnected) {
            spdlog::info("[varnik::oka::Robot] Connected to the robot");
        } else if (verbose && tick.change == ConnectionWatch::Change::kDisconnected) {
            spdlog::warn("[varnik::oka::Robot] Disconnected from the robot, waiting for reconnection ...");
        }
        // Stored on every tick; Init polls this flag for up to 2 s before deciding the arm is
        // silent.
        connected.store(tick.connected);
    }
}

void OKAClient::MonitorTimeliness(const RealtimeStatesSub& rt_states)
{
    TimelinessCounter counter;
    while (!stop_monitors.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

        // Read on every tick, so a limit changed from another thread applies from the next tick.
        const uint32_t limit = timeliness_failure_limit.load();
        // TimelinessFailed clears its latch, so each report is counted once. With a limit of 3,
        // three failing ticks without 10000 clean ticks in a row raise the fault and reset the
        // count.
        const TimelinessCounter::Tick tick = counter.Update(rt_states.TimelinessFailed(), limit);
        if (verbose && tick.failure) {
            spdlog::warn("[varnik::oka::Robot] Timeliness failure: real-time command messages that failed to "
                         "arrive the "
                         "server in time have reached 1% within 2 seconds. Failure counter: {}/{}",
                tick.failures, limit);
        }
        if (verbose && tick.reset) {
            spdlog::info("[varnik::oka::Robot] Timeliness failure counter has been reset");
        }
        if (tick.raise) {
            // Only set here; clearing it is left to the single-arm API.
            timeliness_fault.store(true);
        }
    }
}

} // namespace varnik::oka_impl
