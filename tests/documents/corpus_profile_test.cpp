/*
 * Checks how JSON text becomes a document profile or a list of chunk expectations, and which named
 * error a refusal gives. Most profile cases append members to a minimal valid object, so the
 * appended text alone decides the outcome. errorOf turns a parse into an optional error that is
 * empty when the text is accepted. Parsing a profile also applies the validation rules, which one
 * case calls directly on a struct. Both parsers skip unknown members but refuse repeated ones, and
 * a timing check guards the cost of finding repeats.
 */
#include "documents/corpus_eval.hpp"
#include "documents/corpus_profile.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace corpus_profile_test {
namespace {

using corpus_eval::ChunkExpectation;
using corpus_profile::DocumentKind;
using corpus_profile::DocumentProfile;
using corpus_profile::SplitterProfile;
using test_support::errorOf;

// A valid profile of kind unknown with `extra` members appended.
std::string unknownWith(const std::string& extra) {
    // The appended text must be empty or begin with its own comma, because the object is already
    // open and holds two members.
    return R"({"document_kind":"unknown","recommended_splitter":"fallback_recursive")" + extra +
           "}";
}

// Kind and splitter are the two required members. Everything else falls back to the values below,
// and those values have to pass validation themselves, since parseJson validates what it returns.
TEST(DocumentProfile, TheSmallestProfileTakesEveryDefault) {
    const DocumentProfile p = corpus_profile::parseJson(unknownWith(""));
    EXPECT_EQ(p.document_kind, DocumentKind::unknown);
    EXPECT_EQ(p.language, "unknown");
    EXPECT_EQ(p.jurisdiction, "unknown");
    EXPECT_FALSE(p.authority.has_value());
    EXPECT_TRUE(p.structure_markers.empty());
    EXPECT_EQ(p.reference_density, corpus_profile::ReferenceDensity::unknown);
    EXPECT_EQ(p.temporal_model, corpus_profile::TemporalModel::unknown);
    EXPECT_EQ(p.recommended_splitter, SplitterProfile::fallback_recursive);
    EXPECT_EQ(p.target_tokens, 256U);
    EXPECT_EQ(p.max_chars, 2048U);
    EXPECT_TRUE(p.risks.empty());
    EXPECT_EQ(p.confidence, 0.0F);
}

TEST(DocumentProfile, ReadsEveryFieldInAnyAcceptedForm) {
    // An enum may be given by name, by number or by a number in a string: 1 is legal_text and "3"
    // is high. Whole numbers may be written with a fraction of zero or an exponent, so 512.0 and
    // "5.12e2" both give 512. The unknown members at the end, nested ones included, are read past.
    const DocumentProfile p = corpus_profile::parseJson(R"(
      {"document_kind": 1, "language": "", "jurisdiction": "BE/Brussels",
       "authority": "Parlement", "structure_markers": ["article", "caf\u00e9"],
       "reference_density": "3", "temporal_model": "static",
       "recommended_splitter": "legal_article", "target_tokens": 512.0,
       "max_chars": "5.12e2", "risks": [], "confidence": "0.25",
       "note": {"nested": [1, {"x": null}]}, "other": [true, "s"], "n": null}
    )");
    EXPECT_EQ(p.document_kind, DocumentKind::legal_text);
    // A language that is present but empty stays empty. The default "unknown" is for an absent
    // member.
    EXPECT_EQ(p.language, "");
    EXPECT_EQ(p.jurisdiction, "BE/Brussels");
    EXPECT_EQ(p.authority, std::optional<std::string>("Parlement"));
    EXPECT_EQ(p.structure_markers, (std::vector<std::string>{"article", "caf\xc3\xa9"}));
    EXPECT_EQ(p.reference_density, corpus_profile::ReferenceDensity::high);
    EXPECT_EQ(p.temporal_model, corpus_profile::TemporalModel::static_);
    EXPECT_EQ(p.recommended_splitter, SplitterProfile::legal_article);
    EXPECT_EQ(p.target_tokens, 512U);
    EXPECT_EQ(p.max_chars, 512U);
    EXPECT_EQ(p.confidence, 0.25F);

    EXPECT_EQ(corpus_profile::parseJson(unknownWith(R"(,"authority":null)")).authority,
              std::nullopt);
    // These are the largest values of the two fields, 2^32 - 1 and 2^64 - 1. The second has no
    // exact double, so an integer read by way of a double would come out wrong.
    EXPECT_EQ(
        corpus_profile::parseJson(unknownWith(R"(,"target_tokens":4294967295)")).target_tokens,
        4294967295U);
    EXPECT_EQ(
        corpus_profile::parseJson(unknownWith(R"(,"max_chars":18446744073709551615)")).max_chars,
        18446744073709551615U);
    EXPECT_EQ(corpus_profile::parseJson("\n\t " + unknownWith("") + "\r\n\n").document_kind,
              DocumentKind::unknown);
    EXPECT_EQ(corpus_profile::name(DocumentKind::scanned_ocr), "scanned_ocr");
    // The enumerator has a trailing underscore because static is a C++ keyword. The name used in
    // JSON goes without it.
    EXPECT_EQ(corpus_profile::name(corpus_profile::TemporalModel::static_), "static");
}

TEST(DocumentProfile, ValidationRulesApplyInOrder) {
    const struct {
        std::string extra;
        std::optional<Error> error;
    } cases[] = {
        {R"(,"max_chars":127)", Error::InvalidChunkBudget},
        {R"(,"max_chars":128)", std::nullopt},
        {R"(,"target_tokens":0)", Error::InvalidChunkBudget},
        {R"(,"confidence":1)", std::nullopt},
        {R"(,"confidence":0)", std::nullopt},
        {R"(,"confidence":-0.0)", std::nullopt},
        {R"(,"confidence":1.01)", Error::InvalidConfidence},
        {R"(,"confidence":-0.01)", Error::InvalidConfidence},
        {R"(,"confidence":"NaN")", Error::InvalidConfidence},
        {R"(,"confidence":"inf")", Error::InvalidConfidence},
        {R"(,"confidence":1e400)", Error::InvalidConfidence},
        {R"(,"confidence":1e-400)", std::nullopt},
        {R"(,"confidence":2,"max_chars":0)", Error::InvalidConfidence},
    };
    // Both confidence bounds are inclusive, and -0.0 counts as 0. The value 1e400 is too large for
    // a float and is refused, while 1e-400 shrinks to zero and passes. The last case breaks two
    // rules, and the confidence error wins because that rule is applied first.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { corpus_profile::parseJson(unknownWith(c.extra)); }), c.error)
            << c.extra;
    }
    // This kind and splitter need at least one structure marker. That rule comes after the budget
    // check: with max_chars at 1 and no markers, the budget error is the one reported.
    const std::string technical =
        R"({"document_kind":"technical","recommended_splitter":"technical_structure")";
    EXPECT_EQ(errorOf([&] { corpus_profile::parseJson(technical + "}"); }),
              Error::MissingStructureMarkers);
    EXPECT_EQ(errorOf([&] { corpus_profile::parseJson(technical + R"(,"max_chars":1})"); }),
              Error::InvalidChunkBudget);
    EXPECT_EQ(corpus_profile::parseJson(technical + R"(,"structure_markers":["heading"]})")
                  .structure_markers.size(),
              1U);
    // A struct filled in by code gets the same check as a parsed one. NaN compares false with both
    // bounds, so a test for "below 0 or above 1" would let it through.
    DocumentProfile direct;
    direct.confidence = std::nanf("");
    EXPECT_EQ(errorOf([&] { corpus_profile::validate(direct); }), Error::InvalidConfidence);
}

