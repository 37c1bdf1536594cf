#pragma once

#include <chrono>
#include <thread>

namespace varnik::middleware2 {

// Every creation of a participant or DDS endpoint is followed by this pause, giving discovery time to
// announce the new entity before it is used. sleep_for resumes after a signal until the whole time passed.
inline void PauseAfterCreation() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

} // namespace varnik::middleware2
