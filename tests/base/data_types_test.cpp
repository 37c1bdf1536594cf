/*
 * Pins down the oka data-type helpers with table-driven gtest cases. It checks the control-mode
 * name table and whether user and robot-side mode numbers agree, and how a raw safety-board state,
 * a raw system state and an e-stop input combine into an OperationalStatus. It also checks the
 * all-zero rule that decides whether a Coord joint block holds values, and the fixed three-decimal
 * text printed for GripperStates. Each test loops over a vector of cases and streams the inputs
 * into any failure message, so a broken row can be found. Raw turns the state enums into the int32
 * values the derivation takes, so named states and arbitrary numbers travel through the same
 * parameters.
 */
#include "varnik/oka/data_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnik::oka {
namespace {

using qel::ExtCtrlMode;
using qel::SafetyBoardState;
using qel::SystemState;

// Gives the raw int32 of a state enumerator, so that table rows can mix named states with numbers
// that are no state at all, such as 11 or 255.
constexpr int32_t Raw(SafetyBoardState s) { return static_cast<int32_t>(s); }
constexpr int32_t Raw(SystemState s) { return static_cast<int32_t>(s); }

// ---------------------------------------------------------------------------------------------------------
// Control-mode names

TEST(CtrlModeNames, EveryRobotSideModeIsNamedByItsEnumerator)
{
    // Each row pairs an enumerator with the exact text expected at its index in kCtrlModeNames.
    struct Case {
        ExtCtrlMode mode;
        const char* name;
    };
    const std::vector<Case> cases = {
        {ExtCtrlMode::UNKNOWN, "UNKNOWN"},
        {ExtCtrlMode::IDLE, "IDLE"},
        {ExtCtrlMode::RT_JOINT_TORQUE, "RT_JOINT_TORQUE"},
        {ExtCtrlMode::RT_JOINT_IMPEDANCE, "RT_JOINT_IMPEDANCE"},
        {ExtCtrlMode::NRT_JOINT_IMPEDANCE, "NRT_JOINT_IMPEDANCE"},
        {ExtCtrlMode::RT_JOINT_POSITION, "RT_JOINT_POSITION"},
        {ExtCtrlMode::NRT_JOINT_POSITION, "NRT_JOINT_POSITION"},
        {ExtCtrlMode::NRT_PLAN_EXECUTION, "NRT_PLAN_EXECUTION"},
        {ExtCtrlMode::NRT_PRIMITIVE_EXECUTION, "NRT_PRIMITIVE_EXECUTION"},
        {ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE, "RT_CARTESIAN_MOTION_FORCE"},
        {ExtCtrlMode::NRT_CARTESIAN_MOTION_FORCE, "NRT_CARTESIAN_MOTION_FORCE"},
        {ExtCtrlMode::NRT_SUPER_PRIMITIVE, "NRT_SUPER_PRIMITIVE"},
        {ExtCtrlMode::AUTO_RECOVERY, "AUTO_RECOVERY"},
    };
    // The size check is fatal and comes first, so a table that gains or loses an entry stops here.
    // Each at() below throws instead of reading past the end if an enumerator's number is out of
    // range.
    ASSERT_EQ(kCtrlModeNames.size(), cases.size());
    for (const Case& c : cases) {
        // The table is indexed by the enumerator's number. Each of the 13 enumerators must
        // therefore be a valid index whose entry carries its own name.
        EXPECT_STREQ(kCtrlModeNames.at(static_cast<std::size_t>(c.mode)), c.name);
    }
}

// A Mode goes to the controller as the robot-side mode with the same number, and both read their
// names from the one table, so the two numberings must agree.
TEST(CtrlModeNames, UserModesShareNumbersWithRobotSideModes)
{
    // The pairs stop at NRT_SUPER_PRIMITIVE, so robot-side AUTO_RECOVERY is not compared here.
    const std::vector<std::pair<Mode, ExtCtrlMode>> pairs = {
        {Mode::UNKNOWN, ExtCtrlMode::UNKNOWN},
        {Mode::IDLE, ExtCtrlMode::IDLE},
        {Mode::RT_JOINT_TORQUE, ExtCtrlMode::RT_JOINT_TORQUE},
        {Mode::RT_JOINT_IMPEDANCE, ExtCtrlMode::RT_JOINT_IMPEDANCE},
        {Mode::NRT_JOINT_IMPEDANCE, ExtCtrlMode::NRT_JOINT_IMPEDANCE},
        {Mode::RT_JOINT_POSITION, ExtCtrlMode::RT_JOINT_POSITION},
        {Mode::NRT_JOINT_POSITION, ExtCtrlMode::NRT_JOINT_POSITION},
        {Mode::NRT_PLAN_EXECUTION, ExtCtrlMode::NRT_PLAN_EXECUTION},
        {Mode::NRT_PRIMITIVE_EXECUTION, ExtCtrlMode::NRT_PRIMITIVE_EXECUTION},
        {Mode::RT_CARTESIAN_MOTION_FORCE, ExtCtrlMode::RT_CARTESIAN_MOTION_FORCE},
        {Mode::NRT_CARTESIAN_MOTION_FORCE, ExtCtrlMode::NRT_CARTESIAN_MOTION_FORCE},
        {Mode::NRT_SUPER_PRIMITIVE, ExtCtrlMode::NRT_SUPER_PRIMITIVE},
    };
    for (const auto& [mode, ext] : pairs) {
        // The underlying numbers are compared because the two enums are distinct types; the
        // streamed name identifies the failing pair.
        EXPECT_EQ(static_cast<int32_t>(mode), static_cast<int32_t>(ext))
            << kCtrlModeNames.at(static_cast<std::size_t>(ext));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Operational status

// Raw numbers a controller may send besides the defined states.
const std::vector<int32_t> kAllBoardValues
    = {-1, -5, 0, 8, 9, 10, 11, 12, 13, 14, 24, 40, 72, 136, 255, 32767};
// Builds the system-state sweep: each value from 0 through 20, then 65535 and -1, so large and
// negative numbers are exercised alongside the listed states.
std::vector<int32_t> AllSystemValues()
{
    std::vector<int32_t> values;
    for (int32_t v = 0; v <= 20; ++v) {
        values.push_back(v);
    }
    values.push_back(65535);
    values.push_back(-1);
    return values;
}

// Covers the board states other than NORMAL and CAT_2_STOP one row at a time, plus the board
// numbers 11 and 255, which must give UNKNOWN.
TEST(OperationalStatus, DecisionTable)
{
    struct Case {
        int32_t board;
        int32_t system;
        bool estop_pressed;
        OperationalStatus expected;
    };
    const OperationalStatus kUnknown = OperationalStatus::UNKNOWN;
    // CAT_1_STOP is the only board state listed twice: a pressed e-stop gives ESTOP_NOT_RELEASED
    // and a released one gives NOT_ENABLED. SYNC and TRANSITION give UNKNOWN even though they are
    // named states.
    const std::vector<Case> cases = {
        {Raw(SafetyBoardState::UNKNOWN), Raw(SystemState::WORKING_EXTERNAL_AUTO), false, kUnknown},
        {Raw(SafetyBoardState::STARTUP), Raw(SystemState::UNKNOWN), false, OperationalStatus::BOOTING},
        {Raw(SafetyBoardState::RECOVERY), Raw(SystemState::FAULT_AUTO), false,
            OperationalStatus::IN_RECOVERY_STATE},
        {Raw(SafetyBoardState::REDUCED), Raw(SystemState::FAULT_AUTO), true,
            OperationalStatus::IN_REDUCED_STATE},
        {Raw(SafetyBoardState::RELEASE_BRAKE), Raw(SystemState::INIT), false,
            OperationalStatus::RELEASING_BRAKE},
        {Raw(SafetyBoardState::CAT_0_STOP), Raw(SystemState::STOPPED_EXTERNAL_AUTO), true,
            OperationalStatus::CATEGORY_0_STOP},
        {Raw(SafetyBoardState::CAT_1_STOP), Raw(SystemState::STOPPED_EXTERNAL_AUTO), true,
            OperationalStatus::ESTOP_NOT_RELEASED},
        {Raw(SafetyBoardState::CAT_1_STOP), Raw(SystemState::STOPPED_EXTERNAL_AUTO), false,
            OperationalStatus::NOT_ENABLED},
        {Raw(SafetyBoardState::SYNC), Raw(SystemState::WORKING_EXTERNAL_AUTO), false, kUnknown},
        {Raw(SafetyBoardState::TRANSITION), Raw(SystemState::STOPPED_EXTERNAL_AUTO), false, kUnknown},
        {11, Raw(SystemState::WORKING_EXTERNAL_AUTO), false, kUnknown},
        {255, Raw(SystemState::WORKING_EXTERNAL_AUTO), false, kUnknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_DeriveOperationalStatus(c.board, c.system, c.estop_pressed), c.expected)
            << "board " << c.board << ", system " << c.system << ", estop " << c.estop_pressed;
    }
}

// With the board in NORMAL or CAT_2_STOP, the system state decides, identically for both boards.
TEST(OperationalStatus, RunningBoardFollowsSystemState)
{
    struct Case {
        int32_t system;
        OperationalStatus expected;
    };
    // READY comes only from STOPPED_EXTERNAL_AUTO and WORKING_EXTERNAL_AUTO, and the three FAULT
    // states give IN_FAULT. INIT, REWIND_EXTERNAL_AUTO, the RECOVERY states and numbers such as
    // 19, 65535 and -1 give UNKNOWN.
    const std::vector<Case> cases = {
        {Raw(SystemState::UNKNOWN), OperationalStatus::UNKNOWN},
        {Raw(SystemState::INIT), OperationalStatus::UNKNOWN},
        {Raw(SystemState::STOPPED_MANUAL), OperationalStatus::IN_MANUAL_MODE},
        {Raw(SystemState::STOPPED_AUTO), OperationalStatus::IN_AUTO_MODE},
        {Raw(SystemState::STOPPED_EXTERNAL_AUTO), OperationalStatus::READY},
        {Raw(SystemState::WORKING_EXTERNAL_AUTO), OperationalStatus::READY},
        {Raw(SystemState::WORKING_MANUAL_EXECUTE), OperationalStatus::IN_MANUAL_MODE},
        {Raw(SystemState::WORKING_AUTO_EXECUTE), OperationalStatus::IN_AUTO_MODE},
        {Raw(SystemState::REWIND_EXTERNAL_AUTO), OperationalStatus::UNKNOWN},
        {Raw(SystemState::REWIND_MANUAL), OperationalStatus::IN_MANUAL_MODE},
        {Raw(SystemState::REWIND_AUTO), OperationalStatus::IN_AUTO_MODE},
        {Raw(SystemState::FREEDRIVE_MANUAL), OperationalStatus::IN_MANUAL_MODE},
        {Raw(SystemState::FREEDRIVE_AUTO), OperationalStatus::IN_AUTO_MODE},
        {Raw(SystemState::FAULT_MANUAL), OperationalStatus::IN_FAULT},
        {Raw(SystemState::FAULT_AUTO), OperationalStatus::IN_FAULT},
        {Raw(SystemState::FAULT_EXTERNAL_AUTO), OperationalStatus::IN_FAULT},
        {Raw(SystemState::RECOVERY_MANUAL), OperationalStatus::UNKNOWN},
        {Raw(SystemState::RECOVERY_AUTO), OperationalStatus::UNKNOWN},
        {Raw(SystemState::RECOVERY_EXTERNAL_AUTO), OperationalStatus::UNKNOWN},
        {19, OperationalStatus::UNKNOWN},
        {65535, OperationalStatus::UNKNOWN},
        {-1, OperationalStatus::UNKNOWN},
    };
    // Runs the whole table under both running board states, with the e-stop pressed and released,
    // so every row also proves that the e-stop input is ignored there.
    for (const SafetyBoardState board : {SafetyBoardState::NORMAL, SafetyBoardState::CAT_2_STOP}) {
        for (const Case& c : cases) {
            for (const bool estop_pressed : {false, true}) {
                EXPECT_EQ(_DeriveOperationalStatus(Raw(board), c.system, estop_pressed), c.expected)
                    << "board " << Raw(board) << ", system " << c.system << ", estop " << estop_pressed;
            }
        }
    }
}

// The safety board decides first: outside NORMAL and CAT_2_STOP the system state never matters, and
// the e-stop input matters only in CAT_1_STOP.
TEST(OperationalStatus, SafetyBoardDecidesFirst)
{
    // Each board number's reference is its status for system UNKNOWN with the e-stop released.
    // Unless the board is running, every system value must give that same status. Unless the board
    // is CAT_1_STOP, the pressed result must equal the released one.
    for (const int32_t board : kAllBoardValues) {
        const bool running
            = board == Raw(SafetyBoardState::NORMAL) || board == Raw(SafetyBoardState::CAT_2_STOP);
        const bool estop_decides = board == Raw(SafetyBoardState::CAT_1_STOP);
        const OperationalStatus reference = _DeriveOperationalStatus(board, Raw(SystemState::UNKNOWN), false);
        for (const int32_t system : AllSystemValues()) {
            const OperationalStatus released = _DeriveOperationalStatus(board, system, false);
            const OperationalStatus pressed = _DeriveOperationalStatus(board, system, true);
            if (!running) {
                EXPECT_EQ(released, reference) << "board " << board << ", system " << system;
            }
            if (!estop_decides) {
                EXPECT_EQ(pressed, released) << "board " << board << ", system " << system;
            }
        }
    }
}

// Passes a counting lambda in place of a bool, so the e-stop can be read live. The derivation must
// call it exactly once when the board is CAT_1_STOP and never otherwise.
TEST(OperationalStatus, LiveEstopInputIsReadOnlyWhenItDecides)
{
    for (const int32_t board : kAllBoardValues) {
        int reads = 0;
        // Always reports pressed, so the result can be checked against the overload that takes a
        // plain true.
        const auto read_pressed = [&reads] {
            ++reads;
            return true;
        };
        const OperationalStatus status
            = _DeriveOperationalStatus(board, Raw(SystemState::WORKING_EXTERNAL_AUTO), read_pressed);
        EXPECT_EQ(status, _DeriveOperationalStatus(board, Raw(SystemState::WORKING_EXTERNAL_AUTO), true))
            << board;
        EXPECT_EQ(reads, board == Raw(SafetyBoardState::CAT_1_STOP) ? 1 : 0) << board;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Coord validity

TEST(CoordValidity, BlockHasValuesUnlessEveryElementEqualsZero)
{
    // A NaN element counts as a value: it compares unequal to zero, just as it compares unequal to
    // everything.
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::array<double, 6> block;
        bool has_values;
    };
    // A block is empty only when every element compares equal to zero. -0.0 == 0 holds, so
    // negative zeros count as empty, while 1e-300 and NaN count as values.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 0}, false},
        {{-0.0, -0.0, -0.0, -0.0, -0.0, -0.0}, false},
        {{0, 0, 0, 0, 0, 1e-300}, true},
        {{0, 0, kNaN, 0, 0, 0}, true},
        {{-1, 0, 0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_HasValues(c.block), c.has_values);
    }
}

// _CheckCoord must reject external-axis values when there are no arm joint values, and accept
// every other combination. Both blocks are judged by the same all-zero rule.
TEST(CoordValidity, ExternalAxesNeedArmJoints)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    const std::array<double, 7> kArmZero{};
    const std::array<double, 7> kArmNegZero{-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    const std::array<double, 7> kArmSet{0.1, 0, 0, 0, 0, 0, 0};
    const std::array<double, 7> kArmNaN{0, 0, 0, 0, 0, 0, kNaN};
    const std::array<double, 6> kExtZero{};
    const std::array<double, 6> kExtNegZero{-0.0, -0.0, -0.0, -0.0, -0.0, -0.0};
    const std::array<double, 6> kExtSet{0, 0, 0, 0, 0, 2.5};
    const std::array<double, 6> kExtNaN{kNaN, 0, 0, 0, 0, 0};

    struct Case {
        const char* what;
        std::array<double, 7> ref_q_m;
        std::array<double, 6> ref_q_e;
        bool valid;
    };
    // A NaN arm joint counts as a value and satisfies the rule. A NaN external axis on its own is
    // a value with no arm joints behind it, so that case fails.
    const std::vector<Case> cases = {
        {"neither block", kArmZero, kExtZero, true},
        {"negative zeros only", kArmNegZero, kExtNegZero, true},
        {"arm joints only", kArmSet, kExtZero, true},
        {"both blocks", kArmSet, kExtSet, true},
        {"NaN arm joint with external axes", kArmNaN, kExtSet, true},
        {"external axes only", kArmZero, kExtSet, false},
        {"external axes over negative-zero arm joints", kArmNegZero, kExtSet, false},
        {"NaN external axis only", kArmZero, kExtNaN, false},
    };
    for (const Case& c : cases) {
        Coord coord;
        // Position and frame stay the same in every case, and the valid rows show they pass, so
        // each outcome turns only on the two joint blocks.
        coord.position = {1, 2, 3};
        coord.ref_frame = {"WORLD", "WORLD_ORIGIN"};
        coord.ref_q_m = c.ref_q_m;
        coord.ref_q_e = c.ref_q_e;
        if (c.valid) {
            EXPECT_NO_THROW(_CheckCoord(coord)) << c.what;
            continue;
        }
        // Checks both the exception type and its exact message; a case that does not throw is
        // recorded as a failure and the loop goes on.
        try {
            _CheckCoord(coord);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                "[varnik::oka::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values")
                << c.what;
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// GripperStates text

TEST(GripperStatesText, PrintsFixedThreeDecimalBlock)
{
    struct Case {
        GripperStates states;
        bool alpha_bools;
        std::string expected;
    };
    // The stream is always in scientific notation before printing, and half the cases also set
    // boolalpha, yet the numbers always come out fixed with three decimals. is_moving follows
    // boolalpha, printing 0 or 1 otherwise. 1e-7 rounds to 0.000 and 123456.7891 to 123456.789.
    const std::vector<Case> cases = {
        {{0.05, 12.5, false}, false, "{\n\"width\": 0.050, \n\"force\": 12.500, \n\"is_moving\": 0\n}"},
        {{0.0, 0.0, true}, false, "{\n\"width\": 0.000, \n\"force\": 0.000, \n\"is_moving\": 1\n}"},
        {{1e-7, 123456.7891, true}, true,
            "{\n\"width\": 0.000, \n\"force\": 123456.789, \n\"is_moving\": true\n}"},
        {{-0.25, -40.0, false}, true,
            "{\n\"width\": -0.250, \n\"force\": -40.000, \n\"is_moving\": false\n}"},
    };
    for (const Case& c : cases) {
        std::ostringstream os;
        os << std::scientific; // a caller's earlier format must not leak into the block
        if (c.alpha_bools) {
            os << std::boolalpha;
        }
        os << c.states;
        EXPECT_EQ(os.str(), c.expected);
    }
}

// Printing leaves std::fixed and precision 3 set on the stream: the later 2.0 prints as 2.000 and
// 1.23456 rounds to 1.235. A caller that needs another format has to reset it after printing.
TEST(GripperStatesText, LeavesStreamInFixedThreeDecimals)
{
    std::ostringstream os;
    os << GripperStates{0.05, 12.5, false} << '|' << 2.0 << '|' << 1.23456;
    EXPECT_EQ(os.str(), "{\n\"width\": 0.050, \n\"force\": 12.500, \n\"is_moving\": 0\n}|2.000|1.235");
}

} // namespace
} // namespace varnik::oka
