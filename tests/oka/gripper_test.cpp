// The gripper: its value rules on their own, then every operation against a simulated arm whose "Gripper"
// device reports minWidth 0, maxWidth 0.08, minVel 0.005, maxVel 0.1, minForce 5, maxForce 80 (as 32-bit
// floats), with the exact commands that reach it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "gripper_rules.h"
#include "robot_test_support.h"
#include "varnik/oka/device.h"
#include "varnik/oka/gripper.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka {
namespace {

using std::chrono::milliseconds;
using test::AssertThrowsExactly;
using test::ExpectThrowExactly;
using test::SharedArmTest;
using test::WaitFor;

// Non-finite inputs used against both limits and measured widths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Procedure numbers used to filter the simulator's request records and to install reply rules.
constexpr uint16_t kEnableProcedure = oka_impl::procedure::kEnableDevice;
constexpr uint16_t kCommandProcedure = oka_impl::procedure::kCommandDevice;

// ---- Value rules (no controller involved)

TEST(GripperRules, ValuesArePulledInsideTheirLimits)
{
    // An input value, the lower and upper limits, and the value expected to be sent.
    struct Case {
        const char* name;
        double value, lower, upper, sent;
    };
    // The margin is 1e-4. Values on a limit move inward by it, for example 0 to 1e-4 and 1 to
    // 0.9999. With span 1.5e-4, min+1e-4 = 1.0001 would overshoot max-1e-4 = 1.00005, and the
    // latter is expected. With span 5e-5, max-1e-4 = 1.99995 falls below the minimum, and 2.0 is
    // expected.
    const std::vector<Case> cases = {
        {"inside", 0.5, 0.0, 1.0, 0.5},
        {"on the minimum", 0.0, 0.0, 1.0, 1e-4},
        {"on the maximum", 1.0, 0.0, 1.0, 1.0 - 1e-4},
        {"just inside the margin", 5.00005, 5.0, 80.0, 5.0 + 1e-4},
        // Less than twice the margin apart: the maximum minus the margin.
        {"span 1.5e-4", 1.0, 1.0, 1.00015, 1.00015 - 1e-4},
        // Less than the margin apart: the pull alone would leave the limits, the value stays within them.
        {"span 5e-5, on the minimum", 2.0, 2.0, 2.00005, 2.0},
        {"span 5e-5, on the maximum", 2.00005, 2.0, 2.00005, 2.0},
        {"equal limits", 3.0, 3.0, 3.0, 3.0},
    };
    // Each result must be within 1e-12 of the expected value and must also never leave [lower,
    // upper].
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const double sent = PullInsideLimits(c.value, c.lower, c.upper);
        EXPECT_NEAR(sent, c.sent, 1e-12);
        EXPECT_GE(sent, c.lower);
        EXPECT_LE(sent, c.upper);
    }
}

