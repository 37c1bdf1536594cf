// A robot pair against two simulated controllers: construction (parallel connection, failure wording,
// lifetime), world-frame states and the operations that run the arms one after the other.

#include <chrono>
#include <cmath>
#include <future>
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
const std::string kExitLine = ">>>>> Varnik ZOLT exited <<<<<";

sim::ReplyRule Refuse() { return sim::ReplyRule{false, milliseconds(0), true, std::nullopt, -1}; }

// True when the arm stops receiving heartbeats, i.e. no robot holds a connection to it any more.
bool Released(const sim::ArmSimulator& arm)
{
    std::this_thread::sleep_for(milliseconds(150));
    const auto before = arm.heartbeat_count();
    std::this_thread::sleep_for(milliseconds(300));
    return arm.heartbeat_count() == before;
}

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
    auto construction = std::async(std::launch::async, [] {
        return std::make_unique<RobotPair>(
            std::pair{serial(left_), serial(right_)}, Translations{}, kLoopback);
    });
    const auto finished = [&] { return construction.wait_for(milliseconds(0)) == std::future_status::ready; };
    const bool both_connecting
        = WaitFor(
              [&] { return (left_->heartbeat_count() > 0 && right_->heartbeat_count() > 0) || finished(); },
              milliseconds(10000))
        && !finished();
    left_->SetRealtimeStatesPaused(false);
    right_->SetRealtimeStatesPaused(false);
    EXPECT_TRUE(both_connecting) << "the second arm's connection did not start while the first was under way";
    // Released in time the arms connect; on a slow machine the connection wait may have run out meanwhile.
    try {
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

    const auto lines = log.info_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "| | | | | | | | | |  Varnik ZOLT v1.1  | | | | | | | | | |");
    EXPECT_EQ(lines[1],
        "[varnik::zolt::RobotPair] Connecting to robot pair [" + serial(left_) + "]-[" + serial(right_)
            + "] ...");

    EXPECT_TRUE(pair->connected());
    auto robots = pair->instances();
    ASSERT_TRUE(robots.first && robots.second);
    EXPECT_EQ(robots.first->info().serial_num, serial(left_));
    EXPECT_EQ(robots.second->info().serial_num, serial(right_));

    // The translations are in effect: the reported TCP positions are the arms' own raised by them.
    const auto own = std::pair{robots.first->states(), robots.second->states()};
    const auto world = pair->states();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(world.first.tcp_pose[axis], own.first.tcp_pose[axis] + translations.first[axis], 1e-6);
        EXPECT_NEAR(world.second.tcp_pose[axis], own.second.tcp_pose[axis] + translations.second[axis], 1e-6);
    }

    // A caller's share keeps both robots alive after the pair, which says goodbye exactly once.
    pair.reset();
    EXPECT_EQ(log.Count(kExitLine), 1);
    EXPECT_TRUE(robots.first->connected());
    EXPECT_TRUE(robots.second->connected());
    EXPECT_FALSE(Released(*left_));
    robots = {};
    EXPECT_TRUE(Released(*left_));
    EXPECT_TRUE(Released(*right_));
}

TEST_F(RobotPairConstruction, FailureNamesTheArmAfterBothAttemptsEnded)
{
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
                return std::pair{serial(left_), serial(right_)};
            },
            [] { right_->SetVersion("v1.9"); }, typeid(std::logic_error),
            "[varnik::zolt::RobotPair](second) Version of this client is incompatible with robot ["
                + serial(right_) + "]",
            false, left_},
        {"both fail: only the first is reported",
            [] {
                return std::pair{std::string("Unknown-1"), std::string("x")};
            },
            [] {}, typeid(std::logic_error),
            "[varnik::zolt::RobotPair](first) Robot model [Unknown] is not supported", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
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
        EXPECT_EQ(log.Count(kExitLine), 1);
        if (c.connected_arm != nullptr) {
            // The other arm's attempt ran to its end before the error left, and that robot went with the
            // pair.
            EXPECT_EQ(c.connected_arm->requests(procedure::kServerVersion).size(), 1u);
            EXPECT_TRUE(Released(*c.connected_arm));
        }
        TearDown();
    }
}

// One pair for the operations in sequence, its bases apart in the world frame.
class RobotPairInSequence : public SimulatedPairTest {
protected:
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
            ASSERT_TRUE(WaitFor([&] { return robot->estop_released(); }));
            if (!robot->operational()) {
                robot->Enable();
            }
            ASSERT_TRUE(WaitFor([&] { return robot->operational(); }));
        }
    }

    static inline const Translations kTranslations{{{1, 2, 3}}, {{-1, 0, 0}}};
};

TEST_F(RobotPairInSequence, StatesInTheWorldFrame)
{
    const auto robots = pair_->instances();
    const auto own = std::pair{robots.first->states(), robots.second->states()};
    const auto world = pair_->states();
    const auto check = [](const oka::RobotStates& arm, const oka::RobotStates& in_world,
                           const std::array<double, 3>& translation) {
        for (std::size_t i = 0; i < 7; ++i) {
            const double shift = i < 3 ? translation[i] : 0.0;
            EXPECT_NEAR(in_world.tcp_pose[i], arm.tcp_pose[i] + shift, 1e-6) << i;
            EXPECT_NEAR(in_world.flange_pose[i], arm.flange_pose[i] + shift, 1e-6) << i;
        }
        EXPECT_EQ(in_world.link_position, arm.link_position);
        EXPECT_EQ(in_world.tcp_velocity, arm.tcp_velocity);
    };
    check(own.first, world.first, kTranslations.first);
    check(own.second, world.second, kTranslations.second);
    EXPECT_GT(std::abs(world.first.tcp_pose[2] - own.first.tcp_pose[2]), 2.9);
}

TEST_F(RobotPairInSequence, EnableNamesTheFailingArmAndStopsThere)
{
    const struct {
        const char* label;
        std::function<void()> arrange;
        std::type_index type;
        std::string message; // empty: success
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
                ASSERT_TRUE(WaitFor([] { return !pair_->estop_released().first; }));
            },
            typeid(std::logic_error), "[varnik::zolt::RobotPair::Enable](first) E-stop is not released", 0,
            0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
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
        TearDown();
    }
}

TEST_F(RobotPairInSequence, GettersReadEachArm)
{
    left_->SetPlans({"left-a", "left-b"});
    right_->SetPlans({"right-a"});
    EXPECT_EQ(pair_->plan_list(),
        (std::pair<std::vector<std::string>, std::vector<std::string>>{{"left-a", "left-b"}, {"right-a"}}));

    std::array<bool, 18> inputs{};
    inputs[4] = true;
    right_->SetDigitalInputs(inputs);
    ASSERT_TRUE(WaitFor([&] { return pair_->digital_inputs().second[4]; }));
    EXPECT_FALSE(pair_->digital_inputs().first[4]);
    right_->SetDigitalInputs({});

    EXPECT_TRUE(pair_->connected());
    EXPECT_TRUE(pair_->operational());
    EXPECT_EQ(pair_->mode(), (std::pair{oka::Mode::IDLE, oka::Mode::IDLE}));
    EXPECT_EQ(pair_->info().second.serial_num, right_->options().serial);

    // A lost arm makes the pair unconnected.
    right_->SetRealtimeStatesPaused(true);
    EXPECT_TRUE(WaitFor([] { return !pair_->connected(); }));
    right_->SetRealtimeStatesPaused(false);
    EXPECT_TRUE(WaitFor([] { return pair_->connected(); }));
}

} // namespace
} // namespace varnik::zolt::test
