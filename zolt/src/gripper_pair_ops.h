#pragma once

// The gripper pair's operations, written once over the gripper type: GripperPair::Impl is
// GrippersOf<varnik::oka::Gripper>, and the tests run the same operations on stand-in grippers. Each
// operation names its single-arm call, its form of dispatch (dispatch.h) and its clause list.
//
//   construction        first arm's gripper, then second's
//   Enable, Disable     in sequence; an empty name, or an unselected arm, is left alone
//   Init, Grasp, Move   in parallel on the arms whose gripper this pair enabled
//   Stop                in parallel on the arms both selected and enabled
//   params, states      first, then second; nothing caught
//
// The enabled flags follow what this pair did (an arm's flag is set only when its Enable succeeded and
// cleared only when its Disable did); they are read and written on the caller's thread only. Destruction
// releases the second gripper, then the first, and disables nothing on the arms.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "dispatch.h"
#include "varnik/oka/data_types.h"

namespace varnik::zolt {

// Scope of every message the gripper pair raises; an operation adds "::" and its name.
inline constexpr const char* kGripperPairScope = "varnik::zolt::GripperPair";

template <typename Gripper> class GrippersOf {
public:
    template <typename T> using PerArm = std::pair<T, T>;

    // Builds a gripper on each arm of `arms` (anything with `first` and `second` pointing at the robots).
    template <typename Arms> explicit GrippersOf(const Arms& arms)
    {
        dispatch::InSequence<Catch<Runtime>>(
            kGripperPairScope, [&](auto of) { of(*this) = std::make_shared<Gripper>(*of(arms)); });
    }
    virtual ~GrippersOf() = default;
    GrippersOf(const GrippersOf&) = delete;
    GrippersOf& operator=(const GrippersOf&) = delete;

    std::shared_ptr<Gripper> first;
    std::shared_ptr<Gripper> second;
    PerArm<bool> enabled{false, false};

    void Enable(const PerArm<std::string>& names)
    {
        dispatch::InSequence<Catch<Invalid, Logic, Runtime>>(ScopeOf("Enable"), [&](auto of) {
            if (!of(names).empty()) {
                of(*this)->Enable(of(names));
                of(enabled) = true;
            }
        });
    }

    // A selected arm reaches the single-arm Disable whatever its flag says, so that the arm's own refusal
    // ("No gripper enabled") is what the caller learns.
    void Disable(PerArm<bool> selected)
    {
        dispatch::InSequenceOn<Catch<Logic, Runtime>>(ScopeOf("Disable"), selected, [&](auto of) {
            of(*this)->Disable();
            of(enabled) = false;
        });
    }

    void Init()
    {
        dispatch::InParallelOn<Catch<Logic, Runtime>>(
            ScopeOf("Init"), enabled, [&](auto of) { of(*this)->Init(); });
    }

    void Grasp(PerArm<double> force)
    {
        dispatch::InParallelOn<Catch<Invalid, Logic, Runtime>>(
            ScopeOf("Grasp"), enabled, [&](auto of) { of(*this)->Grasp(of(force)); });
    }

    void Move(PerArm<double> width, PerArm<double> velocity, PerArm<double> force_limit)
    {
        dispatch::InParallelOn<Catch<Invalid, Logic, Runtime>>(ScopeOf("Move"), enabled,
            [&](auto of) { of(*this)->Move(of(width), of(velocity), of(force_limit)); });
    }

    void Stop(PerArm<bool> selected)
    {
        const PerArm<bool> taking_part{selected.first && enabled.first, selected.second && enabled.second};
        dispatch::InParallelOn<Catch<Logic, Runtime>>(
            ScopeOf("Stop"), taking_part, [&](auto of) { of(*this)->Stop(); });
    }

    void Stop() { Stop({true, true}); }

    PerArm<oka::GripperParams> params() const
    {
        return dispatch::PerArm([&](auto of) { return of(*this)->params(); });
    }

    PerArm<oka::GripperStates> states() const
    {
        return dispatch::PerArm([&](auto of) { return of(*this)->states(); });
    }

private:
    using Invalid = std::invalid_argument;
    using Logic = std::logic_error;
    using Runtime = std::runtime_error;
    template <typename... Clauses> using Catch = dispatch::Catch<Clauses...>;

    static dispatch::Scope ScopeOf(const char* name) { return {kGripperPairScope, name}; }
};

} // namespace varnik::zolt
