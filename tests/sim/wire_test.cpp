// The simulated arm seen from the wire by a bare peer with the client's QoS.
#include <gtest/gtest.h>

#include <cmath>

#include "varnik/sim/arm_simulator.h"
#include "wire_peer.h"

namespace varnik::sim {
namespace {

using std::chrono::milliseconds;
using test::UniqueSerial;
using test::WaitFor;
using test::WirePeer;

// Options shared by every test in this file: 10 ms realtime-state and stream periods plus a 300 ms
// plan duration keep each wait well under its timeout. The version string is what a procedure-3
// call answers with.
ArmSimulator::Options Opts(const std::string& serial, const std::string& version = "v1.8")
{
    ArmSimulator::Options o;
    o.serial = serial;
    o.version = version;
    o.rt_states_period_ms = 10;
    o.stream_period_ms = 10;
    o.plan_duration_ms = 300;
    return o;
}

// Two simulators share one process with different serials, versions and first-joint positions.
// Each pass aims a peer at one serial, sends heartbeats, a motion command, a call and a data call,
// then checks that only that arm saw them and only that arm answered.
TEST(SimWire, TwoArmsInOneProcessNeverSeeEachOthersTraffic)
{
    const std::string serial_a = UniqueSerial("Zerak4"), serial_b = UniqueSerial("Zerak10");
    ArmSimulator a(Opts(serial_a, "vA")), b(Opts(serial_b, "vB"));
    a.Start();
    b.Start();
    // The first joint is 0.5 on one arm and -0.5 on the other, so the stream check below can tell
    // which arm published.
    std::vector<double> qa = a.joint_positions();
    qa[0] = 0.5;
    a.SetJointPositions(qa);
    std::vector<double> qb = b.joint_positions();
    qb[0] = -0.5;
    b.SetJointPositions(qb);

    // One pass of the loop: the arm the peer talks to, the arm that must stay silent, and the
    // serial, version and first joint expected from the target.
    struct Side {
        ArmSimulator* arm;
        ArmSimulator* other;
        std::string serial;
        const char* version;
        double q0;
    };
    for (const Side& side : {Side{&a, &b, serial_a, "vA", 0.5}, Side{&b, &a, serial_b, "vB", -0.5}}) {
        SCOPED_TRACE(side.serial);
        // Both arms' records are cleared at the start of each pass, so the second pass does not
        // count the first pass's traffic against the arm that was the target then.
        a.ClearRecords();
        b.ClearRecords();
        // The peer is built inside the loop, so each pass opens a fresh connection to one serial.
        // WaitMatched keeps anything from being sent before discovery has finished.
        WirePeer peer(side.serial);
        ASSERT_TRUE(peer.WaitMatched());
        // Five heartbeats go out 10 ms apart, though the wait below needs only one of them to have
        // arrived.
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(peer.SendHeartbeat());
            std::this_thread::sleep_for(milliseconds(10));
        }
        oka_msgs::msg::MotionCommands motion;
        motion.sequence_num(1);
        EXPECT_TRUE(peer.SendMotion(motion));
        // Procedure 3 answers with the arm's version string, so "vA" or "vB" shows which simulator
        // replied.
        auto reply = peer.Call(3);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->string_container(), std::vector<std::string>{side.version});
        ASSERT_TRUE(peer.DataCall(3).has_value());
        // A successful send does not mean the simulator has processed the message, so the counts
        // are polled for up to 2 s instead of being read at once.
        ASSERT_TRUE(ArmSimulator::WaitUntil(
            [&] { return side.arm->heartbeat_count() > 0 && side.arm->motion_command_count() == 1; },
            milliseconds(2000)));

        // Seven link positions are expected, and the first must equal the value set above after
        // narrowing to float, since the message carries floats.
        auto stream = peer.stream();
        ASSERT_TRUE(stream.has_value());
        ASSERT_EQ(stream->joint().link_position().size(), 7u);
        EXPECT_FLOAT_EQ(stream->joint().link_position()[0], static_cast<float>(side.q0));
        EXPECT_EQ(side.arm->requests().size(), 1u);
        EXPECT_EQ(side.arm->data_requests().size(), 1u);

        std::this_thread::sleep_for(milliseconds(100)); // anything misrouted would have arrived by now
        // The silent arm must have seen none of the heartbeats, the motion command, the call or
        // the data call sent to its neighbour.
        EXPECT_EQ(side.other->heartbeat_count(), 0u);
        EXPECT_EQ(side.other->motion_command_count(), 0u);
        EXPECT_TRUE(side.other->requests().empty());
        EXPECT_TRUE(side.other->data_requests().empty());
        // The peer made exactly one Call, so any answer from the other arm would push this count
        // to 2.
        EXPECT_EQ(peer.reply_count(), 1u) << "only its own arm answered";
    }
}

