// OKAClient and its services end to end, against the simulated arm controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "test_support.h"
#include "varnik/oka_impl/oka_client.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/sim/arm_simulator.h"

namespace varnik::oka_impl {
namespace {

using namespace std::chrono_literals;
using spdlog::level::critical;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using test::WaitFor;

// Starts a simulated arm answering to the given serial on the loopback whitelist. The caller owns
// it and calls Stop before it is destroyed.
std::unique_ptr<sim::ArmSimulator> StartSimulator(const std::string& serial)
{
    sim::ArmSimulator::Options options;
    options.serial = serial;
    options.whitelist = test::kLoopback;
    auto arm = std::make_unique<sim::ArmSimulator>(options);
    arm->Start();
    return arm;
}

// The debug lines Init writes, in order, while it starts its services; every topic name ends with
// the suffix derived from the serial.
std::vector<std::string> StartUpLines(const std::string& suffix)
{
    return {
        "[varnik::oka::Robot] Middleware topic suffix: [" + suffix + "]",
        "[varnik::oka::Robot] Starting communication services ...",
        "[varnik::oka::Robot] Creating publisher on topic: varnik_oka/motion_commands/" + suffix,
        "[varnik::oka::Robot] Creating subscriber on topic: varnik_oka/rt_states/" + suffix,
        "[varnik::oka::Robot] Creating RPC client on topic: varnik_oka/RPC/" + suffix,
        "[varnik::oka::Robot] Creating subscriber on topic: varnik_uma/basic_stream_data/" + suffix,
        "[varnik::oka::Robot] Creating subscriber on topic: varnik_uma/robot_log/" + suffix,
        "[varnik::oka::Robot] Creating RPC client on topic: varnik_uma/non_stream_rpc/" + suffix,
        "[varnik::oka::Robot] Communication services started",
    };
}

// One simulated arm and one verbose client connected to it, shared by the suite. The serial holds both
// a '-' and '_' so that every topic name goes through the suffix rule.
class ClientWithSim : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Order matters here. The log capture comes first so it records Init's lines, and those
        // lines are copied into startup_lines at once because SetUp clears the log before each
        // test. init_returned is taken right after Init returns.
        log = new test::LogCapture();
        serial = new std::string(test::UniqueSerial("cli"));
        arm = StartSimulator(*serial).release();
        client = new OKAClient(test::kLoopback, true);
        client->Init(*serial, false);
        init_returned = std::chrono::steady_clock::now();
        startup_lines = new std::vector<test::LogLine>(log->lines());
        // Once the arm sees the client, both RPC clients are run through WarmUp with an OK check,
        // so later tests do not make their first remote call on endpoints that have never
        // answered.
        arm->WaitForClient(5000ms);
        std::string version;
        std::vector<std::string> lines;
        test::WarmUp([&] { return _IsQelOk(client->operations_rpc.RequestServerVersion(version)); });
        test::WarmUp([&] { return _IsQelOk(client->data_rpc.RequestPtStates(lines)); });
    }
    static void TearDownTestSuite()
    {
        // The client is destroyed while the arm still runs, and the log capture is deleted last,
        // after everything that could still write to it.
        delete client;
        arm->Stop();
        delete arm;
        delete startup_lines;
        delete serial;
        delete log;
    }
    // Each test sees only its own log lines; the start-up lines survive in startup_lines.
    void SetUp() override { log->Clear(); }

    static test::LogCapture* log;
    static std::string* serial;
    static sim::ArmSimulator* arm;
    static OKAClient* client;
    static std::vector<test::LogLine>* startup_lines;
    static std::chrono::steady_clock::time_point init_returned;
};

test::LogCapture* ClientWithSim::log = nullptr;
std::string* ClientWithSim::serial = nullptr;
sim::ArmSimulator* ClientWithSim::arm = nullptr;
OKAClient* ClientWithSim::client = nullptr;
std::vector<test::LogLine>* ClientWithSim::startup_lines = nullptr;
std::chrono::steady_clock::time_point ClientWithSim::init_returned{};

