// A robot pair against two simulated controllers: construction (parallel connection, failure wording,
// lifetime), world-frame states and the operations that run the arms one after the other.

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeindex>

#include <gtest/gtest.h>

#include "sim_support.h"
#include "test_support.h"
#include "varnik/oka/robot.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt::test {
namespace {

using std::chrono::milliseconds;
using Translations = std::pair<std::array<double, 3>, std::array<double, 3>>;

namespace procedure = oka_impl::procedure;
// The goodbye line the pair logs when it ends; the tests count it to show that it appears exactly
// once, both after a normal reset and when construction throws.
const std::string kExitLine = ">>>>> Varnik ZOLT exited <<<<<";

// A reply rule that is not dropped and not delayed. With it set for Enable on an arm, the pair
// throws "Failed to deliver the request" naming that arm.
sim::ReplyRule Refuse() { return sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1}; }

// True when the arm stops receiving heartbeats, i.e. no robot holds a connection to it any more.
bool Released(const sim::ArmSimulator& arm)
{
    // The first pause lets heartbeats already on their way from a robot that has just let go
    // arrive before the baseline is read. The 300 ms window after it must then see no new
    // heartbeat at all, or the arm counts as still held.
    std::this_thread::sleep_for(milliseconds(150));
    const auto before = arm.heartbeat_count();
    std::this_thread::sleep_for(milliseconds(300));
    return arm.heartbeat_count() == before;
}

// Both simulators live for the whole suite. They are released from their unique_ptr into static
// raw pointers and deleted once in TearDownTestSuite, so every test and every case reuses the same
// two arms.
class RobotPairConstruction : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        left_ = StartArm().release();
        right_ = StartArm().release();
    }
    static void TearDownTestSuite()
    {
        delete left_;
        delete right_;
    }
    // Undoes everything a test or case may change on the arms: reply rules, version, paused states
    // and records. Case loops also call it by hand between cases, because gtest only runs it after
    // the whole test.
    void TearDown() override
    {
        for (auto* arm : {left_, right_}) {
            arm->ClearReplyRules();
            arm->SetVersion("v1.8");
            arm->SetRealtimeStatesPaused(false);
            arm->ClearRecords();
        }
    }

    static std::string serial(const sim::ArmSimulator* arm) { return arm->options().serial; }

    static sim::ArmSimulator* left_;
    static sim::ArmSimulator* right_;
};

sim::ArmSimulator* RobotPairConstruction::left_ = nullptr;
sim::ArmSimulator* RobotPairConstruction::right_ = nullptr;

TEST_F(RobotPairConstruction, ConnectsBothArmsAtOnce)
{
    // Neither arm can connect while its real-time states are held back, yet a connecting robot sends
    // heartbeats from the start: heartbeats at both arms mean that both connections are under way at once.
    left_->SetRealtimeStatesPaused(true);
    right_->SetRealtimeStatesPaused(true);
    // Construction runs on another thread so that this thread can watch the heartbeats while both
    // connections are held back by the paused states.
    auto construction = std::async(std::launch::async, [] {
        return std::make_unique<RobotPair>(
            std::pair{serial(left_), serial(right_)}, Translations{}, kLoopback);
    });
    const auto finished = [&] { return construction.wait_for(milliseconds(0)) == std::future_status::ready; };
    // The predicate also ends the wait if construction finishes early, for example by throwing.
    // The trailing !finished() then makes the result false, so heartbeats only count while
    // construction is still blocked.
    const bool both_connecting
        = WaitFor(
              [&] { return (left_->heartbeat_count() > 0 && right_->heartbeat_count() > 0) || finished(); },
              milliseconds(10000))
        && !finished();
    // Both arms are resumed before get() so that construction can complete. Otherwise get() would
    // wait for the connection timeout.
    left_->SetRealtimeStatesPaused(false);
    right_->SetRealtimeStatesPaused(false);
    EXPECT_TRUE(both_connecting) << "the second arm's connection did not start while the first was under way";
    // Released in time the arms connect; on a slow machine the connection wait may have run out meanwhile.
    try {
        // get() rethrows whatever the construction thread threw. A timeout is accepted as long as
        // it names one of the two arms in the pair's wording.
        construction.get();
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_TRUE(message.rfind("[varnik::zolt::RobotPair](first) Failed to connect to [", 0) == 0
            || message.rfind("[varnik::zolt::RobotPair](second) Failed to connect to [", 0) == 0)
            << message;
    }
}

