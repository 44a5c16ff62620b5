// libFuzzer target for the artifact slug rule and the hints read from a projection's content.
// Built by the "fuzz" preset (clang); scripts/test.sh runs it briefly. For a longer run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/artifact_slug_fuzz -max_total_time=120 corpus
//
// It checks that every slug, of the raw input and of each hint the input gives when read as
// content, matches ^[a-z0-9]+(_[a-z0-9]+)*$ within 80 bytes, that slugging a slug changes
// nothing, and that reading hints never fails (content that is not JSON gives none).
#include "quality/answer_artifacts.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok, const char* what, std::string_view slug) {
    if (!ok) {
        std::fprintf(stderr, "%s: '%.*s'\n", what, static_cast<int>(slug.size()), slug.data());
        std::abort();
    }
}

bool alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void checkSlug(std::string_view text) {
    const std::string slug = answer_artifacts::slugify(text);
    check(!slug.empty() && slug.size() <= 80, "slug length", slug);
    check(alnum(slug.front()) && alnum(slug.back()), "slug ends", slug);
    for (std::size_t i = 0; i < slug.size(); ++i) {
        check(alnum(slug[i]) || (slug[i] == '_' && slug[i + 1] != '_'), "slug byte", slug);
    }
    check(answer_artifacts::slugify(slug) == slug, "slug of a slug", slug);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkSlug(input);
    const answer_artifacts::ProjectionContentMetadata hints =
        answer_artifacts::parseProjectionContentMetadata(input);
    if (hints.slug_hint) {
        checkSlug(*hints.slug_hint);
    }
    if (hints.label) {
        checkSlug(*hints.label);
    }
    return 0;
}
