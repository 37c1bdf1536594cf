/*
 * Builds scoped exception messages and runs the argument checks that robot operations state
 * through an OperationScope. Message puts "[varnik::oka::" and the owner, then "::member" if a
 * member was given, then "] " in front of the sentence. Each Throw method wraps that text in its
 * own standard exception type. Each Check method returns quietly on a passing value and throws
 * otherwise, so the first failing check ends the operation.
 */
#include "robot_checks.h"

#include <cmath>
#include <stdexcept>

namespace varnik::oka {

std::string OperationScope::Message(std::string_view sentence) const
{
    std::string message = "[varnik::oka::";
    message += owner_;
    // member_ is null for the default and owner-only scopes: owner "Gripper" with no member gives
    // "[varnik::oka::Gripper] ".
    if (member_ != nullptr) {
        message += "::";
        message += member_;
    }
    message += "] ";
    message += sentence;
    return message;
}

void OperationScope::ThrowInvalidArgument(std::string_view sentence) const
{
    throw std::invalid_argument(Message(sentence));
}

void OperationScope::ThrowLogicError(std::string_view sentence) const
{
    throw std::logic_error(Message(sentence));
}

void OperationScope::ThrowRuntimeError(std::string_view sentence) const
{
    throw std::runtime_error(Message(sentence));
}

void OperationScope::ThrowLengthError(std::string_view sentence) const
{
    throw std::length_error(Message(sentence));
}

void OperationScope::ThrowNotApplicableMode() const { ThrowLogicError(kNotApplicableModeSentence); }

void OperationScope::ThrowNotIdle() const { ThrowLogicError(kNotIdleSentence); }

void OperationScope::CheckSize(std::size_t size, std::size_t dof, std::string_view parameter) const
{
    if (size != dof) {
        ThrowInvalidArgument(
            "Size of input vector [" + std::string(parameter) + "] does not match robot DoF");
    }
}

void OperationScope::CheckFinite(double value, std::string_view parameter, std::string_view kind) const
{
    if (!std::isfinite(value)) {
        ThrowInvalidArgument("Input " + std::string(kind) + " [" + std::string(parameter)
            + "] holds a value that is not a number or infinite");
    }
}

void OperationScope::CheckSendable(double value, std::string_view parameter) const
{
    if (IsSendable(value)) {
        return;
    }
    // Only reached when IsSendable failed. NaN or an infinity throws here with the finite-value
    // sentence, so only a finite value beyond the float maximum, such as 1e39, reaches the range
    // sentence below.
    CheckFinite(value, parameter);
    ThrowInvalidArgument(
        "Input parameter [" + std::string(parameter) + "] is outside the range the controller accepts");
}

void OperationScope::CheckWithin(double value, double lower, double upper, std::string_view parameter) const
{
    // IsWithin is false for NaN, so a NaN value is reported as out of range.
    if (!IsWithin(value, lower, upper)) {
        ThrowInvalidArgument("Input parameter [" + std::string(parameter) + "] is outside the valid range");
    }
}

void OperationScope::CheckElementWithin(
    double value, double lower, double upper, std::string_view parameter) const
{
    if (!IsWithin(value, lower, upper)) {
        ThrowInvalidArgument(
            "Input parameter [" + std::string(parameter) + "] contains value outside the valid range");
    }
}

void OperationScope::CheckDelivered(const QelState& state) const
{
    if (!_IsQelOk(state)) {
        ThrowRuntimeError(kNotDeliveredSentence);
    }
}

void OperationScope::CheckReplied(const QelState& state) const
{
    // Same test as CheckDelivered; only the sentence differs.
    if (!_IsQelOk(state)) {
        ThrowRuntimeError(kNoReplySentence);
    }
}

} // namespace varnik::oka
