// Robot construction: serial numbers, robot types and their limits, version and information failures,
// lite robots, and what a failed construction leaves behind.

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"

namespace varnik::oka::test {
namespace {

namespace procedure = oka_impl::procedure;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Expected entry for the Zerak10 external axis in its joint stiffness limits, where the tests
// expect no finite bound.
constexpr double kInf = std::numeric_limits<double>::infinity();

// True when the arm has seen no heartbeat for a while: no client is running for it any more.
bool HeartbeatsStopped(const sim::ArmSimulator& simulator)
{
    // The heartbeat is written every 50 ms; give a last one in flight time to land.
    std::this_thread::sleep_for(milliseconds(150));
    // Two counts taken 300 ms apart: a client still writing every 50 ms would add about six
    // heartbeats in that window, so an unchanged count means no client is left.
    const auto before = simulator.heartbeat_count();
    std::this_thread::sleep_for(milliseconds(300));
    return simulator.heartbeat_count() == before;
}

// A construction with a bad serial must fail before any client is created, which the timing check
// below tells apart from a failure after connecting.
TEST(RobotSerialNumber, MalformedOrUnsupportedIsRefusedBeforeAnyClientExists)
{
    struct Case {
        std::string serial;
        bool invalid_format; // std::invalid_argument, else std::logic_error
        std::string message;
    };
    const std::string format = "[varnik::oka::Robot] Format of the provided robot serial number [";
    const std::string model = "[varnik::oka::Robot] Robot model [";
    // Two separators, mixed separators, no separator or an empty string fail the format check with
    // std::invalid_argument. A single separator with a model that doesn't match exactly (empty,
    // lower case, unknown, extra suffix) fails the model check with std::logic_error. That message
    // quotes the text before the separator.
    const std::vector<Case> cases = {
        {"Zerak4-12-34", true, format + "Zerak4-12-34] is invalid"},
        {"Zerak4_12_34", true, format + "Zerak4_12_34] is invalid"},
        {"Zerak4_12-34", true, format + "Zerak4_12-34] is invalid"},
        {"Zerak4123456", true, format + "Zerak4123456] is invalid"},
        {"", true, format + "] is invalid"},
        {"-123456", false, model + "] is not supported"},
        {"zerak4-1", false, model + "zerak4] is not supported"},
        {"Unknown-1", false, model + "Unknown] is not supported"},
        {"Zerak4X-1", false, model + "Zerak4X] is not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("serial [" + c.serial + "]");
        // Timed from before construction, so the check below covers the whole failed call.
        const auto started = steady_clock::now();
        // The robot is destroyed at once when construction succeeds; for these serials it must
        // throw instead.
        const auto construct = [&] { Robot robot(c.serial, kLoopback, false, false); };
        if (c.invalid_format) {
            ExpectThrowExactly<std::invalid_argument>(construct, c.message);
        } else {
            ExpectThrowExactly<std::logic_error>(construct, c.message);
        }
        // Creating a client alone takes at least 200 ms (two participants with a 100 ms pause each).
        EXPECT_LT(steady_clock::now() - started, milliseconds(100));
    }
}

// An underscore separator and spaces around or inside the serial all lead to the arm's own serial,
// which is what info() reports.
TEST(RobotSerialNumber, AcceptedFormsAreNormalised)
{
    SimulatedArm arm("Zerak4");
    const std::string serial = arm.serial(); // "Zerak4-<digits>"
    // Everything after the first '-' is kept, so the digits can be re-joined with other
    // separators.
    const std::string digits = serial.substr(serial.find('-') + 1);
    // The third form splits the digits with spaces; for "Zerak4-123456" it is " Zerak4 - 12 3456
    // ".
    const std::vector<std::string> forms = {
        serial,
        "Zerak4_" + digits,
        " Zerak4 - " + digits.substr(0, 2) + " " + digits.substr(2) + " ",
    };
    for (const auto& form : forms) {
        SCOPED_TRACE("serial [" + form + "]");
        // Every form connects to the same running simulated arm, so each one must resolve to its
        // serial.
        Robot robot(form, kLoopback, false, false);
        EXPECT_TRUE(robot.connected());
        EXPECT_EQ(robot.info().serial_num, serial);
        EXPECT_EQ(robot.info().model_name, "Zerak4");
    }
}

TEST(RobotTypes, InformationAndStiffnessLimitsFollowTheType)
{
    struct Case {
        std::string type;
        int dof_e;
        std::array<double, 6> K_x_max;
        std::vector<double> K_q_max;
    };
    // Cartesian and joint stiffness limits come from the type, not from the degrees of freedom.
    // Zerak10 has one external axis, so its joint list has eight entries with the unbounded one
    // first. Cobaltine has zero rotational Cartesian limits and a three-entry joint list.
    const std::vector<Case> cases = {
        {"Zerak4M", 0, {10000, 10000, 10000, 1500, 1500, 1500}, {6000, 6000, 4200, 4200, 1500, 1500, 1500}},
        {"Zerak10", 1, {20000, 20000, 20000, 3000, 3000, 3000},
            {kInf, 12000, 12000, 10000, 10000, 5000, 5000, 5000}},
        // UmbrateL's table replaces the whole list: no entry for the external axis.
        {"UmbrateL", 1, {10000, 10000, 10000, 1500, 1500, 1500}, {6000, 6000, 4200, 4200, 1500, 1500, 1500}},
        {"Cobaltine", 0, {15000, 15000, 15000, 0, 0, 0}, {6000, 6000, 6000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        sim::ArmSimulator::Options options;
        // Set before the simulator starts, so the arm reports its external axes from the first
        // information request.
        options.dof_e = c.dof_e;
        SimulatedArm arm(c.type, options);
        const auto robot = arm.Connect();
        const RobotInfo info = robot->info();
        EXPECT_EQ(info.serial_num, arm.serial());
        EXPECT_EQ(info.model_name, c.type);
        EXPECT_FALSE(info.info_string.empty());
        EXPECT_EQ(info.DoF_e, c.dof_e);
        EXPECT_EQ(info.DoF_m, 7);
        // The total adds the external axes to the seven manipulator joints, e.g. 1 + 7 = 8 for
        // Zerak10.
        EXPECT_EQ(info.DoF, c.dof_e + 7);
        EXPECT_EQ(info.K_x_max, c.K_x_max);
        EXPECT_EQ(info.K_q_max, c.K_q_max);
        // Unlike K_q_max, these per-joint limits always have one entry per degree of freedom.
        for (const auto* limits : {&info.q_min, &info.q_max, &info.dq_max, &info.tau_max}) {
            EXPECT_EQ(limits->size(), static_cast<size_t>(info.DoF));
        }
        EXPECT_LT(info.q_min[0], info.q_max[0]);
        EXPECT_FALSE(robot->lite());
    }
}

// One arm whose answers the cases change; each case constructs (and fails to construct) its own robot.
class RobotConstructionFailure : public ::testing::Test {
protected:
    // One arm serves every case in the suite; it is created before the first case and released
    // after the last.
    static void SetUpTestSuite() { arm_ = std::make_unique<SimulatedArm>("Zerak4s"); }
    static void TearDownTestSuite() { arm_.reset(); }
    void TearDown() override
    {
        // Each case may leave reply rules or a changed version on the shared arm. Restoring both
        // lets the next case meet only the failure it sets up.
        arm_->simulator->ClearReplyRules();
        arm_->simulator->SetVersion("v1.8");
    }

    // A failed construction must not leave a client running: once it has released its client,
    // heartbeats stop arriving.
    void ExpectNoClientLeft() const { EXPECT_TRUE(HeartbeatsStopped(*arm_->simulator)); }

    static std::unique_ptr<SimulatedArm> arm_;
};

std::unique_ptr<SimulatedArm> RobotConstructionFailure::arm_;

TEST_F(RobotConstructionFailure, VersionMustMatchExactly)
{
    // A patch suffix, different letter case, an older version and an empty version are each
    // refused; the message names the arm's serial.
    for (const std::string version : {"v1.8.0", "V1.8", "v1.7", ""}) {
        SCOPED_TRACE("version [" + version + "]");
        arm_->simulator->SetVersion(version);
        ExpectThrowExactly<std::logic_error>([&] { Robot robot(arm_->serial(), kLoopback, false, false); },
            "[varnik::oka::Robot] Version of this client is incompatible with robot [" + arm_->serial()
                + "]");
    }
    // Checked once after all four failures; any client left behind by one of them would still be
    // writing heartbeats.
    ExpectNoClientLeft();
}

TEST_F(RobotConstructionFailure, RefusedVersionRequest)
{
    // The arm refuses to answer the version request, so construction stops at its first remote
    // call.
    arm_->simulator->SetReplyRule(
        procedure::kServerVersion, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1});
    ExpectThrowExactly<std::runtime_error>([&] { Robot robot(arm_->serial(), kLoopback, false, false); },
        "[varnik::oka::Robot] Failed to sync server version");
    // The version is synchronised before the information request, so a version failure means the
    // information request is never sent.
    EXPECT_EQ(arm_->RequestCount(procedure::kRobotInfo), 0U)
        << "the information is not requested after a failed version request";
    ExpectNoClientLeft();
}

TEST_F(RobotConstructionFailure, RefusedInformationRequest)
{
    // The version request still succeeds here; only the information request is refused.
    arm_->simulator->SetReplyRule(
        procedure::kRobotInfo, sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1});
    ExpectThrowExactly<std::runtime_error>([&] { Robot robot(arm_->serial(), kLoopback, false, false); },
        "[varnik::oka::Robot] Failed to obtain robot information");
    ExpectNoClientLeft();
}

TEST(RobotConstruction, UnsupportedTypeFailsAfterTheInformationIsRead)
{
    // The serial passes the model check, so the robot connects, and the unsupported type is found
    // only in the information it reads.
    SimulatedArm arm("UmbrateH");
    ExpectThrowExactly<std::logic_error>([&] { Robot robot(arm.serial(), kLoopback, false, false); },
        "[varnik::oka::Robot] Unsupported robot model");
    // Each request is made exactly once before the failure.
    EXPECT_EQ(arm.RequestCount(procedure::kServerVersion), 1U);
    EXPECT_EQ(arm.RequestCount(procedure::kRobotInfo), 1U);
    // Even this late failure, after two remote calls, leaves no client behind.
    EXPECT_TRUE(HeartbeatsStopped(*arm.simulator));
}

TEST(RobotConstruction, UnreachableArmNamesTheNormalisedSerialNumber)
{
    // No simulated arm is started for this serial, so the connection cannot succeed.
    const std::string serial = UniqueSerial("Zerak4R");
    std::string spaced = serial;
    // The '-' becomes " _ ", so the message can only match if it quotes the normalised serial.
    spaced.replace(spaced.find('-'), 1, " _ ");
    try {
        Robot robot(spaced, kLoopback, false, false);
        ADD_FAILURE() << "connected to an arm that does not exist";
    } catch (const std::runtime_error& error) {
        // rfind with position 0 tests for a prefix: the message must begin with this text, and
        // anything after ". " is not checked.
        EXPECT_EQ(std::string(error.what())
                      .rfind("[varnik::oka::Robot] Failed to connect to [" + serial + "]. ", 0),
            0U)
            << error.what();
    }
}

// A whitelist entry that no interface of this machine has would give a robot that never finds its arm: the
// construction fails at once instead of after the connection wait, even with the arm running.
TEST(RobotConstruction, WhitelistEntryOfNoLocalInterfaceFailsAtOnce)
{
    // The arm is running, so a failure here cannot come from a missing arm.
    const SimulatedArm arm("Zerak4");
    const auto start = std::chrono::steady_clock::now();
    ExpectThrowExactly<std::runtime_error>(
        [&] {
            Robot robot(arm.serial(), {"127.0.0.1", "::1"}, false, false);
        },
        "Failed to create DDS participant");
    // A failure within one second shows the construction did not wait for a connection.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // Not a single request reached the simulator.
    EXPECT_TRUE(arm.simulator->requests().empty());
}

TEST(RobotConstruction, VerboseRobotLogsItsBannerAndCompletion)
{
    SimulatedArm arm("Zerak4sR");
    LogCapture log;
    // The first argument turns on verbose output, which adds the banner and the completion line at
    // info level.
    const auto robot = arm.Connect(true, false);
    EXPECT_EQ(
        log.Find(spdlog::level::info, "| | | | | | | | | |  Varnik OKA v1.8  | | | | | | | | | |").size(),
        1U);
    EXPECT_EQ(log.Find(spdlog::level::info, "[varnik::oka::Robot] Initialization complete").size(), 1U);
}

TEST(RobotConstruction, DestroyingTheRobotReleasesItsClientWithoutCommands)
{
    SimulatedArm arm("Zerak10s");
    auto robot = arm.Connect();
    // The arm is left in a mode other than IDLE before the robot goes away.
    robot->SwitchMode(Mode::NRT_PLAN_EXECUTION);
    const auto requests_before = arm.simulator->requests().size();
    robot.reset();
    EXPECT_TRUE(HeartbeatsStopped(*arm.simulator));
    // Destruction sends no request, so the arm is not switched back and stays in the mode it was
    // given.
    EXPECT_EQ(arm.simulator->requests().size(), requests_before);
    EXPECT_EQ(arm.simulator->mode(), static_cast<uint16_t>(Mode::NRT_PLAN_EXECUTION));
}

TEST(RobotConstruction, LiteRobotStartsOnlyTheRemoteCalls)
{
    SimulatedArm arm("Zerak4");
    LogCapture log;
    // The second argument makes a lite robot.
    const auto robot = arm.Connect(false, true);
    EXPECT_EQ(
        log.Find(spdlog::level::warn, "[varnik::oka::Robot] This lite instance has limited functionalities")
            .size(),
        1U);
    EXPECT_TRUE(robot->lite());
    EXPECT_EQ(robot->info().serial_num, arm.serial());
    // A lite robot sends no heartbeats at all.
    EXPECT_EQ(arm.simulator->heartbeat_count(), 0U);
    // The 1.2 s wait shows that connected() stays false for a lite robot, rather than merely not
    // yet being true.
    std::this_thread::sleep_for(milliseconds(1200));
    EXPECT_FALSE(robot->connected());
    // No stream data: nothing is known about the arm's motion or its emergency stop.
    EXPECT_EQ(robot->operational_status(), OperationalStatus::BOOTING);
    EXPECT_FALSE(robot->stopped());
    EXPECT_FALSE(robot->estop_released());
    EXPECT_TRUE(robot->states().motor_velocity.empty());
    ExpectThrowExactly<std::logic_error>(
        [&] { robot->Enable(); }, "[varnik::oka::Robot::Enable] Robot is not connected");
    // A lite robot skips the operational check, so it can still switch modes.
    robot->SwitchMode(Mode::NRT_PLAN_EXECUTION);
    EXPECT_EQ(arm.simulator->mode(), static_cast<uint16_t>(Mode::NRT_PLAN_EXECUTION));
}

} // namespace
} // namespace varnik::oka::test
