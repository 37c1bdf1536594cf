// Control modes, enabling, stopping, fault clearing, brakes and automatic recovery against a simulated
// medical-type arm (the one type whose brakes can be driven).

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"

namespace varnik::oka::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace procedure = oka_impl::procedure;
// Prefix of the debug line SwitchMode writes after its deceleration wait; DecelerationMs reads the
// number that follows it.
const std::string kDecelerationLine = "[varnik::oka::Robot] Time taken to decelerate and stop the robot: ";

// count limits how many replies are refused: after Refuse(1) the next call of the same kind goes
// through, as the cases below rely on.
sim::ReplyRule Refuse(int count = -1)
{
    return sim::ReplyRule{false, milliseconds(0), true, std::nullopt, count};
}

// The single integer argument of every switch request received so far.
std::vector<int> SwitchRequests(const sim::ArmSimulator& simulator)
{
    std::vector<int> modes;
    for (const auto& request : simulator.requests(procedure::kSwitchCtrlMode)) {
        // A request without exactly one argument is recorded as -1, so comparing against expected
        // mode lists fails visibly.
        modes.push_back(request.int_args.size() == 1 ? request.int_args[0] : -1);
    }
    return modes;
}

class RobotControl : public ::testing::Test {
protected:
    // The whole suite shares one arm and one verbose robot; cases must leave both as TearDown
    // expects them.
    static void SetUpTestSuite()
    {
        arm_ = std::make_unique<SimulatedArm>("Zerak4M");
        robot_ = arm_->Connect(true, false);
    }
    static void TearDownTestSuite()
    {
        // The robot is released first, so its client shuts down while the simulated arm it talks
        // to still exists.
        robot_.reset();
        arm_.reset();
    }

    // Clearing records first means that request lists and counts show only this case.
    void SetUp() override { simulator().ClearRecords(); }

    // Back to a standing, idle, operational arm.
    void TearDown() override
    {
        simulator().SetReportedMode(std::nullopt);
        simulator().SetRecoveryReach(1.0);
        simulator().SetStreamDataPaused(false);
        // Reply rules are dropped before the Stop below, so a leftover refusal cannot make the
        // teardown throw.
        simulator().ClearReplyRules();
        simulator().SetFault(false);
        simulator().SetEstopPressed(false);
        // Cases that set another safety board state to put the arm into recovery depend on this
        // value being restored.
        simulator().SetSafetyBoardState(12);
        // Stop is tried only once the arm is operational again; waiting for stopped() makes the
        // next case start from a standing arm.
        ASSERT_TRUE(WaitFor([&] { return robot().operational(); }));
        robot().Stop();
        ASSERT_TRUE(WaitFor([&] { return robot().stopped(); }));
    }

    sim::ArmSimulator& simulator() { return *arm_->simulator; }
    Robot& robot() { return *robot_; }

    // Starts a slow move of the first joint towards its farther limit and waits until the robot sees it.
    void StartMoving()
    {
        const RobotInfo info = robot().info();
        robot().SwitchMode(Mode::NRT_JOINT_POSITION);
        std::vector<double> target = simulator().joint_positions();
        // The target is the farther limit less 0.01, which keeps it inside the range. For q = 1.0
        // in [-2, 3], the distance to q_min is 3.0 and to q_max is 2.0, so the target is -1.99.
        target[0] = (target[0] - info.q_min[0] > info.q_max[0] - target[0]) ? info.q_min[0] + 0.01
                                                                            : info.q_max[0] - 0.01;
        const std::vector<double> zeros(target.size(), 0.0);
        robot().SendJointPosition(
            target, zeros, std::vector<double>(target.size(), 0.2), std::vector<double>(target.size(), 1.0));
        // Returns only once the robot's own state shows motion, so callers can rely on stopped()
        // being false.
        ASSERT_TRUE(WaitFor([&] { return !robot().stopped(); }));
    }