TEST_F(ClientWithSim, StartsEveryServiceInOrderAndConnectsWithinTheWait)
{
    // The serial holds '-' and '_', so the suffix must differ from it and must match the one the
    // arm computed.
    const std::string suffix = TopicSuffix(*serial);
    ASSERT_NE(suffix, *serial);
    EXPECT_EQ(suffix, arm->topic_suffix());
    EXPECT_TRUE(client->connected.load());

    std::vector<std::string> debug_lines;
    std::vector<std::string> info_lines;
    for (const auto& line : *startup_lines) {
        (line.level == debug ? debug_lines : info_lines).push_back(line.text);
    }
    EXPECT_EQ(debug_lines, StartUpLines(suffix));
    // The monitor starts before the searching line, so on a busy machine it may report first.
    std::sort(info_lines.begin(), info_lines.end());
    EXPECT_EQ(info_lines,
        (std::vector<std::string>{"[varnik::oka::Robot] Connected to the robot",
            "[varnik::oka::Robot] Searching for [" + *serial + "] ..."}));

    // The wait ends at the first 200 ms step that finds the arm connected, not after all ten (2 s); the
    // margin below that is for a loaded machine, where the connection itself may take a second.
    const auto searching
        = std::find_if(startup_lines->begin(), startup_lines->end(), [](const test::LogLine& line) {
              // rfind from position 0 tests whether the text starts with the prefix.
              return line.text.rfind("[varnik::oka::Robot] Searching for", 0) == 0;
          });
    ASSERT_NE(searching, startup_lines->end());
    EXPECT_LT(init_returned - searching->at, 1900ms);
}