TEST_F(RobotPairConstruction, HandsOutBothArmsAndSaysGoodbyeOnce)
{
    LogCapture log;
    const Translations translations{{{0.25, -1.5, 0.0}}, {{0.0, 0.0, 2.0}}};
    auto pair
        = std::make_unique<RobotPair>(std::pair{serial(left_), serial(right_)}, translations, kLoopback);

    // The first two info lines are the banner and the connecting line naming both serials, in
    // first-then-second order.
    const auto lines = log.At(spdlog::level::info);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "| | | | | | | | | |  Varnik ZOLT v1.1  | | | | | | | | | |");
    EXPECT_EQ(lines[1],
        "[varnik::zolt::RobotPair] Connecting to robot pair [" + serial(left_) + "]-[" + serial(right_)
            + "] ...");

    EXPECT_TRUE(pair->connected());
    // instances() hands out shares of both robots. These shares are what keep the robots alive
    // after the pair is reset.
    auto robots = pair->instances();
    ASSERT_TRUE(robots.first && robots.second);
    EXPECT_EQ(robots.first->info().serial_num, serial(left_));
    EXPECT_EQ(robots.second->info().serial_num, serial(right_));

    // The translations are in effect: the reported TCP positions are the arms' own raised by them.
    const auto own = std::pair{robots.first->states(), robots.second->states()};
    const auto world = pair->states();
    // Only the three position elements are compared here. For example, the first arm's world x
    // must be its own x plus 0.25, and its world y its own y minus 1.5.
    for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(world.first.tcp_pose[axis], own.first.tcp_pose[axis] + translations.first[axis], 1e-6);
        EXPECT_NEAR(world.second.tcp_pose[axis], own.second.tcp_pose[axis] + translations.second[axis], 1e-6);
    }

    // A caller's share keeps both robots alive after the pair, which says goodbye exactly once.
    pair.reset();
    EXPECT_EQ(log.Count(spdlog::level::info, kExitLine), 1u);
    EXPECT_TRUE(robots.first->connected());
    EXPECT_TRUE(robots.second->connected());
    // robots.first still holds the left robot, so its heartbeats go on and Released must report
    // false.
    EXPECT_FALSE(Released(*left_));
    // Dropping the last shares ends both robots, so both simulators stop receiving heartbeats.
    robots = {};
    EXPECT_TRUE(Released(*left_));
    EXPECT_TRUE(Released(*right_));
}

TEST_F(RobotPairConstruction, FailureNamesTheArmAfterBothAttemptsEnded)
{
    // A fresh serial that no running simulator answers to, so connecting to it can only fail.
    const std::string unreachable = UniqueSerial();
    const struct {
        const char* label;
        std::function<std::pair<std::string, std::string>()> serials;
        std::function<void()> arrange;
        std::type_index type;
        std::string message; // exact, unless `message_starts` is set
        bool message_starts;
        sim::ArmSimulator* connected_arm; // the arm that did connect and must be released, if any
    } cases[] = {
        {"first serial malformed",
            [] {
                // The right arm's attempt is valid and connects; the pair must still release it
                // when the first serial is refused.
                return std::pair{std::string("Zerak4-12-34"), serial(right_)};
            },
            [] {}, typeid(std::invalid_argument),
            "[varnik::zolt::RobotPair](first) Format of the provided robot serial number [Zerak4-12-34] is "
            "invalid",
            false, right_},
        {"second unreachable",
            [&] {
                return std::pair{serial(left_), unreachable};
            },
            [] {}, typeid(std::runtime_error),
            "[varnik::zolt::RobotPair](second) Failed to connect to [" + unreachable + "]", true, left_},
        {"second version differs",
            [] {
                // Both serials are valid. The arrange step makes the right simulator report v1.9,
                // so only the second arm fails its version check. TearDown sets it back to v1.8.
                return std::pair{serial(left_), serial(right_)};
            },
            [] { right_->SetVersion("v1.9"); }, typeid(std::logic_error),
            "[varnik::zolt::RobotPair](second) Version of this client is incompatible with robot ["
                + serial(right_) + "]",
            false, left_},
        {"both fail: only the first is reported",
            [] {
                // Neither arm can connect, so no simulator needs to be checked for release, and
                // the error must name the first arm.
                return std::pair{std::string("Unknown-1"), std::string("x")};
            },
            [] {}, typeid(std::logic_error),
            "[varnik::zolt::RobotPair](first) Robot model [Unknown] is not supported", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The arrange step runs before the capture and before construction, so the simulator
        // already answers differently when the pair connects.
        c.arrange();
        LogCapture log;
        try {
            RobotPair pair(c.serials(), {}, kLoopback);
            ADD_FAILURE() << "constructed";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.type) << typeid(error).name();
            const std::string message = error.what();
            EXPECT_EQ(c.message_starts ? message.substr(0, c.message.size()) : message, c.message);
        }
        // The goodbye line is logged exactly once even when construction throws.
        EXPECT_EQ(log.Count(spdlog::level::info, kExitLine), 1u);
        if (c.connected_arm != nullptr) {
            // The other arm's attempt ran to its end before the error left, and that robot went with the
            // pair.
            EXPECT_EQ(c.connected_arm->requests(procedure::kServerVersion).size(), 1u);
            EXPECT_TRUE(Released(*c.connected_arm));
        }
        // Resets reply rules, version and records so the next case starts from the suite's
        // defaults.
        TearDown();
    }
}

