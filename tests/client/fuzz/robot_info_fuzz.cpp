// libFuzzer target: any robot-information reply through the client's parser. Besides crashes and sanitizer
// reports it traps a refused reply that changed the caller's record and an accepted one whose limit blocks
// do not each hold DoF values.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_input.h"
#include "reply_parsers.h"

namespace {

using varnik::oka::RobotInfo;

bool SameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size()
        && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool Same(const RobotInfo& a, const RobotInfo& b)
{
    return a.info_string == b.info_string && a.DoF_e == b.DoF_e && a.DoF_m == b.DoF_m && a.DoF == b.DoF
        && a.server_flag == b.server_flag && SameBits(a.q_max, b.q_max) && SameBits(a.q_min, b.q_min)
        && SameBits(a.dq_max, b.dq_max) && SameBits(a.tau_max, b.tau_max);
}

RobotInfo Sentinel()
{
    RobotInfo info;
    info.info_string = "before";
    info.DoF_e = 1;
    info.DoF_m = 2;
    info.DoF = 3;
    info.server_flag = true;
    info.q_max = {1.0};
    info.q_min = {-1.0, -2.0};
    return info;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    varnik::test::FuzzInput input(data, size);
    oka_msgs::msg::RPCReply reply;
    reply.string_container(input.Texts(3));
    // Small counts are the interesting ones: half of the integers are read from one byte.
    std::vector<int32_t> ints(input.Count(6));
    for (int32_t& value : ints) {
        value = input.Take<uint8_t>() < 128 ? input.Take<int8_t>() : input.Take<int32_t>();
    }
    reply.int_container(ints);
    reply.float_container(input.Values<float>(300));

    RobotInfo info = Sentinel();
    const QelState state = varnik::oka_impl::ParseRobotInfo(reply, info);
    if (state.code != GENERAL_OK) {
        if (state.code != GENERAL_FAULT || !Same(info, Sentinel())) {
            std::abort(); // a refused reply left part of itself behind
        }
        return 0;
    }
    const auto dof = static_cast<size_t>(info.DoF);
    if (info.DoF < 0 || info.DoF_e + info.DoF_m != info.DoF || info.q_max.size() != dof
        || info.q_min.size() != dof || info.dq_max.size() != dof || info.tau_max.size() != dof) {
        std::abort(); // an accepted reply with limits that do not match the counts
    }
    return 0;
}
