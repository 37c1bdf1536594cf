#pragma once

// The client's start-up runs its services' start-up steps in order. Kept apart from the services so that the
// rule can be checked on steps that report any code, which the real services never do.

#include <functional>

#include "varnik/base/qel_state.h"

namespace varnik::oka_impl {

// Runs the steps in order while each reports OK or a warning (100000 <= code < 300000) and returns the
// first state outside that range unchanged, category included; a state made from GENERAL_OK when every
// step was accepted. A code below OK is no status any producer makes, so it ends the chain too.
template <typename Steps> QelState RunStartChain(const Steps& steps)
{
    for (const std::function<QelState()>& step : steps) {
        const QelState state = step();
        if (!_IsQelAccepted(state)) {
            return state;
        }
    }
    return _MakeQelState(GENERAL_OK);
}

} // namespace varnik::oka_impl