// ReadGripperLimits succeeds only when all six limits are present as finite doubles.
TEST(GripperRules, LimitsAreReadInOrderAndOnlyWhenFiniteReals)
{
    // Extra parameters such as the text "model" are ignored.
    const std::map<std::string, Device::ParamValue> complete
        = {{"maxWidth", 0.08}, {"minWidth", 0.0}, {"maxForce", 80.0}, {"minForce", 5.0}, {"maxVel", 0.1},
            {"minVel", 0.005}, {"model", std::string("x")}};
    GripperParams read;
    // Every limit is copied straight through, with no margin applied.
    ASSERT_TRUE(ReadGripperLimits(complete, read));
    EXPECT_EQ(read.min_width, 0.0);
    EXPECT_EQ(read.max_width, 0.08);
    EXPECT_EQ(read.min_vel, 0.005);
    EXPECT_EQ(read.max_vel, 0.1);
    EXPECT_EQ(read.min_force, 5.0);
    EXPECT_EQ(read.max_force, 80.0);

    // A parameter to spoil, and its replacement value; without a replacement the parameter is left
    // out.
    struct Case {
        const char* name;
        const char* parameter;
        std::optional<Device::ParamValue> value; // nullopt: left out
    };
    // Every case spoils minForce, so the same fields must be filled or empty in each case.
    const std::vector<Case> cases = {
        {"missing", "minForce", std::nullopt},
        {"an integer", "minForce", Device::ParamValue{5}},
        {"a text", "minForce", Device::ParamValue{std::string("5")}},
        {"a vector", "minForce", Device::ParamValue{std::vector<double>{5.0}}},
        {"NaN", "minForce", Device::ParamValue{kNaN}},
        {"infinite", "minForce", Device::ParamValue{kInf}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = complete;
        // The parameter is erased first, because emplace does not overwrite an existing key.
        params.erase(c.parameter);
        if (c.value) {
            params.emplace(c.parameter, *c.value);
        }
        GripperParams partial;
        // A wrong type counts as a failure just like a missing value: an integer 5, a text "5" and
        // a one-element vector are all rejected.
        EXPECT_FALSE(ReadGripperLimits(params, partial));
        // Read in the order maxWidth, minWidth, maxForce, minForce, ...: those before the failing one are
        // kept.
        EXPECT_EQ(partial.max_width, 0.08);
        EXPECT_EQ(partial.min_width, 0.0);
        EXPECT_EQ(partial.max_force, 80.0);
        // minForce and maxVel keep their defaults of 0.0, since reading stopped at minForce.
        EXPECT_EQ(partial.min_force, 0.0);
        EXPECT_EQ(partial.max_vel, 0.0);
    }
}

// Device exceptions are rewritten in the gripper operation's scope, using the gripper's name.
TEST(GripperRules, DeviceFailuresInTheCommandsWords)
{
    const OperationScope scope("Gripper", "Move");
    // Builds a callable that throws the given exception when called.
    const auto throwing = [](auto error) { return [error] { throw error; }; };
    // invalid_argument is a logic_error too: it must not read as "not enabled".
    ExpectThrowExactly<std::invalid_argument>(
        [&] { TranslateDeviceFailure(scope, "G1", throwing(std::invalid_argument("x"))); },
        "[varnik::oka::Gripper::Move] Gripper [G1] does not exist");
    // A plain logic_error means the device is not enabled.
    ExpectThrowExactly<std::logic_error>(
        [&] { TranslateDeviceFailure(scope, "G1", throwing(std::logic_error("x"))); },
        "[varnik::oka::Gripper::Move] Gripper [G1] is not enabled yet");
    // A runtime_error means the request could not be delivered.
    ExpectThrowExactly<std::runtime_error>(
        [&] { TranslateDeviceFailure(scope, "G1", throwing(std::runtime_error("x"))); },
        "[varnik::oka::Gripper::Move] Failed to deliver the request");
    // When the action does not throw, it runs once and nothing is raised.
    bool called = false;
    TranslateDeviceFailure(scope, "G1", [&] { called = true; });
    EXPECT_TRUE(called);
}

// A value the device refuses to send reaches the caller in the device's words, and the device is not asked;
// every other failure of the device is still the command's own.
TEST(GripperRules, UnsendableValuesAreRefusedInTheDevicesWords)
{
    // SendGripperCommand checks the values itself, before the send callback.
    const OperationScope scope("Gripper", "Stop");
    const std::string not_a_number
        = "[varnik::oka::Device::Command] Input parameter [commands] holds a value that is not a number or "
          "infinite";
    const std::string beyond_float
        = "[varnik::oka::Device::Command] Input parameter [commands] holds a value outside the 32-bit float "
          "range";
    // Cases cover non-finite values and values just beyond the float range on either side.
    const std::vector<std::pair<double, std::string>> cases = {
        {kNaN, not_a_number},
        {kInf, not_a_number},
        {-kInf, not_a_number},
        {1e39, beyond_float},
        {-std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), kInf), beyond_float},
    };
    for (const auto& [value, message] : cases) {
        SCOPED_TRACE(value);
        // Counts calls to the send callback; a refused value must leave it at zero.
        int calls = 0;
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                // The bad value is in targetWidth, after a valid targetVel, so the whole command
                // must be refused.
                SendGripperCommand(scope, "G1", {{"targetVel", 0.005}, {"targetWidth", value}},
                    [&](const auto&) { ++calls; });
            },
            message);
        EXPECT_EQ(calls, 0);
    }

    // A valid command reaches the callback unchanged.
    std::map<std::string, Device::CommandValue> handed;
    SendGripperCommand(scope, "G1", {{"isInit", true}, {"targetWidth", 0.04}},
        [&](const auto& commands) { handed = commands; });
    EXPECT_EQ(handed, (std::map<std::string, Device::CommandValue>{{"isInit", true}, {"targetWidth", 0.04}}));
    // A failure raised by the callback itself is rewritten by the command, unlike the value
    // refusals above.
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            SendGripperCommand(
                scope, "G1", {{"targetWidth", 0.04}}, [](const auto&) { throw std::invalid_argument("x"); });
        },
        "[varnik::oka::Gripper::Stop] Gripper [G1] does not exist");
}