// `n` distinct unknown members, as a reply may pad a profile with.
std::string unknownKeys(std::size_t n) {
    // Each member brings its leading comma, as unknownWith needs: two of them give ,"k0":1,"k1":1.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += ",\"k" + std::to_string(i) + "\":1";
    }
    return out;
}

TEST(DocumentProfile, ManyUnknownKeysAreReadInOnePass) {
    // 120,000 keys (1.3 MB) took half a minute when each key was compared with every other.
    const std::string keys = unknownKeys(120000);
    // The repeat in the second parse stands 120,000 members after the first "k0", so the search
    // for repeats has to remember every key and not just recent ones. Unknown keys count as well
    // as known ones.
    EXPECT_EQ(corpus_profile::parseJson(unknownWith(keys)).document_kind, DocumentKind::unknown);
    EXPECT_EQ(errorOf([&] { corpus_profile::parseJson(unknownWith(keys + R"(,"k0":2)")); }),
              Error::DuplicateField);
    const auto seconds = [](std::size_t count) {
        const std::string text = unknownWith(unknownKeys(count));
        return test_support::threadCpuSeconds([&] { corpus_profile::parseJson(text); });
    };
    // Eight times as many keys cost about 8 times as much in one pass, but about 64 times as much
    // when each is compared with the others. The limit of 24 lies between the two and leaves room
    // for noise in the timing.
    EXPECT_LT(test_support::cpuGrowth(seconds, 15000, 8), 24.0)
        << "the keys are checked for repeats in quadratic time";
}

