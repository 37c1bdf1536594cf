// Devices: the command encoding on its own, then every operation against a simulated arm (which lists a
// "ForceSensor" and a "Gripper", both disabled at start), with the exact requests that reach it.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device_command.h"
#include "robot_test_support.h"
#include "varnik/oka/device.h"
#include "varnik/oka_impl/remote_ids.h"

namespace varnik::oka {
namespace {

using std::chrono::milliseconds;
using test::ExpectThrowExactly;
using test::SharedArmTest;

using Commands = std::map<std::string, Device::CommandValue>;

// Procedure numbers under which the simulator files each request it receives; the tests count and
// inspect requests by them and set reply rules on them.
constexpr uint16_t kListProcedure = oka_impl::procedure::kDeviceList;
constexpr uint16_t kEnableProcedure = oka_impl::procedure::kEnableDevice;
constexpr uint16_t kCommandProcedure = oka_impl::procedure::kCommandDevice;
constexpr uint16_t kParamNamesProcedure = oka_impl::procedure::kDeviceParamNames;

// ---- The command encoding (no controller involved)

TEST(DeviceCommandEncoding, OneEntryPerKeyInKeyOrder)
{
    // One command map with the three slot vectors it must encode to: ints, floats and typed key
    // names, one entry per key.
    struct Case {
        const char* name;
        Commands commands;
        DeviceCommandSlots expected;
    };
    // Keys leave the std::map sorted, so {"c",0.25},{"a",true},{"b",2} encodes as a, b, c: true
    // goes to ints as 1, 2 goes to ints, 0.25 goes to floats, and each unused slot holds 0. In
    // "byte order", "B" (0x42) sorts before "a" and "b", which gives ints {2,3,1}. The float
    // maximum converted to double must pass the range check unchanged, and an empty map gives
    // three empty vectors.
    const std::vector<Case> cases = {
        {"every kind", {{"c", 0.25}, {"a", true}, {"b", 2}},
            {{1, 2, 0}, {0.0F, 0.0F, 0.25F}, {"a<bool>", "b<int>", "c<double>"}}},
        {"false, negative and a double rounded to float", {{"x", false}, {"y", -7}, {"z", 0.1}},
            {{0, -7, 0}, {0.0F, 0.0F, static_cast<float>(0.1)}, {"x<bool>", "y<int>", "z<double>"}}},
        {"byte order of keys", {{"b", 1}, {"B", 2}, {"a", 3}},
            {{2, 3, 1}, {0, 0, 0}, {"B<int>", "a<int>", "b<int>"}}},
        {"the largest float still fits", {{"big", static_cast<double>(std::numeric_limits<float>::max())}},
            {{0}, {std::numeric_limits<float>::max()}, {"big<double>"}}},
        {"empty", {}, {}},
    };
    // SCOPED_TRACE puts the case name on any failure inside the loop body, so a failing case can
    // be told apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The three vectors are parallel: index i of each belongs to the i-th key in sorted order.
        const DeviceCommandSlots slots = EncodeDeviceCommand(c.commands);
        EXPECT_EQ(slots.ints, c.expected.ints);
        EXPECT_EQ(slots.floats, c.expected.floats);
        EXPECT_EQ(slots.strings, c.expected.strings);
    }
}

// Non-finite values that must be refused with kNotANumber; they are listed together with their
// messages in kUnsendable below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Exact refusal texts. Both the encoder and Device::Command are expected to report them in
// Device::Command's scope.
const std::string kNotANumber = "[varnik::oka::Device::Command] Input parameter [commands] holds a value "
                                "that is not a number or infinite";
const std::string kBeyondFloat = "[varnik::oka::Device::Command] Input parameter [commands] holds a value "
                                 "outside the 32-bit float range";

// Each value with the refusal it gets.
const std::vector<std::pair<double, std::string>> kUnsendable = {
    {kNaN, kNotANumber},
    {kInf, kNotANumber},
    {-kInf, kNotANumber},
    {std::nextafter(static_cast<double>(std::numeric_limits<float>::max()), kInf), kBeyondFloat},
    {1e39, kBeyondFloat},
    {-1e300, kBeyondFloat},
};

// The same values must be refused by the full encoder and by the standalone value check, with
// identical messages.
TEST(DeviceCommandEncoding, RefusesValuesTheControllerWouldMisread)
{
    // Each entry pairs a value with the message its refusal must carry.
    for (const auto& [value, message] : kUnsendable) {
        SCOPED_TRACE(value);
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                // The bad value sits after a valid entry "a", so one unsendable entry must fail
                // the whole encoding rather than being dropped.
                EncodeDeviceCommand({{"a", 1}, {"b", value}});
            },
            message);
        ExpectThrowExactly<std::invalid_argument>([&] { CheckDeviceCommandValues({{"b", value}}); }, message);
    }
}