// A translation that is not a number would make every world-frame state and target NaN: refused before
// either arm is asked anything.
TEST_F(RobotPairConstruction, RefusesNonFiniteTranslations)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Translations cases[] = {
        {{{nan, 0, 0}}, {{0, 0, 0}}},
        {{{0, 0, 0}}, {{0, 0, -inf}}},
        {{{0, inf, 0}}, {{0, 0, 0}}},
    };
    // Records are cleared here so that the empty-request checks at the end see only what these
    // three constructions sent.
    left_->ClearRecords();
    right_->ClearRecords();
    for (const auto& translations : cases) {
        LogCapture log;
        ExpectThrowExactly<std::invalid_argument>(
            [&] {
                RobotPair pair({serial(left_), serial(right_)}, translations, kLoopback);
            },
            "[varnik::zolt::RobotPair] Input parameter [translations_in_world] holds a value that is not a "
            "number or infinite");
        EXPECT_EQ(log.Count(kExitLine), 1);
    }
    EXPECT_TRUE(left_->requests().empty());
    EXPECT_TRUE(right_->requests().empty());
}

// One pair for the operations in sequence, its bases apart in the world frame.
class RobotPairInSequence : public SimulatedPairTest {
protected:
    // One pair for the whole suite, built with the translations below. pair_, left_ and right_ are
    // set up by SimulatedPairTest.
    static void SetUpTestSuite() { StartPair(kTranslations); }
    void TearDown() override
    {
        for (auto* arm : {left_, right_}) {
            arm->ClearReplyRules();
            arm->SetEstopPressed(false);
        }
        // A released e-stop leaves the arm unenabled until it is enabled again.
        const auto robots = pair_->instances();
        for (const auto& robot : {robots.first, robots.second}) {
            // The robot must see the e-stop as released before Enable can take effect. Enable is
            // sent only to an arm that is not already operational, and the loop then waits until
            // it is.
            ASSERT_TRUE(WaitFor([&] { return robot->estop_released(); }, kPairWait));
            if (!robot->operational()) {
                robot->Enable();
            }
            ASSERT_TRUE(WaitFor([&] { return robot->operational(); }, kPairWait));
        }
    }

    // The first base sits at (1, 2, 3) and the second at (-1, 0, 0) in the world frame.
    static inline const Translations kTranslations{{{1, 2, 3}}, {{-1, 0, 0}}};
};

TEST_F(RobotPairInSequence, StatesInTheWorldFrame)
{
    const auto robots = pair_->instances();
    const auto own = std::pair{robots.first->states(), robots.second->states()};
    const auto world = pair_->states();
    const auto check = [](const oka::RobotStates& arm, const oka::RobotStates& in_world,
                           const std::array<double, 3>& translation) {
        // Each pose has seven elements. The first three are a position and are shifted by the
        // translation; the other four are left exactly as the arm reports them.
        for (std::size_t i = 0; i < 7; ++i) {
            const double shift = i < 3 ? translation[i] : 0.0;
            EXPECT_NEAR(in_world.tcp_pose[i], arm.tcp_pose[i] + shift, 1e-6) << i;
            EXPECT_NEAR(in_world.flange_pose[i], arm.flange_pose[i] + shift, 1e-6) << i;
        }
        // Translating a base changes no joint position and no TCP velocity, so these must match
        // element for element.
        EXPECT_EQ(in_world.link_position, arm.link_position);
        EXPECT_EQ(in_world.tcp_velocity, arm.tcp_velocity);
    };
    check(own.first, world.first, kTranslations.first);
    check(own.second, world.second, kTranslations.second);
    // A guard that the shift is really applied: the first arm's translation raises z by 3, so
    // world and own z must differ by more than 2.9.
    EXPECT_GT(std::abs(world.first.tcp_pose[2] - own.first.tcp_pose[2]), 2.9);
}