    // The wait that SwitchMode reported in its debug line, in ms; -1 when there is none.
    static long DecelerationMs(const LogCapture& log)
    {
        const auto lines = log.Find(spdlog::level::debug, kDecelerationLine);
        // No such line, or more than one, gives -1, so a switch that skipped the wait fails an
        // equality check against a wait time.
        if (lines.size() != 1) {
            return -1;
        }
        // stol reads the leading integer after the prefix and ignores anything after it.
        return std::stol(lines[0].substr(kDecelerationLine.size()));
    }

    static std::unique_ptr<SimulatedArm> arm_;
    static std::unique_ptr<Robot> robot_;
};

std::unique_ptr<SimulatedArm> RobotControl::arm_;
std::unique_ptr<Robot> RobotControl::robot_;

TEST_F(RobotControl, SwitchModeRefusesInOrderAndSendsNothing)
{
    // A faulted arm is not operational, which the mode checks below rely on.
    simulator().SetFault(true);
    ASSERT_TRUE(WaitFor([&] { return robot().fault(); }));
    // The requested mode is checked before anything is read from the arm.
    for (const int mode : {0, 12, 13, -1}) {
        ExpectThrowExactly<std::invalid_argument>([&] { robot().SwitchMode(static_cast<Mode>(mode)); },
            "[varnik::oka::Robot::SwitchMode] Invalid control mode input");
    }
    // Joint modes are allowed on this type; the faulted arm is not operational.
    for (const Mode mode : {Mode::IDLE, Mode::NRT_JOINT_POSITION, Mode::NRT_PLAN_EXECUTION}) {
        ExpectThrowExactly<std::logic_error>(
            [&] { robot().SwitchMode(mode); }, "[varnik::oka::Robot::SwitchMode] Robot is not operational");
    }
    // Stop also reports failure on the faulted arm.
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().Stop(); }, "[varnik::oka::Robot::Stop] Failed to stop the robot");
    // None of the refused calls sent a switch request.
    EXPECT_TRUE(SwitchRequests(simulator()).empty());
}

// A controller reporting a mode value that no mode has: mode() says UNKNOWN and a switch is refused before
// anything is sent, whatever the arm does meanwhile. The recovery mode 12 is read as it is.
TEST_F(RobotControl, RawControlModesWithoutAName)
{
    const struct {
        uint16_t raw;
        int mode;
    } cases[] = {{13, 0}, {65535, 0}, {0, 0}, {40000, 0}, {12, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        // Overrides only the reported value; the switch requests still go to the simulated arm.
        simulator().SetReportedMode(c.raw);
        ASSERT_TRUE(WaitFor([&] { return static_cast<int>(robot().mode()) == c.mode; }));
        // Cleared after the wait, so only the refused switch attempts below could show up.
        simulator().ClearRecords();
        if (c.mode == 0) {
            // Even IDLE cannot be reached from an unknown mode.
            for (const Mode mode : {Mode::IDLE, Mode::NRT_PLAN_EXECUTION}) {
                ExpectThrowExactly<std::logic_error>([&] { robot().SwitchMode(mode); },
                    "[varnik::oka::Robot::SwitchMode] Robot is in an unknown control mode");
            }
            EXPECT_TRUE(SwitchRequests(simulator()).empty());
        }
    }
    simulator().SetReportedMode(std::nullopt);
    // The next case expects IDLE, so the real mode must be seen again before this case ends.
    ASSERT_TRUE(WaitFor([&] { return robot().mode() == Mode::IDLE; }));
}

TEST(RobotControlCobaltine, JointModesAreRefusedBeforeTheOperationalCheck)
{
    SimulatedArm arm("Cobaltine");
    const auto robot = arm.Connect();
    arm.simulator->SetFault(true);
    ASSERT_TRUE(WaitFor([&] { return robot->fault(); }));
    // Modes 2 to 6 are refused on this type with std::invalid_argument while the arm is faulted,
    // so the type check runs before the operational check.
    for (int mode = 2; mode <= 6; ++mode) {
        ExpectThrowExactly<std::invalid_argument>([&] { robot->SwitchMode(static_cast<Mode>(mode)); },
            std::string("[varnik::oka::Robot::SwitchMode] Control mode [")
                + kCtrlModeNames[static_cast<size_t>(mode)] + "] is not yet supported on Cobaltine");
    }
    // This mode is supported on Cobaltine, so it gets as far as the operational check.
    ExpectThrowExactly<std::logic_error>([&] { robot->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE); },
        "[varnik::oka::Robot::SwitchMode] Robot is not operational");

    arm.simulator->SetFault(false);
    ASSERT_TRUE(WaitFor([&] { return robot->operational(); }));
    // Plan execution first, so the real-time switch below comes from a mode other than IDLE.
    robot->SwitchMode(Mode::NRT_PLAN_EXECUTION);
    robot->SwitchMode(Mode::RT_CARTESIAN_MOTION_FORCE);
    EXPECT_EQ(arm.simulator->mode(), static_cast<uint16_t>(Mode::RT_CARTESIAN_MOTION_FORCE));
}

