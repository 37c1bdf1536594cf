/*
 * Converts parameter values between their C++ forms and the controller's text, and checks what may
 * be sent. The writers build text item by item through AppendItems and Join, calling ValueToString
 * for each element, and ParamsToString joins whole maps. The readers go the other way.
 * LinesToParams splits each reply line at its first '='. StringToVariant sorts the blank-separated
 * tokens into integer, real and string maps keyed by token position, and ValuesToCoord rebuilds
 * coordinates from those maps. CheckSendableParams walks names, strings and every real of a map
 * before it is turned into text.
 */
#include "param_value_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <locale>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace varnik::oka {

namespace {

// The whitespace a classic-locale stream skips between extracted strings.
constexpr std::string_view kWhitespace = " \t\n\v\f\r";

// The separator goes only between items, and an empty vector gives empty text.
template <typename Item> std::string Join(const std::vector<Item>& items, std::string_view separator)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += ValueToString(items[i]);
    }
    return text;
}

// Appends items to a text of blank-separated items.
template <typename Item, std::size_t N> void AppendItems(std::string& text, const std::array<Item, N>& items)
{
    // Whether a blank goes in front depends only on the text so far. The items of several calls
    // (position, then orientation) therefore run together with single blanks.
    for (const Item& item : items) {
        if (!text.empty()) {
            text += ' ';
        }
        text += ValueToString(item);
    }
}

// An optional minus sign and at least one digit, within 32 bits. Longer integers fall through to the
// real reading, so a controller value beyond int does not make the whole reply unreadable.
std::optional<int> ReadInteger(std::string_view token)
{
    // Example: "-12" gives first_digit 1. Both "-" and "" make first_digit equal the size and are
    // refused before from_chars.
    const std::size_t first_digit = !token.empty() && token.front() == '-' ? 1 : 0;
    if (first_digit == token.size()) {
        return std::nullopt;
    }
    for (std::size_t i = first_digit; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') {
            return std::nullopt;
        }
    }
    int value = 0;
    // With only digits and an optional sign left, from_chars fails only on overflow. "3000000000"
    // gives result_out_of_range and returns nullopt, so StringToVariant then reads it as a real.
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) {
        return std::nullopt;
    }
    return value;
}

// What a classic-locale stream reads as one double, consuming the whole token: this takes "+5", ".5"
// and "5." and refuses "inf", "nan", hexadecimal and values beyond the range of double. Values below the
// smallest normal double read as the nearest double, subnormal or zero.
std::optional<double> ReadReal(const std::string& token)
{
    std::istringstream stream(token);
    stream.imbue(std::locale::classic());
    double value = 0.0;
    stream >> value;
    // The whole token must be consumed. "5abc" reads 5 but leaves 'a' for peek, so it is refused
    // and ends up a string.
    if (stream.fail() || stream.peek() != std::istringstream::traits_type::eof()) {
        return std::nullopt;
    }
    return value;
}

// Bytes at 0x80 and above are not control characters here, so UTF-8 text passes.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool IsSendableString(const std::string& text)
{
    // Blanks and '=' are allowed in string values, unlike in names. Only control characters and
    // the characters that split values are refused.
    return std::none_of(text.begin(), text.end(),
        [](char c) { return IsControl(c) || std::string_view(",()").find(c) != std::string_view::npos; });
}

bool IsSendableCoord(const Coord& coord)
{
    return IsSendableString(coord.ref_frame[0]) && IsSendableString(coord.ref_frame[1]);
}

// Visit is taken by reference, so every overload feeds the same visitor object and whatever state
// it keeps.
template <std::size_t N, typename Visit> void ForEachReal(const std::array<double, N>& reals, Visit& visit)
{
    for (const double real : reals) {
        visit(real);
    }
}

template <typename Visit> void ForEachReal(const JPos& value, Visit& visit)
{
    ForEachReal(value.q_m, visit);
    ForEachReal(value.q_e, visit);
}

// Every number of the coordinate, the preferred joint blocks included even when they count as not given:
// a NaN in them makes the block given (_HasValues).
template <typename Visit> void ForEachReal(const Coord& value, Visit& visit)
{
    ForEachReal(value.position, visit);
    ForEachReal(value.orientation, visit);
    ForEachReal(value.ref_q_m, visit);
    ForEachReal(value.ref_q_e, visit);
}

