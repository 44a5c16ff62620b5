// libFuzzer target for the backup bundle reader and summary.
// Built by the "fuzz" preset (clang). Seed it with exported bundles:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target bundle_reader_fuzz
//   mkdir -p corpus && cp tests/fixtures/bundle_golden.json corpus/
//   build/fuzz/tests/fuzz/bundle_reader_fuzz -max_total_time=300 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - reading fails only with the system's own error (a `Failure`), and the summary fails with the
//   same error as the reader on the same text;
// - a bundle read and written again reads back to a bundle that writes the same text, so no
//   byte, number or null is lost between the writer and the reader.
#include "base/errors.hpp"
#include "bundles/collections_io.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "bundle_reader_fuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<collections_io::ParsedBundle> parsed;
    std::optional<Error> parse_error;
    try {
        parsed = collections_io::parseBundleJson(text);
    } catch (const Failure& failure) {
        parse_error = failure.code();
    }
    std::optional<Error> summary_error;
    try {
        (void)collections_io::summarizeBundleJson(text);
    } catch (const Failure& failure) {
        summary_error = failure.code();
    }
    // The summary adds only the check of a single negative facet table id.
    if (parse_error != summary_error &&
        !(!parse_error && summary_error == Error::ValueOutOfRange)) {
        fault("the summary and the reader disagree");
    }
    if (!parsed) {
        return 0;
    }
    std::string first;
    collections_io::writeBundleJson(parsed->value, first);
    std::string second;
    try {
        collections_io::writeBundleJson(collections_io::parseBundleJson(first).value, second);
    } catch (const Failure&) {
        fault("a written bundle does not read back");
    }
    if (first != second) {
        fault("a bundle changed on its way through the writer and the reader");
    }
    return 0;
}