// The QoS of the client's own endpoints as created, which the arm's endpoints must match: the heartbeat
// best effort and handed to the transport asynchronously, the motion commands written synchronously on
// the caller's thread, the real-time states read best effort, every request and reply reliable.
TEST_F(ClientWithSim, EndpointsHaveTheirProfilesAsCreated)
{
    using namespace eprosima::fastdds::dds;
    // There are two participants: the real-time one carries the heartbeat, motion commands and
    // states, and the default one carries both RPC clients.
    const DomainParticipant* realtime = client->rt_udp_node.participant();
    const DomainParticipant* general = client->default_node.participant();

    const DataWriter* heartbeat = client->heartbeat_pub->writer();
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->get_publisher()->get_participant(), realtime);
    EXPECT_EQ(heartbeat->get_qos().reliability().kind, BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(heartbeat->get_qos().publish_mode().kind, ASYNCHRONOUS_PUBLISH_MODE);
    // A history depth of 1 keeps only the newest sample.
    EXPECT_EQ(heartbeat->get_qos().history().depth, 1);

    const DataWriter* motion = client->motion_commands_pub.writer();
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->get_publisher()->get_participant(), realtime);
    EXPECT_EQ(motion->get_qos().reliability().kind, BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(motion->get_qos().publish_mode().kind, SYNCHRONOUS_PUBLISH_MODE);
    EXPECT_EQ(motion->get_qos().history().depth, 1);

    const DataReader* states = client->rt_states_sub.reader();
    ASSERT_NE(states, nullptr);
    EXPECT_EQ(states->get_subscriber()->get_participant(), realtime);
    EXPECT_EQ(states->get_qos().reliability().kind, BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(states->get_qos().history().depth, 1);

    // Each RPC is a request writer and a reply reader. Their topics are the RPC topic with an
    // "rt/" prefix and a _request or _reply ending, and both are reliable with depth 10 on the
    // default participant. SCOPED_TRACE tags failures with the topic, and ASSERT_NE returns from
    // the lambda only.
    const auto expect_reliable = [&](const auto* rpc, const std::string& topic) {
        SCOPED_TRACE(topic);
        ASSERT_NE(rpc, nullptr);
        const DataWriter* request = rpc->request_writer();
        const DataReader* reply = rpc->reply_reader();
        EXPECT_EQ(request->get_topic()->get_name(), "rt/" + topic + "_request");
        EXPECT_EQ(reply->get_topicdescription()->get_name(), "rt/" + topic + "_reply");
        EXPECT_EQ(request->get_publisher()->get_participant(), general);
        EXPECT_EQ(reply->get_subscriber()->get_participant(), general);
        EXPECT_EQ(request->get_qos().reliability().kind, RELIABLE_RELIABILITY_QOS);
        EXPECT_EQ(reply->get_qos().reliability().kind, RELIABLE_RELIABILITY_QOS);
        EXPECT_EQ(request->get_qos().history().depth, 10);
        EXPECT_EQ(reply->get_qos().history().depth, 10);
    };
    const std::string suffix = TopicSuffix(*serial);
    expect_reliable(client->operations_rpc.rpc(), "varnik_oka/RPC/" + suffix);
    expect_reliable(client->data_rpc.rpc(), "varnik_uma/non_stream_rpc/" + suffix);
}

TEST_F(ClientWithSim, WritesAHeartbeatAboutEveryFiftyMilliseconds)
{
    // At one beat per 50 ms, 600 ms leaves about twelve recorded times, enough for the last ten
    // gaps.
    std::this_thread::sleep_for(600ms);
    const auto times = arm->heartbeat_times();
    ASSERT_GE(times.size(), 10u);
    std::vector<double> gaps_ms;
    for (size_t i = times.size() - 10; i < times.size(); ++i) {
        gaps_ms.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    std::sort(gaps_ms.begin(), gaps_ms.end());
    // The median of the ten sorted gaps, at index 5, must lie between 45 and 100 ms, so one beat
    // delayed by scheduling does not fail the test.
    EXPECT_GE(gaps_ms[gaps_ms.size() / 2], 45.0);
    EXPECT_LE(gaps_ms[gaps_ms.size() / 2], 100.0);
}

TEST_F(ClientWithSim, ReadsTheLatestRealtimeStates)
{
    EXPECT_EQ(client->rt_states_sub.CurrExtCtrlMode(), static_cast<int16_t>(arm->mode()));

    // Each change on the arm must show up in the subscribed states within 5 s; WaitFor polls until
    // the predicate holds or the time runs out.
    arm->SetGripperWidth(0.04);
    EXPECT_TRUE(
        WaitFor([] { return std::abs(client->rt_states_sub.GripperStates().width - 0.04) < 1e-6; }, 5000ms));

    arm->SetProgramRunning(true);
    EXPECT_TRUE(WaitFor([] { return client->rt_states_sub.ProgramRunning(); }, 5000ms));
    arm->SetProgramRunning(false);
    EXPECT_TRUE(WaitFor([] { return !client->rt_states_sub.ProgramRunning(); }, 5000ms));
}

TEST_F(ClientWithSim, ConvertsTheStreamIntoRobotStates)
{
    UMADataStream& stream = client->data_stream;
    // Until a first sample arrives, the stream has nothing to convert.
    ASSERT_TRUE(WaitFor([&] { return stream.SampleReceived(); }, 5000ms));

    const oka::RobotStates states = stream.GetRobotStates();
    const auto positions = arm->joint_positions();
    ASSERT_EQ(states.link_position.size(), positions.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        // Each joint position and each of the seven TCP pose values must match the arm's to within
        // 1e-3.
        EXPECT_NEAR(states.link_position[i], positions[i], 1e-3);
    }
    EXPECT_EQ(states.torque_des.size(), positions.size());
    const auto tcp = arm->tcp_pose();
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_NEAR(states.tcp_pose[i], tcp[i], 1e-3);
    }
    EXPECT_TRUE(states.server_time.first != 0 || states.server_time.second != 0);

    // The raw wire values, widened with and without sign.
    arm->SetSafetyBoardState(-1);
    arm->SetSystemState(65535);
    // Setting the first and last of the 18 inputs checks both ends of the mapping.
    std::array<bool, 18> inputs{};
    inputs[0] = inputs[17] = true;
    arm->SetDigitalInputs(inputs);
    EXPECT_TRUE(WaitFor([&] { return stream.SafetyBoardState() == -1; }, 5000ms));
    EXPECT_TRUE(WaitFor([&] { return stream.GetSystemState() == 65535; }, 5000ms));
    EXPECT_TRUE(WaitFor([&] { return stream.GetDigitalInput() == inputs; }, 5000ms));
    arm->SetEstopPressed(true);
    // Safety input 7 follows the arm's emergency stop.
    EXPECT_TRUE(WaitFor([&] { return stream.SafetyInputs()[7]; }, 5000ms));
    arm->SetEstopPressed(false);
    // The simulator is shared by the suite, so its values are set back to ordinary ones for the
    // tests that follow.
    arm->SetSafetyBoardState(12);
    arm->SetSystemState(4);
    arm->SetDigitalInputs({});
}

TEST_F(ClientWithSim, KeepsEveryEventAndLogsLevelsOneToFour)
{
    // Six events with levels 0 to 5 and ids 100 to 105 are sent on top of the count already held.
    // All six must be kept, but only levels 1 to 4 are logged.
    const size_t before = client->log_event.events().size();
    const auto sent_at = std::chrono::system_clock::now();
    for (uint16_t level = 0; level <= 5; ++level) {
        sim::Event event;
        event.level = level;
        event.id = 100 + level;
        // Braces in the arm's text must come out as they are.
        event.description = "event {} " + std::to_string(level);
        event.consequences = "c";
        ASSERT_TRUE(arm->EmitEvent(event));
    }
    ASSERT_TRUE(WaitFor([&] { return client->log_event.events().size() == before + 6; }, 2000ms));
    const auto received_by = std::chrono::system_clock::now();

    const auto events = client->log_event.events();
    for (uint16_t level = 0; level <= 5; ++level) {
        const oka::RobotEvent& event = events[before + level];
        EXPECT_EQ(event.level, level);
        EXPECT_EQ(event.id, 100 + level);
        EXPECT_EQ(event.description, "event {} " + std::to_string(level));
        EXPECT_EQ(event.consequences, "c");
        // Each timestamp must lie between the send and the check, and the timestamps never go
        // backwards.
        EXPECT_GE(event.timestamp, sent_at);
        EXPECT_LE(event.timestamp, received_by);
        if (level > 0) {
            EXPECT_GE(event.timestamp, events[before + level - 1].timestamp);
        }
    }
    std::vector<test::LogLine> event_lines;
    for (const auto& line : log->lines()) {
        if (line.text.rfind("[Event Log]", 0) == 0) {
            event_lines.push_back(line);
        }
    }
    // Levels 1 to 4 map to info, warn, err and critical, and each line reads "[Event Log] [id]
    // description" with ids 101 to 104.
    ASSERT_EQ(event_lines.size(), 4u);
    const spdlog::level::level_enum levels[] = {info, warn, err, critical};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(event_lines[i].level, levels[i]);
        EXPECT_EQ(event_lines[i].text,
            "[Event Log] [" + std::to_string(101 + i) + "] event {} " + std::to_string(i + 1));
    }
}