TEST_F(RobotPairInSequence, EnableNamesTheFailingArmAndStopsThere)
{
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::type_index type;
        std::string message; // empty: success
        // How many Enable requests each arm must have received. Because Enable runs the arms in
        // sequence, a refusal by the first arm leaves the second unasked.
        std::size_t left_requests, right_requests;
    } cases[] = {
        {"both enabled", [] {}, typeid(void), "", 1, 1},
        {"second refuses: the first stays enabled",
            [] { right_->SetReplyRule(procedure::kEnable, Refuse()); }, typeid(std::runtime_error),
            "[varnik::zolt::RobotPair::Enable](second) Failed to deliver the request", 1, 1},
        {"first refuses: the second is not asked", [] { left_->SetReplyRule(procedure::kEnable, Refuse()); },
            typeid(std::runtime_error),
            "[varnik::zolt::RobotPair::Enable](first) Failed to deliver the request", 1, 0},
        {"first e-stop pressed: nothing sent",
            [] {
                left_->SetEstopPressed(true);
                // Enable is called only once the pair itself sees the pressed e-stop. Calling it
                // earlier could still send a request to the arm.
                ASSERT_TRUE(WaitFor([] { return !pair_->estop_released().first; }, kPairWait));
            },
            typeid(std::logic_error), "[varnik::zolt::RobotPair::Enable](first) E-stop is not released", 0,
            0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        // Records are cleared after arrange, so that only the requests sent by Enable are counted.
        left_->ClearRecords();
        right_->ClearRecords();
        try {
            pair_->Enable();
            EXPECT_TRUE(c.message.empty()) << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.type) << typeid(error).name();
            EXPECT_EQ(error.what(), c.message);
        }
        EXPECT_EQ(left_->requests(procedure::kEnable).size(), c.left_requests);
        EXPECT_EQ(right_->requests(procedure::kEnable).size(), c.right_requests);
        // Releases the e-stop and enables both arms again, so that each case starts with both arms
        // operational.
        TearDown();
    }
}

