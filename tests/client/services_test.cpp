// The services' behaviour that needs no controller: held motion commands, stream conversion defaults and
// the world-frame wrench, states before the first sample.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>

#include "test_support.h"
#include "varnik/oka_impl/motion_commands_pub.h"
#include "varnik/oka_impl/realtime_states_sub.h"
#include "varnik/oka_impl/uma_data_stream.h"
#include "varnik/oka_impl/uma_log_event.h"

namespace varnik::oka_impl {
namespace {

// The held message combines the latest Cartesian and joint parts. Its sequence number is the last
// one given, here 6 from the joint call.
TEST(MotionCommandsPub, ComposesBothPartsAndKeepsThemUntilClear)
{
    MotionCommandsPub pub;
    oka_msgs::msg::CartesianCommands cartesian;
    cartesian.pose({1, 2, 3, 1, 0, 0, 0});
    oka_msgs::msg::JointCommands joint;
    joint.torque({1, 2, 3, 4, 5, 6, 7});

    pub.SetCartesianCommands(cartesian, 5);
    pub.SetJointCommands(joint, 6);
    auto held = pub.message();
    EXPECT_EQ(held.sequence_num(), 6u);
    EXPECT_EQ(held.joint_commands(), joint);
    EXPECT_EQ(held.cartesian_commands(), cartesian);

    // Not started: nothing is written, one error line, and the message stays as set.
    test::LogCapture log;
    // Publishing before start fails with `GENERAL_FAULT` but still updates the held message.
    // `PublishJointCommands` sets sequence 7 and the joint part, and the earlier Cartesian part
    // survives.
    EXPECT_EQ(pub.Publish().code, GENERAL_FAULT);
    EXPECT_EQ(pub.PublishJointCommands(joint, 7).code, GENERAL_FAULT);
    EXPECT_EQ(
        log.Count(spdlog::level::err, "[varnik::oka::Robot] Failed to publish motion commands message"), 2u);
    // Exactly the two failure lines are logged, nothing else.
    EXPECT_EQ(log.lines().size(), 2u);
    held = pub.message();
    EXPECT_EQ(held.sequence_num(), 7u);
    EXPECT_EQ(held.cartesian_commands(), cartesian);

    pub.Clear();
    // After `Clear` the held message equals a default-constructed one, sequence number included.
    EXPECT_EQ(pub.message(), oka_msgs::msg::MotionCommands());
}

// Without any sample, arrays read as zero, vectors as empty and the server time as (0, 0).
TEST(UMADataStream, BeforeTheFirstSampleEverythingIsZeroAndMarkedUnknown)
{
    UMADataStream stream;
    EXPECT_FALSE(stream.SampleReceived());
    const oka::RobotStates states = stream.GetRobotStates();
    EXPECT_TRUE(states.link_position.empty());
    EXPECT_TRUE(states.motor_velocity.empty());
    EXPECT_EQ(states.tcp_pose, (std::array<double, 7>{}));
    EXPECT_EQ(states.ext_wrench_in_world, (std::array<double, 6>{}));
    EXPECT_EQ(states.server_time, (std::pair<int32_t, uint32_t>{0, 0}));
    EXPECT_EQ(stream.SafetyInputs(), (std::array<bool, 8>{}));
    EXPECT_EQ(stream.GetDigitalInput(), (std::array<bool, 18>{}));
    EXPECT_EQ(stream.GetSystemState(), 0);
    EXPECT_EQ(stream.SafetyBoardState(), 0);
    EXPECT_TRUE(stream.GetMultiContactForces().empty());
}

// One orientation case: the TCP quaternion and the world wrench expected when the TCP wrench is
// (1, 2, 3, 4, 5, 6).
struct WrenchCase {
    std::string name;
    std::array<double, 4> quaternion; // w, x, y, z
    std::array<double, 6> in_world; // for the TCP wrench (1, 2, 3, 4, 5, 6)
};

void PrintTo(const WrenchCase& c, std::ostream* os) { *os << c.name; }

class WorldWrench : public testing::TestWithParam<WrenchCase> { };

TEST_P(WorldWrench, RotatesForceAndMomentByTheTcpOrientation)
{
    const WrenchCase& c = GetParam();
    oka::RobotStates states{};
    // `tcp_pose` holds position then w, x, y, z. The position 0.5 is the same in every case while
    // the expected values change only with orientation, so position plays no part.
    states.tcp_pose = {0.5, 0.5, 0.5, c.quaternion[0], c.quaternion[1], c.quaternion[2], c.quaternion[3]};
    states.ext_wrench_in_tcp = {1, 2, 3, 4, 5, 6};
    // The raw TCP wrench is the negated one. Its world wrench must come out as the negation of the
    // expected one, showing the raw wrench gets the same rotation.
    states.ext_wrench_in_tcp_raw = {-1, -2, -3, -4, -5, -6};
    UMADataStream::SetExtWrenchInWorld(states);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_NEAR(states.ext_wrench_in_world[i], c.in_world[i], 1e-12) << i;
        EXPECT_NEAR(states.ext_wrench_in_world_raw[i], -c.in_world[i], 1e-12) << i;
    }
    // The conversion writes only the world wrenches; the TCP wrench is left as it was.
    EXPECT_EQ(states.ext_wrench_in_tcp, (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
}

// Worked cases: a zero quaternion and (2, 0, 0, 0) both act as the identity, so the quaternion is
// normalised and zero is special-cased. For a half turn about z, (x, y, z) becomes (−x, −y, z), so
// the force (1, 2, 3) becomes (−1, −2, 3). The quaternion (3, 3, 0, 0) normalises to a quarter
// turn about x, (x, y, z) becomes (x, −z, y), and (4, 5, 6) becomes (4, −6, 5).
INSTANTIATE_TEST_SUITE_P(Orientations, WorldWrench,
    testing::Values(WrenchCase{"ZeroQuaternionIsTheIdentity", {0, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},
        WrenchCase{"UnnormalisedIdentity", {2, 0, 0, 0}, {1, 2, 3, 4, 5, 6}},
        WrenchCase{"HalfTurnAboutZ", {0, 0, 0, 1}, {-1, -2, 3, -4, -5, 6}},
        WrenchCase{"QuarterTurnAboutXUnnormalised", {3, 3, 0, 0}, {1, -3, 2, 4, -6, 5}}),
    [](const testing::TestParamInfo<WrenchCase>& param_info) { return param_info.param.name; });

TEST(WorldWrench, NanQuaternionGivesNanWrench)
{
    oka::RobotStates states{};
    // Only w is NaN and x, y, z are zero. The result is still NaN, so NaN does not fall into the
    // zero-quaternion identity case.
    states.tcp_pose[3] = std::nan("");
    states.ext_wrench_in_tcp = {1, 0, 0, 0, 0, 0};
    UMADataStream::SetExtWrenchInWorld(states);
    EXPECT_TRUE(std::isnan(states.ext_wrench_in_world[0]));
}

TEST(RealtimeStatesSub, BeforeTheFirstSampleTheDefaultsAreReturned)
{
    // A fresh subscriber gives zero mode, no program running, no timeliness failure, a zero
    // gripper and a zero sample count.
    RealtimeStatesSub states;
    EXPECT_EQ(states.CurrExtCtrlMode(), 0);
    EXPECT_FALSE(states.ProgramRunning());
    EXPECT_FALSE(states.TimelinessFailed());
    const oka::GripperStates gripper = states.GripperStates();
    EXPECT_EQ(gripper.width, 0.0);
    EXPECT_EQ(gripper.force, 0.0);
    EXPECT_FALSE(gripper.is_moving);
    EXPECT_EQ(states.sample_count.load(), 0u);
}

// The callbacks run on the listener thread after the sample was taken into the receive buffer; here
// the test plays the listener.
TEST(RealtimeStatesSub, LatchesTimelinessReportsAndReadsTheModeAsSigned)
{
    // Three samples are fed by hand: two with the timeliness flag set, then one clean one carrying
    // mode 40000.
    RealtimeStatesSub states;
    states.incoming_states.system_status().timeliness_failed(true);
    states.SubCallback();
    states.SubCallback();
    states.incoming_states.system_status().timeliness_failed(false);
    states.incoming_states.system_status().ctrl_mode(40000);
    states.SubCallback();
    // Each callback counts one sample, whatever the sample holds.
    EXPECT_EQ(states.sample_count.load(), 3u);
    // Two flagged samples and a clean one between two reads count as one report.
    EXPECT_TRUE(states.TimelinessFailed());
    // Reading the latch clears it, so the second read reports false until another flagged sample
    // arrives.
    EXPECT_FALSE(states.TimelinessFailed());
    // 40000 exceeds 32767, so read as a signed 16-bit value it becomes 40000 − 65536 = −25536.
    // Casting back to `uint16_t` restores 40000.
    EXPECT_LT(states.CurrExtCtrlMode(), 0);
    EXPECT_EQ(static_cast<uint16_t>(states.CurrExtCtrlMode()), 40000);
}

// A log event reader that was never started holds no events.
TEST(UMALogEvent, EmptyBeforeStart)
{
    UMALogEvent log_event;
    EXPECT_TRUE(log_event.events().empty());
}

} // namespace
} // namespace varnik::oka_impl
