// An object held between two simulated arms, modelled as a spring between their TCPs.
//
// Once joined, each arm reports in its stream data the spring's pull on its own TCP: along the line between
// the two TCPs, of size stiffness x (distance - rest length), towards the other TCP when stretched and away
// from it when compressed. The arms still move where they are commanded (the spring does not push them);
// it only shows in the external wrench they report. Each arm updates its end from its own ticking thread;
// the two ends share nothing but the spring's positions, under a lock of the spring's own.
#pragma once

#include <array>

namespace varnik::sim {

class ArmSimulator;

struct SpringOptions {
    double stiffness = 0.0; // N/m
    double rest_length = 0.0; // m
    // Where each arm's base sits in the world frame (bases parallel to it): the TCPs are compared there.
    std::array<double, 3> first_base{};
    std::array<double, 3> second_base{};
};

// Joins the TCPs of `first` and `second` by a spring, replacing any spring either held (an arm left at the
// other end of a replaced spring feels no force from it any more). Either arm may be
// started or not, and may be destroyed before the other. Throws std::invalid_argument for the same arm
// twice, a stiffness or rest length that is negative or not finite, or a base that is not finite.
void JoinBySpring(ArmSimulator& first, ArmSimulator& second, const SpringOptions& options);

// Force (N, world frame) on the TCP at `self` from a spring to the TCP at `other`; zero when they coincide.
std::array<double, 3> SpringForce(const std::array<double, 3>& self, const std::array<double, 3>& other,
    double stiffness, double rest_length);

} // namespace varnik::sim
