// The client's start-up chain: which steps run and which state comes back, for steps reporting every kind
// of code. The client's start-up runs exactly this function over its services' start-up steps.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "start_chain.h"

namespace varnik::oka_impl {
namespace {

// A state with a code no producer makes and a category of its own, to show that the failing state comes
// back whole.
class OtherCategory : public QelStateCategory {
public:
    const char* name() const noexcept override { return "Other"; }
    const char* message(int32_t) const noexcept override { return "other"; }
};

TEST(StartChain, GoesOnOnlyForOkAndWarnings)
{
    static const OtherCategory other;
    struct Case {
        const char* name;
        std::vector<int32_t> codes;
        size_t steps_run;
        int32_t result;
        bool stopped; // the result is the stopping step's state, not the general OK
    };
    const std::vector<Case> cases = {
        {"all OK", {100000, 100000, 100000}, 3, 100000, false},
        {"a warning goes on", {100000, 200000, 100000}, 3, 100000, false},
        {"just below a fault goes on", {299999, 100000}, 2, 100000, false},
        {"a fault stops at once", {100000, 300000, 100000}, 2, 300000, true},
        {"a critical fault stops", {400000, 100000}, 1, 400000, true},
        {"code 0 is no success", {100000, 0, 100000}, 2, 0, true},
        {"a negative code is no success", {-5, 100000}, 1, -5, true},
        {"just below OK is no success", {99999, 100000}, 1, 99999, true},
        {"no steps", {}, 0, 100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t run = 0;
        std::vector<std::function<QelState()>> steps;
        for (const int32_t code : c.codes) {
            steps.emplace_back([&run, code] {
                ++run;
                return QelState{code, &other};
            });
        }
        const QelState state = RunStartChain(steps);
        EXPECT_EQ(run, c.steps_run);
        EXPECT_EQ(state.code, c.result);
        // A failing state is returned as the step made it; success is the general OK.
        EXPECT_EQ(state.category, c.stopped ? &other : &QelGeneralStateCategory());
    }
}

} // namespace
} // namespace varnik::oka_impl
