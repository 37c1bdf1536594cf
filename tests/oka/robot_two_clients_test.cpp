// Two robots connected to one arm at once, as two objects of one program or two programs: every client of
// the arm reads the same reply topics, and each must take only the replies to its own requests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "robot_test_support.h"

namespace varnik::oka::test {
namespace {

namespace procedure = oka_impl::procedure;
namespace data_request = oka_impl::data_request;
using std::chrono::milliseconds;

// The second robot connects while the first keeps calling the arm, and both go on working. Before replies
// were told apart by their requester, the second robot's version request took one of the first robot's
// replies, and the first robot's calls lost theirs.
TEST(RobotTwoClients, SecondRobotConnectsWhileTheFirstIsCalling)
{
    SimulatedArm arm("Zerak4");
    arm.simulator->SetPlans({"pick", "place"});
    const auto first = arm.Connect();

    std::atomic<bool> stop{false};
    std::atomic<int> first_calls{0};
    std::atomic<int> first_failures{0};
    std::thread caller([&] {
        while (!stop.load()) {
            try {
                if (first->plan_list() == std::vector<std::string>{"pick", "place"}) {
                    ++first_calls;
                } else {
                    ++first_failures;
                }
            } catch (const std::exception&) {
                ++first_failures;
            }
        }
    });
    ASSERT_TRUE(WaitFor([&] { return first_calls.load() > 0; }));

    std::unique_ptr<Robot> second;
    EXPECT_NO_THROW(second = std::make_unique<Robot>(arm.serial(), kLoopback, false, false));
    if (second) {
        EXPECT_TRUE(second->connected());
        EXPECT_EQ(second->info().serial_num, arm.serial());
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(second->plan_list(), (std::vector<std::string>{"pick", "place"}));
        }
    }
    stop.store(true);
    caller.join();
    EXPECT_EQ(first_failures.load(), 0);
}

// Both robots call the same procedure; the arm refuses the first robot's request and, answering in order,
// sends that refusal before the second robot's answer. Only the first robot may see the refusal: both
// replies carry the same procedure id, so only the requester they name tells them apart.
TEST(RobotTwoClients, ReplyOfTheSameProcedureGoesOnlyToItsRequester)
{
    struct Case {
        std::string name;
        std::function<void(sim::ArmSimulator&, const sim::ReplyRule&)> set_rule;
        std::function<size_t(const sim::ArmSimulator&)> requests_received;
        std::function<void(Robot&)> call;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"operations service",
            [](sim::ArmSimulator& s, const sim::ReplyRule& r) { s.SetReplyRule(procedure::kPlanList, r); },
            [](const sim::ArmSimulator& s) { return s.requests(procedure::kPlanList).size(); },
            [](Robot& r) { r.plan_list(); }, "[varnik::oka::Robot::plan_list] No reply from the robot"},
        {"data service",
            [](sim::ArmSimulator& s, const sim::ReplyRule& r) {
                s.SetDataReplyRule(data_request::kPrimitiveStates, r);
            },
            [](const sim::ArmSimulator& s) {
                size_t count = 0;
                for (const auto& request : s.data_requests()) {
                    count += request.request_id == data_request::kPrimitiveStates ? 1 : 0;
                }
                return count;
            },
            [](Robot& r) { r.primitive_states(); },
            "[varnik::oka::Robot::primitive_states] No reply from the robot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedArm arm("Zerak4");
        const auto first = arm.Connect();
        const auto second = arm.Connect();

        // The first request is held long enough for the second one to be waiting when its refusal goes out.
        sim::ReplyRule held_refusal;
        held_refusal.delay = milliseconds(300);
        held_refusal.refuse = true;
        held_refusal.count = 1;
        c.set_rule(*arm.simulator, held_refusal);

        std::thread first_caller(
            [&] { ExpectThrowExactly<std::runtime_error>([&] { c.call(*first); }, c.refusal); });
        ASSERT_TRUE(WaitFor([&] { return c.requests_received(*arm.simulator) == 1; }));
        EXPECT_NO_THROW(c.call(*second));
        first_caller.join();
        EXPECT_EQ(c.requests_received(*arm.simulator), 2U);
    }
}

} // namespace
} // namespace varnik::oka::test