// The position (value, value + 1) lets the receiving side check that the first element matches the
// sequence number.
oka_msgs::msg::JointCommands Joint(float value)
{
    oka_msgs::msg::JointCommands joint;
    joint.position({value, value + 1});
    joint.torque({0, 0});
    return joint;
}

TEST_F(ClientWithSim, PublishesComposedMotionCommandsWithTheCallersSequenceNumbers)
{
    MotionCommandsPub& pub = client->motion_commands_pub;
    arm->ClearRecords();

    oka_msgs::msg::CartesianCommands cartesian;
    cartesian.pose({1, 2, 3, 1, 0, 0, 0});
    cartesian.max_linear_vel(0.5f);
    // Cartesian commands with sequence 5 and joint commands with 6 go out as one message that
    // carries both parts and the later number, 6.
    pub.SetCartesianCommands(cartesian, 5);
    pub.SetJointCommands(Joint(7), 6);
    EXPECT_EQ(pub.Publish().code, GENERAL_OK);
    ASSERT_TRUE(WaitFor([&] { return arm->motion_command_count() >= 1; }, 5000ms));
    auto received = arm->motion_commands();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sequence_num, 6u);
    EXPECT_EQ(received[0].joint.position, (std::vector<float>{7, 8}));
    EXPECT_EQ(received[0].cartesian.pose, (std::array<float, 7>{1, 2, 3, 1, 0, 0, 0}));
    EXPECT_EQ(received[0].cartesian.max_linear_vel, 0.5f);

    // After Clear the default message: sequence 0, nothing in either part.
    pub.Clear();
    EXPECT_EQ(pub.Publish().code, GENERAL_OK);
    ASSERT_TRUE(WaitFor([&] { return arm->motion_command_count() >= 2; }, 5000ms));
    received = arm->motion_commands();
    EXPECT_EQ(received[1].sequence_num, 0u);
    EXPECT_TRUE(received[1].joint.position.empty());
    EXPECT_EQ(received[1].cartesian.pose, (std::array<float, 7>{}));

    // A stream of commands 1, 2, 3 ... arrives in order (best effort may drop some on a loaded machine).
    arm->ClearRecords();
    for (uint64_t n = 1; n <= 20; ++n) {
        EXPECT_EQ(pub.PublishJointCommands(Joint(static_cast<float>(n)), n).code, GENERAL_OK);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(WaitFor([&] { return arm->motion_command_count() >= 1; }, 5000ms));
    // The extra 100 ms lets late samples arrive before the records are read.
    std::this_thread::sleep_for(100ms);
    received = arm->motion_commands();
    EXPECT_GE(received.size(), 10u);
    for (size_t i = 0; i < received.size(); ++i) {
        // Each received command must carry its own sequence number in position 0, and the numbers
        // must strictly increase: drops are allowed, but reordering and duplicates are not.
        EXPECT_EQ(received[i].joint.position.at(0), static_cast<float>(received[i].sequence_num));
        if (i > 0) {
            EXPECT_GT(received[i].sequence_num, received[i - 1].sequence_num);
        }
    }
    pub.Clear();
}