TEST(DocumentProfile, RefusesBadInputWithTheNamedError) {
    const struct {
        const char* name;
        std::string text;
        Error error;
    } cases[] = {
        {"no kind", R"({"recommended_splitter":"fallback_recursive"})", Error::MissingField},
        {"no splitter", R"({"document_kind":"unknown"})", Error::MissingField},
        {"a repeated key", unknownWith(R"(,"language":"fr","language":"fr")"),
         Error::DuplicateField},
        {"a repeated unknown key", unknownWith(R"(,"x":1,"x":1)"), Error::DuplicateField},
        {"an array at the top", "[]", Error::UnexpectedToken},
        {"a string at the top", "\"profile\"", Error::UnexpectedToken},
        {"markers null", unknownWith(R"(,"structure_markers":null)"), Error::UnexpectedToken},
        {"a marker not a string", unknownWith(R"(,"structure_markers":[1])"),
         Error::UnexpectedToken},
        {"language a number", unknownWith(R"(,"language":1)"), Error::UnexpectedToken},
        {"language as bytes", unknownWith(R"(,"language":[102,114])"), Error::UnexpectedToken},
        {"jurisdiction null", unknownWith(R"(,"jurisdiction":null)"), Error::UnexpectedToken},
        {"target a boolean", unknownWith(R"(,"target_tokens":true)"), Error::UnexpectedToken},
        {"kind an object", R"({"document_kind":{},"recommended_splitter":"business_rule"})",
         Error::UnexpectedToken},
        {"a kind in capitals",
         R"({"document_kind":"Legal_text","recommended_splitter":"business_rule"})",
         Error::InvalidEnumTag},
        {"a kind number out of range",
         R"({"document_kind":8,"recommended_splitter":"business_rule"})", Error::InvalidEnumTag},
        {"a splitter number negative", R"({"document_kind":"unknown","recommended_splitter":-1})",
         Error::InvalidEnumTag},
        {"a splitter number with a fraction",
         R"({"document_kind":"unknown","recommended_splitter":"1.5"})", Error::InvalidEnumTag},
        {"a density unknown", unknownWith(R"(,"reference_density":"some")"), Error::InvalidEnumTag},
        {"target with a fraction", unknownWith(R"(,"target_tokens":512.5)"), Error::InvalidNumber},
        {"target 1e-3", unknownWith(R"(,"target_tokens":1e-3)"), Error::InvalidNumber},
        {"target a word", unknownWith(R"(,"target_tokens":"many")"), Error::InvalidNumber},
        {"a fraction no double can tell from whole",
         unknownWith(R"(,"target_tokens":4294967295.00000000001)"), Error::InvalidNumber},
        {"target -1", unknownWith(R"(,"target_tokens":-1)"), Error::Overflow},
        {"target 2^32", unknownWith(R"(,"target_tokens":4294967296)"), Error::Overflow},
        {"target 2^32 as a string", unknownWith(R"(,"target_tokens":"4294967296")"),
         Error::Overflow},
        {"target 1e10", unknownWith(R"(,"target_tokens":1e10)"), Error::Overflow},
        {"max_chars 2^64", unknownWith(R"(,"max_chars":18446744073709551616)"), Error::Overflow},
        {"max_chars 1e400", unknownWith(R"(,"max_chars":1e400)"), Error::Overflow},
        {"confidence a word", unknownWith(R"(,"confidence":"high")"), Error::InvalidNumber},
        {"confidence null", unknownWith(R"(,"confidence":null)"), Error::UnexpectedToken},
        {"a code fence around it", "```json\n" + unknownWith("") + "\n```", Error::SyntaxError},
        {"prose after it", unknownWith("") + " That is my answer.", Error::SyntaxError},
        {"two objects", unknownWith("") + unknownWith(""), Error::SyntaxError},
        {"cut short", R"({"document_kind":"unknown","recommended_splitter":"fallb)",
         Error::UnexpectedEndOfInput},
        {"nothing", "", Error::UnexpectedEndOfInput},
    };
    // The error depends on what is wrong with a value. A JSON type the field never takes is
    // UnexpectedToken, an enum name or number outside the list is InvalidEnumTag, a value that is
    // not a whole number is InvalidNumber, and a whole number out of range, -1 included, is
    // Overflow. The value 4294967295.00000000001 rounds to a whole double, so the fraction has to
    // be found in the digits. A repeated key is refused even when both values agree.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { corpus_profile::parseJson(c.text); }), c.error) << c.name;
    }
}

