/*
 * Checks the general state category: the text for each code, the category's name, that every
 * thread gets one shared category object, and which codes count as OK or as accepted. A state
 * pairs an int32 code with a pointer to its category.
 */
#include "varnik/base/qel_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

TEST(QelStateTest, CategoryTextsForEveryCode)
{
    // Only the four exact codes have text; neighbours such as 100001 and 150000 and values outside
    // the range are unrecognized.
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {100000, "OK"},
        {200000, "Warning"},
        {300000, "Fault"},
        {400000, "Critical fault"},
        {0, "(unrecognized)"},
        {-100000, "(unrecognized)"},
        {500000, "(unrecognized)"},
        {150000, "(unrecognized)"},
        {100001, "(unrecognized)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::string(QelGeneralStateCategory().message(c.code)), c.text) << c.code;
    }
    EXPECT_EQ(std::string(QelGeneralStateCategory().name()), "General");
}

TEST(QelStateTest, OneCategoryObjectAcrossThreads)
{
    const QelStateCategory* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &QelGeneralStateCategory(); });
    std::thread b([&] { seen[1] = &QelGeneralStateCategory(); });
    a.join();
    b.join();
    // Both threads must get the same address, and _MakeQelState must put that same object into the
    // state it builds.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(_MakeQelState(GENERAL_FAULT).category, seen[0]);
}

TEST(QelStateTest, AcceptanceRules)
{
    // 299999 has no text yet is accepted, while 0 and -5 are not, so acceptance goes by the
    // number's range rather than by its being a known code; only GENERAL_OK counts as OK.
    const struct {
        int32_t code;
        bool ok;
        bool accepted;
    } cases[] = {
        {GENERAL_OK, true, true},
        {GENERAL_WARNING, false, true},
        {GENERAL_FAULT, false, false},
        {GENERAL_CRITICAL_FAULT, false, false},
        {0, false, false},
        {-5, false, false},
        {299999, false, true},
    };
    for (const auto& c : cases) {
        const QelState s{c.code, &QelGeneralStateCategory()};
        EXPECT_EQ(_IsQelOk(s), c.ok) << c.code;
        EXPECT_EQ(_IsQelAccepted(s), c.accepted) << c.code;
    }
}

} // namespace
