// Plans, primitives, global variables and primitive states against a simulated arm: the exact slots and
// texts that reach the controller, the mode, argument and remote-failure messages (with nothing sent
// after a failed check), the refused characters, the length limit and the primitive-state retries.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robot_test_support.h"

namespace varnik::oka {
namespace {

using namespace std::chrono_literals;
using test::ExpectThrowExactly;
using test::SharedArmTest;

using Params = std::map<std::string, ParamValue>;

namespace procedure = oka_impl::procedure;
namespace data_request = oka_impl::data_request;

// Builds the prefix that every Robot error message carries, so that tests can compare whole what()
// texts. For example, Scope("StopPlan") gives "[varnik::oka::Robot::StopPlan] ", to which the
// sentence is appended.
std::string Scope(const std::string& member) { return "[varnik::oka::Robot::" + member + "] "; }

// Only `refuse` is set; the other fields keep their defaults. The rule is handed to SetReplyRule
// or SetDataReplyRule so that the simulator denies one procedure or data request until
// ClearReplyRules.
sim::ReplyRule Refuse()
{
    sim::ReplyRule rule;
    rule.refuse = true;
    return rule;
}

// robot() and simulator() are reached from static helpers, so every test drives the same arm.
// SetUp therefore resets the controller content each test depends on, while the mode is left as
// the last test set it and is chosen per step through InMode.
class RobotPlansTest : public SharedArmTest {
protected:
    void SetUp() override
    {
        // Rules are cleared first, so a refusal left behind by an earlier test that failed midway
        // cannot make this test's calls fail.
        simulator().ClearReplyRules();
        // Three plans in this order: index 2 names "home", and the index checks rely on 3 being
        // one past the end.
        simulator().SetPlans({"pick", "place", "home"});
        simulator().SetPrimitiveStates(std::nullopt);
        simulator().SetPlanInfo(std::nullopt);
        simulator().SetGlobalVariables({});
    }

    // Switches only when needed, then forgets what was received so far.
    static void InMode(Mode mode)
    {
        // Switching only on a change avoids extra traffic. ASSERT_EQ in a void helper returns only
        // from InMode, so the calling test carries on after a failed switch.
        if (robot().mode() != mode) {
            robot().SwitchMode(mode);
            ASSERT_EQ(robot().mode(), mode);
        }
        // Records are cleared after the switch, so the requests the switch itself caused never
        // count in Requests, OnlyRequest or the request counts.
        simulator().ClearRecords();
    }

    // Operations requests recorded since the last ClearRecords. The tests index the result in the
    // order the requests were sent.
    static std::vector<sim::OperationsRequest> Requests() { return simulator().requests(); }

    // Data requests are recorded apart from operations requests, so plan_info and primitive_states
    // traffic is counted here and never shows up in Requests().
    static size_t DataRequestCount(uint16_t request_id)
    {
        size_t count = 0;
        for (const auto& request : simulator().data_requests()) {
            count += request.request_id == request_id ? 1 : 0;
        }
        return count;
    }

