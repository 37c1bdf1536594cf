#pragma once

// The arm controller's text form of parameter values. Primitive commands and global-variable assignments
// are assembled from it; global variables and primitive states come back in it. The controller splits
// these texts on blanks, ", ", " = " and parentheses, so what a value may hold is limited (see the
// IsSendable checks below).

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "robot_checks.h"
#include "varnik/oka/data_types.h"

namespace varnik::oka {

// Longest text a request's long-string argument carries; the client cuts anything beyond it.
inline constexpr std::size_t kMaxLongStringLength = 10000;

// Tokens of one Coord when read back: 3 position, 3 orientation, 2 frame names, 7 ref_q_m, 6 ref_q_e.
inline constexpr std::size_t kElementsPerCoord = 21;

// Writers. Reals use the shortest text that reads back to the same double, so a value the user sends
// reaches the controller unchanged. All of them are independent of the global locale.
std::string ValueToString(int value);
std::string ValueToString(double value);
std::string ValueToString(const std::string& value);
std::string ValueToString(const JPos& value);
// Throws std::invalid_argument when ref_q_e has values but ref_q_m has none (_CheckCoord).
std::string ValueToString(const Coord& value);
// Elements separated by one blank; T is int, double or std::string.
template <typename T> std::string ValueToString(const std::vector<T>& values);
// Items separated by " : ".
std::string ValueToString(const std::vector<JPos>& values);
std::string ValueToString(const std::vector<Coord>& values);
// Text of whichever alternative the value holds.
std::string ValueToString(const ParamValue& value);

// "key = value" for each entry in map order, joined by ", "; empty for an empty map.
std::string ParamsToString(const std::map<std::string, ParamValue>& params);

// Reads reply lines of the form "name = value text", one entry per line; of two lines with the same name
// the first counts. The name is the text before the first "=" without its last character (the blank
// before "="); a line without "=", or starting with it, is a name of its own whose value is read from
// the text after the "=" (or, without one, from the whole line).
std::map<std::string, ParamValue> LinesToParams(const std::vector<std::string>& lines);

// Reads a value text back. The shape of the result follows the token classes present (integer, real,
// string); mixed numbers and strings are read as coordinates. Malformed coordinate groups throw
// std::logic_error or std::out_of_range (ValuesToCoord).
ParamValue StringToVariant(const std::string& text);

// Groups tokens, keyed by their position in the text, into coordinates of kElementsPerCoord tokens each.
std::vector<Coord> ValuesToCoord(const std::map<unsigned long, int>& ints,
    const std::map<unsigned long, double>& reals, const std::map<unsigned long, std::string>& strings);

// A primitive name, parameter key or variable name must not contain whitespace, control characters or
// any of ",=()": the controller would split the command text differently from the caller's map.
bool IsSendableName(const std::string& name);
// Every string inside the value (a string, the elements of a string vector, the frame names of
// coordinates) is free of control characters and of ",()".
bool IsSendableValue(const ParamValue& value);

// Checks shared by the operations that send a map as text, entry by entry in map order. std::invalid_argument
// naming `parameter` when a name or a string value could change how the controller splits the text, and
// "Input map [parameter] holds a value that is not a number or infinite" for NaN or an infinity anywhere in
// a value (a real, joint positions, coordinates).
void CheckSendableParams(
    const OperationScope& scope, const std::map<std::string, ParamValue>& params, const char* parameter);
// std::length_error "Input map [parameter] is too long to transmit (requires N/10000 bytes of bandwidth)";
// `kind` replaces "map" for a text given directly ("Input parameter [plan_name] ...").
void CheckTransmittable(
    const OperationScope& scope, const std::string& text, const char* parameter, const char* kind = "map");

} // namespace varnik::oka
