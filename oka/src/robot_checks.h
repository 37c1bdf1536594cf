#pragma once

// The one place where robot operations get their message scope and their standard check sentences.
// An operation names its scope once and states its checks through it, e.g.
//
//     const OperationScope scope("SetMaxContactTorque");
//     scope.CheckSize(max_torques, DoF(), "max_torques");
//     scope.CheckElementsWithin(max_torques, 0.0, info.tau_max, "max_torques");
//     scope.CheckDelivered(client->operations_rpc.GeneralCall(...));
//
// Every range test here is written so that NaN fails it: a NaN argument never reaches the controller.
// Before any range test, every real value an operation sends passes CheckSendable: the wire carries reals as
// 32-bit floats, and a NaN, an infinity or a double beyond the float range would reach the controller as
// something the caller did not mean.

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "varnik/base/qel_state.h"

namespace varnik::oka {

// A limit that must be greater than 0 is refused only below this.
inline constexpr double kPositiveEpsilon = std::numeric_limits<double>::epsilon();

// Inclusive bounds; false for NaN.
inline bool IsWithin(double value, double lower, double upper) noexcept
{
    return value >= lower && value <= upper;
}

// At least kPositiveEpsilon; false for NaN.
inline bool IsPositive(double value) noexcept { return value >= kPositiveEpsilon; }

// Largest magnitude a real value may have: beyond it the 32-bit float on the wire would be infinite.
inline constexpr double kMaxSendableMagnitude = std::numeric_limits<float>::max();

// Finite and within the float range.
inline bool IsSendable(double value) noexcept
{
    return std::isfinite(value) && std::fabs(value) <= kMaxSendableMagnitude;
}

// Standard sentences, without scope.
inline constexpr std::string_view kNotApplicableModeSentence = "Robot is not in an applicable control mode";
inline constexpr std::string_view kNotIdleSentence = "Robot is not in IDLE mode";
inline constexpr std::string_view kNotDeliveredSentence = "Failed to deliver the request";
inline constexpr std::string_view kNoReplySentence = "No reply from the robot";
inline constexpr std::string_view kNotConnectedSentence = "Robot is not connected";

class OperationScope {
public:
    // The scope shared by construction and by messages common to several operations:
    // "[varnik::oka::Robot] ".
    OperationScope() noexcept = default;
    // The scope of one member: "[varnik::oka::Robot::" + member + "] ". Overloads share one name.
    explicit OperationScope(const char* member) noexcept
        : member_(member)
    {
    }
    // The scope of one member of another class of this layer: "[varnik::oka::" + owner + "::" + member +
    // "] ", or "[varnik::oka::" + owner + "] " without a member (e.g. "Device", "Gripper").
    OperationScope(const char* owner, const char* member) noexcept
        : owner_(owner)
        , member_(member)
    {
    }

    // The scope followed by the sentence.
    std::string Message(std::string_view sentence) const;

    [[noreturn]] void ThrowInvalidArgument(std::string_view sentence) const;
    [[noreturn]] void ThrowLogicError(std::string_view sentence) const;
    [[noreturn]] void ThrowRuntimeError(std::string_view sentence) const;
    [[noreturn]] void ThrowLengthError(std::string_view sentence) const;

    // std::logic_error "Robot is not in an applicable control mode".
    [[noreturn]] void ThrowNotApplicableMode() const;
    // std::logic_error "Robot is not in IDLE mode".
    [[noreturn]] void ThrowNotIdle() const;

    // std::invalid_argument "Size of input vector [parameter] does not match robot DoF".
    void CheckSize(std::size_t size, std::size_t dof, std::string_view parameter) const;
    template <typename Container>
    void CheckSize(const Container& values, std::size_t dof, std::string_view parameter) const
    {
        CheckSize(values.size(), dof, parameter);
    }

    // std::invalid_argument "Input parameter [parameter] holds a value that is not a number or infinite" for
    // NaN or an infinity; `kind` replaces "parameter" for an argument of another kind ("Input map
    // [input_params] ..."). For values that travel as text, where the float range does not apply.
    void CheckFinite(double value, std::string_view parameter, std::string_view kind = "parameter") const;

    // CheckFinite, then "Input parameter [parameter] is outside the range the controller accepts" for a
    // finite value beyond the float range. The container form checks every element in order.
    void CheckSendable(double value, std::string_view parameter) const;
    template <typename Container>
    void CheckSendable(const Container& values, std::string_view parameter) const
    {
        for (const double value : values) {
            CheckSendable(value, parameter);
        }
    }

    // std::invalid_argument "Input parameter [parameter] is outside the valid range", for a scalar.
    void CheckWithin(double value, double lower, double upper, std::string_view parameter) const;

    // std::invalid_argument "Input parameter [parameter] contains value outside the valid range", for one
    // element of a vector parameter (for checks that interleave two vectors element by element).
    void CheckElementWithin(double value, double lower, double upper, std::string_view parameter) const;

    // The same for every element in order. Each bound is either one double for all elements or a
    // container with one bound per element (e.g. RobotInfo::q_min); the caller has checked the sizes.
    template <typename Container, typename Lower, typename Upper>
    void CheckElementsWithin(
        const Container& values, const Lower& lower, const Upper& upper, std::string_view parameter) const
    {
        for (std::size_t i = 0; i < values.size(); ++i) {
            CheckElementWithin(values[i], BoundAt(lower, i), BoundAt(upper, i), parameter);
        }
    }

    // std::runtime_error "Failed to deliver the request" unless the status is exactly GENERAL_OK.
    void CheckDelivered(const QelState& state) const;
    // std::runtime_error "No reply from the robot" unless the status is exactly GENERAL_OK.
    void CheckReplied(const QelState& state) const;

private:
    static double BoundAt(double bound, std::size_t) noexcept { return bound; }
    template <typename Bounds> static double BoundAt(const Bounds& bounds, std::size_t i)
    {
        return bounds[i];
    }

    const char* owner_ = "Robot";
    const char* member_ = nullptr;
};

} // namespace varnik::oka