TEST_F(RobotControl, RemoteCallsDependOnTheCurrentMode)
{
    struct Case {
        Mode from;
        Mode to;
        std::vector<int> requests;
        bool waits;
    };
    const auto idle = static_cast<int>(Mode::IDLE);
    const auto plan = static_cast<int>(Mode::NRT_PLAN_EXECUTION);
    // A switch to IDLE from IDLE sends nothing. From IDLE, one request goes straight to the
    // target. From any other mode, the switch first goes to IDLE and waits for deceleration, even
    // when the target is the current mode.
    const std::vector<Case> cases = {
        {Mode::IDLE, Mode::IDLE, {}, false},
        {Mode::IDLE, Mode::NRT_PLAN_EXECUTION, {plan}, false},
        {Mode::NRT_PLAN_EXECUTION, Mode::NRT_PLAN_EXECUTION, {idle, plan}, true},
        {Mode::NRT_PLAN_EXECUTION, Mode::IDLE, {idle}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to));
        // Sets the starting mode; its requests and log lines are then cleared or left out.
        robot().SwitchMode(c.from);
        simulator().ClearRecords();
        // Created after the first switch, so it captures only the lines of the switch under test.
        LogCapture log;
        robot().SwitchMode(c.to);
        EXPECT_EQ(SwitchRequests(simulator()), c.requests);
        EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(c.to));
        // A standing arm passes the first stopped test.
        EXPECT_EQ(DecelerationMs(log), c.waits ? 10 : -1);
        // Exactly one "switched to" line, and it names the target, even for IDLE to IDLE.
        EXPECT_EQ(
            log.Find(spdlog::level::info, "[varnik::oka::Robot] Control mode switched to [").size(), 1U);
        EXPECT_EQ(log.Find(spdlog::level::info,
                         std::string("[varnik::oka::Robot] Control mode switched to [")
                             + kCtrlModeNames[static_cast<size_t>(c.to)] + "]")
                      .size(),
            1U);
    }
}

TEST_F(RobotControl, DecelerationWaitEndsWhenTheArmStandsOrAfter700ms)
{
    StartMoving();
    {
        // The arm halts on the switch to IDLE; the wait ends with the first sample that shows it standing.
        LogCapture log;
        // The switch from joint position mode goes through IDLE, which halts the arm while the
        // wait runs.
        robot().SwitchMode(Mode::NRT_PLAN_EXECUTION);
        const long waited = DecelerationMs(log);
        // The wait is polled in 10 ms steps: it is a whole multiple of 10, at least one step and
        // below the 700 ms cap.
        EXPECT_GE(waited, 10);
        EXPECT_LT(waited, 700);
        EXPECT_EQ(waited % 10, 0);
    }
    StartMoving();
    {
        // Without new stream data the arm still looks as if it moves: the switch goes on after 700 ms.
        simulator().SetStreamDataPaused(true);
        LogCapture log;
        const auto started = steady_clock::now();
        robot().SwitchMode(Mode::NRT_PLAN_EXECUTION);
        // Both the elapsed time and the logged value show that the wait ran to its 700 ms cap.
        EXPECT_GE(steady_clock::now() - started, milliseconds(700));
        EXPECT_EQ(DecelerationMs(log), 700);
        // Reaching the cap does not fail the switch; the target mode is still set.
        EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(Mode::NRT_PLAN_EXECUTION));
    }
}

