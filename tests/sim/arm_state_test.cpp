// The simulated arm without the wire: procedure replies, motion, safety state and the shipped fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "arm_state.h"
#include "varnik/sim/locations.h"

namespace varnik::sim {
namespace {

using std::chrono::milliseconds;

// Builds an operations request; every argument list defaults to empty, so Req(id) sends the
// procedure id alone.
OperationsRequest Req(uint16_t id, std::vector<int32_t> ints = {}, std::vector<float> floats = {},
    std::vector<std::string> strings = {}, std::string text = "")
{
    OperationsRequest r;
    r.procedure_id = id;
    r.int_args = std::move(ints);
    r.float_args = std::move(floats);
    r.string_args = std::move(strings);
    r.long_string_arg = std::move(text);
    return r;
}

// A non-real-time joint target: each joint gets the same max_vel and a max_acc of 1.0, and both
// lists match the position list in length.
MotionCommand JointTarget(const std::vector<double>& position, double max_vel)
{
    MotionCommand c;
    c.joint.position.assign(position.begin(), position.end());
    c.joint.max_vel.assign(position.size(), static_cast<float>(max_vel));
    c.joint.max_acc.assign(position.size(), 1.0f);
    return c;
}

// Reads a whole file into a string; a file that cannot be opened yields an empty string rather
// than an exception, so the fixture comparison fails instead of aborting the test.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets a fresh arm and its own clock value t; the arm's time moves only as far as Run
// steps it, so distances in the motion checks follow from whole steps.
class ArmStateTest : public ::testing::Test {
protected:
    ArmState arm{0, 7, "v1.8", "sim", {}, 200};
    Clock::time_point t = Clock::now();

    // Steps the arm once at the start time before each test body; Run then moves on from t.
    void SetUp() override { arm.Step(t); }

