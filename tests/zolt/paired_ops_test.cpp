// Every paired operation on stand-in arms: what each arm is asked to do, on which thread, and what type and
// text leave when the first arm, the second arm or both fail with each kind of exception.

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include <gtest/gtest.h>

#include "arm_pair.h"
#include "fake_arm.h"
#include "test_support.h"

namespace varnik::zolt::test {
namespace {

using oka::CoordType;
using oka::Mode;
using Pair = ArmPair<FakeArm>;
// Element `first` always belongs to the first arm and `second` to the second, both for arguments
// passed in and for results coming back.
template <typename T> using PerArm = std::pair<T, T>;

// Each call gives fresh FakeArm instances, so recorded calls, threads and answers never carry over
// between table rows. The default translations are two zero-initialised arrays, so world and base
// coordinates coincide unless a test passes offsets, as
// WorldFrameAppliesToTcpAndFlangePositionsOnly does.
std::unique_ptr<Pair> MakePair(PerArm<std::array<double, 3>> translations = {})
{
    auto pair = std::make_unique<Pair>();
    pair->first = std::make_shared<FakeArm>();
    pair->second = std::make_shared<FakeArm>();
    pair->translations_in_world = translations;
    return pair;
}

// The exceptions an arm may end with. Their is-a relation is the standard library's.
enum class Kind { kInvalid, kLength, kLogic, kRuntime, kRange, kBadAlloc, kForeign };
// Lists every enumerator exactly once, so FailuresByArmAndKind tries each kind against each table
// row.
const Kind kAllKinds[] = {Kind::kInvalid, Kind::kLength, Kind::kLogic, Kind::kRuntime, Kind::kRange,
    Kind::kBadAlloc, Kind::kForeign};

// Deliberately outside the std::exception hierarchy, so `catch (const std::exception&)` cannot
// catch it and the tests need a separate clause for it.
struct Foreign { }; // not a std::exception

// Used only to label SCOPED_TRACE output.
const char* KindName(Kind kind)
{
    switch (kind) {
    case Kind::kInvalid:
        return "invalid_argument";
    case Kind::kLength:
        return "length_error";
    case Kind::kLogic:
        return "logic_error";
    case Kind::kRuntime:
        return "runtime_error";
    case Kind::kRange:
        return "range_error";
    case Kind::kBadAlloc:
        return "bad_alloc";
    case Kind::kForeign:
        return "foreign";
    }
    return "?";
}

// Mirrors the standard inheritance: invalid_argument and length_error derive from logic_error, and
// range_error from runtime_error. bad_alloc and Foreign match only themselves. Example:
// IsA(kRange, kRuntime) is true, but IsA(kRange, kLogic) and IsA(kLogic, kInvalid) are false,
// because a base never matches a derived clause.
bool IsA(Kind thrown, Kind clause)
{
    switch (clause) {
    case Kind::kLogic:
        return thrown == Kind::kLogic || thrown == Kind::kInvalid || thrown == Kind::kLength;
    case Kind::kRuntime:
        return thrown == Kind::kRuntime || thrown == Kind::kRange;
    default:
        return thrown == clause;
    }
}

// Gives the exact type expected to leave. It is compared with `typeid(error)` on a caught
// reference, which yields the most-derived type, so a logic_error must not be reported where
// invalid_argument is expected.
std::type_index TypeOf(Kind kind)
{
    switch (kind) {
    case Kind::kInvalid:
        return typeid(std::invalid_argument);
    case Kind::kLength:
        return typeid(std::length_error);
    case Kind::kLogic:
        return typeid(std::logic_error);
    case Kind::kRuntime:
        return typeid(std::runtime_error);
    case Kind::kRange:
        return typeid(std::range_error);
    case Kind::kBadAlloc:
        return typeid(std::bad_alloc);
    case Kind::kForeign:
        return typeid(Foreign);
    }
    return typeid(void);
}

// bad_alloc and Foreign carry no text, so the message argument is lost for them and Expected
// leaves their message empty.
[[noreturn]] void Throw(Kind kind, const std::string& message)
{
    switch (kind) {
    case Kind::kInvalid:
        throw std::invalid_argument(message);
    case Kind::kLength:
        throw std::length_error(message);
    case Kind::kLogic:
        throw std::logic_error(message);
    case Kind::kRuntime:
        throw std::runtime_error(message);
    case Kind::kRange:
        throw std::range_error(message);
    case Kind::kBadAlloc:
        throw std::bad_alloc();
    case Kind::kForeign:
        throw Foreign{};
    }
    // Unreachable for valid enumerators; it keeps the function throwing on every path, as
    // [[noreturn]] requires.
    throw Foreign{};
}

// In Convert, a disengaged clause ends the clause walk: any std::exception becomes runtime_error
// with Stop's fixed text, while Foreign passes through unchanged.
constexpr std::optional<Kind> kStopClause = std::nullopt; // marks Stop's own clause list in the table

// One table row: a single call on the pair together with everything the tests check about it.
struct Member {
    // Forms the `[varnik::zolt::RobotPair::<name>]` prefix that Convert expects in converted
    // messages. Several rows share a name.
    const char* name; // as it appears in the pair's messages
    // The two arms get different values wherever the operation allows it, so the recorded text
    // shows which arm received which argument.
    std::function<void(Pair&)> call; // with distinct arguments per arm
    // Exact text FakeArm records for the call. For example, StepBreakpoint({false, true}) leaves
    // first_call empty because only the second arm is asked.
    std::string first_call, second_call; // what each arm is asked ("" = not asked)
    // True means both arms are expected to run off the test's thread, and the second still runs
    // when the first fails. False means both run on the calling thread in order, and a failing
    // first arm stops the second.
    bool parallel;
    // Checked in order, and the first clause the thrown kind IsA decides the converted type. An
    // empty list lets every exception through unchanged.
    std::vector<std::optional<Kind>> clauses;
};

// Seven-number poses. The world-frame test shows that the first three numbers are shifted by the
// arm translation and the last four are left alone.
const std::array<double, 7> kPoseA{0.4, 0.1, 0.3, 1, 0, 0, 0};
const std::array<double, 7> kPoseB{0.5, -0.1, 0.2, 0, 1, 0, 0};
// Two distinct six-element arrays used for the six-valued arguments, with the A/B order swapped
// between arms so mix-ups show.
const std::array<double, 6> kSixA{1, 2, 3, 4, 5, 6};
const std::array<double, 6> kSixB{6, 5, 4, 3, 2, 1};

// Builds a fresh table on each call. The two TEST loops depend on it listing every paired
// operation with its expected arm calls and clause list.
std::vector<Member> Members()
{
    using K = Kind;
    // Clause lists shared between rows. Order matters because Convert returns on the first match.
    const std::vector<std::optional<Kind>> logic_runtime{K::kLogic, K::kRuntime};
    const std::vector<std::optional<Kind>> invalid_logic_runtime{K::kInvalid, K::kLogic, K::kRuntime};
    const std::vector<std::optional<Kind>> runtime{K::kRuntime};
    const std::vector<std::optional<Kind>> none{};
    // FakeArm records only the keys of these maps, so the expected text shows `{a}` and `{b,c}`.
    const ParamValues vars_a{{"a", 1}};
    const ParamValues vars_b{{"b", 2.0}, {"c", std::string("x")}};
    return {
        // Getters: nothing caught.
        {"which_busy", [](Pair& p) { p.which_busy(); }, "busy()", "busy()", false, none},
        {"which_fault", [](Pair& p) { p.which_fault(); }, "fault()", "fault()", false, none},
        {"reduced", [](Pair& p) { p.reduced(); }, "reduced()", "reduced()", false, none},
        {"recovery", [](Pair& p) { p.recovery(); }, "recovery()", "recovery()", false, none},
        {"estop_released", [](Pair& p) { p.estop_released(); }, "estop_released()", "estop_released()", false,
            none},
        {"enabling_button_pressed", [](Pair& p) { p.enabling_button_pressed(); }, "enabling_button_pressed()",
            "enabling_button_pressed()", false, none},
        {"mode", [](Pair& p) { p.mode(); }, "mode()", "mode()", false, none},
        {"operational_status", [](Pair& p) { p.operational_status(); }, "operational_status()",
            "operational_status()", false, none},
        {"info", [](Pair& p) { p.info(); }, "info()", "info()", false, none},
        {"states", [](Pair& p) { p.states(); }, "states()", "states()", false, none},
        {"event_log", [](Pair& p) { p.event_log(); }, "event_log()", "event_log()", false, none},
        {"digital_inputs", [](Pair& p) { p.digital_inputs(); }, "digital_inputs()", "digital_inputs()", false,
            none},

        // In sequence.
        {"Enable", [](Pair& p) { p.Enable(); }, "Enable()", "Enable()", false, logic_runtime},
        {"Brake", [](Pair& p) { p.Brake(true); }, "Brake(true)", "Brake(true)", false, logic_runtime},
        {"plan_info", [](Pair& p) { p.plan_info(); }, "plan_info()", "plan_info()", false, logic_runtime},
        {"plan_list", [](Pair& p) { p.plan_list(); }, "plan_list()", "plan_list()", false, runtime},
        {"SetBreakpointMode",
            [](Pair& p) {
                // Each arm gets its own flag, recorded as true for the first arm and false for the
                // second.
                p.SetBreakpointMode({true, false});
            },
            "SetBreakpointMode(true)", "SetBreakpointMode(false)", false, logic_runtime},
        {"StepBreakpoint",
            [](Pair& p) {
                // The pair of flags selects which arms step. This row and the next three cover all
                // four combinations, and an arm with false must not be asked at all.
                p.StepBreakpoint({true, true});
            },
            "StepBreakpoint()", "StepBreakpoint()", false, logic_runtime},
        {"StepBreakpoint",
            [](Pair& p) {
                p.StepBreakpoint({false, true});
            },
            "", "StepBreakpoint()", false, logic_runtime},
        {"StepBreakpoint",
            [](Pair& p) {
                p.StepBreakpoint({true, false});
            },
            "StepBreakpoint()", "", false, logic_runtime},
        {"StepBreakpoint",
            [](Pair& p) {
                // Neither arm is selected, so nothing is recorded on either arm and no failure can
                // leave.
                p.StepBreakpoint({false, false});
            },
            "", "", false, logic_runtime},
        {"SetVelocityScale",
            [](Pair& p) {
                // 101 reaches the second arm unchanged in the recorded text, so the pair passes it
                // on without clamping.
                p.SetVelocityScale({30, 101});
            },
            "SetVelocityScale(30)", "SetVelocityScale(101)", false, invalid_logic_runtime},
        {"LockExternalAxes",
            [](Pair& p) {
                p.LockExternalAxes({true, false});
            },
            "LockExternalAxes(true)", "LockExternalAxes(false)", false, runtime},
        {"SyncWithPositioner",
            [](Pair& p) {
                p.SyncWithPositioner({false, true});
            },
            "SyncWithPositioner(false)", "SyncWithPositioner(true)", false, runtime},
        {"StreamJointTorque",
            [](Pair& p) {
                // Each arm gets its own torque vector and its own two flags: the first arm gets
                // [1,2],true,false and the second [3],false,true.
                p.StreamJointTorque({{1, 2}, {3}}, {true, false}, {false, true});
            },
            "StreamJointTorque([1,2],true,false)", "StreamJointTorque([3],false,true)", false,
            invalid_logic_runtime},
        {"StreamJointPosition",
            [](Pair& p) {
                p.StreamJointPosition({{1}, {2}}, {{3}, {4}}, {{5}, {6}});
            },
            "StreamJointPosition([1],[3],[5])", "StreamJointPosition([2],[4],[6])", false,
            invalid_logic_runtime},
        {"StreamCartesianMotionForce",
            [](Pair& p) {
                // The default-constructed fourth array for the first arm is recorded as six zeros,
                // not skipped.
                p.StreamCartesianMotionForce({kPoseA, kPoseB}, {kSixA, kSixB}, {kSixB, kSixA}, {{}, kSixA});
            },
            "StreamCartesianMotionForce([0.4,0.1,0.3,1,0,0,0],[1,2,3,4,5,6],[6,5,4,3,2,1],[0,0,0,0,0,0])",
            "StreamCartesianMotionForce([0.5,-0.1,0.2,0,1,0,0],[6,5,4,3,2,1],[1,2,3,4,5,6],[1,2,3,4,5,6])",
            false, logic_runtime},

        // In parallel.
        {"ClearFault", [](Pair& p) { p.ClearFault(7); }, "ClearFault(7)", "ClearFault(7)", true, runtime},
        {"Stop", [](Pair& p) { p.Stop(); }, "SwitchMode(1)", "SwitchMode(1)", true, {kStopClause}},
        {"Stop",
            [](Pair& p) {
                // Per-arm selection works as for StepBreakpoint. Every selected arm is asked
                // SwitchMode(1), which is how Stop reaches the arms.
                p.Stop({true, true});
            },
            "SwitchMode(1)", "SwitchMode(1)", true, {kStopClause}},
        {"Stop",
            [](Pair& p) {
                p.Stop({false, true});
            },
            "", "SwitchMode(1)", true, {kStopClause}},
        {"Stop",
            [](Pair& p) {
                p.Stop({true, false});
            },
            "SwitchMode(1)", "", true, {kStopClause}},
        {"Stop",
            [](Pair& p) {
                // With no arm selected, Stop asks no arm, and FailuresByArmAndKind then expects
                // nothing to be thrown.
                p.Stop({false, false});
            },
            "", "", true, {kStopClause}},
        {"RunAutoRecovery", [](Pair& p) { p.RunAutoRecovery(); }, "RunAutoRecovery()", "RunAutoRecovery()",
            true, runtime},
        {"SwitchMode",
            [](Pair& p) {
                // The modes are recorded by their numeric values: 7 for NRT_PLAN_EXECUTION and 2
                // for RT_JOINT_TORQUE.
                p.SwitchMode({Mode::NRT_PLAN_EXECUTION, Mode::RT_JOINT_TORQUE});
            },
            "SwitchMode(7)", "SwitchMode(2)", true, invalid_logic_runtime},
        {"SwitchMode", [](Pair& p) { p.SwitchMode(Mode::NRT_JOINT_POSITION); }, "SwitchMode(6)",
            "SwitchMode(6)", true, invalid_logic_runtime},
        {"SetGlobalVariables",
            [=](Pair& p) {
                // Captures by copy because the lambdas are stored in the returned vector and run
                // after Members has returned; capturing the local maps by reference would dangle.
                p.SetGlobalVariables({vars_a, vars_b});
            },
            "SetGlobalVariables({a})", "SetGlobalVariables({b,c})", true,
            {K::kLength, K::kInvalid, K::kRuntime}},
        {"SetGlobalVariables",
            [=](Pair& p) {
                // An empty map for an arm means that arm is not asked.
                p.SetGlobalVariables({{}, vars_b});
            },
            "", "SetGlobalVariables({b,c})", true, {K::kLength, K::kInvalid, K::kRuntime}},
        {"SetGlobalVariables",
            [=](Pair& p) {
                p.SetGlobalVariables({vars_a, {}});
            },
            "SetGlobalVariables({a})", "", true, {K::kLength, K::kInvalid, K::kRuntime}},
        {"SetGlobalVariables", [=](Pair& p) { p.SetGlobalVariables({}); }, "", "", true,
            {K::kLength, K::kInvalid, K::kRuntime}},
        {"global_variables", [](Pair& p) { p.global_variables(); }, "global_variables()",
            "global_variables()", true, runtime},
        {"primitive_states", [](Pair& p) { p.primitive_states(); }, "primitive_states()",
            "primitive_states()", true, runtime},
        {"ExecutePlan",
            [](Pair& p) {
                // The plan is chosen by index per arm, while the two trailing flags are shared and
                // reach both arms.
                p.ExecutePlan(PerArm<unsigned int>{2, 5}, true, false);
            },
            "ExecutePlan(2,true,false)", "ExecutePlan(5,true,false)", true, invalid_logic_runtime},
        {"ExecutePlan",
            [](Pair& p) {
                // Same as the row above, but with plans chosen by name.
                p.ExecutePlan(PerArm<std::string>{"left", "right"}, false, true);
            },
            "ExecutePlan(left,false,true)", "ExecutePlan(right,false,true)", true, invalid_logic_runtime},
        {"PausePlan",
            [](Pair& p) {
                p.PausePlan({true, false});
            },
            "PausePlan(true)", "PausePlan(false)", true, logic_runtime},
        {"StopPlan", [](Pair& p) { p.StopPlan(); }, "StopPlan()", "StopPlan()", true, logic_runtime},
        {"StopPlan",
            [](Pair& p) {
                // Per-arm selection works as for StepBreakpoint and Stop. The plain StopPlan()
                // above asks both arms.
                p.StopPlan({false, true});
            },
            "", "StopPlan()", true, logic_runtime},
        {"StopPlan",
            [](Pair& p) {
                p.StopPlan({true, false});
            },
            "StopPlan()", "", true, logic_runtime},
        {"StopPlan",
            [](Pair& p) {
                p.StopPlan({false, false});
            },
            "", "", true, logic_runtime},
        {"ExecutePrimitive",
            [=](Pair& p) {
                // Each arm gets its own primitive name and parameter map, recorded by key as with
                // SetGlobalVariables.
                p.ExecutePrimitive({"Home", "Hold"}, {vars_a, vars_b}, false);
            },
            "ExecutePrimitive(Home,{a},false)", "ExecutePrimitive(Hold,{b,c},false)", true,
            {K::kLength, K::kLogic, K::kRuntime}},
        {"SendJointPosition",
            [](Pair& p) {
                p.SendJointPosition({{1}, {2}}, {{3}, {4}}, {{5}, {6}}, {{7}, {8}});
            },
            "SendJointPosition([1],[3],[5],[7])", "SendJointPosition([2],[4],[6],[8])", true,
            invalid_logic_runtime},
        {"SendCartesianMotionForce",
            [](Pair& p) {
                // The four trailing scalars are also per arm: the first arm gets 0.1, 0.3, 0.5 and
                // 0.7.
                p.SendCartesianMotionForce({kPoseA, kPoseB}, {kSixA, kSixB}, {kSixB, kSixA}, {0.1, 0.2},
                    {0.3, 0.4}, {0.5, 0.6}, {0.7, 0.8});
            },
            "SendCartesianMotionForce([0.4,0.1,0.3,1,0,0,0],[1,2,3,4,5,6],[6,5,4,3,2,1],0.1,0.3,0.5,0.7)",
            "SendCartesianMotionForce([0.5,-0.1,0.2,0,1,0,0],[6,5,4,3,2,1],[1,2,3,4,5,6],0.2,0.4,0.6,0.8)",
            true, invalid_logic_runtime},
        {"SetJointImpedance",
            [](Pair& p) {
                // The second arm's empty vector is passed on and recorded as [], not filled in.
                p.SetJointImpedance({{1}, {2}}, {{0.7}, {}});
            },
            "SetJointImpedance([1],[0.7])", "SetJointImpedance([2],[])", true, invalid_logic_runtime},
        {"SetMaxContactTorque",
            [](Pair& p) {
                p.SetMaxContactTorque({{1}, {2}});
            },
            "SetMaxContactTorque([1])", "SetMaxContactTorque([2])", true, invalid_logic_runtime},
        {"SetJointInertiaScale",
            [](Pair& p) {
                p.SetJointInertiaScale({{1}, {2}});
            },
            "SetJointInertiaScale([1])", "SetJointInertiaScale([2])", true, invalid_logic_runtime},
        {"SetCartesianImpedance",
            [](Pair& p) {
                p.SetCartesianImpedance({kSixA, kSixB}, {kSixB, kSixA});
            },
            "SetCartesianImpedance([1,2,3,4,5,6],[6,5,4,3,2,1])",
            "SetCartesianImpedance([6,5,4,3,2,1],[1,2,3,4,5,6])", true, invalid_logic_runtime},
        {"SetMaxContactWrench",
            [](Pair& p) {
                p.SetMaxContactWrench({kSixA, kSixB});
            },
            "SetMaxContactWrench([1,2,3,4,5,6])", "SetMaxContactWrench([6,5,4,3,2,1])", true,
            invalid_logic_runtime},
        {"SetNullSpacePosture",
            [](Pair& p) {
                p.SetNullSpacePosture({{1}, {2}});
            },
            "SetNullSpacePosture([1])", "SetNullSpacePosture([2])", true, invalid_logic_runtime},
        {"SetNullSpaceObjectives",
            [](Pair& p) {
                p.SetNullSpaceObjectives({0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6});
            },
            "SetNullSpaceObjectives(0.1,0.3,0.5)", "SetNullSpaceObjectives(0.2,0.4,0.6)", true,
            invalid_logic_runtime},
        {"SetForceControlAxis",
            [](Pair& p) {
                // The second arm's default-constructed axis set is recorded as six false values.
                p.SetForceControlAxis(
                    {{{true, false, false, false, false, true}}, {}}, {{{1, 2, 3}}, {{4, 5, 6}}});
            },
            "SetForceControlAxis([true,false,false,false,false,true],[1,2,3])",
            "SetForceControlAxis([false,false,false,false,false,false],[4,5,6])", true,
            invalid_logic_runtime},
        {"SetForceControlFrame",
            [](Pair& p) {
                // The frame types are recorded numerically, TCP as 1 and WORLD as 0. The poses are
                // recorded as given.
                p.SetForceControlFrame({CoordType::TCP, CoordType::WORLD}, {kPoseA, kPoseB});
            },
            "SetForceControlFrame(1,[0.4,0.1,0.3,1,0,0,0])", "SetForceControlFrame(0,[0.5,-0.1,0.2,0,1,0,0])",
            true, logic_runtime},
        {"SetPassiveForceControl",
            [](Pair& p) {
                p.SetPassiveForceControl({false, true});
            },
            "SetPassiveForceControl(false)", "SetPassiveForceControl(true)", true, logic_runtime},
        {"SetDigitalOutputs",
            [](Pair& p) {
                // Unlike SetGlobalVariables, an empty output map still asks the second arm,
                // recorded as `SetDigitalOutputs({})`.
                p.SetDigitalOutputs({{{0, true}, {3, false}}, {}});
            },
            "SetDigitalOutputs({0:true,3:false})", "SetDigitalOutputs({})", true, {K::kInvalid, K::kRuntime}},
    };
}

// Turns a table entry into the expected call list: empty text means no call was expected.
std::vector<std::string> Called(const std::string& call)
{
    return call.empty() ? std::vector<std::string>{} : std::vector<std::string>{call};
}

// For every row on a fresh pair, the recorded calls must match the table. Each recorded thread
// must equal the test thread for sequential rows and differ from it for parallel rows.
TEST(PairedOperations, EachArmGetsItsOwnCallOnTheRightThread)
{
    for (const auto& member : Members()) {
        // Several rows share a member name, so the trace uses both call texts to tell which row
        // failed.
        SCOPED_TRACE(member.first_call + " / " + member.second_call);
        auto pair = MakePair();
        member.call(*pair);
        EXPECT_EQ(pair->first->calls(), Called(member.first_call));
        EXPECT_EQ(pair->second->calls(), Called(member.second_call));
        for (const auto& arm : {pair->first, pair->second}) {
            for (const auto thread : arm->threads()) {
                // An arm that was not asked records no threads, so this loop checks nothing for
                // it.
                EXPECT_EQ(thread == std::this_thread::get_id(), !member.parallel);
            }
        }
    }
}

// What leaves when the arms named by `fails` end with `kind`, by the member's clause list.
struct Expected {
    // Compared with the dynamic type of the caught exception.
    std::type_index type;
    std::string message; // empty for bad_alloc and foreign exceptions
};

// Given the failing arm, it works out what must leave. Example: SetVelocityScale with kRange from
// the second arm walks invalid, logic, runtime. Only IsA(kRange, kRuntime) holds, so the result is
// runtime_error with `[varnik::zolt::RobotPair::SetVelocityScale](second) broke on second`: the
// arm's text with its leading bracket replaced by the pair's prefix. With no matching clause, the
// original type and text are expected.
Expected Convert(const Member& member, Kind kind, const std::string& arm, const std::string& arm_message)
{
    // Names both the pair member and the arm whose error is reported.
    const std::string prefix = std::string("[varnik::zolt::RobotPair::") + member.name + "](" + arm + ")";
    for (const auto& clause : member.clauses) {
        if (!clause) {
            // Stop: every std::exception becomes the fixed text.
            if (kind != Kind::kForeign) {
                return {typeid(std::runtime_error), prefix + " Failed to stop the robot"};
            }
            // A Foreign under Stop falls through to the unchanged pass-through below.
            break;
        }
        if (IsA(kind, *clause)) {
            return {TypeOf(*clause), prefix + " broke on " + arm};
        }
    }
    // bad_alloc and Foreign were thrown without the arm's text, so no message is compared for
    // them.
    const bool has_text = kind != Kind::kBadAlloc && kind != Kind::kForeign;
    return {TypeOf(kind), has_text ? arm_message : ""};
}

// Crosses every row with every kind and with each choice of failing arm. It checks the type and
// text that leave and which arms were still asked.
TEST(PairedOperations, FailuresByArmAndKind)
{
    // Names which arms get a failure injected.
    enum Failing { kFirst, kSecond, kBoth };
    for (const auto& member : Members()) {
        for (const Kind kind : kAllKinds) {
            for (const Failing failing : {kFirst, kSecond, kBoth}) {
                SCOPED_TRACE(testing::Message()
                    << member.first_call << " / " << member.second_call << ", " << KindName(kind) << " from "
                    << (failing == kFirst           ? "first"
                               : failing == kSecond ? "second"
                                                    : "both"));
                auto pair = MakePair();
                // Each arm's message names that arm, so the test can tell whose error came out
                // when both fail.
                auto fail_with = [kind](const std::string& arm) {
                    return [kind, arm] { Throw(kind, "[varnik::oka::Robot::Op] broke on " + arm); };
                };
                // kBoth sets a failure on both arms, because it passes both of these tests.
                if (failing != kSecond) {
                    pair->first->failure = fail_with("first");
                }
                if (failing != kFirst) {
                    pair->second->failure = fail_with("second");
                }

                // The arm whose error leaves: the first if it took part and failed, else the second.
                const bool first_fails = failing != kSecond && !member.first_call.empty();
                // An injected failure only fires if the table says that arm is asked.
                const bool second_fails = failing != kFirst && !member.second_call.empty();
                // Stays empty when no asked arm fails, and then the call must not throw at all.
                std::optional<Expected> expected;
                // When both arms fail, the first arm's error is expected even for parallel rows.
                if (first_fails) {
                    expected = Convert(member, kind, "first", "[varnik::oka::Robot::Op] broke on first");
                } else if (second_fails) {
                    expected = Convert(member, kind, "second", "[varnik::oka::Robot::Op] broke on second");
                }

                // Kept optional so the test can tell that nothing was thrown; the message stays
                // empty for Foreign.
                std::optional<std::type_index> thrown;
                std::string message;
                try {
                    member.call(*pair);
                } catch (const std::exception& error) {
                    // `typeid` on a polymorphic reference gives the dynamic type, such as
                    // range_error rather than std::exception.
                    thrown = typeid(error);
                    message = error.what();
                } catch (const Foreign&) {
                    thrown = typeid(Foreign);
                }
                // Stops this case before `*thrown` could be dereferenced while empty.
                ASSERT_EQ(thrown.has_value(), expected.has_value());
                if (expected) {
                    EXPECT_EQ(*thrown, expected->type) << thrown->name();
                    if (!expected->message.empty()) {
                        EXPECT_EQ(message, expected->message);
                    }
                }

                // The second arm runs whatever became of the first, unless the arms run in sequence.
                const bool second_skipped = !member.parallel && first_fails;
                // Failures must not change which calls the arms receive. Only a sequential row
                // whose first arm failed drops the second arm's call.
                EXPECT_EQ(pair->first->calls(), Called(member.first_call));
                EXPECT_EQ(pair->second->calls(), Called(second_skipped ? "" : member.second_call));
            }
        }
    }
}

// The two arms are set to disagree, which shows whether an aggregate getter asks the second arm.
TEST(PairedOperations, ShortCircuitGettersAskTheSecondArmOnlyWhenNeeded)
{
    auto pair = MakePair();
    pair->first->connected_answer = false;
    pair->first->busy_answer = true;
    EXPECT_FALSE(pair->connected());
    EXPECT_TRUE(pair->busy());
    // The first arm alone decided connected() as false and busy() as true, so the second arm was
    // never queried.
    EXPECT_TRUE(pair->second->calls().empty());

    pair->first->connected_answer = true;
    pair->second->connected_answer = false;
    pair->first->busy_answer = false;
    pair->second->fault_answer = true;
    EXPECT_FALSE(pair->connected());
    EXPECT_TRUE(pair->stopped());
    EXPECT_TRUE(pair->operational());
    EXPECT_FALSE(pair->busy());
    EXPECT_TRUE(pair->fault());
    // Unlike fault(), which_fault() reports each arm separately.
    EXPECT_EQ(pair->which_fault(), (PerArm<bool>{false, true}));
}

// Each answer is set on one arm only, so anything that appears on the other side is that arm's
// default.
TEST(PairedOperations, ResultsComeBackPerArm)
{
    auto pair = MakePair();
    pair->first->clear_fault_answer = true;
    pair->second->clear_fault_answer = false;
    pair->first->global_variables_answer = {{"left", 1}};
    pair->second->primitive_states_answer = {{"reachedTarget", 1}};
    pair->first->plan_list_answer = {"a", "b"};
    pair->second->mode_answer = Mode::NRT_PLAN_EXECUTION;

    // The argument 3 goes to both arms, while the two results stay separate.
    EXPECT_EQ(pair->ClearFault(3), (PerArm<bool>{true, false}));
    const auto globals = pair->global_variables();
    // Asserted first so that `.at("left")` cannot throw out_of_range if the key is missing.
    ASSERT_EQ(ArgText(globals.first), "{left}");
    EXPECT_EQ(std::get<int>(globals.first.at("left")), 1);
    EXPECT_TRUE(globals.second.empty());
    const auto states = pair->primitive_states();
    EXPECT_TRUE(states.first.empty());
    EXPECT_EQ(ArgText(states.second), "{reachedTarget}");
    EXPECT_EQ(pair->plan_list(), (PerArm<std::vector<std::string>>{{"a", "b"}, {}}));
    // The first arm's mode was never set, so IDLE is its default answer.
    EXPECT_EQ(pair->mode(), (PerArm<Mode>{Mode::IDLE, Mode::NRT_PLAN_EXECUTION}));
    // Returns the same shared pointers stored in the pair, not copies of the arms.
    EXPECT_EQ(pair->instances(), (PerArm<std::shared_ptr<FakeArm>>{pair->first, pair->second}));
}

// Arm translations (1,2,3) and (-1,0,0) are added to the reported positions only; orientations are
// kept.
TEST(PairedOperations, WorldFrameAppliesToTcpAndFlangePositionsOnly)
{
    auto pair = MakePair({{{1, 2, 3}}, {{-1, 0, 0}}});
    oka::RobotStates reported;
    reported.tcp_pose = {0.1, 0.2, 0.3, 0.5, 0.5, 0.5, 0.5};
    reported.flange_pose = {0.4, 0.5, 0.6, 1, 0, 0, 0};
    reported.tcp_velocity = {1, 1, 1, 1, 1, 1};
    reported.ext_wrench_in_world = {2, 2, 2, 2, 2, 2};
    reported.link_position = {0.1, 0.2};
    pair->first->states_answer = reported;
    pair->second->states_answer = reported;

    const auto states = pair->states();
    // 0.1+1, 0.2+2 and 0.3+3 give 1.1, 2.2 and 3.3, and the four orientation values are unchanged.
    const std::array<double, 7> first_tcp{1.1, 2.2, 3.3, 0.5, 0.5, 0.5, 0.5};
    const std::array<double, 7> first_flange{1.4, 2.5, 3.6, 1, 0, 0, 0};
    // 0.1+(-1) gives -0.9, and the other two coordinates are unchanged.
    const std::array<double, 7> second_tcp{-0.9, 0.2, 0.3, 0.5, 0.5, 0.5, 0.5};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_DOUBLE_EQ(states.first.tcp_pose[i], first_tcp[i]) << i;
        EXPECT_DOUBLE_EQ(states.first.flange_pose[i], first_flange[i]) << i;
        EXPECT_DOUBLE_EQ(states.second.tcp_pose[i], second_tcp[i]) << i;
    }
    // Velocities, wrenches and joint positions are passed through untouched for both arms.
    for (const auto* arm : {&states.first, &states.second}) {
        EXPECT_EQ(arm->tcp_velocity, reported.tcp_velocity);
        EXPECT_EQ(arm->ext_wrench_in_world, reported.ext_wrench_in_world);
        EXPECT_EQ(arm->link_position, reported.link_position);
    }

