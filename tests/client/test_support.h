#pragma once

// Helpers shared by the client tests: unique serial numbers, the loopback whitelist, polling and warm-up. The
// capture of the default logger is the one every test program shares.

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_checks.h"

namespace varnik::test {

inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// A serial number no other test process uses at the same time: tests run in parallel on one domain, and
// every topic is named after the serial.
inline std::string UniqueSerial(const std::string& tag)
{
    static std::atomic<int> counter{0};
    static const unsigned salt = std::random_device{}() % 100000;
    return "T" + tag + "-" + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_"
        + std::to_string(counter++);
}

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

} // namespace varnik::test