// ---- Against the simulated arm

// The limits as the arm reports them (32-bit floats on the wire).
constexpr double kMinWidth = 0.0;
// 0.08, 0.005 and 0.1 change when rounded to float, so the expected limits are the rounded values.
// 0, 5 and 80 are exact in float and can stay constexpr.
const double kMaxWidth = static_cast<float>(0.08);
const double kMinVel = static_cast<float>(0.005);
const double kMaxVel = static_cast<float>(0.1);
constexpr double kMinForce = 5.0;
constexpr double kMaxForce = 80.0;

// Prefix of every Gripper error message, such as "[varnik::oka::Gripper::Move] ".
std::string Scope(const std::string& member) { return "[varnik::oka::Gripper::" + member + "] "; }

// How long a test waits for the fingers to finish a motion of a few seconds.
constexpr milliseconds kMotionWait{10000};

// Runs on the shared arm, so every gripper setting a test may change is put back before each test.
class GripperSimTest : public SharedArmTest {
protected:
    void SetUp() override
    {
        // Cleared first, because a leftover refusal would break the Disable below.
        simulator().ClearReplyRules();
        // No object between the fingers, so motions stop at their target width.
        simulator().SetGripperObjectWidth(std::nullopt);
        // Each limit is first removed and then set again, so that a test that removed or changed
        // one leaves no trace.
        for (const char* name : {"minWidth", "maxWidth", "minVel", "maxVel", "minForce", "maxForce"}) {
            simulator().SetGripperParameter(name, std::nullopt);
        }
        simulator().SetGripperParameter("minWidth", 0.0);
        simulator().SetGripperParameter("maxWidth", 0.08);
        simulator().SetGripperParameter("minVel", 0.005);
        simulator().SetGripperParameter("maxVel", 0.1);
        simulator().SetGripperParameter("minForce", 5.0);
        simulator().SetGripperParameter("maxForce", 80.0);
        // The fingers start at 40 mm, the width MoveAndGraspAsReported waits for.
        simulator().SetGripperWidth(0.04);
        Device reset(robot());
        // The Gripper is disabled on the arm if it was left enabled, so Enable starts from a
        // disabled device.
        if (reset.list().at("Gripper")) {
            reset.Disable("Gripper");
        }
        // Records are cleared so that the reset's list and disable requests do not count.
        simulator().ClearRecords();
    }

    void TearDown() override { simulator().ClearReplyRules(); }

    // The gripper commands received since the last ClearRecords.
    static std::vector<sim::OperationsRequest> Commands() { return simulator().requests(kCommandProcedure); }
};