TEST(ChunkExpectations, ReadsTheListInFileOrder) {
    EXPECT_TRUE(corpus_eval::parseChunkExpectations("[]").empty());
    EXPECT_TRUE(corpus_eval::parseChunkExpectations(" \n[ ]\n").empty());
    // A null strategy means the same as none, and members may come in either order. The trailing
    // space in the third text is kept, since it is part of what must be found. A strategy name is
    // not checked against known ones, so a misspelt one is read without an error.
    const auto list = corpus_eval::parseChunkExpectations(R"([
        {"contains": "Article 1"},
        {"contains": "x", "strategy": null, "note": {"any": ["thing"]}},
        {"strategy": "paragraph", "contains": "caf\u00e9 "},
        {"contains": "", "strategy": "no_such_strategy", "note": 1, "other": null}
    ])");
    const std::vector<ChunkExpectation> expected = {
        {"Article 1", std::nullopt},
        {"x", std::nullopt},
        {"caf\xc3\xa9 ", "paragraph"},
        {"", "no_such_strategy"},
    };
    EXPECT_EQ(list, expected);
}

TEST(ChunkExpectations, RefusesBadInputWithTheNamedError) {
    const struct {
        const char* text;
        Error error;
    } cases[] = {
        {R"([{"strategy":"paragraph"}])", Error::MissingField},
        {R"([{"contains":"a"},{}])", Error::MissingField},
        {R"([{"contains":"a","contains":"a"}])", Error::DuplicateField},
        {R"([{"contains":"a","note":1,"note":2}])", Error::DuplicateField},
        {R"({"contains":"a"})", Error::UnexpectedToken},
        {R"(["a"])", Error::UnexpectedToken},
        {R"([{"contains":1}])", Error::UnexpectedToken},
        {R"([{"contains":null}])", Error::UnexpectedToken},
        {R"([{"contains":[97]}])", Error::UnexpectedToken},
        {R"([{"contains":"a","strategy":3}])", Error::UnexpectedToken},
        {R"([] [])", Error::SyntaxError},
        {R"([{"contains":"a"},])", Error::SyntaxError},
        {R"([{"contains":"a"})", Error::UnexpectedEndOfInput},
        {"", Error::UnexpectedEndOfInput},
    };
    // A list that stops before its closing bracket is UnexpectedEndOfInput, while a stray comma or
    // a second list after the first is SyntaxError. An empty object fails because contains is
    // required, even though an empty string is accepted for it. Unlike the numeric profile fields,
    // contains and strategy take no other JSON type in place of a string.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { corpus_eval::parseChunkExpectations(c.text); }), c.error) << c.text;
    }
}

} // namespace
} // namespace corpus_profile_test
