// The spring between two simulated arms: its force law and the joining of two arms (spring_end.h).

#include "varnik/sim/spring.h"

#include <cmath>
#include <memory>
#include <stdexcept>

#include "spring_end.h"
#include "varnik/sim/arm_simulator.h"

namespace varnik::sim {

// Returns the force on the self end, directed along the line to the other end. With self at
// (0,0,0), other at (3,4,0), stiffness 10 and rest length 2, the length is 5, the pull is 30 and
// the force is (18,24,0).
std::array<double, 3> SpringForce(const std::array<double, 3>& self, const std::array<double, 3>& other,
    double stiffness, double rest_length)
{
    std::array<double, 3> difference{};
    double length_sq = 0.0;
    for (int axis = 0; axis < 3; ++axis) {
        difference[axis] = other[axis] - self[axis];
        length_sq += difference[axis] * difference[axis];
    }
    const double length = std::sqrt(length_sq);
    // Coincident ends, or a NaN length, give no direction, so a zero force is returned.
    if (!(length > 0)) {
        return {};
    }
    // Positive when stretched: towards the other end.
    const double pull = stiffness * (length - rest_length);
    std::array<double, 3> force{};
    for (int axis = 0; axis < 3; ++axis) {
        force[axis] = pull * difference[axis] / length;
    }
    return force;
}

void JoinBySpring(ArmSimulator& first, ArmSimulator& second, const SpringOptions& options)
{
    // The same arm on both ends would share one spring with itself, so it is rejected.
    if (&first == &second) {
        throw std::invalid_argument("armsim: a spring joins two different arms");
    }
    auto finite = [](const std::array<double, 3>& v) {
        return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
    };
    // A stiffness of zero and a rest length of zero are both allowed; only negative or non-finite
    // values, or non-finite bases, are rejected.
    if (!(std::isfinite(options.stiffness) && options.stiffness >= 0)
        || !(std::isfinite(options.rest_length) && options.rest_length >= 0) || !finite(options.first_base)
        || !finite(options.second_base)) {
        throw std::invalid_argument(
            "armsim: spring stiffness and rest length must be finite and not negative, "
            "bases finite");
    }
    // Both ends hold the one Shared object, told apart by their indices 0 and 1, with the same
    // stiffness and rest length.
    auto shared = std::make_shared<SpringEnd::Shared>();
    first.AttachSpring(
        std::make_shared<SpringEnd>(shared, 0, options.first_base, options.stiffness, options.rest_length));
    second.AttachSpring(
        std::make_shared<SpringEnd>(shared, 1, options.second_base, options.stiffness, options.rest_length));
}

} // namespace varnik::sim
