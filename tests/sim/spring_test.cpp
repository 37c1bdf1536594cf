// The spring between two simulated arms: its force law, one end's view of it, and what joining refuses.

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "spring_end.h"
#include "varnik/sim/arm_simulator.h"
#include "varnik/sim/spring.h"

namespace varnik::sim {
namespace {

using Point = std::array<double, 3>;

void ExpectNear(const Point& actual, const Point& expected)
{
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(actual[axis], expected[axis], 1e-12) << "axis " << axis;
    }
}

TEST(Spring, PullsAlongTheLineByStiffnessTimesStretch)
{
    struct Case {
        const char* name;
        Point self, other;
        double rest_length;
        Point force;
    };
    const Case cases[] = {
        {"stretched: towards the other end", {0, 0, 0}, {0, 0.5, 0}, 0.4, {0, 100, 0}},
        {"compressed: away from it", {0, 0, 0}, {0, 0.5, 0}, 0.6, {0, -100, 0}},
        {"at rest", {1, 2, 3}, {1, 2, 3.5}, 0.5, {0, 0, 0}},
        {"along a diagonal", {0, 0, 0}, {0.3, 0.4, 0}, 0.4, {60, 80, 0}},
        {"the ends coincide", {1, 1, 1}, {1, 1, 1}, 0.4, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectNear(SpringForce(c.self, c.other, 1000.0, c.rest_length), c.force);
    }
}

TEST(Spring, EachEndSeesTheOtherInTheWorldAndReportsInItsTcpFrame)
{
    auto shared = std::make_shared<SpringEnd::Shared>();
    SpringEnd first(shared, 0, {0, 0.25, 0}, 1000.0, 0.5);
    SpringEnd second(shared, 1, {0, -0.25, 0}, 1000.0, 0.5);
    // Nothing until the other end has reported.
    EXPECT_EQ(first.WrenchInTcp({0.4, -0.25, 0.3, 1, 0, 0, 0}), (std::array<double, 6>{}));
    // The second TCP 0.502 m away in -y (world): 2 N on each, towards the other.
    const auto on_second = second.WrenchInTcp({0.4, 0.748, 0.3, 1, 0, 0, 0});
    EXPECT_NEAR(on_second[1], 2.0, 1e-9);
    // The first TCP turned half about z: the world's -y pull is +y in its own frame.
    const auto on_first = first.WrenchInTcp({0.4, -0.25, 0.3, 0, 0, 0, 1});
    EXPECT_NEAR(on_first[0], 0.0, 1e-9);
    EXPECT_NEAR(on_first[1], 2.0, 1e-9);
    EXPECT_EQ(on_first[3], 0.0);
}

TEST(Spring, LettingGoOfOneEndLetsGoOfBoth)
{
    ArmSimulator::Options options;
    options.serial = "Zerak4-1";
    ArmSimulator a(options), b(options), other(options);
    const std::array<double, 7> at_origin{0, 0, 0, 1, 0, 0, 0};
    const std::array<double, 7> half_a_metre_away{0, 0.5, 0, 1, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void()> let_go; // of the spring between a and b, by a
    };
    const Case cases[] = {
        {"a holds nothing any more", [&] { a.AttachSpring(nullptr); }},
        {"a is joined to another arm",
            [&] {
                JoinBySpring(a, other, {1000, 0.4, {}, {}});
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<SpringEnd::Shared>();
        auto a_end = std::make_shared<SpringEnd>(shared, 0, Point{}, 1000.0, 0.4);
        auto b_end = std::make_shared<SpringEnd>(shared, 1, Point{}, 1000.0, 0.4);
        a.AttachSpring(a_end);
        b.AttachSpring(b_end);
        a_end->WrenchInTcp(at_origin);
        ASSERT_NEAR(b_end->WrenchInTcp(half_a_metre_away)[1], -100.0, 1e-9);
        c.let_go();
        // b no longer feels a pull towards where a's TCP last was.
        EXPECT_EQ(b_end->WrenchInTcp(half_a_metre_away), (std::array<double, 6>{}));
    }
}

TEST(Spring, JoiningRefusesWhatNoSpringCouldBe)
{
    ArmSimulator::Options options;
    options.serial = "Zerak4-1";
    ArmSimulator a(options), b(options);
    const double nan = std::nan("");
    EXPECT_THROW(JoinBySpring(a, a, {1000, 0.5, {}, {}}), std::invalid_argument);
    EXPECT_THROW(JoinBySpring(a, b, {-1, 0.5, {}, {}}), std::invalid_argument);
    EXPECT_THROW(JoinBySpring(a, b, {1000, nan, {}, {}}), std::invalid_argument);
    EXPECT_THROW(JoinBySpring(a, b, {1000, 0.5, {nan, 0, 0}, {}}), std::invalid_argument);
    EXPECT_NO_THROW(JoinBySpring(a, b, {1000, 0.5, {0, 0.25, 0}, {0, -0.25, 0}}));
}

} // namespace
} // namespace varnik::sim