// ---- Against the simulated arm

class DeviceSimTest : public SharedArmTest {
protected:
    // The simulated arm is shared between tests, so device state and reply rules left by one test
    // would reach the next unless they are reset here.
    void SetUp() override
    {
        // Reply rules are cleared first, because a leftover refusal on the list or enable
        // procedure would make the reset below throw.
        simulator().ClearReplyRules();
        // Every test starts with both devices disabled.
        Device reset(robot());
        // Disable is only called for devices that report as enabled. The reset goes through an
        // ordinary Device, which reads the list from the arm.
        for (const auto& [name, enabled] : reset.list()) {
            if (enabled) {
                reset.Disable(name);
            }
        }
        // Records are cleared last so that the list and disable requests made by the reset do not
        // count in the tests' request tallies.
        simulator().ClearRecords();
    }

    // Rules are cleared again so that a Refuse set by this test cannot leak into a later test on
    // the shared arm.
    void TearDown() override { simulator().ClearReplyRules(); }

    // Installs a reply rule for one procedure. FailedRequests shows the effect: calls that use the
    // procedure then fail with a runtime_error.
    static void Refuse(uint16_t procedure)
    {
        simulator().SetReplyRule(procedure, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1});
    }

    // Number of requests for one procedure recorded since the last ClearRecords.
    static size_t Sent(uint16_t procedure) { return simulator().requests(procedure).size(); }
};

// list() maps each device name to its enabled flag. exist() checks a name against that list.
TEST_F(DeviceSimTest, ListsEnabledAndDisabledDevicesAndMatchesNamesExactly)
{
    Device device(robot());
    device.Enable("ForceSensor");
    EXPECT_EQ(device.list(), (std::map<std::string, bool>{{"ForceSensor", true}, {"Gripper", false}}));

    EXPECT_TRUE(device.exist("Gripper"));
    EXPECT_TRUE(device.exist("ForceSensor"));
    // Matching is exact: a different case, surrounding spaces, a prefix or an empty name are all
    // unknown.
    for (const char* other : {"gripper", "GRIPPER", "Gripper ", " Gripper", "Grip", ""}) {
        EXPECT_FALSE(device.exist(other)) << "[" << other << "]";
    }

    // Enabling an enabled device asks again; disabling works the same way.
    simulator().ClearRecords();
    // Enable on an already enabled device still sends a request; the name travels in
    // long_string_arg and the flag in int_args (1 enables, 0 disables).
    device.Enable("ForceSensor");
    device.Disable("ForceSensor");
    const auto toggles = simulator().requests(kEnableProcedure);
    ASSERT_EQ(toggles.size(), 2U);
    EXPECT_EQ(toggles[0].long_string_arg, "ForceSensor");
    EXPECT_EQ(toggles[0].int_args, std::vector<int32_t>{1});
    EXPECT_EQ(toggles[1].int_args, std::vector<int32_t>{0});
    // After the Disable the list shows the sensor as disabled again.
    EXPECT_EQ(device.list().at("ForceSensor"), false);
}

// Each operation first checks the name against the device list, so no enable, parameter-name or
// command request goes out for an unknown name.
TEST_F(DeviceSimTest, UnknownNamesAreRefusedBeforeAnyRequestOfTheirOwn)
{
    Device device(robot());
    ExpectThrowExactly<std::invalid_argument>([&] { device.Enable("gripper"); },
        "[varnik::oka::Device::Enable] The specified device [gripper] does not exist");
    ExpectThrowExactly<std::invalid_argument>([&] { device.Disable("Laser"); },
        "[varnik::oka::Device::Disable] The specified device [Laser] does not exist");
    ExpectThrowExactly<std::invalid_argument>([&] { device.params("Laser"); },
        "[varnik::oka::Device::params] The specified device [Laser] does not exist");
    ExpectThrowExactly<std::invalid_argument>([&] { device.Command("Laser", {}); },
        "[varnik::oka::Device::Command] The specified device [Laser] does not exist");
    EXPECT_EQ(Sent(kEnableProcedure), 0U);
    EXPECT_EQ(Sent(kParamNamesProcedure), 0U);
    EXPECT_EQ(Sent(kCommandProcedure), 0U);
}