TEST_F(RobotControl, EverySwitchRestartsTheMotionCommands)
{
    // Commands the current position, so the arm holds still while sequence numbers are counted.
    const auto hold = [&] {
        const std::vector<double> here = simulator().joint_positions();
        const size_t n = here.size();
        robot().SendJointPosition(
            here, std::vector<double>(n, 0.0), std::vector<double>(n, 0.5), std::vector<double>(n, 1.0));
    };
    const auto last_sequence = [&] { return simulator().motion_commands().back().sequence_num; };

    robot().SwitchMode(Mode::NRT_JOINT_POSITION);
    hold();
    hold();
    // Two commands arrive, numbered 1 and 2.
    ASSERT_TRUE(WaitFor([&] { return simulator().motion_command_count() == 2; }));
    EXPECT_EQ(last_sequence(), 2U);

    // Switching to the mode the arm is already in passes through IDLE and starts the count again.
    robot().SwitchMode(Mode::NRT_JOINT_POSITION);
    hold();
    ASSERT_TRUE(WaitFor([&] { return simulator().motion_command_count() == 3; }));
    // After the repeated switch, the count restarts at 1.
    EXPECT_EQ(last_sequence(), 1U);

    // The held message is cleared as well: a Cartesian command no longer carries the joint half.
    robot().SwitchMode(Mode::NRT_CARTESIAN_MOTION_FORCE);
    // Only the pose is given; the empty arguments leave the rest of the Cartesian command unset.
    robot().SendCartesianMotionForce(simulator().tcp_pose(), {}, {}, 0.1, 0.1, 0.5, 0.5);
    ASSERT_TRUE(WaitFor([&] { return simulator().motion_command_count() == 4; }));
    const auto command = simulator().motion_commands().back();
    EXPECT_EQ(command.sequence_num, 1U);
    EXPECT_TRUE(command.joint.position.empty());
    EXPECT_TRUE(command.joint.max_vel.empty());
}

TEST_F(RobotControl, StoppingWhileAnotherThreadStreams)
{
    // A monitor thread may stop the arm while the caller streams: every command that goes out is a whole
    // one with a valid number, never the message the switch has just cleared.
    robot().SwitchMode(Mode::RT_JOINT_POSITION);
    const std::vector<double> here = simulator().joint_positions();
    const std::vector<double> zeros(here.size(), 0.0);
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    // Between a Stop and the next SwitchMode the robot is not in a streaming mode; the streamer
    // swallows that logic_error and keeps trying.
    auto streamer = std::async(std::launch::async, [&] {
        while (!done.load()) {
            try {
                robot().StreamJointPosition(here, zeros, zeros);
                ++sent;
            } catch (const std::logic_error&) {
                // Not in a streaming mode at the moment.
            }
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    // Five stop-and-switch rounds 50 ms apart race against the 1 ms streaming loop.
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(milliseconds(50));
        robot().Stop();
        robot().SwitchMode(Mode::RT_JOINT_POSITION);
    }
    done.store(true);
    // get() rethrows any exception other than the caught logic_error that escaped the streamer.
    streamer.get();
    ASSERT_GT(sent.load(), 0);
    // Waits for delivery, then gives commands still in flight 100 ms to land before they are
    // inspected.
    ASSERT_TRUE(WaitFor([&] { return simulator().motion_command_count() > 0; }));
    std::this_thread::sleep_for(milliseconds(100));
    // Every recorded command must be whole, with a full joint position and torque vector and a
    // numbered sequence.
    for (const auto& command : simulator().motion_commands()) {
        EXPECT_GE(command.sequence_num, 1U);
        EXPECT_EQ(command.joint.position.size(), here.size());
        EXPECT_EQ(command.joint.torque.size(), here.size());
    }
}

TEST_F(RobotControl, FailedRemoteSwitchesAreReported)
{
    // Only one switch is refused: from IDLE this is the direct switch, whose message names the
    // target in brackets.
    simulator().SetReplyRule(procedure::kSwitchCtrlMode, Refuse(1));
    ExpectThrowExactly<std::runtime_error>([&] { robot().SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION); },
        "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to [NRT_PRIMITIVE_EXECUTION]");
    EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(Mode::IDLE));

    // The refusal is used up, so this switch succeeds.
    robot().SwitchMode(Mode::NRT_PRIMITIVE_EXECUTION);
    simulator().SetReplyRule(procedure::kSwitchCtrlMode, Refuse(1));
    // From a non-IDLE mode the first leg goes to IDLE. Refusing that leg gives a message naming
    // IDLE without brackets.
    ExpectThrowExactly<std::runtime_error>([&] { robot().SwitchMode(Mode::NRT_PLAN_EXECUTION); },
        "[varnik::oka::Robot::SwitchMode] Failed to switch control mode to IDLE");

    simulator().SetReplyRule(procedure::kSwitchCtrlMode, Refuse(1));
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().Stop(); }, "[varnik::oka::Robot::Stop] Failed to stop the robot");
    // Both refusals left the arm in the mode it had before them.
    EXPECT_EQ(simulator().mode(), static_cast<uint16_t>(Mode::NRT_PRIMITIVE_EXECUTION));

    // Stopping an idle arm makes no remote call.
    robot().Stop();
    simulator().ClearRecords();
    robot().Stop();
    EXPECT_TRUE(SwitchRequests(simulator()).empty());
}

