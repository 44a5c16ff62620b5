// libFuzzer target for the ".env" reader and the provider resolution that follows it.
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target dotenv_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/dotenv_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that every value read is a substring
// of the input (nothing invented, no escape interpreted), that no value spans a line, that a
// variable the environment set is never overwritten, and that resolution fails only with
// InvalidProvider.
#include "base/errors.hpp"
#include "documents/llm/llm_provider.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    llm_provider::EnvValues values;
    std::array<bool, llm_provider::kFieldCount> from_environment{};
    from_environment[0] = size % 2 == 1; // sometimes the environment holds the provider name
    llm_provider::mergeDotEnv(text, values, from_environment);
    if (from_environment[0] && values.values[0]) {
        std::abort();
    }
    for (const auto& value : values.values) {
        if (!value) {
            continue;
        }
        if (text.find(*value) == std::string_view::npos) {
            std::abort();
        }
        if (value->find('\n') != std::string::npos) {
            std::abort();
        }
    }
    try {
        (void)llm_provider::resolve({}, values);
    } catch (const Failure& failure) {
        if (failure.code() != Error::InvalidProvider) {
            std::abort();
        }
    }
    return 0;
}
