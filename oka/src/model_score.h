#pragma once

// How the controller's manipulability values score a configuration: each value is scored by a
// piecewise-linear function rising from 0 to 100. The divisors are the bands' own constants, kept to the
// last digit (the middle bands' are their widths as computed in double precision).

#include <array>

namespace varnik::oka {

// value >= lower: score = base + gain * (value - lower) / divisor, at most 100.
struct ScoreBand {
    double lower;
    double base;
    double gain;
    double divisor;
};
using ScoreBands = std::array<ScoreBand, 3>; // highest band first

// The first triple's third value (translation).
inline constexpr ScoreBands kFirstScoreBands{{
    {0.15, 40.0, 60.0, 0.07},
    {0.08, 20.0, 20.0, 0.06999999999999999},
    {0.0, 0.0, 20.0, 0.08},
}};
// The second triple's third value (rotation).
inline constexpr ScoreBands kSecondScoreBands{{
    {0.3, 40.0, 60.0, 0.45},
    {0.08, 20.0, 20.0, 0.21999999999999997},
    {0.0, 0.0, 20.0, 0.08},
}};

// 0 below every band: negative values and NaN.
inline double Score(const ScoreBands& bands, double value)
{
    for (const ScoreBand& band : bands) {
        if (value >= band.lower) {
            const double score = band.base + band.gain * (value - band.lower) / band.divisor;
            return score < 100.0 ? score : 100.0;
        }
    }
    return 0.0;
}

} // namespace varnik::oka