// A mode switch clears the held message from another thread while commands stream: no publication may
// send the cleared message.
TEST_F(ClientWithSim, ClearFromAnotherThreadNeverLeaksIntoAPublication)
{
    MotionCommandsPub& pub = client->motion_commands_pub;
    arm->ClearRecords();
    std::atomic<bool> done{false};
    // Clears in a tight loop until the publishing loop ends.
    std::thread clearer([&] {
        while (!done.load()) {
            pub.Clear();
            std::this_thread::yield();
        }
    });
    for (uint64_t n = 1; n <= 400; ++n) {
        // PublishJointCommands sets and sends in one call. A Clear landing between the two would
        // send sequence 0 with no joint positions, which the checks below reject.
        pub.PublishJointCommands(Joint(static_cast<float>(n)), n);
        if (n % 20 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    done.store(true);
    clearer.join();
    // Lets the last commands arrive before the records are read.
    std::this_thread::sleep_for(200ms);
    const auto received = arm->motion_commands();
    EXPECT_FALSE(received.empty());
    for (const auto& command : received) {
        // ASSERT stops at the first leaked command instead of reporting hundreds.
        ASSERT_NE(command.sequence_num, 0u);
        ASSERT_EQ(command.joint.position.size(), 2u);
        EXPECT_EQ(command.joint.position[0], static_cast<float>(command.sequence_num));
    }
    pub.Clear();
}

TEST_F(ClientWithSim, RaisesTheTimelinessFaultAtTheLimit)
{
    // The flag is reset and the limit set to 3, and the arm then reports timeliness failures until
    // the client raises the fault.
    client->timeliness_fault.store(false);
    client->timeliness_failure_limit.store(3);
    arm->SetTimelinessFailed(true);
    EXPECT_TRUE(WaitFor([] { return client->timeliness_fault.load(); }, 2000ms));
    arm->SetTimelinessFailed(false);
    std::this_thread::sleep_for(100ms);

    const std::string warning = "[varnik::oka::Robot] Timeliness failure: real-time command messages that "
                                "failed to arrive the server in "
                                "time have reached 1% within 2 seconds. Failure counter: ";
    const auto warnings = log->At(warn);
    // Each failure is logged as a warning with its count out of the limit, from 1/3 to 3/3.
    ASSERT_GE(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], warning + "1/3");
    EXPECT_EQ(warnings[1], warning + "2/3");
    EXPECT_EQ(warnings[2], warning + "3/3");

    // The single-arm API clears the flag when it reports it; a limit of 1 raises it on the next failure.
    client->timeliness_fault.store(false);
    client->timeliness_failure_limit.store(1);
    arm->SetTimelinessFailed(true);
    EXPECT_TRUE(WaitFor([] { return client->timeliness_fault.load(); }, 2000ms));
    arm->SetTimelinessFailed(false);
    std::this_thread::sleep_for(100ms);
    // A limit of 3 and a clear flag are restored for the tests that follow.
    client->timeliness_failure_limit.store(3);
    client->timeliness_fault.store(false);
}

TEST_F(ClientWithSim, RemoteProceduresAgainstTheController)
{
    OperationsRPC& rpc = client->operations_rpc;
    std::string version;
    EXPECT_EQ(rpc.RequestServerVersion(version).code, GENERAL_OK);
    EXPECT_EQ(version, "v1.8");

    oka::RobotInfo info{};
    EXPECT_EQ(rpc.RequestRobotInfo(info).code, GENERAL_OK);
    // The simulator's robot info has 7 degrees of freedom and 7-element limit vectors.
    EXPECT_EQ(info.DoF, 7);
    EXPECT_EQ(info.DoF_m, 7);
    EXPECT_EQ(info.q_max.size(), 7u);
    EXPECT_EQ(info.tau_max.size(), 7u);

    arm->ClearRecords();
    // IDLE goes over the wire as the single integer argument 1, as the arm records it.
    EXPECT_EQ(rpc.SwitchCtrlMode(qel::ExtCtrlMode::IDLE).code, GENERAL_OK);
    const auto switches = arm->requests(procedure::kSwitchCtrlMode);
    ASSERT_EQ(switches.size(), 1u);
    EXPECT_EQ(switches[0].int_args, std::vector<int32_t>{1});

    log->Clear();
    // A refused reply fails the call with GENERAL_FAULT and writes the debug line "Remote
    // procedure failed"; a rule with count 1 applies to one call.
    sim::ReplyRule refuse;
    refuse.refuse = true;
    refuse.count = 1;
    arm->SetReplyRule(procedure::kServerVersion, refuse);
    EXPECT_EQ(rpc.RequestServerVersion(version).code, GENERAL_FAULT);
    sim::ReplyRule wrong_id;
    // The reply carries an id 65536 above the procedure's own, so it answers nothing and the call
    // fails only by time-out.
    wrong_id.reply_id = procedure::kServerVersion + 65536u;
    wrong_id.count = 1;
    arm->SetReplyRule(procedure::kServerVersion, wrong_id);
    EXPECT_EQ(rpc.RequestServerVersion(version).code, GENERAL_FAULT);
    EXPECT_EQ(log->Count(debug, "Remote procedure failed"), 1u);
    // The reply under the wrong id answers nothing: the call waits for its own until the time-out.
    EXPECT_EQ(log->Count(debug, "Failed to send remote call or server reply timeout"), 1u);
    arm->ClearReplyRules();

    std::array<double, 3> first{};
    std::array<double, 3> second{};
    // Of the eight values the arm returns, first receives elements 2, 3 and 4.
    arm->SetManipulability(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(client->data_rpc.RequestManipulability(first, second).code, GENERAL_OK);
    EXPECT_EQ(first, (std::array<double, 3>{2, 3, 4}));
    // nullopt returns the simulator to its default reply.
    arm->SetManipulability(std::nullopt);

    oka::PlanInfo plan{};
    // The eight strings are parsed into the plan: text fields stay text, "0.25" becomes 0.25 and
    // "1" sets the flag.
    arm->SetPlanInfo(std::array<std::string, 8>{"a", "b", "c", "d", "e", "f", "0.25", "1"});
    EXPECT_EQ(client->data_rpc.RequestPlanInfo(plan).code, GENERAL_OK);
    EXPECT_EQ(plan.plan_text_1, "a");
    EXPECT_EQ(plan.plan_value, 0.25);
    EXPECT_TRUE(plan.plan_flag);
    arm->SetPlanInfo(std::nullopt);
}

// Silence longer than the threshold drops the connection once; the next sample restores it.
TEST_F(ClientWithSim, DisconnectsAfterOneSecondOfSilenceAndReconnects)
{
    ASSERT_TRUE(client->connected.load());
    const uint64_t heartbeats_before = arm->heartbeat_count();
    // With states paused, the client must mark itself disconnected between 1 and 2 s after the
    // pause.
    arm->SetRealtimeStatesPaused(true);
    const auto paused_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([] { return !client->connected.load(); }, 3000ms));
    const auto silent_for = std::chrono::steady_clock::now() - paused_at;
    EXPECT_GE(silent_for, 1000ms);
    EXPECT_LT(silent_for, 2000ms);
    // Still disconnected 200 ms later: the drop happens once and is not repeated.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(client->connected.load());
    // Heartbeats go on while the arm is lost.
    EXPECT_GE(arm->heartbeat_count(), heartbeats_before + 20);

    arm->SetRealtimeStatesPaused(false);
    // The first resumed state must reconnect within 500 ms, and exactly one warning and one info
    // line mark the drop and the return.
    EXPECT_TRUE(WaitFor([] { return client->connected.load(); }, 500ms));
    EXPECT_EQ(log->At(warn),
        std::vector<std::string>{
            "[varnik::oka::Robot] Disconnected from the robot, waiting for reconnection ..."});
    EXPECT_EQ(log->At(info), std::vector<std::string>{"[varnik::oka::Robot] Connected to the robot"});
}

// Uses its own arm and client, so destroying the client leaves the suite's fixture untouched.
TEST(ClientShutDown, JoinsBothMonitorsThenReleasesEverythingWithoutHanging)
{
    test::LogCapture log;
    const std::string serial = test::UniqueSerial("down");
    auto arm = StartSimulator(serial);
    auto client = std::make_unique<OKAClient>(test::kLoopback, true);
    client->Init(serial, false);
    ASSERT_TRUE(client->connected.load());
    log.Clear();

    const auto start = std::chrono::steady_clock::now();
    // Destruction must finish within 3 s and write exactly three lines: the connection monitor's
    // exit, then the timeliness monitor's exit, then the info-level exit line.
    client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "Connection monitor thread exited");
    EXPECT_EQ(lines[0].level, debug);
    EXPECT_EQ(lines[1].text, "Timeliness monitor thread exited");
    EXPECT_EQ(lines[2].text, ">>>>> Varnik OKA exited <<<<<");
    EXPECT_EQ(lines[2].level, info);

    // The arm sees no more heartbeats once the client is gone.
    const uint64_t heartbeats = arm->heartbeat_count();
    // The count is read after destruction and again 200 ms later; any heartbeat still being
    // written would raise it.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(arm->heartbeat_count(), heartbeats);
    arm->Stop();
}