    // Cartesian targets go the other way: the world pose (1.5, 2, 3.5) is (0.5, 0, 0.5) in the first base.
    const std::array<double, 7> world_first{1.5, 2, 3.5, 0, 0, 1, 0};
    // Subtracting the second translation (-1,0,0) turns 0.4 into 1.4.
    const std::array<double, 7> world_second{0.4, 0, 0.3, 1, 0, 0, 0};
    const std::array<double, 6> zeros{};
    pair->StreamCartesianMotionForce(
        {world_first, world_second}, {zeros, zeros}, {zeros, zeros}, {zeros, zeros});
    pair->SendCartesianMotionForce(
        {world_first, world_second}, {zeros, zeros}, {zeros, zeros}, {1, 1}, {1, 1}, {1, 1}, {1, 1});
    const std::string zero6 = "[0,0,0,0,0,0]";
    // Index 0 is the earlier states() call, so the stream call is index 1, the send call index 2
    // and SetForceControlFrame index 3.
    EXPECT_EQ(pair->first->calls()[1],
        "StreamCartesianMotionForce([0.5,0,0.5,0,0,1,0]," + zero6 + "," + zero6 + "," + zero6 + ")");
    EXPECT_EQ(pair->second->calls()[1],
        "StreamCartesianMotionForce([1.4,0,0.3,1,0,0,0]," + zero6 + "," + zero6 + "," + zero6 + ")");
    EXPECT_EQ(pair->first->calls()[2],
        "SendCartesianMotionForce([0.5,0,0.5,0,0,1,0]," + zero6 + "," + zero6 + ",1,1,1,1)");
    EXPECT_EQ(pair->second->calls()[2],
        "SendCartesianMotionForce([1.4,0,0.3,1,0,0,0]," + zero6 + "," + zero6 + ",1,1,1,1)");

