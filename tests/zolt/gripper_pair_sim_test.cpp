// The gripper pair against two simulated arms with their grippers: enabling by name, commands on both arms
// at once, and a Stop that reaches only the selected arm.

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sim_support.h"
#include "test_support.h"
#include "varnik/oka_impl/remote_ids.h"
#include "varnik/zolt/gripper_pair.h"
#include "varnik/zolt/robot_pair.h"

namespace varnik::zolt::test {
namespace {

using namespace varnik::oka_impl;

class GripperPairSimTest : public SimulatedPairTest {
protected:
    static void SetUpTestSuite() { StartPair({}); }
    void SetUp() override
    {
        for (auto* arm : {left_, right_}) {
            arm->SetGripperObjectWidth(std::nullopt);
            arm->SetGripperWidth(0.04);
        }
        SimulatedPairTest::SetUp();
    }
    static bool Settled(const sim::ArmSimulator& arm, double width)
    {
        return std::abs(arm.gripper_width() - width) < 1e-6;
    }
};

TEST_F(GripperPairSimTest, EnableByNameThenMoveAndGraspOnBothArms)
{
    GripperPair grippers(*pair_);
    // A name the first arm does not have: the second arm is not tried.
    ExpectThrowExactly<std::invalid_argument>(
        [&] {
            grippers.Enable({"Nope", "Gripper"});
        },
        "[varnik::zolt::GripperPair::Enable](first) The specified gripper [Nope] does not exist");
    EXPECT_TRUE(right_->requests(procedure::kEnableDevice).empty());

    grippers.Enable({"Gripper", "Gripper"});
    EXPECT_EQ(left_->devices().at("Gripper"), true);
    EXPECT_EQ(right_->devices().at("Gripper"), true);
    const auto params = grippers.params();
    EXPECT_EQ(params.first.name, "Gripper");
    EXPECT_NEAR(params.second.max_width, 0.08, 1e-6);

    grippers.Move({0.06, 0.02}, {0.1, 0.1}, {10, 10});
    ASSERT_TRUE(WaitFor([] { return Settled(*left_, 0.06) && Settled(*right_, 0.02); }, kPairWait))
        << left_->gripper_width() << " " << right_->gripper_width();

    // Objects of different widths: each arm closes on its own and presses with its own force.
    left_->SetGripperObjectWidth(0.03);
    right_->SetGripperObjectWidth(0.01);
    grippers.Grasp({25.0, 30.0});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto states = grippers.states();
            return !states.first.is_moving && !states.second.is_moving
                && std::abs(states.first.width - 0.03) < 1e-6 && std::abs(states.second.width - 0.01) < 1e-6;
        },
        kPairWait));
    const auto states = grippers.states();
    EXPECT_NEAR(states.first.force, 25.0, 1e-4);
    EXPECT_NEAR(states.second.force, 30.0, 1e-4);

    grippers.Disable({true, true});
    EXPECT_EQ(left_->devices().at("Gripper"), false);
    EXPECT_EQ(right_->devices().at("Gripper"), false);
    // Nothing enabled through the pair any more: the commands send nothing.
    ClearRecords();
    grippers.Init();
    grippers.Stop();
    EXPECT_TRUE(left_->requests(procedure::kCommandDevice).empty());
    EXPECT_TRUE(right_->requests(procedure::kCommandDevice).empty());
}

TEST_F(GripperPairSimTest, StopReachesOnlyTheSelectedArm)
{
    GripperPair grippers(*pair_);
    grippers.Enable({"Gripper", "Gripper"});
    // Closing from 40 mm to nothing at 10 mm/s takes four seconds.
    grippers.Move({0.0, 0.0}, {0.01, 0.01}, {10, 10});
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto states = grippers.states();
            return states.first.is_moving && states.second.is_moving;
        },
        kPairWait));
    ClearRecords();

    grippers.Stop({false, true});
    EXPECT_TRUE(left_->requests(procedure::kCommandDevice).empty());
    ASSERT_EQ(right_->requests(procedure::kCommandDevice).size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return !grippers.states().second.is_moving; }, kPairWait));
    const double held = right_->gripper_width();
    EXPECT_GT(held, 0.01);
    EXPECT_TRUE(grippers.states().first.is_moving) << "the first arm's gripper goes on closing";
    EXPECT_LT(std::abs(right_->gripper_width() - held), 1e-3);

    grippers.Stop();
    grippers.Disable({true, true});
}

} // namespace
} // namespace varnik::zolt::test