TEST_F(RobotControl, EnableNeedsAReleasedEstop)
{
    simulator().SetEstopPressed(true);
    ASSERT_TRUE(WaitFor([&] { return !robot().estop_released(); }));
    ExpectThrowExactly<std::logic_error>(
        [&] { robot().Enable(); }, "[varnik::oka::Robot::Enable] E-stop is not released");
    // Enable is refused locally, before any request is sent.
    EXPECT_EQ(arm_->RequestCount(procedure::kEnable), 0U);

    // Released but not yet enabled.
    simulator().SetEstopPressed(false);
    // The robot must see the released e-stop before Enable gets past its check.
    ASSERT_TRUE(WaitFor([&] { return robot().operational_status() == OperationalStatus::NOT_ENABLED; }));
    simulator().SetReplyRule(procedure::kEnable, Refuse(1));
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().Enable(); }, "[varnik::oka::Robot::Enable] Failed to deliver the request");
    // The refusal covered one reply, so this call succeeds; both calls reached the arm.
    robot().Enable();
    EXPECT_EQ(arm_->RequestCount(procedure::kEnable), 2U);
    EXPECT_TRUE(WaitFor([&] { return robot().operational(); }));
}

TEST_F(RobotControl, ClearFaultWaitsForTheFaultToGo)
{
    // The second argument decides whether a clear request removes the fault; with false the fault
    // stays.
    simulator().SetFault(true, false);
    ASSERT_TRUE(WaitFor([&] { return robot().fault(); }));

    auto started = steady_clock::now();
    // With zero seconds, ClearFault sends its one request and returns false without waiting.
    EXPECT_FALSE(robot().ClearFault(0));
    EXPECT_LT(steady_clock::now() - started, milliseconds(500));
    EXPECT_EQ(arm_->RequestCount(procedure::kClearFault), 1U);

    // A fault that stays: every second is waited.
    started = steady_clock::now();
    // A fault that stays means ClearFault waits the full two seconds before it returns false.
    EXPECT_FALSE(robot().ClearFault(2));
    EXPECT_GE(steady_clock::now() - started, milliseconds(2000));

    // A refused delivery throws instead of returning false.
    simulator().SetReplyRule(procedure::kClearFault, Refuse(1));
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().ClearFault(5); }, "[varnik::oka::Robot::ClearFault] Failed to deliver the request");

    // A fault that clears: seen at the first look, one second after the request.
    simulator().SetFault(true, true);
    started = steady_clock::now();
    EXPECT_TRUE(robot().ClearFault(5));
    const auto took = steady_clock::now() - started;
    // The result lies between one and two seconds, so the first check comes one second after the
    // request.
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(2000));
    EXPECT_FALSE(robot().fault());
}