TEST(ClientSilentArm, FailsTheConnectionWaitWithTheSerialNumberAndStillShutsDown)
{
    test::LogCapture log;
    const std::string serial = test::UniqueSerial("mute");
    auto client = std::make_unique<OKAClient>(test::kLoopback, false);
    try {
        client->Init(serial, false);
        // Reached only if Init returns normally.
        FAIL() << "Init returned for a silent arm";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
            "[varnik::oka::Robot] Failed to connect to [" + serial
                + "]. Please check that: a) Remote mode (Ethernet) is enabled on the target robot; b) "
                  "Ethernet "
                  "connection with the target robot is established; c) The specified serial number of the "
                  "target "
                  "robot is correct; d) No firewall is active or this OKA program is whitelisted; e) OKA "
                  "version "
                  "is compatible with the target robot's software version");
    }
    // Ten waits of 200 ms after the services are up.
    const auto thrown_at = std::chrono::steady_clock::now();
    const auto started = log.lines();
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().text, "[varnik::oka::Robot] Communication services started");
    // The throw must come 2 to 3.5 s after "Communication services started": the ten waits plus
    // slack for a loaded machine.
    EXPECT_GE(thrown_at - started.back().at, 2000ms);
    EXPECT_LT(thrown_at - started.back().at, 3500ms);
    EXPECT_FALSE(client->connected.load());

    // Not verbose: no info or warning line at all.
    EXPECT_TRUE(log.At(info).empty());
    EXPECT_TRUE(log.At(warn).empty());
    log.Clear();
    // Destruction writes only the two monitor exit lines; a non-verbose client writes no
    // info-level exit line.
    client.reset();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Connection monitor thread exited");
    EXPECT_EQ(lines[1].text, "Timeliness monitor thread exited");
}