// Values an arm cannot send are refused by that arm before it sends anything, and the pair reports them
// with its per-arm wording (as the type of its catching clause). An arm run in sequence after a refused
// first arm is not asked at all.
TEST_F(RobotPairInSequence, ValuesAnArmCannotSendAreRefusedWithTheArmNamed)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto robots = pair_->instances();
    // The home posture sets the joint count for the vectors below, so each one has as many
    // elements as the arm has joints.
    const std::vector<double> home = robots.first->states().link_position;
    const std::vector<double> zeros(home.size(), 0.0);
    const std::vector<double> ones(home.size(), 1.0);
    const std::array<double, 6> six{};
    const std::array<double, 7> frame = {0, 0, 0, 1, 0, 0, 0};
    // A world-frame pose that stays beyond the float range in either base frame.
    const std::array<double, 7> far_pose = {1e39, 0, 0, 1, 0, 0, 0};
    // Each arm's current world-frame pose is a valid target, so in every case only the
    // deliberately bad argument is refused.
    const std::array<double, 7> pose = pair_->states().first.tcp_pose;
    const std::array<double, 7> pose_right = pair_->states().second.tcp_pose;
    const std::array<double, 6> K_x = {100, 100, 100, 10, 10, 10};
    const std::array<double, 6> Z_x = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    std::array<double, 6> nan_K_x = K_x;
    nan_K_x[2] = nan;
    std::vector<double> nan_positions = home;
    nan_positions[1] = nan;
    std::array<double, 7> inf_frame = frame;
    inf_frame[2] = -inf;

    const std::string not_a_number = " holds a value that is not a number or infinite";
    const struct {
        const char* label;
        oka::Mode mode;
        std::function<void()> call;
        std::type_index type;
        std::string message;
        bool first_sends, second_sends; // whether each arm still sends
    } cases[] = {
        {"in sequence, first refused: the second not asked", oka::Mode::RT_JOINT_POSITION,
            [&] {
                // This stream runs the arms in sequence: the NaN in the first arm's positions is
                // refused before the second arm sees anything.
                pair_->StreamJointPosition({nan_positions, home}, {zeros, zeros}, {zeros, zeros});
            },
            typeid(std::invalid_argument),
            "[varnik::zolt::RobotPair::StreamJointPosition](first) Input parameter [positions]"
                + not_a_number,
            false, false},
        {"in sequence, second refused after the first sent", oka::Mode::RT_CARTESIAN_MOTION_FORCE,
            [&] {
                // The first arm sends its valid pose. The second arm's far pose is beyond the
                // float range in its own base frame, so it is refused with logic_error after the
                // first arm has already sent.
                pair_->StreamCartesianMotionForce({pose, far_pose}, {six, six}, {six, six}, {six, six});
            },
            typeid(std::logic_error),
            "[varnik::zolt::RobotPair::StreamCartesianMotionForce](second) Input parameter [pose] is outside "
            "the range the controller accepts",
            true, false},
        {"in parallel, first refused, the second sends", oka::Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&] {
                // The {inf, 1} pair makes only the first arm's max_linear_vel infinite. Because
                // these calls run in parallel, the second arm still sends.
                pair_->SendCartesianMotionForce(
                    {pose, pose_right}, {six, six}, {six, six}, {inf, 1}, {1, 1}, {1, 1}, {1, 1});
            },
            typeid(std::invalid_argument),
            "[varnik::zolt::RobotPair::SendCartesianMotionForce](first) Input parameter [max_linear_vel]"
                + not_a_number,
            false, true},
        {"settings in parallel, second refused", oka::Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&] {
                pair_->SetCartesianImpedance({K_x, nan_K_x}, {Z_x, Z_x});
            },
            typeid(std::invalid_argument),
            "[varnik::zolt::RobotPair::SetCartesianImpedance](second) Input parameter [K_x]" + not_a_number,
            true, false},
        {"frame in parallel, first refused", oka::Mode::NRT_CARTESIAN_MOTION_FORCE,
            [&] {
                pair_->SetForceControlFrame(
                    {oka::CoordType::WORLD, oka::CoordType::WORLD}, {inf_frame, frame});
            },
            typeid(std::logic_error),
            "[varnik::zolt::RobotPair::SetForceControlFrame](first) Input parameter [T_in_root]"
                + not_a_number,
            false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The mode is switched only when the case needs a different one. The wait uses WaitFor's
        // default timeout.
        if (pair_->mode() != std::pair{c.mode, c.mode}) {
            pair_->SwitchMode(c.mode);
            ASSERT_TRUE(WaitFor([&] { return pair_->mode() == std::pair{c.mode, c.mode}; }));
        }
        // Clears both simulators' records, so that the count below reflects only this call.
        ClearRecords();
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::type_index(typeid(error)), c.type) << typeid(error).name();
            EXPECT_EQ(error.what(), c.message);
        }
        // Commands are not acknowledged: give one in flight time to arrive.
        std::this_thread::sleep_for(milliseconds(100));
        // Commands and requests are added together, so each arm that sends must show exactly one
        // item of either kind.
        const auto sent
            = [](const sim::ArmSimulator& arm) { return arm.motion_command_count() + arm.requests().size(); };
        EXPECT_EQ(sent(*left_), c.first_sends ? 1U : 0U);
        EXPECT_EQ(sent(*right_), c.second_sends ? 1U : 0U);
    }
    // Ends the motion mode left by the last case before the next test uses the pair.
    pair_->Stop();
}

TEST_F(RobotPairInSequence, GettersReadEachArm)
{
    left_->SetPlans({"left-a", "left-b"});
    right_->SetPlans({"right-a"});
    EXPECT_EQ(pair_->plan_list(),
        (std::pair<std::vector<std::string>, std::vector<std::string>>{{"left-a", "left-b"}, {"right-a"}}));

    // Only input 4 of the right arm is set, to show that each side of the pair is read from its
    // own arm.
    std::array<bool, 18> inputs{};
    inputs[4] = true;
    right_->SetDigitalInputs(inputs);
    // The inputs reach the pair through the arm's states, so the test waits rather than reading
    // them at once.
    ASSERT_TRUE(WaitFor([&] { return pair_->digital_inputs().second[4]; }, kPairWait));
    EXPECT_FALSE(pair_->digital_inputs().first[4]);
    right_->SetDigitalInputs({});

    EXPECT_TRUE(pair_->connected());
    EXPECT_TRUE(pair_->operational());
    EXPECT_EQ(pair_->mode(), (std::pair{oka::Mode::IDLE, oka::Mode::IDLE}));
    EXPECT_EQ(pair_->info().second.serial_num, right_->options().serial);

    // A lost arm makes the pair unconnected.
    right_->SetRealtimeStatesPaused(true);
    EXPECT_TRUE(WaitFor([] { return !pair_->connected(); }, kPairWait));
    right_->SetRealtimeStatesPaused(false);
    EXPECT_TRUE(WaitFor([] { return pair_->connected(); }, kPairWait));
}

} // namespace
} // namespace varnik::zolt::test