// Before Enable, params() holds an empty name and zero limits.
TEST_F(GripperSimTest, EnableReadsTheSixLimits)
{
    Gripper gripper(robot());
    const GripperParams fresh = gripper.params();
    EXPECT_EQ(fresh.name, "");
    EXPECT_EQ(fresh.max_force, 0.0);
    EXPECT_EQ(fresh.min_vel, 0.0);

    gripper.Enable("Gripper");
    // The simulator confirms that the Gripper device was enabled on the arm.
    EXPECT_TRUE(simulator().devices().at("Gripper"));
    const GripperParams params = gripper.params();
    EXPECT_EQ(params.name, "Gripper");
    EXPECT_EQ(params.min_width, kMinWidth);
    EXPECT_EQ(params.max_width, kMaxWidth);
    EXPECT_EQ(params.min_vel, kMinVel);
    EXPECT_EQ(params.max_vel, kMaxVel);
    EXPECT_EQ(params.min_force, kMinForce);
    EXPECT_EQ(params.max_force, kMaxForce);

    // One gripper at a time, the same one included.
    for (const char* name : {"Gripper", "ForceSensor"}) {
        // A second Enable is refused while one gripper is enabled, whether the name is the same or
        // another device's.
        ExpectThrowExactly<std::logic_error>([&] { gripper.Enable(name); },
            Scope("Enable")
                + "Gripper [Gripper] is currently enabled and needs to be disabled before another gripper "
                  "can "
                  "be enabled");
    }

    // Disable clears the name and limits, and a second Disable finds no gripper.
    gripper.Disable();
    EXPECT_FALSE(simulator().devices().at("Gripper"));
    EXPECT_EQ(gripper.params().name, "");
    EXPECT_EQ(gripper.params().max_width, 0.0);
    ExpectThrowExactly<std::logic_error>([&] { gripper.Disable(); }, Scope("Disable") + "No gripper enabled");
}

// A failed Enable of an unknown name sends no enable request and leaves the object ready for a
// correct name.
TEST_F(GripperSimTest, EnableOfAnUnknownNameLeavesNoGripperEnabled)
{
    Gripper gripper(robot());
    ExpectThrowExactly<std::invalid_argument>([&] { gripper.Enable("gripper"); },
        Scope("Enable") + "The specified gripper [gripper] does not exist");
    EXPECT_TRUE(simulator().requests(kEnableProcedure).empty());
    ExpectThrowExactly<std::logic_error>([&] { gripper.Init(); }, Scope("Init") + "No gripper enabled");
    gripper.Enable("Gripper");
    EXPECT_EQ(gripper.params().name, "Gripper");
}

TEST_F(GripperSimTest, NothingIsSentWithoutAnEnabledGripper)
{
    Gripper gripper(robot());
    // Every operation that needs an enabled gripper.
    const std::vector<std::pair<std::string, std::function<void()>>> calls = {
        {"Init", [&] { gripper.Init(); }},
        {"Grasp", [&] { gripper.Grasp(10.0); }},
        {"Move", [&] { gripper.Move(0.02, 0.05, 10.0); }},
        {"Stop", [&] { gripper.Stop(); }},
        {"Disable", [&] { gripper.Disable(); }},
    };
    for (const auto& [member, call] : calls) {
        // Each operation is refused in its own scope.
        ExpectThrowExactly<std::logic_error>(call, Scope(member) + "No gripper enabled");
    }
    // Not even a list query may go out.
    EXPECT_TRUE(simulator().requests().empty());
}

// When the limits cannot be read, the gripper stays enabled, but commands are blocked until it is
// disabled and enabled again.
TEST_F(GripperSimTest, MissingLimitAndTheWayBackThroughDisable)
{
    // Removing minVel from the device's parameters makes reading the limits fail at minVel.
    simulator().SetGripperParameter("minVel", std::nullopt);
    Gripper gripper(robot());
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Enable("Gripper"); }, Scope("Enable") + "Failed to parse gripper parameters");

    // Enabled on the arm and here; the limits read before minVel are kept, but no command goes out.
    EXPECT_TRUE(simulator().devices().at("Gripper"));
    // maxVel was read before minVel failed, so it holds its value while min_vel stays 0.
    const GripperParams partial = gripper.params();
    EXPECT_EQ(partial.name, "Gripper");
    EXPECT_EQ(partial.max_vel, kMaxVel);
    EXPECT_EQ(partial.min_vel, 0.0);
    const std::string no_limits = "Gripper [Gripper] has no valid limits, disable and enable it again";
    // All four commands refuse with the same text, so a partly read set of limits is never used.
    ExpectThrowExactly<std::logic_error>([&] { gripper.Init(); }, Scope("Init") + no_limits);
    ExpectThrowExactly<std::logic_error>([&] { gripper.Grasp(10.0); }, Scope("Grasp") + no_limits);
    ExpectThrowExactly<std::logic_error>([&] { gripper.Move(0.02, 0.05, 10.0); }, Scope("Move") + no_limits);
    ExpectThrowExactly<std::logic_error>([&] { gripper.Stop(); }, Scope("Stop") + no_limits);
    EXPECT_TRUE(Commands().empty());
    // The half-enabled gripper still blocks a new Enable.
    ExpectThrowExactly<std::logic_error>([&] { gripper.Enable("Gripper"); },
        Scope("Enable")
            + "Gripper [Gripper] is currently enabled and needs to be disabled before another gripper can be "
              "enabled");

    // Disable is the way back: with minVel restored, a new Enable reads all six limits.
    gripper.Disable();
    simulator().SetGripperParameter("minVel", 0.005);
    gripper.Enable("Gripper");
    EXPECT_EQ(gripper.params().min_vel, kMinVel);
    // Exactly one command reaches the arm.
    gripper.Init();
    EXPECT_EQ(Commands().size(), 1U);
}