TEST(ClientLite, StartsOnlyStatesAndRemoteCallsWithoutHeartbeatMonitorsOrWait)
{
    test::LogCapture log;
    const std::string serial = test::UniqueSerial("lite");
    const std::string suffix = TopicSuffix(serial);
    auto arm = StartSimulator(serial);
    auto client = std::make_unique<OKAClient>(test::kLoopback, true);
    log.Clear();

    // No connection wait: with nothing watching the states it would end in the connection error.
    client->Init(serial, true);
    EXPECT_EQ(log.At(debug),
        (std::vector<std::string>{
            "[varnik::oka::Robot] Middleware topic suffix: [" + suffix + "]",
            "[varnik::oka::Robot] Starting communication services ...",
            "[varnik::oka::Robot] Creating subscriber on topic: varnik_oka/rt_states/" + suffix,
            "[varnik::oka::Robot] Creating RPC client on topic: varnik_oka/RPC/" + suffix,
            "[varnik::oka::Robot] Creating RPC client on topic: varnik_uma/non_stream_rpc/" + suffix,
            "[varnik::oka::Robot] Communication services started",
        }));
    EXPECT_TRUE(log.At(info).empty());

    // States arrive, but nothing watches them: the client never counts as connected.
    EXPECT_TRUE(WaitFor([&] { return client->rt_states_sub.sample_count.load() > 0; }, 5000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(client->connected.load());
    EXPECT_EQ(arm->heartbeat_count(), 0u);

    // Waits for the arm to see the client before making the remote call.
    arm->WaitForClient(3000ms);
    std::string version;
    EXPECT_EQ(client->operations_rpc.RequestServerVersion(version).code, GENERAL_OK);

    // The unstarted services answer with their defaults.
    log.Clear();
    // The publisher was never created, so Publish fails with GENERAL_FAULT and logs one error, and
    // the stream and event log stay empty.
    EXPECT_EQ(client->motion_commands_pub.Publish().code, GENERAL_FAULT);
    EXPECT_EQ(log.Count(err, "[varnik::oka::Robot] Failed to publish motion commands message"), 1u);
    EXPECT_FALSE(client->data_stream.SampleReceived());
    EXPECT_TRUE(client->data_stream.GetRobotStates().link_position.empty());
    EXPECT_TRUE(client->log_event.events().empty());

    log.Clear();
    client.reset();
    // With no monitors started, destruction writes no debug lines, only the info-level exit line.
    EXPECT_EQ(log.At(debug), std::vector<std::string>{});
    EXPECT_EQ(log.At(info), std::vector<std::string>{">>>>> Varnik OKA exited <<<<<"});
    arm->Stop();
}

} // namespace
} // namespace varnik::oka_impl
