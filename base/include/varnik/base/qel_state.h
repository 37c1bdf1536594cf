#pragma once

// Status values returned by the client's internal services instead of exceptions.
// They live in the global namespace on purpose: every layer spells them unqualified.

#include <cstdint>

enum QelGeneralState : int32_t {
    GENERAL_OK = 100000,
    GENERAL_WARNING = 200000,
    GENERAL_FAULT = 300000,
    GENERAL_CRITICAL_FAULT = 400000,
};

class QelStateCategory {
public:
    virtual ~QelStateCategory() = default;
    virtual const char* name() const noexcept = 0;
    virtual const char* message(int32_t code) const noexcept = 0;
};

struct QelState {
    int32_t code;
    const QelStateCategory* category;
};

const QelStateCategory& QelGeneralStateCategory();

QelState _MakeQelState(QelGeneralState code);

// Public operations accept exactly GENERAL_OK.
inline bool _IsQelOk(const QelState& state) { return state.code == GENERAL_OK; }

// Chains of start-up and synchronisation steps go on while a step reports OK or a warning.
// Codes below OK (0, negatives) are not statuses any producer makes, so they do not count as success.
inline bool _IsQelAccepted(const QelState& state)
{
    return state.code >= GENERAL_OK && state.code < GENERAL_FAULT;
}