TEST_F(RobotControl, BrakeOnlyOnAStandingArm)
{
    ASSERT_TRUE(robot().stopped());
    robot().Brake(true);
    robot().Brake(false);
    auto requests = simulator().requests(procedure::kBrake);
    ASSERT_EQ(requests.size(), 2U);
    // Engaging sends 1 and releasing sends 0, matching the two error messages below.
    EXPECT_EQ(requests[0].int_args, std::vector<int32_t>{1});
    EXPECT_EQ(requests[1].int_args, std::vector<int32_t>{0});

    // Two refusals, one for each of the two calls below.
    simulator().SetReplyRule(procedure::kBrake, Refuse(2));
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().Brake(true); }, "[varnik::oka::Robot::Brake] Failed to engage the robot brakes");
    ExpectThrowExactly<std::runtime_error>(
        [&] { robot().Brake(false); }, "[varnik::oka::Robot::Brake] Failed to release the robot brakes");

    StartMoving();
    simulator().ClearRecords();
    // On a moving arm the brake call is refused locally and no request is sent.
    ExpectThrowExactly<std::logic_error>(
        [&] { robot().Brake(false); }, "[varnik::oka::Robot::Brake] Robot is not fully stopped");
    EXPECT_TRUE(simulator().requests(procedure::kBrake).empty());
}

TEST_F(RobotControl, AutoRecoveryOutsideRecoveryStateDoesNothing)
{
    LogCapture log;
    // Outside recovery the call only logs at debug level and sends no switch.
    robot().RunAutoRecovery();
    EXPECT_TRUE(SwitchRequests(simulator()).empty());
    EXPECT_EQ(log.Find(spdlog::level::debug,
                     "[varnik::oka::Robot::RunAutoRecovery] Robot system is not in recovery state, nothing "
                     "to be done")
                  .size(),
        1U);
}

TEST_F(RobotControl, AutoRecoveryDrivesJointsBackInsideTheirLimits)
{
    const RobotInfo info = robot().info();
    std::vector<double> start = simulator().joint_positions();
    // Joint 2 starts 0.05 above its upper limit and joint 4 0.02 below its lower limit.
    start[2] = info.q_max[2] + 0.05;
    start[4] = info.q_min[4] - 0.02;
    simulator().SetJointPositions(start);
    simulator().SetSafetyBoardState(9);
    // Waits until the robot's own states show the out-of-range joint, so recovery works from the
    // moved position.
    ASSERT_TRUE(
        WaitFor([&] { return robot().recovery() && robot().states().link_position[2] > info.q_max[2]; }));
    simulator().ClearRecords();

    LogCapture log;
    robot().RunAutoRecovery();
    // Only a switch to 12 is sent: from IDLE, recovery does not go through IDLE first.
    EXPECT_EQ(SwitchRequests(simulator()), std::vector<int>{12});
    EXPECT_EQ(static_cast<int>(robot().mode()), 12);
    EXPECT_EQ(log.Find(spdlog::level::info,
                     "[varnik::oka::Robot::RunAutoRecovery] Automatic recovery in progress ...")
                  .size(),
        1U);
    EXPECT_EQ(
        log.Find(spdlog::level::info,
               "[varnik::oka::Robot::RunAutoRecovery] Automatic recovery complete, please reboot the robot")
            .size(),
        1U);

    const auto commands = simulator().motion_commands();
    ASSERT_EQ(commands.size(), 1U);
    const auto& joint = commands[0].joint;
    const size_t dof = start.size();
    EXPECT_EQ(commands[0].sequence_num, 1U);
    ASSERT_EQ(joint.position.size(), dof);
    for (size_t i = 0; i < dof; ++i) {
        // Each joint outside its range is sent 0.18 inside the limit it crossed, and every other
        // joint keeps its position. For q_max[2] = 2.0, a start of 2.05 gives a target of 1.82.
        const double expected = i == 2 ? info.q_max[2] - 0.18 : i == 4 ? info.q_min[4] + 0.18 : start[i];
        // The command holds floats, so the double target is narrowed before comparing.
        EXPECT_FLOAT_EQ(joint.position[i], static_cast<float>(expected)) << "joint " << i;
    }
    EXPECT_EQ(joint.velocity, std::vector<float>(dof, 0.0F));
    EXPECT_EQ(joint.acceleration, std::vector<float>(dof, 0.0F));
    // Every joint gets the same 0.18 and 0.5 values, whether or not it was out of range.
    EXPECT_EQ(joint.max_vel, std::vector<float>(dof, 0.18F));
    EXPECT_EQ(joint.max_acc, std::vector<float>(dof, 0.5F));
    EXPECT_TRUE(joint.torque.empty());
    EXPECT_FALSE(joint.disable_gravity_comp);
    EXPECT_FALSE(joint.disable_soft_limit);

    // It returned once the arm stood still, inside its limits.
    EXPECT_TRUE(robot().stopped());
    EXPECT_NEAR(simulator().joint_positions()[2], info.q_max[2] - 0.18, 1e-3);

    // A later switch treats the recovery mode like any other: through IDLE.
    simulator().SetSafetyBoardState(12);
    ASSERT_TRUE(WaitFor([&] { return robot().operational(); }));
    simulator().ClearRecords();
    robot().SwitchMode(Mode::NRT_PLAN_EXECUTION);
    // Two requests: the leg to IDLE, then the target mode.
    EXPECT_EQ(SwitchRequests(simulator()), (std::vector<int>{1, 7}));
}

