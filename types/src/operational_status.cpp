#include "varnik/oka/data_types.h"

namespace varnik::oka {

namespace {

using qel::SafetyBoardState;
using qel::SystemState;

struct BoardOutcome {
    SafetyBoardState board;
    OperationalStatus status;
};

// Safety-board states that decide on their own, whatever the system state.
constexpr std::array<BoardOutcome, 5> kBoardOnlyOutcomes = {{
    {SafetyBoardState::STARTUP, OperationalStatus::BOOTING},
    {SafetyBoardState::RECOVERY, OperationalStatus::IN_RECOVERY_STATE},
    {SafetyBoardState::REDUCED, OperationalStatus::IN_REDUCED_STATE},
    {SafetyBoardState::RELEASE_BRAKE, OperationalStatus::RELEASING_BRAKE},
    {SafetyBoardState::CAT_0_STOP, OperationalStatus::CATEGORY_0_STOP},
}};

// With the board in NORMAL or CAT_2_STOP the system state decides; indexed by its value.
constexpr std::array<OperationalStatus, 19> kRunningBoardOutcomes = {
    OperationalStatus::UNKNOWN, // UNKNOWN
    OperationalStatus::UNKNOWN, // INIT
    OperationalStatus::IN_MANUAL_MODE, // STOPPED_MANUAL
    OperationalStatus::IN_AUTO_MODE, // STOPPED_AUTO
    OperationalStatus::READY, // STOPPED_EXTERNAL_AUTO
    OperationalStatus::READY, // WORKING_EXTERNAL_AUTO
    OperationalStatus::IN_MANUAL_MODE, // WORKING_MANUAL_EXECUTE
    OperationalStatus::IN_AUTO_MODE, // WORKING_AUTO_EXECUTE
    OperationalStatus::UNKNOWN, // REWIND_EXTERNAL_AUTO
    OperationalStatus::IN_MANUAL_MODE, // REWIND_MANUAL
    OperationalStatus::IN_AUTO_MODE, // REWIND_AUTO
    OperationalStatus::IN_MANUAL_MODE, // FREEDRIVE_MANUAL
    OperationalStatus::IN_AUTO_MODE, // FREEDRIVE_AUTO
    OperationalStatus::IN_FAULT, // FAULT_MANUAL
    OperationalStatus::IN_FAULT, // FAULT_AUTO
    OperationalStatus::IN_FAULT, // FAULT_EXTERNAL_AUTO
    OperationalStatus::UNKNOWN, // RECOVERY_MANUAL
    OperationalStatus::UNKNOWN, // RECOVERY_AUTO
    OperationalStatus::UNKNOWN, // RECOVERY_EXTERNAL_AUTO
};
static_assert(
    kRunningBoardOutcomes.size() == static_cast<std::size_t>(SystemState::RECOVERY_EXTERNAL_AUTO) + 1);

constexpr bool Is(int32_t raw, SafetyBoardState state) { return raw == static_cast<int32_t>(state); }

} // namespace

OperationalStatus _DeriveOperationalStatus(
    int32_t safety_board_state, int32_t system_state, bool estop_pressed) noexcept
{
    for (const BoardOutcome& outcome : kBoardOnlyOutcomes) {
        if (Is(safety_board_state, outcome.board)) {
            return outcome.status;
        }
    }
    if (Is(safety_board_state, SafetyBoardState::CAT_1_STOP)) {
        return estop_pressed ? OperationalStatus::ESTOP_NOT_RELEASED : OperationalStatus::NOT_ENABLED;
    }
    if (Is(safety_board_state, SafetyBoardState::NORMAL)
        || Is(safety_board_state, SafetyBoardState::CAT_2_STOP)) {
        if (system_state < 0 || static_cast<std::size_t>(system_state) >= kRunningBoardOutcomes.size()) {
            return OperationalStatus::UNKNOWN;
        }
        return kRunningBoardOutcomes[static_cast<std::size_t>(system_state)];
    }
    // UNKNOWN, SYNC, TRANSITION and every number the board does not define.
    return OperationalStatus::UNKNOWN;
}

} // namespace varnik::oka