// An infinite maxForce fails the limit read just like a missing one, and it blocks commands in the
// same way.
TEST_F(GripperSimTest, NonFiniteLimitIsUnreadable)
{
    simulator().SetGripperParameter("maxForce", kInf);
    Gripper gripper(robot());
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Enable("Gripper"); }, Scope("Enable") + "Failed to parse gripper parameters");
    ExpectThrowExactly<std::logic_error>([&] { gripper.Grasp(10.0); },
        Scope("Grasp") + "Gripper [Gripper] has no valid limits, disable and enable it again");
}

// What one command call sends: the entries in key order, or the exception and nothing at all.
struct CommandCase {
    // The case name is shown through SCOPED_TRACE.
    std::string name;
    // The operation to run against the enabled gripper.
    std::function<void(Gripper&)> call;
    std::map<std::string, double> sent; // key -> value (a bool as 1 or 0); empty with an error
    // nullopt when the call is expected to succeed; otherwise the exact exception type that must
    // be thrown.
    std::optional<std::type_index> error;
    std::string message;
};

// A case in which the call must send exactly the given entries.
CommandCase Sends(std::string name, std::function<void(Gripper&)> call, std::map<std::string, double> sent)
{
    return {std::move(name), std::move(call), std::move(sent), std::nullopt, ""};
}

// A case in which the call must throw invalid_argument with the given message and send nothing.
CommandCase Refused(std::string name, std::function<void(Gripper&)> call, const std::string& message)
{
    return {std::move(name), std::move(call), {}, std::type_index(typeid(std::invalid_argument)), message};
}