// The initial status values come first. Procedure 7 with argument 6 then switches the control
// mode, and a joint target 0.1 further on joint 2 must first make that joint move and then leave
// it at rest on the target.
TEST(SimWire, ModeSwitchShowsInTheNextStatesAndJointTargetsMoveTheArm)
{
    const std::string serial = UniqueSerial();
    ArmSimulator arm(Opts(serial));
    arm.Start();
    WirePeer peer(serial);
    ASSERT_TRUE(peer.WaitMatched());
    // These are the values published before any command: control mode 1 in the realtime states,
    // and safety state 12 and system state 4 in the stream.
    EXPECT_EQ(peer.rt()->system_status().ctrl_mode(), 1);
    EXPECT_EQ(peer.stream()->system_status().safety_state(), 12);
    EXPECT_EQ(peer.stream()->system_status().system_state(), 4);

    // Procedure 7 is called with the single int argument 6, and the reply must carry procedure id
    // 7 back.
    auto reply = peer.Call(7, {6});
    ASSERT_TRUE(reply && reply->success());
    EXPECT_EQ(reply->procedure_id(), 7u);
    // The new mode shows only in a later realtime-states message, so the test polls for it instead
    // of checking once.
    ASSERT_TRUE(WaitFor([&] { return peer.rt()->system_status().ctrl_mode() == 6; }, milliseconds(5000)));

    std::vector<double> target = arm.joint_positions();
    target[2] += 0.1;
    oka_msgs::msg::MotionCommands motion;
    motion.sequence_num(1);
    // The target is the current joint positions narrowed to float, with joint 2 raised by 0.1. All
    // seven joints share the same velocity and acceleration limits.
    motion.joint_commands().position(std::vector<float>(target.begin(), target.end()));
    motion.joint_commands().max_vel(std::vector<float>(7, 0.5f));
    motion.joint_commands().max_acc(std::vector<float>(7, 1.0f));
    ASSERT_TRUE(peer.SendMotion(motion));
    // "Moving" means the stream carries seven motor velocities and joint 2's velocity exceeds
    // 0.017 in magnitude.
    auto moving = [&] {
        auto s = peer.stream();
        return s && s->joint().motor_velocity().size() == 7
            && std::abs(s->joint().motor_velocity()[2]) > 0.017f;
    };
    ASSERT_TRUE(WaitFor(moving, milliseconds(5000)));
    // Settling is checked only after motion was seen: otherwise an arm that never moved could not
    // pass, because it would never reach the target. The arm must come to rest with joint 2 within
    // 1e-4 of the target.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto s = peer.stream();
            return !moving()
                && std::abs(s->joint().link_position()[2] - static_cast<float>(target[2])) < 1e-4f;
        },
        milliseconds(2000)));
    // Exactly one motion command must be recorded, and it must keep its sequence number 1.
    ASSERT_EQ(arm.motion_commands().size(), 1u);
    EXPECT_EQ(arm.motion_commands()[0].sequence_num, 1u);
}

// Reply rules change how procedure 3 is answered. Refuse makes success false, reply_id puts
// another procedure id in the reply, delay holds the reply back, and drop sends none. A rule with
// count 1 applies once.
TEST(SimWire, ReplyRulesRefuseDropDelayAndMisnumber)
{
    const std::string serial = UniqueSerial();
    ArmSimulator arm(Opts(serial));
    arm.Start();
    WirePeer peer(serial);
    ASSERT_TRUE(peer.WaitMatched());

    ReplyRule refuse;
    refuse.refuse = true;
    // With count 1 the refusal applies to one call only, so the second call below succeeds.
    refuse.count = 1;
    arm.SetReplyRule(3, refuse);
    auto reply = peer.Call(3);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->success());
    EXPECT_EQ(reply->procedure_id(), 3u);
    reply = peer.Call(3);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->success()) << "a counted rule is forgotten after its last use";

    ReplyRule wrong;
    // 65539 is an id the peer never asked for. The reply carries it in place of 3 and still
    // reports success.
    wrong.reply_id = 65539;
    arm.SetReplyRule(3, wrong);
    reply = peer.Call(3);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->procedure_id(), 65539u);
    EXPECT_TRUE(reply->success());

    ReplyRule delay;
    delay.delay = milliseconds(300);
    arm.SetReplyRule(3, delay);
    // The clock starts just before the call, so the elapsed time includes the 300 ms delay plus
    // transit. Only the lower bound is checked.
    const auto sent = Clock::now();
    reply = peer.Call(3);
    ASSERT_TRUE(reply);
    EXPECT_GE(Clock::now() - sent, milliseconds(300));

    ReplyRule drop;
    drop.drop = true;
    arm.SetReplyRule(3, drop);
    // With the drop rule no reply arrives, so Call yields an empty optional rather than a failure
    // reply.
    EXPECT_FALSE(peer.Call(3, {}, {}, {}, "").has_value());
    // Clearing the rules removes the drop rule, so the next call is answered again.
    arm.ClearReplyRules();
    EXPECT_TRUE(peer.Call(3).has_value());

    ReplyRule data_refuse;
    data_refuse.refuse = true;
    // Data calls have their own rules, keyed by data request id 8 here.
    arm.SetDataReplyRule(8, data_refuse);
    auto data = peer.DataCall(8);
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->success());
    // Procedure 3 was called six times (refused, normal, misnumbered, delayed, dropped, after
    // clearing), and every one is recorded, the dropped one included.
    EXPECT_EQ(arm.requests(3).size(), 6u) << "every request is recorded, answered or not";
}