    // The one request received since InMode; its slots other than the long string and the integers empty.
    static sim::OperationsRequest OnlyRequest()
    {
        // EXPECT rather than ASSERT, so a wrong count still reports the slot checks. With no
        // request, a default-constructed one is returned so the caller's comparisons fail without
        // indexing an empty vector; with several, the last one is checked.
        const auto requests = Requests();
        EXPECT_EQ(requests.size(), 1U);
        if (requests.empty()) {
            return {};
        }
        EXPECT_TRUE(requests.back().float_args.empty());
        EXPECT_TRUE(requests.back().string_args.empty());
        EXPECT_EQ(requests.back().file_arg, "");
        return requests.back();
    }
};

// ----- Plans -----

TEST_F(RobotPlansTest, PlanOperationsSendTheirSlots)
{
    // An empty long_string or an empty ints list means the call must leave that slot empty.
    struct Case {
        const char* name;
        std::function<void()> call;
        uint16_t procedure_id;
        std::string long_string;
        std::vector<int32_t> ints;
    };
    // The continue flag travels as one integer, 1 for true and 0 for false. PausePlan instead
    // picks between two procedures, pause and resume, and sends no argument.
    const std::vector<Case> cases = {
        {"plan by name", [] { robot().ExecutePlan("place", true, false); }, procedure::kExecutePlan, "place",
            {1}},
        {"plan by name, no continue", [] { robot().ExecutePlan("pick", false, false); },
            procedure::kExecutePlan, "pick", {0}},
        {"pause", [] { robot().PausePlan(true); }, procedure::kPausePlan, "", {}},
        {"resume", [] { robot().PausePlan(false); }, procedure::kResumePlan, "", {}},
        {"stop", [] { robot().StopPlan(); }, procedure::kStopPlan, "", {}},
        {"breakpoints on", [] { robot().SetBreakpointMode(true); }, procedure::kBreakpointMode, "", {1}},
        {"breakpoints off", [] { robot().SetBreakpointMode(false); }, procedure::kBreakpointMode, "", {0}},
        {"step", [] { robot().StepBreakpoint(); }, procedure::kStepBreakpoint, "", {}},
        {"full velocity", [] { robot().SetVelocityScale(100); }, procedure::kVelocityScale, "", {100}},
        {"zero velocity", [] { robot().SetVelocityScale(0); }, procedure::kVelocityScale, "", {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Entering the mode inside the loop clears the records, so each case sees only its own
        // request.
        InMode(Mode::NRT_PLAN_EXECUTION);
        c.call();
        const auto request = OnlyRequest();
        EXPECT_EQ(request.procedure_id, c.procedure_id);
        EXPECT_EQ(request.long_string_arg, c.long_string);
        EXPECT_EQ(request.int_args, c.ints);
    }

    // Velocity scaling is also accepted in primitive mode, unlike StopPlan, which
    // WrongModeSendsNothing shows refused there.
    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    robot().SetVelocityScale(40);
    EXPECT_EQ(OnlyRequest().int_args, std::vector<int32_t>{40});
}

// The request's text slot ends at a NUL and at 10000 characters: a name cut there would start another plan.
TEST_F(RobotPlansTest, PlanNameThatTheRequestWouldCutIsRefused)
{
    // A plan named with exactly 10000 characters must exist on the controller and be sent whole,
    // showing that the limit itself is allowed.
    simulator().SetPlans({std::string(10000, 'p')});
    InMode(Mode::NRT_PLAN_EXECUTION);
    robot().ExecutePlan(std::string(10000, 'p'), false, false);
    EXPECT_EQ(OnlyRequest().long_string_arg, std::string(10000, 'p'));

    simulator().ClearRecords();
    // The length argument keeps all 10 bytes, including the embedded NUL. Without it, the string
    // would stop at "pick".
    ExpectThrowExactly<std::invalid_argument>(
        [] { robot().ExecutePlan(std::string("pick\0place", 10), true, false); },
        Scope("ExecutePlan") + "Input parameter [plan_name] contains a NUL character");
    // One character over the limit. The message reports the bytes needed and the limit,
    // 10001/10000.
    ExpectThrowExactly<std::length_error>([] { robot().ExecutePlan(std::string(10001, 'p'), true, false); },
        Scope("ExecutePlan")
            + "Input parameter [plan_name] is too long to transmit (requires 10001/10000 bytes of "
              "bandwidth)");
    // Checked after both refusals: neither one reached the controller.
    EXPECT_TRUE(Requests().empty());

    // The mode check still comes first.
    InMode(Mode::IDLE);
    // In IDLE, the same over-long name yields the mode error rather than the length error.
    ExpectThrowExactly<std::logic_error>([] { robot().ExecutePlan(std::string(10001, 'p'), true, false); },
        Scope("ExecutePlan") + "Robot is not in an applicable control mode");
}

TEST_F(RobotPlansTest, PlanByIndexFetchesTheListFirst)
{
    // Index 2 is resolved through the plan list to "home": the execute request carries the name,
    // not the index, and the false continue flag goes out as 0.
    InMode(Mode::NRT_PLAN_EXECUTION);
    robot().ExecutePlan(2u, false, false);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].procedure_id, procedure::kPlanList);
    EXPECT_EQ(requests[1].procedure_id, procedure::kExecutePlan);
    EXPECT_EQ(requests[1].long_string_arg, "home");
    EXPECT_EQ(requests[1].int_args, std::vector<int32_t>{0});

    const std::string index_message
        = Scope("ExecutePlan") + "Input parameter [index] is outside the valid range";
    simulator().ClearRecords();
    // Index 3 with three plans fails after exactly one list fetch, and no execute request is sent.
    ExpectThrowExactly<std::invalid_argument>([] { robot().ExecutePlan(3u, true, true); }, index_message);
    EXPECT_EQ(arm_->RequestCount(procedure::kPlanList), 1U);
    EXPECT_EQ(arm_->RequestCount(procedure::kExecutePlan), 0U);

    // Outside plan mode the list is still fetched and the index checked before the mode.
    InMode(Mode::IDLE);
    ExpectThrowExactly<std::invalid_argument>([] { robot().ExecutePlan(3u, true, false); }, index_message);
    ExpectThrowExactly<std::logic_error>([] { robot().ExecutePlan(0u, true, false); },
        Scope("ExecutePlan") + "Robot is not in an applicable control mode");
    // Both IDLE calls fetched the list: the out-of-range 3 and the valid 0, which then fails on
    // the mode.
    EXPECT_EQ(arm_->RequestCount(procedure::kPlanList), 2U);
    EXPECT_EQ(arm_->RequestCount(procedure::kExecutePlan), 0U);

    // A controller without plans: every index is out of range.
    simulator().SetPlans({});
    EXPECT_TRUE(robot().plan_list().empty());
    ExpectThrowExactly<std::invalid_argument>([] { robot().ExecutePlan(0u, true, false); }, index_message);
}

TEST_F(RobotPlansTest, PlanListWorksInEveryMode)
{
    // The list is read the same way in IDLE, plan mode and a joint position mode.
    for (const Mode mode : {Mode::IDLE, Mode::NRT_PLAN_EXECUTION, Mode::NRT_JOINT_POSITION}) {
        InMode(mode);
        EXPECT_EQ(robot().plan_list(), (std::vector<std::string>{"pick", "place", "home"}));
    }
}

TEST_F(RobotPlansTest, WrongModeSendsNothing)
{
    const std::string sentence = "Robot is not in an applicable control mode";
    // Keys are member names, so each call's expected message gets its own scope through
    // Scope(member).
    const std::map<std::string, std::function<void()>> calls = {
        {"plan_info", [] { robot().plan_info(); }},
        {"ExecutePlan", [] { robot().ExecutePlan("pick", true, false); }},
        {"PausePlan", [] { robot().PausePlan(true); }},
        {"StopPlan", [] { robot().StopPlan(); }},
        {"SetBreakpointMode", [] { robot().SetBreakpointMode(true); }},
        {"StepBreakpoint", [] { robot().StepBreakpoint(); }},
        {"SetVelocityScale", [] { robot().SetVelocityScale(50); }},
        {"ExecutePrimitive", [] { robot().ExecutePrimitive("Home", {}, false); }},
    };
    // Neither mode is plan or primitive execution, so every listed call must throw before any
    // request or data request goes out.
    for (const Mode mode : {Mode::IDLE, Mode::NRT_CARTESIAN_MOTION_FORCE}) {
        InMode(mode);
        for (const auto& [member, call] : calls) {
            ExpectThrowExactly<std::logic_error>(call, Scope(member) + sentence);
        }
        EXPECT_TRUE(Requests().empty());
        EXPECT_EQ(DataRequestCount(data_request::kPlanInfo), 0U);
    }
    // Plan mode and primitive mode each refuse the other's operations.
    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    ExpectThrowExactly<std::logic_error>([] { robot().StopPlan(); }, Scope("StopPlan") + sentence);
    InMode(Mode::NRT_PLAN_EXECUTION);
    ExpectThrowExactly<std::logic_error>(
        [] { robot().ExecutePrimitive("Home", {}, false); }, Scope("ExecutePrimitive") + sentence);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RobotPlansTest, RemoteFailures)
{
    // The expected sentence depends on the call: reads report "No reply from the robot", commands
    // report "Failed to deliver the request", and pause and resume have sentences of their own.
    struct Case {
        uint16_t procedure_id;
        Mode mode;
        std::function<void()> call;
        std::string message;
    };
    const std::string not_delivered = "Failed to deliver the request";
    const std::vector<Case> cases = {
        {procedure::kPlanList, Mode::IDLE, [] { robot().plan_list(); },
            Scope("plan_list") + "No reply from the robot"},
        {procedure::kPlanList, Mode::NRT_PLAN_EXECUTION, [] { robot().ExecutePlan(0u, true, false); },
            Scope("plan_list") + "No reply from the robot"},
        {procedure::kExecutePlan, Mode::NRT_PLAN_EXECUTION, [] { robot().ExecutePlan("pick", true, true); },
            Scope("ExecutePlan") + not_delivered},
        {procedure::kPausePlan, Mode::NRT_PLAN_EXECUTION, [] { robot().PausePlan(true); },
            Scope("PausePlan") + "Failed to execute pause request"},
        {procedure::kResumePlan, Mode::NRT_PLAN_EXECUTION, [] { robot().PausePlan(false); },
            Scope("PausePlan") + "Failed to execute resume request"},
        {procedure::kStopPlan, Mode::NRT_PLAN_EXECUTION, [] { robot().StopPlan(); },
            Scope("StopPlan") + not_delivered},
        {procedure::kBreakpointMode, Mode::NRT_PLAN_EXECUTION, [] { robot().SetBreakpointMode(false); },
            Scope("SetBreakpointMode") + not_delivered},
        {procedure::kStepBreakpoint, Mode::NRT_PLAN_EXECUTION, [] { robot().StepBreakpoint(); },
            Scope("StepBreakpoint") + not_delivered},
        {procedure::kVelocityScale, Mode::NRT_PLAN_EXECUTION, [] { robot().SetVelocityScale(10); },
            Scope("SetVelocityScale") + not_delivered},
        {procedure::kExecutePrimitive, Mode::NRT_PRIMITIVE_EXECUTION,
            [] { robot().ExecutePrimitive("Home", {}, true); }, Scope("ExecutePrimitive") + not_delivered},
        {procedure::kGlobalVariableList, Mode::IDLE, [] { robot().global_variables(); },
            Scope("global_variables") + "No reply from the robot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        InMode(c.mode);
        // One procedure is refused per case, and the rule is cleared afterwards so that the next
        // case's procedures are answered again.
        simulator().SetReplyRule(c.procedure_id, Refuse());
        ExpectThrowExactly<std::runtime_error>(c.call, c.message);
        simulator().ClearReplyRules();
    }

    InMode(Mode::NRT_PLAN_EXECUTION);
    // plan_info and primitive_states are data requests, so they are refused through data reply
    // rules rather than procedure rules.
    simulator().SetDataReplyRule(data_request::kPlanInfo, Refuse());
    ExpectThrowExactly<std::runtime_error>(
        [] { robot().plan_info(); }, Scope("plan_info") + "No reply from the robot");
    simulator().SetDataReplyRule(data_request::kPrimitiveStates, Refuse());
    ExpectThrowExactly<std::runtime_error>(
        [] { robot().primitive_states(); }, Scope("primitive_states") + "No reply from the robot");
}

TEST_F(RobotPlansTest, VelocityScaleAboveHundredIsRefused)
{
    InMode(Mode::NRT_PLAN_EXECUTION);
    // 101 is the first value over the limit; 4294967295 is the largest value a 32-bit unsigned int
    // holds.
    for (const unsigned int scale : {101u, 4294967295u}) {
        ExpectThrowExactly<std::invalid_argument>([scale] { robot().SetVelocityScale(scale); },
            Scope("SetVelocityScale") + "Input parameter [velocity_scale] cannot exceed 100%");
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RobotPlansTest, BlockingStartWaitsAfterTheReply)
{
    InMode(Mode::NRT_PLAN_EXECUTION);
    // The third argument asks for a blocking start. Only a lower bound is checked: at least 200ms
    // between the simulator recording the request and the call returning.
    robot().ExecutePlan("pick", false, true);
    const auto returned = sim::Clock::now();
    ASSERT_EQ(Requests().size(), 1U);
    EXPECT_GE(returned - Requests().back().received, 200ms);

    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    robot().ExecutePrimitive("Home", {}, true);
    const auto primitive_returned = sim::Clock::now();
    ASSERT_EQ(Requests().size(), 1U);
    EXPECT_GE(primitive_returned - Requests().back().received, 200ms);
}

TEST_F(RobotPlansTest, PlanInfoPassesTheReplyThrough)
{
    InMode(Mode::NRT_PLAN_EXECUTION);
    // The eight reply texts fill six text fields, a real and a flag: "0.25" reads as 0.25 and "1"
    // as true.
    simulator().SetPlanInfo(
        std::array<std::string, 8>{"pick", "main", "running", "node", "a", "b", "0.25", "1"});
    const PlanInfo info = robot().plan_info();
    EXPECT_EQ(info.plan_text_1, "pick");
    EXPECT_EQ(info.plan_text_2, "main");
    EXPECT_EQ(info.plan_text_3, "running");
    EXPECT_EQ(info.plan_text_4, "node");
    EXPECT_EQ(info.plan_text_5, "a");
    EXPECT_EQ(info.plan_text_6, "b");
    EXPECT_EQ(info.plan_value, 0.25);
    EXPECT_TRUE(info.plan_flag);
    // A single plan_info call issues exactly one data request.
    EXPECT_EQ(DataRequestCount(data_request::kPlanInfo), 1U);
}

// ----- Primitives -----

Coord SampleCoord()
{
    // Only the position, the orientation and the two frame names are set. In the command text they
    // print as "0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN".
    Coord coord;
    coord.position = {0.5, 0.0, 0.3};
    coord.orientation = {180.0, 0.0, 90.0};
    coord.ref_frame = {"WORLD", "WORLD_ORIGIN"};
    return coord;
}

TEST_F(RobotPlansTest, PrimitiveCommandText)
{
    // Only q_m is set. The q_e block, left at its default, still goes out as six zeros after the
    // seven q_m values.
    JPos q;
    q.q_m = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    struct Case {
        std::string name;
        Params params;
        std::string text;
    };
    // In MoveJ, "Zone" sorts before "count" because uppercase letters come before lowercase in
    // byte order. The space in "z 1" is allowed because only names refuse whitespace. In Mix,
    // lists are joined by spaces and coordinates by " : ", an empty list leaves nothing after "d =
    // ", reals keep their digits without exponent or trailing zeros, and "=" and ":" may appear in
    // a string value.
    const std::vector<Case> cases = {
        {"Home", {}, "Home()"},
        // Keys in byte order, whatever order they were inserted in.
        {"MoveL", {{"vel", 0.1}, {"target", SampleCoord()}},
            "MoveL(target = 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN, vel = 0.1)"},
        {"MoveJ", {{"target", q}, {"Zone", std::string("z 1")}, {"count", 3}},
            "MoveJ(Zone = z 1, count = 3, target = 0.1 0.2 0.3 0.4 0.5 0.6 0.7 0 0 0 0 0 0)"},
        {"Mix",
            {{"a", std::vector<int>{1, 2}}, {"b", std::vector<double>{0.1234567, 1234567.0}},
                {"c", std::vector<std::string>{"x", "y"}}, {"d", std::vector<JPos>{}},
                {"e", std::vector<Coord>{SampleCoord(), SampleCoord()}}, {"f", std::string("a=b:c")}},
            "Mix(a = 1 2, b = 0.1234567 1234567, c = x y, d = , "
            "e = 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN : 0.5 0 0.3 180 0 90 WORLD WORLD_ORIGIN, f = a=b:c)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InMode(Mode::NRT_PRIMITIVE_EXECUTION);
        robot().ExecutePrimitive(c.name, c.params, false);
        const auto request = OnlyRequest();
        EXPECT_EQ(request.procedure_id, procedure::kExecutePrimitive);
        EXPECT_EQ(request.long_string_arg, c.text);
        // A primitive command carries no integer, unlike ExecutePlan and its continue flag.
        EXPECT_TRUE(request.int_args.empty());
    }
}

TEST_F(RobotPlansTest, PrimitiveTextLengthLimit)
{
    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    // "P(k = " + value + ")" is 7 characters around the value.
    robot().ExecutePrimitive("P", {{"k", std::string(9993, 'x')}}, false);
    // 9993 characters plus the 7 around them make 10000, exactly the limit, and the command is
    // sent.
    EXPECT_EQ(OnlyRequest().long_string_arg.size(), 10000U);

    simulator().ClearRecords();
    ExpectThrowExactly<std::length_error>(
        [] {
            // 9994 plus 7 make 10001, one over, so the command is refused before sending.
            robot().ExecutePrimitive("P", {{"k", std::string(9994, 'x')}}, false);
        },
        Scope("ExecutePrimitive")
            + "Input map [input_params] is too long to transmit (requires 10001/10000 bytes of bandwidth)");
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RobotPlansTest, PrimitiveRefusesTextThatWouldChangeTheCommand)
{
    const std::string scope = Scope("ExecutePrimitive");
    // Names and keys refuse whitespace, control characters and any of ,=() . String values may
    // hold spaces and "=" but refuse control characters and any of ,() . Frame names inside a
    // Coord, and strings inside lists, are checked as string values.
    const std::string bad_name
        = scope + "Input parameter [primitive_name] contains whitespace, a control character or one of ,=()";
    const std::string bad_key = scope
        + "Input map [input_params] has a name containing whitespace, a control character or one of ,=()";
    const std::string bad_value
        = scope + "Input map [input_params] has a string value containing a control character or one of ,()";
    Coord bad_frame = SampleCoord();
    bad_frame.ref_frame[0] = "W,ORLD";
    struct Case {
        std::string primitive;
        Params params;
        std::string message;
    };
    // Each case breaks one rule. "home), Stop(" would close the command and open another one.
    const std::vector<Case> cases = {
        {"Move L", {}, bad_name},
        {"Home()", {}, bad_name},
        {"Home\n", {}, bad_name},
        {"a,b", {}, bad_name},
        {"a=b", {}, bad_name},
        {"Home", {{"vel = 1, acc", 0.5}}, bad_key},
        {"Home", {{"v\tel", 0.5}}, bad_key},
        {"Home", {{"vel)", 0.5}}, bad_key},
        {"Home", {{"target", std::string("home), Stop(")}}, bad_value},
        {"Home", {{"target", std::string("a, b")}}, bad_value},
        {"Home", {{"target", std::string("line\r")}}, bad_value},
        {"Home", {{"targets", std::vector<std::string>{"ok", "(x"}}}, bad_value},
        {"Home", {{"pose", bad_frame}}, bad_value},
        {"Home", {{"poses", std::vector<Coord>{SampleCoord(), bad_frame}}}, bad_value},
    };
    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.primitive);
        ExpectThrowExactly<std::invalid_argument>(
            [&c] { robot().ExecutePrimitive(c.primitive, c.params, false); }, c.message);
    }
    EXPECT_TRUE(Requests().empty());
}

TEST_F(RobotPlansTest, PrimitiveWithUnwritableCoordSendsNothing)
{
    Coord coord = SampleCoord();
    // ref_q_e gains a value while ref_q_m keeps its default. The refusal comes from Coord under
    // its own scope, not Robot's, and still before anything is sent.
    coord.ref_q_e[2] = 1.0;
    InMode(Mode::NRT_PRIMITIVE_EXECUTION);
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            robot().ExecutePrimitive("MoveL", {{"target", coord}}, false);
        },
        "[varnik::oka::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
    EXPECT_TRUE(Requests().empty());
}

// ----- Values that travel as text -----

// One place inside a parameter value: `make` puts the given real there and keeps good values elsewhere.
struct RealPlace {
    // Label shown by SCOPED_TRACE.
    const char* name;
    // Builds the whole parameter value around the given real.
    std::function<ParamValue(double)> make;
};

std::vector<RealPlace> RealPlaces()
{
    // Block 0 writes q_m[i] and any other block writes q_e[i]. q_m starts from seven good values.
    const auto joint = [](std::size_t block, std::size_t i, double value) {
        JPos q;
        q.q_m = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
        (block == 0 ? q.q_m[i] : q.q_e[i]) = value;
        return q;
    };
    // Blocks 0 to 3 select position, orientation, ref_q_m and ref_q_e through their data pointers.
    // Both reference blocks are filled so the Coord stays writable, and i must lie within the
    // chosen block; for example, (2, 6) is the last of the seven ref_q_m values.
    const auto coord = [](int block, std::size_t i, double value) {
        Coord c = SampleCoord();
        c.ref_q_m = {1, 2, 3, 4, 5, 6, 7};
        c.ref_q_e = {1, 2, 3, 4, 5, 6};
        std::array<double*, 4> blocks
            = {c.position.data(), c.orientation.data(), c.ref_q_m.data(), c.ref_q_e.data()};
        blocks[static_cast<std::size_t>(block)][i] = value;
        return c;
    };
    return {
        {"real", [](double v) { return ParamValue(v); }},
        {"reals",
            [](double v) {
                return ParamValue(std::vector<double>{0.25, v, 0.75});
            }},
        {"joint position q_m", [=](double v) { return ParamValue(joint(0, 3, v)); }},
        {"joint position q_e", [=](double v) { return ParamValue(joint(1, 5, v)); }},
        {"joint positions",
            [=](double v) {
                // The first joint position holds only good values, so the real under test sits in
                // the second list element's q_e block.
                return ParamValue(std::vector<JPos>{joint(0, 0, 1), joint(1, 0, v)});
            }},
        {"coordinate position", [=](double v) { return ParamValue(coord(0, 1, v)); }},
        {"coordinate orientation", [=](double v) { return ParamValue(coord(1, 2, v)); }},
        {"coordinate ref_q_m", [=](double v) { return ParamValue(coord(2, 6, v)); }},
        {"coordinate ref_q_e", [=](double v) { return ParamValue(coord(3, 0, v)); }},
        {"coordinates",
            [=](double v) {
                return ParamValue(std::vector<Coord>{SampleCoord(), coord(0, 0, v)});
            }},
    };
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN and the infinities would go out as the texts "nan" and "inf", which no reader takes for a number: each
// is refused before anything is sent, wherever it sits in a value. Reals travel as text here, so values
// beyond the float range are not refused: they go out with all their digits. Each place is first sent with a
// good value, so the refusal is owed to the bad value alone.
TEST_F(RobotPlansTest, NonFiniteRealsInTextValuesAreRefusedBeforeSending)
{
    // The next double above the largest float, negated below: just outside the float range.
    const double above_float = std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), kInf);
    // Each value is paired with the text that must appear in the sent string, for example 1e39 as
    // "1e+39".
    const std::vector<std::pair<double, std::string>> sent_as_is = {
        {1e39, "1e+39"},
        {-above_float, "-3.402823466385289e+38"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    const std::string primitive_refusal = Scope("ExecutePrimitive")
        + "Input map [input_params] holds a value that is not a number or infinite";
    const std::string globals_refusal = Scope("SetGlobalVariables")
        + "Input map [global_vars] holds a value that is not a number or infinite";
    // The library cannot read a list of joint positions or coordinates back (its ":" separators read as
    // words), and an assignment reads all variables first: each assignment starts from plain ones.
    const auto assign = [](const Params& params) {
        // Both names exist on the controller and hold plain numbers, so the list read that comes
        // before each assignment succeeds.
        simulator().SetGlobalVariables({{"a", "0"}, {"v", "0"}});
        simulator().ClearRecords();
        robot().SetGlobalVariables(params);
    };

    for (const RealPlace& place : RealPlaces()) {
        SCOPED_TRACE(place.name);
        // The bad value in the last entry, after a good one.
        const auto params = [&](double v) { return Params{{"a", 1}, {"v", place.make(v)}}; };

        InMode(Mode::NRT_PRIMITIVE_EXECUTION);
        // A good value at the same place is sent first, showing that the place itself is
        // acceptable.
        robot().ExecutePrimitive("P", params(0.5), false);
        EXPECT_EQ(Requests().size(), 1U);
        // Entering the mode again clears that request, so the emptiness check below covers only
        // the bad values.
        InMode(Mode::NRT_PRIMITIVE_EXECUTION);
        for (const double bad : {kNaN, kInf, -kInf}) {
            SCOPED_TRACE(bad);
            ExpectThrowExactly<std::invalid_argument>(
                [&] { robot().ExecutePrimitive("P", params(bad), false); }, primitive_refusal);
        }
        EXPECT_TRUE(Requests().empty());
        for (const auto& [huge, text] : sent_as_is) {
            SCOPED_TRACE(text);
            InMode(Mode::NRT_PRIMITIVE_EXECUTION);
            robot().ExecutePrimitive("P", params(huge), false);
            EXPECT_NE(OnlyRequest().long_string_arg.find(text), std::string::npos);
        }

        InMode(Mode::IDLE);
        assign(params(0.5));
        // The assignment with a good value went out once.
        EXPECT_EQ(arm_->RequestCount(procedure::kGlobalVariableAssignment), 1U);
        // Reset and cleared again, so the check after the loop sees whether the bad values caused
        // any traffic at all.
        simulator().SetGlobalVariables({{"a", "0"}, {"v", "0"}});
        simulator().ClearRecords();
        for (const double bad : {kNaN, kInf, -kInf}) {
            SCOPED_TRACE(bad);
            ExpectThrowExactly<std::invalid_argument>(
                [&] { robot().SetGlobalVariables(params(bad)); }, globals_refusal);
        }
        // Not even the list read that precedes the assignment.
        EXPECT_TRUE(Requests().empty());
        for (const auto& [huge, text] : sent_as_is) {
            SCOPED_TRACE(text);
            assign(params(huge));
            // Only assignment requests are fetched, which skips the list read that precedes each
            // one.
            const auto assigned = simulator().requests(procedure::kGlobalVariableAssignment);
            ASSERT_EQ(assigned.size(), 1U);
            EXPECT_NE(assigned[0].long_string_arg.find(text), std::string::npos);
        }
    }
    // What went out reads back: the controller's variable holds the number, not a word.
    assign({{"v", 1e39}});
    // 1e39 travels as text and comes back as a double equal to it.
    EXPECT_EQ(std::get<double>(robot().global_variables().at("v")), 1e39);
}

// ----- Global variables -----

TEST_F(RobotPlansTest, GlobalVariablesAreRead)
{
    // "99999999999" exceeds the int range and "1e-310" is a subnormal double; both must read as
    // double. The pose holds 21 elements: six numbers, two frame names, seven ref_q_m values and
    // six ref_q_e values.
    simulator().SetGlobalVariables({
        {"count", "3"},
        {"ratio", "0.5"},
        {"label", "home"},
        {"list", "1 2 3"},
        {"big", "99999999999"},
        {"tiny", "1e-310"},
        {"pose", "0.5 0 0.3 180 0 90 A B 1 2 3 4 5 6 7 0 0 0 0 0 0"},
    });
    for (const Mode mode : {Mode::IDLE, Mode::NRT_PLAN_EXECUTION}) {
        InMode(mode);
        const auto globals = robot().global_variables();
        ASSERT_EQ(globals.size(), 7U);
        EXPECT_EQ(std::get<int>(globals.at("count")), 3);
        EXPECT_EQ(std::get<double>(globals.at("ratio")), 0.5);
        EXPECT_EQ(std::get<std::string>(globals.at("label")), "home");
        EXPECT_EQ(std::get<std::vector<int>>(globals.at("list")), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(std::get<double>(globals.at("big")), 99999999999.0);
        EXPECT_EQ(std::get<double>(globals.at("tiny")), 1e-310);
        const Coord pose = std::get<Coord>(globals.at("pose"));
        EXPECT_EQ(pose.ref_frame[1], "B");
        EXPECT_EQ(pose.ref_q_m[6], 7.0);
        // InMode cleared the records, so each pass makes a single list request.
        EXPECT_EQ(arm_->RequestCount(procedure::kGlobalVariableList), 1U);
    }

    simulator().SetGlobalVariables({});
    EXPECT_TRUE(robot().global_variables().empty());
}

TEST_F(RobotPlansTest, GlobalVariablesAreAssignedByExistingName)
{
    simulator().SetGlobalVariables({{"a", "0"}, {"b", "0"}, {"speed", "0"}, {"target", "x"}});
    InMode(Mode::IDLE);
    // Entries are written in key order and joined by ", ", whatever the insertion order, after one
    // list read.
    robot().SetGlobalVariables({{"b", 2}, {"a", 1}});
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].procedure_id, procedure::kGlobalVariableList);
    EXPECT_EQ(requests[1].procedure_id, procedure::kGlobalVariableAssignment);
    EXPECT_EQ(requests[1].long_string_arg, "a = 1, b = 2");
    EXPECT_TRUE(requests[1].int_args.empty());
    EXPECT_TRUE(requests[1].float_args.empty());
    EXPECT_TRUE(requests[1].string_args.empty());
    EXPECT_EQ(requests[1].file_arg, "");

    // The simulator stores what it received as text: 0.1 as "0.1" and the string as-is. The
    // earlier "a" keeps its assigned "1".
    robot().SetGlobalVariables({{"speed", 0.1}, {"target", std::string("home")}});
    const auto globals = simulator().global_variables();
    EXPECT_EQ(globals.at("a"), "1");
    EXPECT_EQ(globals.at("speed"), "0.1");
    EXPECT_EQ(globals.at("target"), "home");
    // And read back as sent.
    EXPECT_EQ(std::get<double>(robot().global_variables().at("speed")), 0.1);
}

TEST_F(RobotPlansTest, GlobalVariableChecks)
{
    simulator().SetGlobalVariables({{"a", "0"}, {"c", "0"}});
    const std::string scope = Scope("SetGlobalVariables");
    Coord unwritable = SampleCoord();
    unwritable.ref_q_e[0] = 1.0;
    struct Case {
        const char* name;
        Params params;
        std::function<void(const Params&)> expect;
        size_t list_requests;
    };
    // type_tag only supplies the exception type through decltype. The object built at each call
    // site is otherwise unused.
    const auto throws = [](auto type_tag, std::string message) {
        return [message](const Params& params) {
            ExpectThrowExactly<decltype(type_tag)>([&] { robot().SetGlobalVariables(params); }, message);
        };
    };
    // list_requests records the order of checks. Emptiness, names and string values fail before
    // the list is read (0). Unknown names, unwritable coordinates and length fail after it (1).
    // For example, z, a and b are checked in map order a, b, z, so the error names b.
    const std::vector<Case> cases = {
        {"empty", {}, throws(std::length_error(""), scope + "Input map [global_vars] is empty"), 0},
        {"first unknown name in map order", {{"z", 1}, {"a", 1}, {"b", 1}},
            throws(std::invalid_argument(""), scope + "The specified global variable [b] does not exist"), 1},
        {"name with a blank", {{"a", 1}, {"c d", 1}},
            throws(std::invalid_argument(""),
                scope
                    + "Input map [global_vars] has a name containing whitespace, a control character or one "
                      "of ,=()"),
            0},
        {"value ending the entry", {{"a", std::string("1, c = 2")}},
            throws(std::invalid_argument(""),
                scope
                    + "Input map [global_vars] has a string value containing a control character or one of "
                      ",()"),
            0},
        {"unwritable coord", {{"a", unwritable}},
            throws(std::invalid_argument(""),
                "[varnik::oka::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values"),
            1},
        {"too long", {{"a", std::string(9997, 'x')}},
            throws(std::length_error(""),
                scope
                    + "Input map [global_vars] is too long to transmit (requires 10001/10000 bytes of "
                      "bandwidth)"),
            1},
    };
    InMode(Mode::IDLE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        simulator().ClearRecords();
        c.expect(c.params);
        EXPECT_EQ(arm_->RequestCount(procedure::kGlobalVariableList), c.list_requests);
        EXPECT_EQ(arm_->RequestCount(procedure::kGlobalVariableAssignment), 0U);
    }

    // "a = " + value is 4 characters around the value.
    simulator().ClearRecords();
    // 9996 plus 4 make 10000, exactly the limit, so the assignment goes out.
    robot().SetGlobalVariables({{"a", std::string(9996, 'x')}});
    ASSERT_EQ(arm_->RequestCount(procedure::kGlobalVariableAssignment), 1U);
    EXPECT_EQ(
        simulator().requests(procedure::kGlobalVariableAssignment).front().long_string_arg.size(), 10000U);

    // With the list answered but the assignment refused, the error carries SetGlobalVariables'
    // scope. Refusing the list instead yields global_variables' scope, since the assignment reads
    // through that call.
    simulator().SetReplyRule(procedure::kGlobalVariableAssignment, Refuse());
    ExpectThrowExactly<std::runtime_error>(
        [] {
            robot().SetGlobalVariables({{"a", 1}});
        },
        scope + "Failed to deliver the request");
    simulator().ClearReplyRules();
    simulator().SetReplyRule(procedure::kGlobalVariableList, Refuse());
    ExpectThrowExactly<std::runtime_error>(
        [] {
            robot().SetGlobalVariables({{"a", 1}});
        },
        Scope("global_variables") + "No reply from the robot");
}

// A controller variable whose text mixes words and numbers reads as coordinates and fails, which fails
// every assignment as well (all variables are read first).
TEST_F(RobotPlansTest, UnreadableGlobalVariableFailsTheReading)
{
    // "note" holds three words and numbers mixed together, which this read cannot place as a
    // number, string or integer list.
    simulator().SetGlobalVariables({{"a", "0"}, {"note", "move 3 times"}});
    InMode(Mode::IDLE);
    const std::string not_multiple
        = "[varnik::oka::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord";
    ExpectThrowExactly<std::logic_error>([] { robot().global_variables(); }, not_multiple);
    // The assignment fails on the same read before anything is assigned, even though "a" itself is
    // readable.
    ExpectThrowExactly<std::logic_error>([] { robot().SetGlobalVariables({{"a", 1}}); }, not_multiple);
    EXPECT_EQ(arm_->RequestCount(procedure::kGlobalVariableAssignment), 0U);
}

// ----- Primitive states -----

TEST_F(RobotPlansTest, PrimitiveStatesAreRead)
{
    InMode(Mode::IDLE);
    // "x=7" lacks the spaces around "=", yet it must read as the value 7 under an empty name.
    simulator().SetPrimitiveStates(
        std::vector<std::string>{"reachedTarget = 1", "timePeriod = 1.5", "primitiveName = MoveL", "x=7"});
    const auto states = robot().primitive_states();
    ASSERT_EQ(states.size(), 4U);
    EXPECT_EQ(std::get<int>(states.at("reachedTarget")), 1);
    EXPECT_EQ(std::get<double>(states.at("timePeriod")), 1.5);
    EXPECT_EQ(std::get<std::string>(states.at("primitiveName")), "MoveL");
    EXPECT_EQ(std::get<int>(states.at("")), 7);
    EXPECT_EQ(DataRequestCount(data_request::kPrimitiveStates), 1U);

    // An empty list reads as an empty map, and it still costs one data request.
    simulator().SetPrimitiveStates(std::vector<std::string>{});
    EXPECT_TRUE(robot().primitive_states().empty());
    EXPECT_EQ(DataRequestCount(data_request::kPrimitiveStates), 2U);
}

// Lists with an empty line are asked for again, six requests in all; the reply to the sixth counts when
// it is whole.
TEST_F(RobotPlansTest, PrimitiveStateRetries)
{
    // The empty second line is what marks a reply as corrupt.
    const std::vector<std::string> corrupt = {"reachedTarget = 0", ""};
    const std::vector<std::string> whole = {"reachedTarget = 1"};
    struct Case {
        int corrupt_replies;
        bool succeeds;
    };
    // Up to five corrupt replies the read succeeds. With six it fails, and the request count is
    // capped at six: for example, 4 corrupt replies lead to 5 requests, while 6 also lead to 6.
    for (const Case c : {Case{0, true}, Case{1, true}, Case{4, true}, Case{5, true}, Case{6, false}}) {
        SCOPED_TRACE(c.corrupt_replies);
        InMode(Mode::IDLE);
        simulator().SetPrimitiveStates(c.corrupt_replies > 0 ? corrupt : whole);
        // Each request is held briefly before it is answered, so the switch to the whole list lands before
        // the answer to the request that follows the last corrupt one.
        sim::ReplyRule hold;
        hold.delay = 50ms;
        simulator().SetDataReplyRule(data_request::kPrimitiveStates, hold);
        // Atomic because it is read by the switcher thread while the main thread sets it.
        std::atomic<bool> done{false};
        // The thread waits until more than corrupt_replies requests are recorded, then switches to
        // the whole list. For 0 the condition holds at once. For 6 it only ends through done, and
        // the switch then comes too late to matter.
        std::thread switcher([&] {
            if (test::WaitFor(
                    [&] {
                        return done.load()
                            || DataRequestCount(data_request::kPrimitiveStates) > size_t(c.corrupt_replies);
                    },
                    10s)) {
                simulator().SetPrimitiveStates(whole);
            }
        });
        if (c.succeeds) {
            const auto states = robot().primitive_states();
            EXPECT_EQ(std::get<int>(states.at("reachedTarget")), 1);
        } else {
            ExpectThrowExactly<std::runtime_error>([] { robot().primitive_states(); },
                Scope("primitive_states") + "Still received corrupted data after several attempts");
        }
        // Set before join, so that in the failing case the switcher stops waiting at once instead
        // of after 10s.
        done = true;
        switcher.join();
        EXPECT_EQ(
            DataRequestCount(data_request::kPrimitiveStates), size_t(std::min(c.corrupt_replies + 1, 6)));
        // Removes the hold, so that the next case and the next test get prompt replies.
        simulator().ClearReplyRules();
    }
}

} // namespace
} // namespace varnik::oka
