// libFuzzer target: any list of texts as the data service's plan-information reply through the client's
// parser. Besides crashes and sanitizer reports it traps a refused reply that changed the caller's record
// and an accepted one whose texts are not the reply's.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz_input.h"
#include "reply_parsers.h"

namespace {

using varnik::oka::PlanInfo;

PlanInfo Sentinel()
{
    PlanInfo info;
    info.plan_text_1 = "before";
    info.plan_text_6 = "unchanged";
    info.plan_value = -2.5;
    info.plan_flag = true;
    return info;
}

bool Same(const PlanInfo& a, const PlanInfo& b)
{
    return a.plan_text_1 == b.plan_text_1 && a.plan_text_2 == b.plan_text_2 && a.plan_text_3 == b.plan_text_3
        && a.plan_text_4 == b.plan_text_4 && a.plan_text_5 == b.plan_text_5 && a.plan_text_6 == b.plan_text_6
        && std::memcmp(&a.plan_value, &b.plan_value, sizeof(double)) == 0 && a.plan_flag == b.plan_flag;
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
    // Mostly eight texts, the count the parser takes.
    std::vector<std::string> texts(input.Take<uint8_t>() < 200 ? 8 : input.Count(10));
    for (std::string& text : texts) {
        text = input.Text();
    }

    PlanInfo info = Sentinel();
    const QelState state = varnik::oka_impl::ParsePlanInfo(texts, info);
    if (state.code != GENERAL_OK) {
        if (state.code != GENERAL_FAULT || !Same(info, Sentinel())) {
            std::abort(); // a refused reply left part of itself behind
        }
        return 0;
    }
    if (texts.size() != 8 || info.plan_text_1 != texts[0] || info.plan_text_2 != texts[1]
        || info.plan_text_3 != texts[2] || info.plan_text_4 != texts[3] || info.plan_text_5 != texts[4]
        || info.plan_text_6 != texts[5]) {
        std::abort();
    }
    return 0;
}
