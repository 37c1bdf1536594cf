#pragma once

// Every real value goes out on the wire as a 32-bit float. Converting a finite double beyond the float range
// is undefined, so the client's own copies saturate at the largest float of the value's sign instead; NaN
// and the infinities stay what they are. The single-arm layer refuses such values before they get here;
// this keeps the client's conversions defined whoever calls it.

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace varnik::oka_impl {

inline float NarrowToFloat(double value) noexcept
{
    constexpr double kLargest = std::numeric_limits<float>::max();
    if (value > kLargest && std::isfinite(value)) {
        return std::numeric_limits<float>::max();
    }
    if (value < -kLargest && std::isfinite(value)) {
        return -std::numeric_limits<float>::max();
    }
    return static_cast<float>(value);
}

template <std::size_t N>
void CopyNarrowed(const std::array<double, N>& from, std::array<float, N>& to) noexcept
{
    for (std::size_t i = 0; i < N; ++i) {
        to[i] = NarrowToFloat(from[i]);
    }
}

template <typename Doubles> void AppendNarrowed(const Doubles& from, std::vector<float>& to)
{
    for (const double value : from) {
        to.push_back(NarrowToFloat(value));
    }
}

} // namespace varnik::oka_impl