// params() returns each of the four value kinds: text, integer, vector of reals and vector of
// texts.
TEST_F(DeviceSimTest, ParametersOfEverySupportedKind)
{
    Device device(robot());
    // The device need not be enabled.
    const auto sensor = device.params("ForceSensor");
    EXPECT_EQ(sensor,
        (std::map<std::string, Device::ParamValue>{{"model", std::string("FS-6")}, {"channels", 6},
            {"range", std::vector<double>{100, 100, 100, 10, 10, 10}},
            {"units", std::vector<std::string>{"N", "Nm"}}}));
    const auto gripper = device.params("Gripper");
    ASSERT_EQ(gripper.size(), 6U);
    EXPECT_EQ(std::get<double>(gripper.at("maxForce")), 80.0);
    // Reals come back as 32-bit floats widened to double, so minVel equals the float nearest 0.005
    // and not 0.005 itself.
    EXPECT_EQ(std::get<double>(gripper.at("minVel")), static_cast<double>(0.005F));
}

// Keys are sorted to force, open, speed. The double 10.5 goes to floats; true and 2 go to ints as
// 1 and 2; each unused slot holds 0.
TEST_F(DeviceSimTest, CommandIsSentInKeyOrderWithTypedKeys)
{
    Device device(robot());
    device.Enable("ForceSensor");
    // Right after Enable: the kept list has taken the new flag.
    device.Command("ForceSensor", {{"speed", 2}, {"open", true}, {"force", 10.5}});
    // An empty command is still sent, with three empty vectors.
    device.Command("ForceSensor", {});

    const auto sent = simulator().requests(kCommandProcedure);
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_EQ(sent[0].long_string_arg, "ForceSensor");
    EXPECT_EQ(sent[0].int_args, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(sent[0].float_args, (std::vector<float>{10.5F, 0.0F, 0.0F}));
    EXPECT_EQ(sent[0].string_args, (std::vector<std::string>{"force<double>", "open<bool>", "speed<int>"}));
    // Commands carry no file argument.
    EXPECT_EQ(sent[0].file_arg, "");
    EXPECT_TRUE(sent[1].int_args.empty() && sent[1].float_args.empty() && sent[1].string_args.empty());
}

// Command decides existence and enabled state from the list this Device object has read, not from
// a fresh query.
TEST_F(DeviceSimTest, CommandIsJudgedByTheKeptList)
{
    Device device(robot());
    // Nothing read yet.
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            // No list has been read yet on this object, so even a real device counts as unknown
            // here.
            device.Command("Gripper", {{"isInit", true}});
        },
        "[varnik::oka::Device::Command] The specified device [Gripper] does not exist");
    // Listed, disabled.
    EXPECT_TRUE(device.exist("Gripper"));
    // exist() has now read the list, so Gripper is known but disabled, which gives logic_error
    // rather than invalid_argument.
    ExpectThrowExactly<std::logic_error>(
        [&] {
            device.Command("Gripper", {{"isInit", true}});
        },
        "[varnik::oka::Device::Command] The specified device [Gripper] is not enabled yet");
    // Enabled, then disabled through this object: the kept list follows both.
    device.Enable("Gripper");
    // Enable updates the kept list, so the command goes through without the list being read again.
    device.Command("Gripper", {{"isInit", true}});
    device.Disable("Gripper");
    ExpectThrowExactly<std::logic_error>(
        [&] {
            device.Command("Gripper", {{"isInit", true}});
        },
        "[varnik::oka::Device::Command] The specified device [Gripper] is not enabled yet");
    // A value that does not fit is refused before anything is sent.
    device.Enable("ForceSensor");
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            // 1e40 lies beyond the float maximum of about 3.4e38, so the command is refused before
            // anything is sent.
            device.Command("ForceSensor", {{"range", 1e40}});
        },
        "[varnik::oka::Device::Command] Input parameter [commands] holds a value outside the 32-bit float "
        "range");
    // Only the command sent while Gripper was enabled reached the arm.
    EXPECT_EQ(Sent(kCommandProcedure), 1U);
}

