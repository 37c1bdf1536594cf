// libFuzzer target: any reply lines through the reader of parameter-value texts, as global variables and
// primitive states come back from the controller. Besides crashes and sanitizer reports it traps any
// exception other than the reader's three documented kinds of refusal.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "param_value_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t begin = 0; begin <= text.size();) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        lines.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    try {
        const auto params = varnik::oka::LinesToParams(lines);
        (void)params;
    } catch (const std::logic_error& error) {
        const std::type_info& type = typeid(error);
        if (type != typeid(std::logic_error) && type != typeid(std::out_of_range)
            && type != typeid(std::invalid_argument)) {
            std::abort();
        }
    } catch (...) {
        std::abort(); // a malformed reply must fail the call with one of the reader's refusals
    }
    return 0;
}
