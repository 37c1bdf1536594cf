#pragma once

// Helpers of the client tests: the warm-up of a fresh peer. Serial numbers, waits, exception checks and the
// log capture are the ones every test program shares (tests/support).

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_checks.h"
#include "unique_serial.h"
#include "wait_for.h"

namespace varnik::test {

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