// Each case is checked against the exact slots of the single command it sends, or against its
// exact exception and an empty record.
TEST_F(GripperSimTest, CommandsAtAndBeyondTheLimits)
{
    Gripper gripper(robot());
    gripper.Enable("Gripper");
    // The margin by which values on a limit are pulled inward.
    const double m = 1e-4;
    const std::string force = Scope("Grasp") + "Input parameter [force] is outside the valid range";
    const std::string width = Scope("Move") + "Input parameter [width] is outside the valid range";
    const std::string velocity = Scope("Move") + "Input parameter [velocity] is outside the valid range";
    const std::string force_limit
        = Scope("Move") + "Input parameter [force_limit] is outside the valid range";

    // Values on a limit are accepted and sent moved inward by m; values just outside a limit, or
    // NaN, are refused. Move checks width, then velocity, then force_limit, and names only the
    // first one that fails.
    const std::vector<CommandCase> cases = {
        Sends("init", [](Gripper& g) { g.Init(); }, {{"isInit", 1}}),
        Sends("grasp inside", [](Gripper& g) { g.Grasp(20.0); }, {{"targetForce", 20.0}}),
        Sends(
            "grasp on the minimum", [](Gripper& g) { g.Grasp(kMinForce); }, {{"targetForce", kMinForce + m}}),
        Sends(
            "grasp on the maximum", [](Gripper& g) { g.Grasp(kMaxForce); }, {{"targetForce", kMaxForce - m}}),
        Refused(
            "grasp below", [](Gripper& g) { g.Grasp(std::nextafter(kMinForce, 0.0)); }, force),
        Refused(
            "grasp above", [](Gripper& g) { g.Grasp(80.5); }, force),
        Refused(
            "grasp NaN", [](Gripper& g) { g.Grasp(kNaN); }, force),
        Sends("move inside", [](Gripper& g) { g.Move(0.02, 0.05, 10.0); },
            {{"targetWidth", 0.02}, {"targetVel", 0.05}, {"targetForce", 10.0}}),
        Sends("move on every minimum", [](Gripper& g) { g.Move(kMinWidth, kMinVel, kMinForce); },
            {{"targetWidth", kMinWidth + m}, {"targetVel", kMinVel + m}, {"targetForce", kMinForce + m}}),
        Sends("move on every maximum", [](Gripper& g) { g.Move(kMaxWidth, kMaxVel, kMaxForce); },
            {{"targetWidth", kMaxWidth - m}, {"targetVel", kMaxVel - m}, {"targetForce", kMaxForce - m}}),
        Refused(
            "move: all three outside, width first", [](Gripper& g) { g.Move(-0.01, 1.0, 100.0); }, width),
        Refused(
            "move: width NaN", [](Gripper& g) { g.Move(kNaN, 0.05, 10.0); }, width),
        Refused(
            "move: velocity and force outside", [](Gripper& g) { g.Move(0.02, 0.0, 100.0); }, velocity),
        Refused(
            "move: velocity infinite", [](Gripper& g) { g.Move(0.02, kInf, 10.0); }, velocity),
        Refused(
            "move: force limit below", [](Gripper& g) { g.Move(0.02, 0.05, 4.0); }, force_limit),
    };
    // Records are cleared for each case so that only that case's requests are checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        simulator().ClearRecords();
        if (c.error) {
            // ASSERT_NO_FATAL_FAILURE ends the test if the helper's own assertion failed.
            ASSERT_NO_FATAL_FAILURE(AssertThrowsExactly([&] { c.call(gripper); }, *c.error, c.message));
            EXPECT_TRUE(simulator().requests().empty());
            continue;
        }
        c.call(gripper);
        const auto sent = Commands();
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].long_string_arg, "Gripper");
        std::vector<std::string> keys;
        std::vector<int32_t> ints;
        std::vector<float> floats;
        // Rebuilds the expected slots from the key-sorted map. Only isInit is a bool and goes to
        // ints; every other key is a double and goes to floats. For "move inside", the order is
        // targetForce, targetVel, targetWidth.
        for (const auto& [key, value] : c.sent) {
            const bool flag = key == "isInit";
            keys.push_back(key + (flag ? "<bool>" : "<double>"));
            ints.push_back(flag ? static_cast<int32_t>(value) : 0);
            floats.push_back(flag ? 0.0F : static_cast<float>(value));
        }
        EXPECT_EQ(sent[0].string_args, keys);
        EXPECT_EQ(sent[0].int_args, ints);
        EXPECT_EQ(sent[0].float_args, floats);
    }
}

TEST_F(GripperSimTest, NarrowLimitsKeepEveryValueInside)
{
    // Velocity limits 5e-5 apart: the margin alone would send below the minimum.
    simulator().SetGripperParameter("minVel", 0.01);
    // Velocity limits 5e-5 apart: min+1e-4 = 0.0101 would exceed the maximum.
    simulator().SetGripperParameter("maxVel", 0.01005);
    Gripper gripper(robot());
    gripper.Enable("Gripper");
    const GripperParams limits = gripper.params();
    // Checked on the limits as read back, because float rounding changes both values.
    ASSERT_LT(limits.max_vel - limits.min_vel, 1e-4);

    gripper.Move(0.02, limits.min_vel, 10.0);
    gripper.Move(0.02, limits.max_vel, 10.0);
    // Stop also sends a targetVel, so all three commands are checked.
    gripper.Stop();
    const auto sent = Commands();
    ASSERT_EQ(sent.size(), 3U);
    for (const auto& command : sent) {
        // The velocity's position among the keys gives its index in float_args.
        const auto key
            = std::find(command.string_args.begin(), command.string_args.end(), "targetVel<double>");
        ASSERT_NE(key, command.string_args.end());
        const float vel = command.float_args.at(static_cast<size_t>(key - command.string_args.begin()));
        // The comparison is made in float, the precision the values travel in.
        EXPECT_GE(vel, static_cast<float>(limits.min_vel));
        EXPECT_LE(vel, static_cast<float>(limits.max_vel));
    }
}