// Calls `visit` with every real a value holds, in the order of its text.
template <typename Visit> void ForEachReal(const ParamValue& value, Visit&& visit)
{
    // int, std::string and their vectors match no branch and contribute nothing, since integers
    // are always finite and strings hold no reals.
    std::visit(
        [&](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, double>) {
                visit(held);
            } else if constexpr (std::is_same_v<Held, JPos> || std::is_same_v<Held, Coord>) {
                ForEachReal(held, visit);
            } else if constexpr (std::is_same_v<Held, std::vector<double>>) {
                for (const double real : held) {
                    visit(real);
                }
            } else if constexpr (std::is_same_v<Held,
                                     std::vector<JPos>> || std::is_same_v<Held, std::vector<Coord>>) {
                for (const auto& item : held) {
                    ForEachReal(item, visit);
                }
            }
        },
        value);
}

} // namespace

std::string ValueToString(int value) { return std::to_string(value); }

// Shortest round-trip digits, laid out as printf's %g would with a precision of at least 6: fixed notation
// for decimal exponents from -4 up to the precision, scientific otherwise. A value that six significant
// digits hold exactly gets the controller's customary %g text ("1e-05", "123456", "1e+06"), and every
// other value keeps all the digits it needs ("0.1234567", "1234567") instead of being rounded.
std::string ValueToString(double value)
{
    char buffer[64];
    char* const end = buffer + sizeof buffer;
    // inf, -inf and nan have no exponent to parse, so they skip the layout choice and come out as
    // to_chars writes them.
    if (!std::isfinite(value)) {
        return std::string(buffer, std::to_chars(buffer, end, value).ptr);
    }
    const char* const scientific_end = std::to_chars(buffer, end, value, std::chars_format::scientific).ptr;
    const std::string_view scientific(buffer, static_cast<std::size_t>(scientific_end - buffer));
    const std::size_t e = scientific.find('e');
    const std::string_view mantissa = scientific.substr(0, e);
    std::string_view exponent_text = scientific.substr(e + 1);
    // to_chars writes the exponent with a sign and at least two digits. from_chars does not take a
    // leading '+', so it is stripped first.
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // Counting the digits of the shortest mantissa gives the significant digits the value needs.
    // For example, 1234567 prints as "1.234567e+06": 7 digits, exponent 6.
    const int digits = static_cast<int>(
        std::count_if(mantissa.begin(), mantissa.end(), [](char c) { return c >= '0' && c <= '9'; }));
    // The precision is max(6, digits). 1234567 has 6 < 7 and goes fixed. 1e+06 has 1 digit, so 6 <
    // 6 fails and it stays scientific. 0.00001 has exponent -5 and stays "1e-05". The fixed branch
    // needs exponents below 17, so the buffer suffices.
    if (exponent >= -4 && exponent < std::max(6, digits)) {
        return std::string(buffer, std::to_chars(buffer, end, value, std::chars_format::fixed).ptr);
    }
    return std::string(scientific);
}

std::string ValueToString(const std::string& value) { return value; }

std::string ValueToString(const JPos& value)
{
    std::string text;
    AppendItems(text, value.q_m);
    AppendItems(text, value.q_e);
    return text;
}

// 8 items without preferred joint values, 15 with ref_q_m alone, 21 with both blocks.
std::string ValueToString(const Coord& value)
{
    // The check runs before any text is built, so an invalid coordinate yields no partial text.
    _CheckCoord(value);
    std::string text;
    AppendItems(text, value.position);
    AppendItems(text, value.orientation);
    // The position is never empty text, so a frame name that is empty still gets its blank.
    AppendItems(text, value.ref_frame);
    // ref_q_e is written only after ref_q_m, because on reading back the blocks are told apart
    // solely by token position.
    if (_HasValues(value.ref_q_m)) {
        AppendItems(text, value.ref_q_m);
        if (_HasValues(value.ref_q_e)) {
            AppendItems(text, value.ref_q_e);
        }
    }
    return text;
}

// Elements are blank-joined like the items inside a JPos or Coord, whereas vectors of those put "
// : " between whole items.
template <typename T> std::string ValueToString(const std::vector<T>& values) { return Join(values, " "); }

// The template is defined here rather than in the header, so these explicit instantiations are the
// element types callers can link against.
template std::string ValueToString(const std::vector<int>&);
template std::string ValueToString(const std::vector<double>&);
template std::string ValueToString(const std::vector<std::string>&);