    // The force-control frame is not a world-frame target.
    pair->SetForceControlFrame({CoordType::WORLD, CoordType::WORLD}, {world_first, world_second});
    // The pose arrives as (1.5, 2, 3.5), not shifted by the first arm's (1,2,3).
    EXPECT_EQ(pair->first->calls()[3], "SetForceControlFrame(0,[1.5,2,3.5,0,0,1,0])");
}

TEST(PairedOperations, StopHidesTheArmsWordsAndMissingClausesNarrow)
{
    // The arm's own words never reach the caller of Stop, whatever their type.
    auto pair = MakePair();
    // The failure is a logic_error carrying the arm's own message. Stop must still turn it into
    // its fixed runtime_error text.
    pair->first->failure
        = [] { throw std::logic_error("[varnik::oka::Robot::SwitchMode] Robot is not operational"); };
    ExpectThrowExactly<std::runtime_error>(
        [&] { pair->Stop(); }, "[varnik::zolt::RobotPair::Stop](first) Failed to stop the robot");
    // Stop runs the arms in parallel, so the second arm is still asked after the first fails.
    EXPECT_EQ(pair->second->calls(), (std::vector<std::string>{"SwitchMode(1)"}));

    // A narrowed clause: SetForceControlFrame lists no std::invalid_argument.
    pair = MakePair();
    pair->first->failure = [] {
        throw std::invalid_argument(
            "[varnik::oka::Robot::SetForceControlFrame] Input parameter [root_coord] is invalid");
    };
    // The empty arguments do not matter because the first arm throws. invalid_argument matches the
    // logic clause first, so logic_error leaves with the arm's text after its bracket.
    ExpectThrowExactly<std::logic_error>([&] { pair->SetForceControlFrame({}, {}); },
        "[varnik::zolt::RobotPair::SetForceControlFrame](first) Input parameter [root_coord] is invalid");
}

} // namespace
} // namespace varnik::zolt::test