TEST_F(GripperSimTest, StopHoldsTheMeasuredWidthEvenOutsideTheLimits)
{
    Gripper gripper(robot());
    gripper.Enable("Gripper");
    // 0.09 lies beyond maxWidth (0.08).
    simulator().SetGripperWidth(0.09);
    // Stop uses the width reported in the gripper states, so the test waits until that width shows
    // 0.09.
    ASSERT_TRUE(WaitFor([&] { return std::abs(gripper.states().width - 0.09) < 1e-6; }));
    // Only the velocity is pulled inside its limits (minVel+1e-4); the measured width is sent as
    // it is.
    gripper.Stop();
    const auto sent = Commands();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].string_args, (std::vector<std::string>{"targetVel<double>", "targetWidth<double>"}));
    // Key order puts targetVel before targetWidth.
    EXPECT_EQ(sent[0].float_args, (std::vector<float>{static_cast<float>(kMinVel + 1e-4), 0.09F}));
    EXPECT_EQ(sent[0].int_args, (std::vector<int32_t>{0, 0}));
}

// Stop holds the measured width: without one (no real-time state yet on a lite robot, which waits for none)
// or with one that is not a number it refuses, instead of commanding width 0 and closing the fingers.
TEST(GripperStop, RefusesWithoutAUsableMeasuredWidth)
{
    // A separate arm, so that pausing its real-time states cannot affect the tests on the shared
    // arm.
    test::SimulatedArm arm("Zerak4");
    sim::ArmSimulator& simulator = *arm.simulator;
    // Real-time states are paused before connecting, so no gripper state is ever received.
    simulator.SetRealtimeStatesPaused(true);
    auto robot = arm.Connect(false, true);
    Gripper gripper(*robot);
    gripper.Enable("Gripper");
    simulator.ClearRecords();

    // With no state received, Stop refuses instead of sending anything.
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Stop(); }, Scope("Stop") + "No gripper states received from the robot yet");
    EXPECT_TRUE(simulator.requests(kCommandProcedure).empty());

    simulator.SetRealtimeStatesPaused(false);
    // States resume, and each non-finite width is tried in turn.
    for (const double width : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(width);
        simulator.SetGripperWidth(width);
        // NaN never equals itself, so it is matched with isnan.
        ASSERT_TRUE(WaitFor([&] {
            const double seen = gripper.states().width;
            return std::isnan(width) ? std::isnan(seen) : seen == width;
        }));
        // Each non-finite width is refused, and no command is sent.
        ExpectThrowExactly<std::runtime_error>(
            [&] { gripper.Stop(); }, Scope("Stop") + "Gripper width received from the robot is invalid");
        EXPECT_TRUE(simulator.requests(kCommandProcedure).empty());
    }

    // A measured width again: it is held.
    simulator.SetGripperWidth(0.03);
    // Once the measured width is finite again, Stop holds it.
    ASSERT_TRUE(WaitFor([&] { return std::abs(gripper.states().width - 0.03) < 1e-6; }));
    gripper.Stop();
    const auto sent = simulator.requests(kCommandProcedure);
    ASSERT_EQ(sent.size(), 1U);
    // targetVel first, then the measured 30 mm.
    EXPECT_EQ(sent[0].float_args, (std::vector<float>{static_cast<float>(kMinVel + 1e-4), 0.03F}));
}

