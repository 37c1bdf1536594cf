/*
 * Names the General category of QelState and gives a text for each of its four codes;
 * _MakeQelState pairs a code with the one shared category object, so every General state built
 * here points at the same object.
 */
#include "varnik/base/qel_state.h"

namespace {

class QelGeneralStateCategoryImpl final : public QelStateCategory {
public:
    const char* name() const noexcept override { return "General"; }

    const char* message(int32_t code) const noexcept override
    {
        switch (code) {
        case GENERAL_OK:
            return "OK";
        case GENERAL_WARNING:
            return "Warning";
        case GENERAL_FAULT:
            return "Fault";
        case GENERAL_CRITICAL_FAULT:
            return "Critical fault";
        default:
            // Any other value, including codes of other categories, gets this text rather than a
            // null pointer.
            return "(unrecognized)";
        }
    }
};

} // namespace

const QelStateCategory& QelGeneralStateCategory()
{
    static const QelGeneralStateCategoryImpl category;
    return category;
}

QelState _MakeQelState(QelGeneralState code) { return QelState{code, &QelGeneralStateCategory()}; }