std::string ValueToString(const std::vector<JPos>& values) { return Join(values, " : "); }

std::string ValueToString(const std::vector<Coord>& values) { return Join(values, " : "); }

std::string ValueToString(const ParamValue& value)
{
    return std::visit([](const auto& alternative) { return ValueToString(alternative); }, value);
}

std::string ParamsToString(const std::map<std::string, ParamValue>& params)
{
    std::string text;
    bool first = true;
    // std::map iterates in key order, so the text lists parameters sorted by name, not by
    // insertion.
    for (const auto& [key, value] : params) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += key;
        text += " = ";
        text += ValueToString(value);
    }
    return text;
}

std::map<std::string, ParamValue> LinesToParams(const std::vector<std::string>& lines)
{
    std::map<std::string, ParamValue> params;
    for (const std::string& line : lines) {
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            // emplace leaves an existing key untouched, which is what makes the first of two
            // same-named lines count.
            params.emplace(line, StringToVariant(line));
        } else if (equals == 0) {
            params.emplace(line, StringToVariant(line.substr(1)));
        } else {
            // Example: "speed = 5" has '=' at 6. The name is "speed" (the blank before '='
            // dropped), and " 5" reads as the int 5.
            params.emplace(line.substr(0, equals - 1), StringToVariant(line.substr(equals + 1)));
        }
    }
    return params;
}

ParamValue StringToVariant(const std::string& text)
{
    std::map<unsigned long, int> ints;
    std::map<unsigned long, double> reals;
    std::map<unsigned long, std::string> strings;
    unsigned long position = 0;
    // A token's position is its index among tokens, not its byte offset, so the three maps
    // together number 0, 1, 2, ... without gaps.
    for (std::size_t begin = text.find_first_not_of(kWhitespace); begin != std::string::npos;
         begin = text.find_first_not_of(kWhitespace, begin)) {
        // find_first_of returns npos for the last token, and min clamps it to the text's end.
        // Setting begin to end lets the loop step skip the following whitespace.
        const std::size_t end = std::min(text.find_first_of(kWhitespace, begin), text.size());
        std::string token = text.substr(begin, end - begin);
        begin = end;
        if (const auto integer = ReadInteger(token)) {
            ints.emplace(position, *integer);
        } else if (const auto real = ReadReal(token)) {
            reals.emplace(position, *real);
        } else {
            strings.emplace(position, std::move(token));
        }
        ++position;
    }

    // Any string token decides the shape. Strings alone give one string or a string vector.
    // Strings mixed with numbers must form whole coordinates, so "1 2.5 a" (3 tokens) throws from
    // ValuesToCoord.
    if (!strings.empty()) {
        if (ints.empty() && reals.empty()) {
            if (strings.size() == 1) {
                return std::move(strings.begin()->second);
            }
            std::vector<std::string> values;
            for (auto& entry : strings) {
                values.push_back(std::move(entry.second));
            }
            return values;
        }
        std::vector<Coord> coords = ValuesToCoord(ints, reals, strings);
        if (coords.size() == 1) {
            return coords.front();
        }
        return coords;
    }
    if (reals.empty()) {
        if (ints.size() == 1) {
            return ints.begin()->second;
        }
        std::vector<int> values;
        for (const auto& entry : ints) {
            values.push_back(entry.second);
        }
        // Empty or all-whitespace text has no tokens and reads as an empty string vector.
        if (values.empty()) {
            return std::vector<std::string>{};
        }
        return values;
    }
    // A lone real becomes a double, but a real with any integer does not. "1 2.5" merges into
    // vector<double>{1, 2.5}.
    if (ints.empty() && reals.size() == 1) {
        return reals.begin()->second;
    }
    // Merging by position keeps the text's order and converts integers to double. Keys never
    // collide, because each position landed in one map.
    std::map<unsigned long, double> numbers = reals;
    numbers.insert(ints.begin(), ints.end());
    std::vector<double> values;
    for (const auto& entry : numbers) {
        values.push_back(entry.second);
    }
    return values;
}