TEST_F(GripperSimTest, MoveAndGraspAsReported)
{
    Gripper gripper(robot());
    // Whether or not a gripper is enabled, states are the arm's.
    ASSERT_TRUE(WaitFor([&] { return std::abs(gripper.states().width - 0.04) < 1e-6; }));
    gripper.Enable("Gripper");

    // 20 mm at 10 mm/s: the fingers move for two seconds, longer than the command's reply may take on a
    // loaded machine, so the motion is still under way when Move returns.
    gripper.Move(0.06, 0.01, 10.0);
    // The 20 mm motion at 10 mm/s lasts about two seconds, so is_moving must be seen.
    EXPECT_TRUE(WaitFor([&] { return gripper.states().is_moving; }, kMotionWait));
    // The motion ends at the target, because no object is in the way.
    ASSERT_TRUE(WaitFor(
        [&] {
            const GripperStates s = gripper.states();
            return !s.is_moving && std::abs(s.width - 0.06) < 1e-6;
        },
        kMotionWait))
        << gripper.states().width;
    // With nothing held, the force reads zero.
    EXPECT_EQ(gripper.states().force, 0.0) << "nothing held";

    // An object 30 mm wide: the grasp closes on it and presses with the commanded force.
    simulator().SetGripperObjectWidth(0.03);
    gripper.Grasp(25.0);
    ASSERT_TRUE(WaitFor(
        [&] {
            const GripperStates s = gripper.states();
            return !s.is_moving && std::abs(s.width - 0.03) < 1e-6;
        },
        kMotionWait))
        << gripper.states().width;
    // The measured force matches the commanded 25.
    EXPECT_NEAR(gripper.states().force, 25.0, 1e-4);
}

// Failures that arise in the device layer reach the caller in gripper words.
TEST_F(GripperSimTest, DeviceFailuresReachTheCaller)
{
    Gripper gripper(robot());
    gripper.Enable("Gripper");

    // Refuses the command procedure, so Grasp must report a delivery failure.
    simulator().SetReplyRule(
        kCommandProcedure, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1});
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Grasp(10.0); }, Scope("Grasp") + "Failed to deliver the request");
    simulator().ClearReplyRules();

    // Someone else disables the gripper on the arm and this object's Disable is refused: its device record
    // now shows the gripper disabled while the gripper still counts as enabled here.
    Device other(robot());
    // A second Device disables the Gripper behind this object's back.
    other.Disable("Gripper");
    simulator().SetReplyRule(
        kEnableProcedure, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1});
    // Disable fails because the enable procedure is refused, so the gripper still counts as
    // enabled here.
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Disable(); }, Scope("Disable") + "Failed to deliver the request");
    EXPECT_EQ(gripper.params().name, "Gripper");
    // Init goes through the device record, which now shows the gripper disabled, so the result is
    // logic_error "not enabled yet".
    ExpectThrowExactly<std::logic_error>(
        [&] { gripper.Init(); }, Scope("Init") + "Gripper [Gripper] is not enabled yet");

    // Enabling fails at its first step; the parameters cannot be fetched once enabled.
    simulator().ClearReplyRules();
    // With the rules cleared, Disable succeeds.
    gripper.Disable();
    // A different reply rule on the enable procedure, under which Enable fails with a delivery
    // error.
    simulator().SetReplyRule(kEnableProcedure, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, 1});
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Enable("Gripper"); }, Scope("Enable") + "Failed to deliver the request");
    // After that failed Enable, no gripper counts as enabled.
    ExpectThrowExactly<std::logic_error>([&] { gripper.Init(); }, Scope("Init") + "No gripper enabled");
    // Refusing the parameter-name procedure makes Enable fail when it fetches the limits.
    simulator().SetReplyRule(oka_impl::procedure::kDeviceParamNames,
        sim::ReplyRule{false, milliseconds(0), true, std::nullopt, 1});
    ExpectThrowExactly<std::runtime_error>(
        [&] { gripper.Enable("Gripper"); }, Scope("Enable") + "Failed to fetch gripper parameters");
    // The name stays empty after that failure.
    EXPECT_EQ(gripper.params().name, "");
    // Disable is still accepted here, even though params() reports no name.
    gripper.Disable();
}

// A separate arm; releasing its robot must not stop the gripper from working.
TEST(GripperLifetime, OutlivesItsRobot)
{
    // An arm of its own: the gripper goes on using the connection after the robot is released.
    test::SimulatedArm arm("Zerak4");
    auto robot = arm.Connect();
    Gripper gripper(*robot);
    // The robot is released before any gripper call.
    robot.reset();
    gripper.Enable("Gripper");
    gripper.Init();
    // One Init command reached the arm.
    EXPECT_EQ(arm.RequestCount(kCommandProcedure), 1U);
    gripper.Disable();
    // The arm itself shows the gripper disabled.
    EXPECT_FALSE(arm.simulator->devices().at("Gripper"));
}

} // namespace
} // namespace varnik::oka
