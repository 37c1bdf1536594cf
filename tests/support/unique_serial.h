#pragma once

// Serial numbers for simulated arms that no other test process uses at the same time: ctest runs the test
// programs side by side on one DDS domain, and every topic is named after the serial number.

#include <atomic>
#include <string>
#include <vector>

#include <unistd.h>

namespace varnik::test {

// The only interface every participant of a test may use.
inline const std::vector<std::string> kLoopback{"127.0.0.1"};

// "<type>-<pid>0<n>": the process id keeps programs apart, the counter keeps the calls of one program apart,
// and the number part holds no second separator, as a robot's serial number must not.
inline std::string UniqueSerial(const std::string& type = "Zerak4")
{
    static std::atomic<int> counter{0};
    return type + "-" + std::to_string(::getpid()) + "0" + std::to_string(counter++);
}

} // namespace varnik::test