TEST_F(RobotControl, AutoRecoveryFailsWhenRecoveryModeIsRefused)
{
    simulator().SetSafetyBoardState(9);
    ASSERT_TRUE(WaitFor([&] { return robot().recovery(); }));
    // The refused request is the switch into the recovery mode, so no motion command may follow.
    simulator().SetReplyRule(procedure::kSwitchCtrlMode, Refuse(1));
    ExpectThrowExactly<std::runtime_error>([&] { robot().RunAutoRecovery(); },
        "[varnik::oka::Robot::RunAutoRecovery] Failed to enter automatic recovery mode");
    EXPECT_TRUE(simulator().motion_commands().empty());
}

// Recovery succeeds only by its effect: the real-time states report the recovery mode, and once the arm
// stands still every joint that was beyond a limit is inside it. Joint 1 starts 0.1 rad beyond its upper
// limit.
TEST_F(RobotControl, AutoRecoverySucceedsOnlyWithTheJointsBackInside)
{
    const RobotInfo info = robot().info();
    const std::vector<double> home = simulator().joint_positions();
    const std::string scope = "[varnik::oka::Robot::RunAutoRecovery] ";
    const std::string outside = scope + "Joint [1] is still outside its limits after automatic recovery";
    struct Case {
        const char* controller;
        std::function<void()> configure;
        std::optional<std::string> error; // nullopt: recovers
        bool commanded; // whether the recovery motion command went out
        bool moves; // whether the joint moved at all
    };
    // Freezing the reported mode at its current value makes the switch succeed at the arm while
    // the states never show the recovery mode. Recovery reach 0.0 keeps the joint still, and 0.25
    // moves it without bringing it back inside.
    const std::vector<Case> cases = {
        {"recovers", [] {}, std::nullopt, true, true},
        {"acknowledges the mode but never reports it",
            [&] { simulator().SetReportedMode(simulator().mode()); },
            scope + "Failed to enter automatic recovery mode", false, false},
        {"reports the mode and moves nothing", [&] { simulator().SetRecoveryReach(0.0); }, outside, true,
            false},
        {"moves but leaves the joint outside", [&] { simulator().SetRecoveryReach(0.25); }, outside, true,
            true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.controller);
        std::vector<double> start = home;
        start[1] = info.q_max[1] + 0.1;
        simulator().SetJointPositions(start);
        simulator().SetSafetyBoardState(9);
        ASSERT_TRUE(
            WaitFor([&] { return robot().recovery() && robot().states().link_position[1] > info.q_max[1]; }));
        // Configured once the arm is in recovery and before records are cleared, so only the
        // recovery call itself is recorded.
        c.configure();
        simulator().ClearRecords();

        if (c.error) {
            ExpectThrowExactly<std::runtime_error>([&] { robot().RunAutoRecovery(); }, *c.error);
        } else {
            robot().RunAutoRecovery();
        }
        // Every case, including the failed ones, sends exactly one switch to 12.
        EXPECT_EQ(SwitchRequests(simulator()), std::vector<int>{12});
        EXPECT_EQ(simulator().motion_commands().size(), c.commanded ? 1U : 0U);
        const double reached = simulator().joint_positions()[1];
        if (c.moves) {
            // The joint must have moved at least 0.01 towards the inside.
            EXPECT_LT(reached, start[1] - 0.01);
        } else {
            EXPECT_NEAR(reached, start[1], 1e-6);
        }
        if (c.error) {
            // A failed recovery leaves the joint beyond its upper limit, which is what the error
            // reports.
            EXPECT_GT(reached, info.q_max[1]);
        } else {
            EXPECT_NEAR(reached, info.q_max[1] - 0.18, 1e-3);
        }

        // The loop runs inside one test and TearDown runs only after it, so each case restores the
        // arm and its home position itself.
        simulator().SetReportedMode(std::nullopt);
        simulator().SetRecoveryReach(1.0);
        simulator().SetSafetyBoardState(12);
        ASSERT_TRUE(WaitFor([&] { return robot().operational(); }));
        robot().Stop();
        simulator().SetJointPositions(home);
    }
}