    OperationsReply Call(const OperationsRequest& r) { return arm.HandleOperation(r, t); }
    void Run(milliseconds duration, milliseconds step = milliseconds(10))
    {
        // Advances t by step until it reaches the end: 100 ms at the default 10 ms makes ten Step
        // calls, while a duration that is not a multiple of step overshoots, e.g. 25 ms takes
        // three steps to 30 ms.
        for (auto end = t + duration; t < end;) {
            t += step;
            arm.Step(t);
        }
    }
};

// The URDF and meshes shipped on disk must equal byte for byte what a chain built from (0, 7)
// generates; the string checks then pin a seventh revolute joint and a flange link, with no eighth
// joint.
TEST(ArmFixtures, ShippedUrdfAndMeshesAreWhatTheArmHandsOut)
{
    const Chain chain(0, 7);
    EXPECT_EQ(ReadFile(SimUrdfPath()), chain.Urdf());
    for (const auto& [link, stl] : chain.Meshes()) {
        EXPECT_EQ(ReadFile(std::string(SimMeshDir()) + "/" + link + ".stl"), stl) << link;
    }
    const std::string urdf = chain.Urdf();
    EXPECT_NE(urdf.find("<link name=\"flange\">"), std::string::npos);
    EXPECT_NE(urdf.find("<joint name=\"joint7\" type=\"revolute\">"), std::string::npos);
    EXPECT_EQ(urdf.find("joint8"), std::string::npos);
}

TEST_F(ArmStateTest, VersionInformationAndUrdfReplies)
{
    // Procedure 3 answers with the version string given to the constructor.
    auto version = Call(Req(3));
    ASSERT_TRUE(version.success);
    EXPECT_EQ(version.strings, std::vector<std::string>{"v1.8"});

    auto info = Call(Req(6));
    ASSERT_TRUE(info.success);
    // For this arm the reply is {0, 7, 7, 1} with four floats per joint, 4 × 7 = 28, in blocks of
    // seven: indices 0 to 6 must exceed 7 to 13, the last two blocks must be positive and the
    // second block must stay away from zero.
    EXPECT_EQ(info.ints, (std::vector<int32_t>{0, 7, 7, 1}));
    ASSERT_EQ(info.floats.size(), 28u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_GT(info.floats[i], info.floats[7 + i]) << "q_max above q_min, joint " << i;
        EXPECT_GT(info.floats[14 + i], 0.0f);
        EXPECT_GT(info.floats[21 + i], 0.0f);
        EXPECT_GT(std::abs(info.floats[7 + i]), 1e-6f);
    }

    auto urdf = Call(Req(5));
    ASSERT_TRUE(urdf.success);
    std::string joined;
    for (const auto& part : urdf.strings)
        joined += part;
    EXPECT_EQ(joined, arm.urdf());
    // The URDF arrives cut into several strings and only their concatenation equals arm.urdf();
    // requiring more than one piece makes sure the cutting is exercised.
    EXPECT_GT(urdf.strings.size(), 1u);

    // With a first constructor argument of 1 the reply becomes {1, 7, 8, 1} with 4 × 8 = 32
    // floats, one more joint's worth.
    ArmState with_rail(1, 7, "v1.8", "sim", {}, 200);
    auto rail = with_rail.HandleOperation(Req(6), t);
    EXPECT_EQ(rail.ints, (std::vector<int32_t>{1, 7, 8, 1}));
    EXPECT_EQ(rail.floats.size(), 32u);
}

TEST_F(ArmStateTest, MalformedAndUnknownRequestsAreRefused)
{
    struct Case {
        const char* what;
        OperationsRequest request;
    };
    // Each entry breaks one argument rule whose accepted form appears in the next test or below:
    // 18 digital outputs with values among -1, 0 and 1, 14 floats for reachability, 14 for joint
    // impedance, 6 force axes and the root TCP for the force frame.
    const std::vector<Case> cases = {
        {"unknown id", Req(999)},
        {"mode without argument", Req(7)},
        {"mode out of range", Req(7, {13})},
        {"recovery mode outside recovery state", Req(7, {12})},
        {"digital outputs, 17 ports", Req(8, std::vector<int32_t>(17, -1))},
        {"digital output value 2",
            Req(8, {2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1})},
        {"brake flag 5", Req(9, {5})},
        {"reachability, short pose", Req(10, {1}, std::vector<float>(6, 0.0f))},
        {"reachability, NaN pose", Req(10, {1}, std::vector<float>(14, std::nanf("")))},
        {"empty assignment", Req(12)},
        {"assignment to unknown variable", Req(12, {}, {}, {}, "nosuch = 1")},
        {"assignment without ' = '", Req(12, {}, {}, {}, "count:1")},
        {"velocity scale 101", Req(20, {101})},
        {"primitive outside its mode", Req(21, {}, {}, {}, "MoveL()")},
        {"plan outside its mode", Req(22, {0}, {}, {}, "Home")},
        {"unknown named tool",
            [] {
                auto r = Req(35);
                r.tool_params.name = "Laser";
                return r;
            }()},
        {"enable unknown device", Req(41, {1}, {}, {}, "Laser")},
        {"command to disabled gripper", Req(42, {1}, {0}, {"isInit<bool>"}, "Gripper")},
        {"parameter of unknown device", Req(43, {}, {}, {"Laser"})},
        {"unknown parameter", Req(44, {}, {}, {"Gripper", "colour"})},
        {"joint impedance, wrong count", Req(71, {}, std::vector<float>(13, 1.0f))},
        {"force frame, bad root", Req(81, {}, std::vector<float>(7, 0.0f), {"BASE"})},
        {"force axes, 5 entries", Req(80, {1, 1, 1, 0, 0}, {0.1f, 0.1f, 0.1f})},
    };
    for (const auto& c : cases) {
        // All cases run in turn against the same arm, and each must be refused whatever state the
        // earlier ones left.
        EXPECT_FALSE(Call(c.request).success) << c.what;
    }
    // The store starts with count at 0, as the listing test shows; neither the unknown name nor
    // the form without ' = ' may change it.
    EXPECT_EQ(arm.global_variables().at("count"), "0") << "a refused assignment changes nothing";
}

TEST_F(ArmStateTest, SettingsWithFittingArgumentsAreAccepted)
{
    // Counterparts of the refused requests, with the argument counts and values each procedure
    // takes.
    const std::vector<OperationsRequest> cases = {
        Req(70, {}, std::vector<float>(12, 0.5f)),
        Req(71, {}, std::vector<float>(14, 0.5f)),
        Req(72, {}, std::vector<float>(6, 1.0f)),
        Req(73, {}, std::vector<float>(7, 0.0f)),
        Req(74, {}, {0.5f, 0.5f, 0.5f}),
        Req(75, {}, std::vector<float>(7, 0.9f)),
        Req(76, {}, std::vector<float>(7, 10.0f)),
        Req(80, {1, 1, 0, 0, 0, 0}, {0.1f, 0.1f, 0.1f}),
        Req(81, {}, {0, 0, 0, 1, 0, 0, 0}, {"TCP"}),
        Req(82, {1}),
        Req(9, {0}),
        Req(13, {1}),
        Req(14, {0}),
        Req(53, {}, {}, {"Table"}),
    };
    for (const auto& c : cases)
        EXPECT_TRUE(Call(c).success) << "procedure " << c.procedure_id;

    // Eighteen outputs, the accepted count; an entry of -1 is stored as -1, as port 0 shows.
    std::vector<int32_t> outputs(18, -1);
    outputs[3] = 1;
    outputs[17] = 0;
    ASSERT_TRUE(Call(Req(8, outputs)).success);
    EXPECT_EQ(arm.digital_outputs()[3], 1);
    EXPECT_EQ(arm.digital_outputs()[17], 0);
    EXPECT_EQ(arm.digital_outputs()[0], -1);
}

TEST_F(ArmStateTest, ModeSwitchesAndSafetyStates)
{
    // The arm starts idle; procedure 7 with 6 switches the control mode the realtime sample
    // reports.
    EXPECT_EQ(arm.realtime_sample().ctrl_mode, code::kIdle);
    ASSERT_TRUE(Call(Req(7, {6})).success);
    EXPECT_EQ(arm.realtime_sample().ctrl_mode, 6);
    auto stream = arm.stream_sample(t);
    EXPECT_EQ(stream.safety_state, code::kBoardNormal);
    EXPECT_EQ(stream.system_state, code::kStoppedExternalAuto);

    // E-stop: board CAT_1_STOP with the input set; after release the arm waits for an enable.
    arm.SetEstopPressed(true);
    // Pressing sets the e-stop safety input at once, and while it is held neither mode 4 nor
    // procedure 1 is accepted.
    EXPECT_TRUE(arm.stream_sample(t).safety_inputs[code::kEstopInput]);
    EXPECT_FALSE(Call(Req(7, {4})).success);
    EXPECT_FALSE(Call(Req(1)).success);
    arm.SetEstopPressed(false);
    stream = arm.stream_sample(t);
    EXPECT_FALSE(stream.safety_inputs[code::kEstopInput]);
    // Releasing clears the input but leaves the board in CAT_1_STOP, so mode 4 stays refused until
    // procedure 1 succeeds and the board is back to normal.
    EXPECT_EQ(stream.safety_state, code::kBoardCat1Stop);
    EXPECT_FALSE(Call(Req(7, {4})).success);
    ASSERT_TRUE(Call(Req(1)).success);
    EXPECT_EQ(arm.stream_sample(t).safety_state, code::kBoardNormal);
    EXPECT_TRUE(Call(Req(7, {4})).success);

    // Fault: clearable ends with procedure 2, a sticky one stays.
    arm.SetFault(true, true);
    // With the fault raised, mode 6 is refused while mode 1 still goes through; the second flag
    // decides whether procedure 2 can end the fault.
    EXPECT_EQ(arm.stream_sample(t).system_state, code::kFaultExternalAuto);
    EXPECT_FALSE(Call(Req(7, {6})).success);
    EXPECT_TRUE(Call(Req(7, {1})).success) << "IDLE is always reachable";
    ASSERT_TRUE(Call(Req(2)).success);
    EXPECT_EQ(arm.stream_sample(t).system_state, code::kStoppedExternalAuto);
    // With the second flag false, procedure 2 still reports success but the system state stays in
    // fault.
    arm.SetFault(true, false);
    ASSERT_TRUE(Call(Req(2)).success);
    EXPECT_EQ(arm.stream_sample(t).system_state, code::kFaultExternalAuto);

    // Recovery mode only in the recovery safety state.
    arm.SetFault(false, true);
    // The fault was taken away just before, so the recovery board state alone decides; mode 12
    // then switches the arm to kAutoRecovery.
    arm.SetSafetyBoardState(code::kBoardRecovery);
    EXPECT_TRUE(Call(Req(7, {12})).success);
    EXPECT_EQ(arm.mode(), code::kAutoRecovery);
}

TEST_F(ArmStateTest, NonRealTimeJointTargetMovesAtBoundedSpeed)
{
    // Mode 6 takes non-real-time joint targets.
    ASSERT_TRUE(Call(Req(7, {6})).success);
    std::vector<double> target = arm.q();
    target[0] += 0.2;
    target[3] -= 0.1;
    arm.OnMotionCommand(JointTarget(target, 0.5));
    // Joint 0 must cover 0.5 rad/s × 0.1 s = 0.05 rad of its 0.2 rad and already run at the full
    // 0.5 rad/s, so the speed holds from the first step despite the 1.0 max_acc.
    Run(milliseconds(100));
    // Targets travel as floats, so positions are compared to float precision.
    EXPECT_NEAR(arm.q()[0], target[0] - 0.2 + 0.05, 1e-6) << "0.5 rad/s for 100 ms";
    EXPECT_NEAR(arm.dq()[0], 0.5, 1e-6);
    EXPECT_GT(std::abs(arm.stream_sample(t).velocity[3]), 0.017);
    // Another 500 ms makes 600 ms in all, past the 0.4 s joint 0 needs for 0.2 rad and the 0.2 s
    // joint 3 needs for 0.1 rad; at the target every joint velocity is exactly zero.
    Run(milliseconds(500));
    EXPECT_NEAR(arm.q()[0], target[0], 1e-6);
    EXPECT_NEAR(arm.q()[3], target[3], 1e-6);
    for (double v : arm.dq())
        EXPECT_EQ(v, 0.0);

    // A command in a mode that does not take it is ignored.
    ASSERT_TRUE(Call(Req(7, {1})).success);
    target[0] -= 0.3;
    arm.OnMotionCommand(JointTarget(target, 0.5));
    Run(milliseconds(50));
    EXPECT_NE(arm.q()[0], target[0]);
}

TEST_F(ArmStateTest, StreamedJointPositionsAreTakenAsTheyCome)
{
    // Mode 5 takes streamed positions: OnMotionCommand moves q at once, without any Step.
    ASSERT_TRUE(Call(Req(7, {5})).success);
    std::vector<double> q = arm.q();
    q[1] += 0.01;
    MotionCommand c;
    c.joint.position.assign(q.begin(), q.end());
    c.joint.velocity.assign(q.size(), 0.0f);
    c.joint.acceleration.assign(q.size(), 0.0f);
    arm.OnMotionCommand(c);
    EXPECT_NEAR(arm.q()[1], q[1], 1e-6);
    q[1] = 100.0; // outside the limit: clamped
    c.joint.position.assign(q.begin(), q.end());
    arm.OnMotionCommand(c);
    // The 100 rad target ends at joint 1's upper limit, which the test expects at 2.27.
    EXPECT_NEAR(arm.q()[1], 2.27, 1e-6);
}

TEST_F(ArmStateTest, CartesianTargetMovesTheTcp)
{
    // Mode 10 takes Cartesian targets; the seven pose floats start as a copy of the current TCP
    // pose.
    ASSERT_TRUE(Call(Req(7, {10})).success);
    auto start = arm.tcp_pose();
    MotionCommand c;
    for (int i = 0; i < 7; ++i)
        c.cartesian.pose[i] = static_cast<float>(start[i]);
    c.cartesian.pose[0] += 0.05f;
    c.cartesian.pose[2] -= 0.03f;
    c.cartesian.max_linear_vel = 0.1f;
    c.cartesian.max_angular_vel = 0.5f;
    MotionCommand poisoned = c;
    poisoned.cartesian.pose[1] = std::nanf("");
    // A target with a NaN in y is dropped whole: after 50 ms every joint is finite and the TCP x
    // has not moved.
    arm.OnMotionCommand(poisoned);
    Run(milliseconds(50));
    for (double q : arm.q())
        ASSERT_TRUE(std::isfinite(q)) << "a NaN target is ignored";
    EXPECT_NEAR(arm.tcp_pose()[0], start[0], 1e-9);
    arm.OnMotionCommand(c);
    Run(milliseconds(100));
    auto mid = arm.tcp_pose();
    // The offset is 0.05 m in x and -0.03 m in z, √(0.05² + 0.03²) ≈ 0.058 m in all, so distance
    // is measured in that plane; at 0.1 m/s, 100 ms allows at most 0.01 m, plus 0.0001 of slack.
    const double moved = std::hypot(mid[0] - start[0], mid[2] - start[2]);
    EXPECT_GT(moved, 0.005);
    EXPECT_LE(moved, 0.0101) << "0.1 m/s for 100 ms";
    bool moving = false;
    for (double v : arm.dq())
        moving = moving || std::abs(v) > 0.017;
    EXPECT_TRUE(moving) << "the joints carry the Cartesian motion";
    // 1.5 s more is well past the ≈ 0.58 s the whole move needs at 0.1 m/s.
    Run(milliseconds(1500));
    auto end = arm.tcp_pose();
    EXPECT_NEAR(end[0], c.cartesian.pose[0], 1e-3);
    EXPECT_NEAR(end[2], c.cartesian.pose[2], 1e-3);
    EXPECT_NEAR(std::abs(end[3]), std::abs(start[3]), 1e-3) << "orientation kept";
}

TEST_F(ArmStateTest, ReachabilityAnswersFromInverseKinematics)
{
    std::vector<double> goal = arm.q();
    goal[0] += 0.3;
    goal[1] += 0.2;
    // The goal pose comes from forward kinematics of a joint set 0.3 and 0.2 rad away, so a
    // solution is known to exist.
    const auto pose = Chain::ToPose(arm.chain().Flange(goal));
    // The arguments are the seven pose floats followed by the seven current joint values, 14 in
    // all, the count whose shorter form is refused above.
    std::vector<float> args(pose.begin(), pose.end());
    for (double q : arm.q())
        args.push_back(static_cast<float>(q));
    auto reply = Call(Req(10, {1}, args));
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.ints, std::vector<int32_t>{1});
    ASSERT_EQ(reply.floats.size(), 7u);
    std::vector<double> solution(reply.floats.begin(), reply.floats.end());
    // Only the x of the solution's flange pose is checked, within 2 mm; the returned joints may
    // differ from the goal joints.
    EXPECT_NEAR(Chain::ToPose(arm.chain().Flange(solution))[0], pose[0], 2e-3);

