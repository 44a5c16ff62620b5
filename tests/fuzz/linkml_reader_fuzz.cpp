// libFuzzer target for the LinkML reader and the lexical path resolution of the loader.
// Built by the "fuzz" preset (clang). For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/linkml_reader_fuzz -max_total_time=120 corpus
//
// Besides memory and undefined-behaviour faults it checks that:
// - no content fails the reader;
// - CR LF line ends read exactly like LF ones;
// - normalising a path is idempotent, and resolving an import never grows "." or "" segments.
#include "ontology/linkml_interchange.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace linkml_interchange;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "linkml_reader_fuzz: %s\n", what);
    std::abort();
}

bool sameSchema(const Schema& a, const Schema& b) {
    if (a.id != b.id || a.name != b.name || a.title != b.title || a.version != b.version ||
        a.default_prefix != b.default_prefix || a.imports != b.imports ||
        a.prefixes.size() != b.prefixes.size() || a.classes.size() != b.classes.size() ||
        a.slots.size() != b.slots.size() || a.enums.size() != b.enums.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.classes.size(); ++i) {
        const ClassDef& x = a.classes[i];
        const ClassDef& y = b.classes[i];
        if (x.name != y.name || x.is_a != y.is_a || x.class_uri != y.class_uri ||
            x.description != y.description || x.annotations.size() != y.annotations.size() ||
            x.abstract != y.abstract || x.mixin != y.mixin) {
            return false;
        }
    }
    for (std::size_t i = 0; i < a.enums.size(); ++i) {
        if (a.enums[i].name != b.enums[i].name ||
            a.enums[i].values.size() != b.enums[i].values.size() ||
            a.enums[i].namespace_ != b.enums[i].namespace_) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Schema lf = parseSchemaText("fuzz.yaml", text);

    // The same content with every LF preceded by a CR. Content that already ends lines with CRs
    // would lose them all either way, so the comparison holds for any input.
    std::string crlf;
    crlf.reserve(size + size / 8);
    for (const char c : text) {
        if (c == '\n') {
            crlf += '\r';
        }
        crlf += c;
    }
    if (!sameSchema(lf, parseSchemaText("fuzz.yaml", crlf))) {
        fail("CR LF line ends read differently");
    }

    const std::string_view path = text.substr(0, text.find('\n'));
    const std::string normalized = normalizePath(path);
    if (normalizePath(normalized) != normalized) {
        fail("normalising a path twice changed it");
    }
    for (const std::string& import : lf.imports) {
        const std::string resolved = resolveImportPath(normalized, import);
        if (resolved.find("/./") != std::string::npos || resolved.find("//") != std::string::npos) {
            fail("a resolved import kept a '.' or empty segment");
        }
    }
    return 0;
}