// Unknown procedure 999 and unknown data request 77 get failure replies that echo their ids. The
// four argument kinds are recorded verbatim. Procedures 6 and 5 answer with fixed content, checked
// against arm.urdf() for procedure 5.
TEST(SimWire, UnknownRequestsGetFailureRepliesAndArgumentsAreRecorded)
{
    const std::string serial = UniqueSerial();
    ArmSimulator arm(Opts(serial));
    arm.Start();
    WirePeer peer(serial);
    ASSERT_TRUE(peer.WaitMatched());

    // All four argument kinds are non-empty, so the record check below covers every field.
    auto reply = peer.Call(999, {1, 2}, {0.5f}, {"x"}, "text");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->success());
    EXPECT_EQ(reply->procedure_id(), 999u);
    auto data = peer.DataCall(77);
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->success());
    EXPECT_EQ(data->request_id(), 77);

    auto recorded = arm.requests(999);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].int_args, (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(recorded[0].float_args, std::vector<float>{0.5f});
    EXPECT_EQ(recorded[0].string_args, std::vector<std::string>{"x"});
    EXPECT_EQ(recorded[0].long_string_arg, "text");

    reply = peer.Call(6);
    ASSERT_TRUE(reply && reply->success());
    // Procedure 6 answers with the ints {0, 7, 7, 1} and 28 floats. The floats are checked by
    // count only.
    EXPECT_EQ(reply->int_container(), (std::vector<int32_t>{0, 7, 7, 1}));
    EXPECT_EQ(reply->float_container().size(), 28u);

    reply = peer.Call(5);
    ASSERT_TRUE(reply && reply->success());
    // The URDF may arrive split over several strings, so the parts are joined in order before the
    // comparison.
    std::string urdf;
    for (const auto& part : reply->string_container())
        urdf += part;
    EXPECT_EQ(urdf, arm.urdf());
}

// Events emitted by the arm, the timeliness flag, pausing of the realtime states and the emergency
// stop must each reach the peer.
TEST(SimWire, EventsTimelinessAndPausedStates)
{
    const std::string serial = UniqueSerial();
    ArmSimulator arm(Opts(serial));
    arm.Start();
    WirePeer peer(serial);
    ASSERT_TRUE(peer.WaitMatched());
    // Waiting on the arm's side too makes sure the simulator sees the peer before the event is
    // emitted, not only the peer the simulator.
    ASSERT_TRUE(arm.WaitForClient(milliseconds(5000)));

    Event event;
    event.level = 2;
    event.id = 17;
    event.description = "d";
    ASSERT_TRUE(arm.EmitEvent(event));
    ASSERT_TRUE(WaitFor([&] { return peer.events().size() == 1; }, milliseconds(2000)));
    EXPECT_EQ(peer.events()[0].level(), 2);
    EXPECT_EQ(peer.events()[0].id(), 17);
    EXPECT_EQ(peer.events()[0].description(), "d");

    arm.SetTimelinessFailed(true);
    // The flag is set back to false right after it has been seen, so the checks below run with it
    // off.
    ASSERT_TRUE(WaitFor([&] { return peer.rt()->system_status().timeliness_failed(); }, milliseconds(5000)));
    arm.SetTimelinessFailed(false);

    arm.SetRealtimeStatesPaused(true);
    // The 50 ms pause lets states already in flight arrive before the count is sampled. Otherwise
    // a late message could raise the count during the 200 ms check that follows.
    std::this_thread::sleep_for(milliseconds(50));
    const size_t paused_at = peer.rt_count();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(peer.rt_count(), paused_at);
    arm.SetRealtimeStatesPaused(false);
    // Resuming must bring the count above the value sampled while paused.
    EXPECT_TRUE(WaitFor([&] { return peer.rt_count() > paused_at; }, milliseconds(5000)));

    // The emergency stop shows in the stream as safety state 72 together with safety input 7 set.
    arm.SetEstopPressed(true);
    EXPECT_TRUE(WaitFor(
        [&] {
            auto s = peer.stream()->system_status();
            return s.safety_state() == 72 && s.safety_inputs()[7];
        },
        milliseconds(1000)));
}

// Stop may be called twice in a row, and Start after Stop must bring the arm back to serving
// calls. The peer is created only after the restart.
TEST(SimWire, StopAndStartAgain)
{
    const std::string serial = UniqueSerial();
    ArmSimulator arm(Opts(serial));
    arm.Start();
    EXPECT_TRUE(arm.running());
    arm.Stop();
    arm.Stop();
    EXPECT_FALSE(arm.running());
    arm.Start();
    WirePeer peer(serial);
    ASSERT_TRUE(peer.WaitMatched());
    EXPECT_TRUE(peer.Call(3).has_value());
}

} // namespace
} // namespace varnik::sim