    args[0] = 5.0f; // five metres away
    // Out of reach, the call still succeeds, answering 0 and still returning seven floats.
    reply = Call(Req(10, {0}, args));
    ASSERT_TRUE(reply.success);
    EXPECT_EQ(reply.ints, std::vector<int32_t>{0});
    EXPECT_EQ(reply.floats.size(), 7u);
}

TEST_F(ArmStateTest, GlobalVariablesAreAStoreTheAssignmentsChange)
{
    auto list = Call(Req(11));
    ASSERT_TRUE(list.success);
    EXPECT_NE(std::find(list.strings.begin(), list.strings.end(), "count = 0"), list.strings.end());

    // Three assignments in one text: count and ratio become 5 and 0.25, and label takes everything
    // up to the next ' name = ', with every value stored as text.
    ASSERT_TRUE(Call(Req(12, {}, {}, {}, "count = 5, label = a, b, ratio = 0.25")).success);
    EXPECT_EQ(arm.global_variables().at("count"), "5");
    EXPECT_EQ(arm.global_variables().at("label"), "a, b") << "a value holding ', ' stays whole";
    EXPECT_EQ(arm.global_variables().at("ratio"), "0.25");
    list = Call(Req(11));
    // The listing shows each entry as 'name = value', the same form the assignment uses.
    EXPECT_NE(std::find(list.strings.begin(), list.strings.end(), "label = a, b"), list.strings.end());
}

TEST_F(ArmStateTest, DevicesAndTheGripper)
{
    auto list = Call(Req(40));
    ASSERT_TRUE(list.success);
    // Two devices in name order, each reporting 0 before anything is enabled.
    EXPECT_EQ(list.strings, (std::vector<std::string>{"ForceSensor", "Gripper"}));
    EXPECT_EQ(list.ints, (std::vector<int32_t>{0, 0}));

    auto names = Call(Req(43, {}, {}, {"Gripper"}));
    ASSERT_TRUE(names.success);
    EXPECT_EQ(names.strings,
        (std::vector<std::string>{"minWidth", "maxWidth", "minVel", "maxVel", "minForce", "maxForce"}));
    // Every gripper parameter must come back as exactly one float and nothing else.
    for (const auto& name : names.strings) {
        auto value = Call(Req(44, {}, {}, {"Gripper", name}));
        ASSERT_TRUE(value.success) << name;
        EXPECT_EQ(value.floats.size(), 1u) << name << " is a double";
        EXPECT_TRUE(value.ints.empty() && value.strings.empty()) << name;
    }
    // Force-sensor parameters come back in the list that fits their type: one int, six floats, two
    // strings or one string.
    EXPECT_EQ(Call(Req(44, {}, {}, {"ForceSensor", "channels"})).ints, std::vector<int32_t>{6});
    EXPECT_EQ(Call(Req(44, {}, {}, {"ForceSensor", "range"})).floats.size(), 6u);
    EXPECT_EQ(Call(Req(44, {}, {}, {"ForceSensor", "units"})).strings.size(), 2u);
    EXPECT_EQ(Call(Req(44, {}, {}, {"ForceSensor", "model"})).strings, std::vector<std::string>{"FS-6"});

    // The gripper has to be enabled before it takes commands, as the refused case in the earlier
    // test shows.
    ASSERT_TRUE(Call(Req(41, {1}, {}, {}, "Gripper")).success);
    EXPECT_TRUE(arm.devices().at("Gripper"));
    const double start = arm.gripper_width();
    // Keys carry their type in angle brackets and line up with the floats by index: width 0.02 at
    // 0.01 m/s.
    ASSERT_TRUE(Call(Req(42, {0, 0}, {0.02f, 0.01f}, {"targetWidth<double>", "targetVel<double>"}, "Gripper"))
                    .success);
    Run(milliseconds(100));
    EXPECT_TRUE(arm.realtime_sample().gripper_moving);
    // 0.01 m/s for 100 ms closes the gripper by 0.001 m.
    EXPECT_NEAR(arm.gripper_width(), start - 0.001, 1e-6);
    // 3 s at 0.01 m/s covers a gap of up to 0.03 m to the target, after which the moving flag
    // falls.
    Run(milliseconds(3000));
    EXPECT_FALSE(arm.realtime_sample().gripper_moving);
    EXPECT_NEAR(arm.gripper_width(), 0.02, 1e-6);
    // A key the gripper does not know is refused, while isInit is taken.
    EXPECT_FALSE(Call(Req(42, {1}, {0}, {"colour<int>"}, "Gripper")).success) << "unknown command key";
    EXPECT_TRUE(Call(Req(42, {1}, {0}, {"isInit<bool>"}, "Gripper")).success);
}

TEST_F(ArmStateTest, GripperHoldsAnObjectWithTheCommandedForce)
{
    ASSERT_TRUE(Call(Req(41, {1}, {}, {}, "Gripper")).success);
    // Sends gripper keys with their floats and an int of 0 per key, returning only the success
    // flag.
    const auto command = [&](std::vector<std::string> keys, std::vector<float> values) {
        const std::vector<int32_t> ints(keys.size(), 0);
        return Call(Req(42, ints, std::move(values), std::move(keys), "Gripper")).success;
    };
    const auto settled = [&] { return !arm.realtime_sample().gripper_moving; };

    // A free move presses on nothing.
    ASSERT_TRUE(
        command({"targetForce<double>", "targetVel<double>", "targetWidth<double>"}, {30, 0.1f, 0.06f}));
    // A free move to 0.06 at 0.1 m/s settles within 500 ms and, with no object set, presses with
    // zero force.
    Run(milliseconds(500));
    ASSERT_TRUE(settled());
    EXPECT_NEAR(arm.gripper_width(), 0.06, 1e-6);
    EXPECT_EQ(arm.gripper_force(), 0.0);

    // A grasp (a force alone) closes onto the object and stops there, pressing.
    arm.SetGripperObjectWidth(0.025);
    // With an object of 0.025 m set, a force alone closes from 0.06; after 100 ms it is still
    // closing and not yet pressing, and by 600 ms it rests on the object with the full 40.
    ASSERT_TRUE(command({"targetForce<double>"}, {40}));
    Run(milliseconds(100));
    EXPECT_TRUE(arm.realtime_sample().gripper_moving);
    EXPECT_EQ(arm.gripper_force(), 0.0);
    Run(milliseconds(500));
    ASSERT_TRUE(settled());
    EXPECT_NEAR(arm.gripper_width(), 0.025, 1e-9);
    EXPECT_FLOAT_EQ(arm.realtime_sample().gripper_force, 40.0F);

    // A move narrower than the object stops on it as well; opening lets go.
    ASSERT_TRUE(
        command({"targetForce<double>", "targetVel<double>", "targetWidth<double>"}, {15, 0.1f, 0.01f}));
    // Already at the object, a target of 0.01 stops on it within 50 ms, and the force follows the
    // new command, 15.
    Run(milliseconds(50));
    ASSERT_TRUE(settled());
    EXPECT_NEAR(arm.gripper_width(), 0.025, 1e-9);
    EXPECT_FLOAT_EQ(arm.realtime_sample().gripper_force, 15.0F);
    ASSERT_TRUE(command({"targetWidth<double>"}, {0.05f}));
    // Opening drops the force within 50 ms, and the width reaches 0.05 within the next second.
    Run(milliseconds(50));
    EXPECT_EQ(arm.gripper_force(), 0.0);
    Run(milliseconds(1000));
    EXPECT_NEAR(arm.gripper_width(), 0.05, 1e-6);

    // Without an object a grasp closes to minWidth.
    arm.SetGripperObjectWidth(std::nullopt);
    // With the object taken away and minWidth lowered to 0.005, the grasp closes all the way and,
    // finding nothing, presses with zero force.
    arm.SetGripperParameter("minWidth", 0.005);
    ASSERT_TRUE(command({"targetForce<double>"}, {40}));
    Run(milliseconds(2000));
    ASSERT_TRUE(settled());
    EXPECT_NEAR(arm.gripper_width(), 0.005, 1e-6);
    EXPECT_EQ(arm.gripper_force(), 0.0);

    // Initialisation opens to maxWidth.
    arm.SetGripperParameter("maxWidth", 0.07);
    // isInit opens the gripper to the maxWidth just set, 0.07.
    ASSERT_TRUE(Call(Req(42, {1}, {0}, {"isInit<bool>"}, "Gripper")).success);
    Run(milliseconds(2000));
    ASSERT_TRUE(settled());
    EXPECT_NEAR(arm.gripper_width(), 0.07, 1e-6);

    // The parameter knob: removed parameters are no longer listed.
    arm.SetGripperParameter("minVel", std::nullopt);
    // Removing minVel drops it from the listing and makes its query fail.
    const auto names = Call(Req(43, {}, {}, {"Gripper"})).strings;
    EXPECT_EQ(std::count(names.begin(), names.end(), "minVel"), 0);
    EXPECT_FALSE(Call(Req(44, {}, {}, {"Gripper", "minVel"})).success);
    // A NaN width makes the whole command fail.
    EXPECT_FALSE(command({"targetWidth<double>"}, {std::numeric_limits<float>::quiet_NaN()})) << "NaN width";
}

TEST_F(ArmStateTest, PlansPrimitivesAndTheDataService)
{
    // The plan list in its fixed order; mode 7 is needed before a plan starts, as the refused case
    // in the earlier test shows.
    EXPECT_EQ(Call(Req(23)).strings, (std::vector<std::string>{"Startup", "PickAndPlace", "Home"}));
    ASSERT_TRUE(Call(Req(7, {7})).success);
    ASSERT_TRUE(Call(Req(22, {0}, {}, {}, "Home")).success);
    EXPECT_TRUE(arm.realtime_sample().program_running);
    // Data request 3 describes the running plan in eight strings: the name first, a number at
    // index 6, and "1" at index 7 while it runs.
    auto info = arm.HandleDataRequest(3, t);
    ASSERT_TRUE(info.success);
    ASSERT_EQ(info.strings.size(), 8u);
    EXPECT_EQ(info.strings[0], "Home");
    EXPECT_NO_THROW((void)std::stod(info.strings[6]));
    EXPECT_EQ(info.strings[7], "1");
    // 300 ms is long enough for the plan to end, after which index 7 turns to "0".
    Run(milliseconds(300));
    EXPECT_FALSE(arm.realtime_sample().program_running) << "a plan runs for the configured time";
    EXPECT_EQ(arm.HandleDataRequest(3, t).strings[7], "0");

    // Mode 8 takes primitives; the argument text sits inside parentheses, and a bare name is
    // refused.
    ASSERT_TRUE(Call(Req(7, {8})).success);
    ASSERT_TRUE(
        Call(Req(21, {}, {}, {}, "MoveL(target = 0.5 0 0.3 180 0 90 WORLD WORLD, vel = 0.1)")).success);
    // Data request 2 lists the primitive's states as non-empty lines, with reachedTarget still at
    // 0 right after the start.
    auto states = arm.HandleDataRequest(2, t);
    ASSERT_TRUE(states.success);
    EXPECT_NE(
        std::find(states.strings.begin(), states.strings.end(), "reachedTarget = 0"), states.strings.end());
    for (const auto& line : states.strings)
        EXPECT_FALSE(line.empty());
    EXPECT_FALSE(Call(Req(21, {}, {}, {}, "MoveL")).success) << "no parentheses";

    // Data request 8 answers with eight floats, indices 4 and 7 positive, while data request 5 is
    // refused here.
    auto manipulability = arm.HandleDataRequest(8, t);
    ASSERT_TRUE(manipulability.success);
    ASSERT_EQ(manipulability.floats.size(), 8u);
    EXPECT_GT(manipulability.floats[4], 0.0f);
    EXPECT_GT(manipulability.floats[7], 0.0f);
    EXPECT_FALSE(arm.HandleDataRequest(5, t).success);
}

} // namespace
} // namespace varnik::sim
