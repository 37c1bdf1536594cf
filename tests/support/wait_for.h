#pragma once

// The one polling wait of the tests: what a test waits for arrives over the network or from another thread.

#include <chrono>
#include <functional>
#include <thread>

namespace varnik::test {

// Polls `condition` until it holds (true) or `timeout` passes (false). The condition is called without any
// lock of the caller's held, so it may read a simulator or a robot.
inline bool WaitFor(const std::function<bool()>& condition,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace varnik::test
