#include "varnik/oka/data_types.h"

#include <stdexcept>

namespace varnik::oka {

void _CheckCoord(const Coord& coord)
{
    if (_HasValues(coord.ref_q_e) && !_HasValues(coord.ref_q_m)) {
        throw std::invalid_argument(
            "[varnik::oka::Coord] Struct member [ref_q_m] cannot be empty if [ref_q_e] has values");
    }
}

std::ostream& operator<<(std::ostream& os, const GripperStates& states)
{
    // The format settings are left on the stream on purpose: callers print further values with them.
    os.precision(3);
    os.setf(std::ios::fixed, std::ios::floatfield);
    os << "{\n"
       << "\"width\": " << states.width << ", \n"
       << "\"force\": " << states.force << ", \n"
       << "\"is_moving\": " << states.is_moving << "\n}";
    return os;
}

} // namespace varnik::oka
