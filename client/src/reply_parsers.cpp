/*
 * Turns the contents of accepted replies into the client's data types. Each parser checks the
 * reply's shape before it writes anything, so a malformed reply changes no output. ParseRobotInfo
 * validates the axis counts before slicing the float container into four limit blocks.
 * ParseDeviceParamValue picks a value type from the first non-empty container. ParsePlanInfo reads
 * two of the eight texts as numbers with a locale-independent parser that does not throw.
 */
#include "reply_parsers.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

namespace varnik::oka_impl {

namespace {

// The plan information must have exactly this many texts.
constexpr std::size_t kPlanInfoTexts = 8;

QelState Ok() { return _MakeQelState(GENERAL_OK); }
QelState Fault() { return _MakeQelState(GENERAL_FAULT); }

std::vector<double> Widened(const std::vector<float>& values) { return {values.begin(), values.end()}; }

// Number parsing of the plan information: decimal, leading white space skipped and trailing characters
// ignored, independent of the process locale, and failing instead of throwing.
const char* SkipToNumber(const std::string& text)
{
    const char* p = text.c_str();
    // Skips the same six whitespace characters that isspace accepts in the C locale.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') {
        ++p;
    }
    // from_chars accepts no leading '+', so a single plus is stepped over. A plus followed by
    // another sign stays, so "+-5" and "++5" fail instead of reading as -5 or 5. p[1] is always
    // readable because c_str ends in a NUL.
    if (*p == '+' && p[1] != '-' && p[1] != '+') {
        ++p;
    }
    return p;
}

template <typename T> bool ParseNumber(const std::string& text, T& value)
{
    const char* first = SkipToNumber(text);
    const char* last = text.c_str() + text.size();
    // Parsing stops at the first character that does not fit, so "  +3.5kg" gives 3.5, and "1.9"
    // read as an int gives 1.
    const auto [end, error] = std::from_chars(first, last, value);
    // The value counts only when from_chars reports no error and consumed at least one character.
    // An empty or all-space text fails.
    return error == std::errc() && end != first;
}

} // namespace

QelState ParseRobotInfo(const oka_msgs::msg::RPCReply& reply, varnik::oka::RobotInfo& info)
{
    if (reply.string_container().empty() || reply.int_container().size() < 4) {
        spdlog::debug("Remote procedure failed");
        return Fault();
    }
    // The first three integers are the two axis counts and their total. A fourth integer is needed
    // for the server flag, and further integers are ignored.
    const int64_t dof_e = reply.int_container()[0];
    const int64_t dof_m = reply.int_container()[1];
    const int64_t dof = reply.int_container()[2];
    // The sum is checked first. With both parts non-negative below, it also keeps the total
    // non-negative.
    if (dof_e + dof_m != dof) {
        spdlog::debug("DoF_e + DoF_m != DoF");
        return Fault();
    }
    // Checked before anything is sized from them: a hostile or corrupt count must not allocate.
    if (dof_e < 0 || dof_m < 0 || dof > OperationsRPC::kMaxDoF) {
        spdlog::debug("DoF out of range");
        return Fault();
    }
    const auto& floats = reply.float_container();
    const auto n = static_cast<std::size_t>(dof);
    // Four blocks of the total count are required. For DoF_e 7 and DoF_m 0, the total is 7 and 28
    // floats are expected.
    if (floats.size() != 4 * n) {
        spdlog::error("[varnik::oka::Robot] Concatenated float container has invalid total size");
        return Fault();
    }

    info.info_string = reply.string_container()[0];
    info.DoF_e = dof_e;
    info.DoF_m = dof_m;
    info.DoF = dof;
    info.server_flag = reply.int_container()[3] != 0;
    // Four blocks of DoF values: upper limits, lower limits, velocity limits, torque limits.
    info.q_max.assign(floats.begin(), floats.begin() + n);
    info.q_min.assign(floats.begin() + n, floats.begin() + 2 * n);
    info.dq_max.assign(floats.begin() + 2 * n, floats.begin() + 3 * n);
    info.tau_max.assign(floats.begin() + 3 * n, floats.end());
    return Ok();
}

DeviceParamParse ParseDeviceParamValue(
    const oka_msgs::msg::RPCReply& reply, std::optional<OperationsRPC::DeviceParamValue>& value)
{
    // The integer container has priority. A reply with both integers and floats yields only the
    // integer.
    if (!reply.int_container().empty()) {
        if (reply.int_container().size() > 1) {
            spdlog::debug("int vector is not a supported variant");
            return DeviceParamParse::kUnsupported;
        }
        value = reply.int_container()[0];
        return DeviceParamParse::kValue;
    }
    if (!reply.float_container().empty()) {
        const auto& floats = reply.float_container();
        // A single float becomes a scalar double; two or more become a vector of doubles.
        if (floats.size() == 1) {
            value = static_cast<double>(floats[0]);
        } else {
            value = Widened(floats);
        }
        return DeviceParamParse::kValue;
    }
    if (!reply.string_container().empty()) {
        const auto& strings = reply.string_container();
        // Strings follow the same rule: one gives a string, several give the whole list.
        if (strings.size() == 1) {
            value = strings[0];
        } else {
            value = strings;
        }
        return DeviceParamParse::kValue;
    }
    return DeviceParamParse::kNone;
}

// The texts are taken by value so that the six plain texts can be moved out rather than copied.
QelState ParsePlanInfo(std::vector<std::string> texts, varnik::oka::PlanInfo& info)
{
    if (texts.size() != kPlanInfoTexts) {
        spdlog::error("[varnik::oka::Robot] Size of plan info container is incorrect");
        return Fault();
    }
    double plan_value = 0.0;
    int plan_flag = 0;
    // Texts 6 and 7 are parsed before anything is written, so a bad number leaves info as it was.
    if (!ParseNumber(texts[6], plan_value) || !ParseNumber(texts[7], plan_flag)) {
        spdlog::error("[varnik::oka::Robot] Plan info holds an invalid number");
        return Fault();
    }
    info.plan_text_1 = std::move(texts[0]);
    info.plan_text_2 = std::move(texts[1]);
    info.plan_text_3 = std::move(texts[2]);
    info.plan_text_4 = std::move(texts[3]);
    info.plan_text_5 = std::move(texts[4]);
    info.plan_text_6 = std::move(texts[5]);
    info.plan_value = plan_value;
    // Any nonzero integer sets the flag.
    info.plan_flag = plan_flag != 0;
    return Ok();
}

} // namespace varnik::oka_impl