std::vector<Coord> ValuesToCoord(const std::map<unsigned long, int>& ints,
    const std::map<unsigned long, double>& reals, const std::map<unsigned long, std::string>& strings)
{
    std::map<unsigned long, double> numbers = reals;
    numbers.insert(ints.begin(), ints.end());

    std::set<unsigned long> positions;
    for (const auto& entry : numbers) {
        positions.insert(entry.first);
    }
    for (const auto& entry : strings) {
        positions.insert(entry.first);
    }
    const std::size_t given = ints.size() + reals.size() + strings.size();
    // The maps arrive from the caller here, so a key shared by two of them counts twice in given
    // but once in positions.
    if (positions.size() < given) {
        throw std::logic_error("[varnik::oka::Robot::ValuesToCoord] Duplicate index keys exist");
    }
    if (given % kElementsPerCoord != 0) {
        throw std::logic_error(
            "[varnik::oka::Robot::ValuesToCoord] Number of elements is not a mutiple of kElementsPerCoord");
    }

    // Each coordinate reads 21 tokens at fixed offsets from b: 0-2 position, 3-5 orientation, 6-7
    // frame names, then ref_q_m and ref_q_e. A number where a name belongs, or the reverse, makes
    // at() throw std::out_of_range.
    std::vector<Coord> coords(given / kElementsPerCoord);
    unsigned long b = 0;
    for (Coord& coord : coords) {
        for (unsigned long i = 0; i < 3; ++i) {
            coord.position[i] = numbers.at(b + i);
            coord.orientation[i] = numbers.at(b + 3 + i);
        }
        coord.ref_frame[0] = strings.at(b + 6);
        coord.ref_frame[1] = strings.at(b + 7);
        for (unsigned long i = 0; i < coord.ref_q_m.size(); ++i) {
            coord.ref_q_m[i] = numbers.at(b + 8 + i);
        }
        for (unsigned long i = 0; i < coord.ref_q_e.size(); ++i) {
            coord.ref_q_e[i] = numbers.at(b + 15 + i);
        }
        b += kElementsPerCoord;
    }
    return coords;
}

bool IsSendableName(const std::string& name)
{
    // Names are held to a stricter rule than IsSendableString: they also may not hold whitespace
    // or '=', which separate names from values in "key = value".
    return std::none_of(name.begin(), name.end(), [](char c) {
        return IsControl(c) || kWhitespace.find(c) != std::string_view::npos
            || std::string_view(",=()").find(c) != std::string_view::npos;
    });
}

bool IsSendableValue(const ParamValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return IsSendableString(*text);
    }
    if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
        return std::all_of(texts->begin(), texts->end(), IsSendableString);
    }
    if (const auto* coord = std::get_if<Coord>(&value)) {
        return IsSendableCoord(*coord);
    }
    if (const auto* coords = std::get_if<std::vector<Coord>>(&value)) {
        return std::all_of(coords->begin(), coords->end(), IsSendableCoord);
    }
    // The remaining alternatives hold no strings. Their reals are checked separately by
    // CheckSendableParams.
    return true;
}

void CheckSendableParams(
    const OperationScope& scope, const std::map<std::string, ParamValue>& params, const char* parameter)
{
    // Entries are checked in map order, and the first offending one raises. Within an entry the
    // name comes first, then its strings, then its numbers.
    for (const auto& [name, value] : params) {
        if (!IsSendableName(name)) {
            scope.ThrowInvalidArgument(std::string("Input map [") + parameter
                + "] has a name containing whitespace, a control character or one of ,=()");
        }
        if (!IsSendableValue(value)) {
            scope.ThrowInvalidArgument(std::string("Input map [") + parameter
                + "] has a string value containing a control character or one of ,()");
        }
        // The text would say "nan" or "inf", which the controller, like LinesToParams, does not read as a
        // number. Reals travel as text here, so any finite double is fine.
        ForEachReal(value, [&](double real) { scope.CheckFinite(real, parameter, "map"); });
    }
}

void CheckTransmittable(
    const OperationScope& scope, const std::string& text, const char* parameter, const char* kind)
{
    // The limit counts bytes of the text and is inclusive, so exactly 10000 bytes still passes.
    if (text.size() > kMaxLongStringLength) {
        scope.ThrowLengthError(std::string("Input ") + kind + " [" + parameter
            + "] is too long to transmit (requires " + std::to_string(text.size()) + "/"
            + std::to_string(kMaxLongStringLength) + " bytes of bandwidth)");
    }
}

} // namespace varnik::oka