// Positions that give no target are refused before the switch to the recovery mode: the mode stays.
TEST_F(RobotControl, AutoRecoveryRefusesUnusablePositionsBeforeSwitching)
{
    const std::vector<double> home = simulator().joint_positions();
    std::vector<double> start = home;
    // A NaN position gives no usable target.
    start[3] = std::numeric_limits<double>::quiet_NaN();
    simulator().SetJointPositions(start);
    simulator().SetSafetyBoardState(9);
    // Waits until the robot has received the NaN, so RunAutoRecovery reads it.
    ASSERT_TRUE(WaitFor([&] { return robot().recovery() && std::isnan(robot().states().link_position[3]); }));
    simulator().ClearRecords();

    ExpectThrowExactly<std::runtime_error>([&] { robot().RunAutoRecovery(); },
        "[varnik::oka::Robot::RunAutoRecovery] Joint positions received from the robot are invalid");
    // No switch was sent and the mode stays IDLE: the positions are checked before the switch.
    EXPECT_TRUE(SwitchRequests(simulator()).empty());
    EXPECT_EQ(robot().mode(), Mode::IDLE);
    EXPECT_TRUE(simulator().motion_commands().empty());
    simulator().SetJointPositions(home);
}

TEST_F(RobotControl, AutoRecoveryGivesUpOnAnArmThatNeverStops)
{
    const RobotInfo info = robot().info();
    std::vector<double> start = simulator().joint_positions();
    // Joint 1 starts 0.3 beyond its upper limit, far enough that the arm is still moving when the
    // stream freezes.
    start[1] = info.q_max[1] + 0.3;
    simulator().SetJointPositions(start);
    simulator().SetSafetyBoardState(9);
    ASSERT_TRUE(WaitFor([&] { return robot().recovery(); }));

    // Freeze the stream while the arm moves: the last sample shows motion for good.
    auto freeze = std::async(std::launch::async, [&] {
        // Waits for the recovery command, then for visible motion of joint 1, then 100 ms more, so
        // the frozen sample shows the arm moving.
        WaitFor([&] { return simulator().motion_command_count() > 0; });
        WaitFor([&] { return std::abs(simulator().joint_velocities()[1]) > 0.1; });
        std::this_thread::sleep_for(milliseconds(100));
        simulator().SetStreamDataPaused(true);
    });
    const auto started = steady_clock::now();
    ExpectThrowExactly<std::runtime_error>([&] { robot().RunAutoRecovery(); },
        "[varnik::oka::Robot::RunAutoRecovery] Robot did not stop within the time limit of automatic "
        "recovery");
    freeze.get();
    // At least 30 s pass before the error, which is the time limit recovery waits for the arm to
    // stop.
    EXPECT_GE(steady_clock::now() - started, std::chrono::seconds(30));
}

} // namespace
} // namespace varnik::oka::test