// Every unsendable real is refused before anything is sent, whichever entry holds it; the same command with
// a good value goes out.
TEST_F(DeviceSimTest, UnsendableValuesAreRefusedBeforeSending)
{
    Device device(robot());
    device.Enable("ForceSensor");
    // The bad value is placed in the middle key "b", between a bool and an int.
    const auto command = [](double value) -> Commands { return {{"a", true}, {"b", value}, {"c", 2}}; };
    for (const auto& [value, message] : kUnsendable) {
        SCOPED_TRACE(value);
        // Records are cleared for each value so that the check below covers only this value's two
        // calls.
        simulator().ClearRecords();
        ExpectThrowExactly<std::invalid_argument>(
            [&] { device.Command("ForceSensor", command(value)); }, message);
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                device.Command("ForceSensor", {{"only", value}});
            },
            message);
        // requests() with no argument covers every procedure, so not even a list query was sent.
        EXPECT_TRUE(simulator().requests().empty());
    }
    // The same keys with a finite value do go out: floats {0, 0.5, 0}, since a and c use the int
    // slot.
    device.Command("ForceSensor", command(0.5));
    const auto sent = simulator().requests(kCommandProcedure);
    ASSERT_EQ(sent.size(), 1U);
    // Only the double "b" fills a float slot.
    EXPECT_EQ(sent[0].float_args, (std::vector<float>{0.0F, 0.5F, 0.0F}));
}

// A refused procedure gives runtime_error "Failed to deliver the request" in the scope of the
// calling operation.
TEST_F(DeviceSimTest, FailedRequests)
{
    Device device(robot());
    device.Enable("ForceSensor");

    Refuse(kEnableProcedure);
    ExpectThrowExactly<std::runtime_error>(
        [&] { device.Enable("Gripper"); }, "[varnik::oka::Device::Enable] Failed to deliver the request");
    // Disable fails through the same refused enable procedure, so the kept list still marks
    // ForceSensor as enabled.
    ExpectThrowExactly<std::runtime_error>([&] { device.Disable("ForceSensor"); },
        "[varnik::oka::Device::Disable] Failed to deliver the request");
    Refuse(kCommandProcedure);
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            device.Command("ForceSensor", {{"zero", true}});
        },
        "[varnik::oka::Device::Command] Failed to deliver the request");
    Refuse(kParamNamesProcedure);
    ExpectThrowExactly<std::runtime_error>(
        [&] { device.params("ForceSensor"); }, "[varnik::oka::Device::params] Failed to deliver the request");

    // The list itself refused: every reading operation reports it, list in its own words.
    Refuse(kListProcedure);
    // Enable, Disable and params check existence through exist, so a refused list query reaches
    // them in exist's words.
    const std::string exist_message = "[varnik::oka::Device::exist] No reply from the robot";
    ExpectThrowExactly<std::runtime_error>(
        [&] { device.list(); }, "[varnik::oka::Device::list] No reply from the robot");
    ExpectThrowExactly<std::runtime_error>([&] { device.exist("Gripper"); }, exist_message);
    // Each of these fails at the existence check, before its own procedure is used.
    ExpectThrowExactly<std::runtime_error>([&] { device.Enable("Gripper"); }, exist_message);
    ExpectThrowExactly<std::runtime_error>([&] { device.Disable("Gripper"); }, exist_message);
    ExpectThrowExactly<std::runtime_error>([&] { device.params("Gripper"); }, exist_message);
    // A failed reading keeps the list read before it: the sensor still counts as enabled.
    simulator().ClearReplyRules();
    // With rules cleared, Command relies on the list read before the refusals, in which the sensor
    // is still enabled.
    simulator().ClearRecords();
    device.Command("ForceSensor", {{"zero", true}});
    EXPECT_EQ(Sent(kCommandProcedure), 1U);
}

// This reply rule has the arm give no reply at all to list queries; the outcome must match a
// refused list.
TEST_F(DeviceSimTest, NoReplyAtAll)
{
    Device device(robot());
    // A reply rule with field values different from those used by Refuse.
    simulator().SetReplyRule(kListProcedure, sim::ReplyRule{true, milliseconds(0), false, std::nullopt, 2});
    ExpectThrowExactly<std::runtime_error>(
        [&] { device.list(); }, "[varnik::oka::Device::list] No reply from the robot");
    ExpectThrowExactly<std::runtime_error>(
        [&] { device.Enable("Gripper"); }, "[varnik::oka::Device::exist] No reply from the robot");
    // Enable stops at the existence check, so no enable request is sent.
    EXPECT_EQ(Sent(kEnableProcedure), 0U);
}

} // namespace
} // namespace varnik::oka
