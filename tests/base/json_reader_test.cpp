/*
 * Checks the JSON reader from raw text up to typed records. A table of texts goes through the tree
 * parser, the validity check and the cursor, which must agree apart from repeated names; later
 * tests look at cursor steps, tree shape, depth limits and number conversion. Record tests parse a
 * text into a Value, wrap it in an ObjectReader, read the members by name and call finish() last,
 * since it judges which members were left unread. Faults arrive as thrown Failure objects and are
 * turned into plain values, so that expected errors can sit in the same tables as expected
 * results. Two tests feed the JSON writer's output back through the reader.
 */
#include "base/json_reader.hpp"

#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace json_reader_test {
namespace {

using json_reader::Kind;
using json_reader::ObjectReader;
using json_reader::ParseOptions;
using json_reader::Value;
using test_support::errorOf;

// Turns an expected or actual error into words, so a failed comparison prints error names; an
// empty optional becomes "accepted".
std::string name(std::optional<Error> error) {
    return error ? std::string(errorName(*error)) : std::string("accepted");
}

// Accepted (y_) and refused (n_) documents, in the manner of JSONTestSuite; nullopt = accepted.
struct ConformanceCase {
    std::string_view label;
    std::string_view text;
    std::optional<Error> error;
};

// Takes the length from the literal itself, so zero bytes inside it are kept. A plain literal
// converted to string_view stops at its first zero byte: "[1]\0" would shrink to the valid text
// "[1]", while "[1]\0"_sv has four bytes.
constexpr std::string_view operator""_sv(const char* s, std::size_t n) {
    return {s, n};
}

const ConformanceCase kConformance[] = {
    {"y_structure_lonely_int", "42", {}},
    {"y_structure_lonely_string", "\"asd\"", {}},
    {"y_structure_lonely_null", "null", {}},
    {"y_structure_lonely_false", "false", {}},
    {"y_structure_whitespace_around", " \t\r\n[1] \n", {}},
    {"y_array_empty", "[]", {}},
    {"y_array_nested_mixed", "[1,\"a\",[true,null],{\"k\":{}}]", {}},
    {"y_object_empty", "{}", {}},
    {"y_object_empty_key", "{\"\":0}", {}},
    {"y_object_same_key_other_objects", "[{\"a\":1},{\"a\":2}]", {}},
    {"y_number_negative_zero", "-0", {}},
    {"y_number_fraction_exponent", "-12.5e+3", {}},
    {"y_number_capital_e_negative", "1E-2", {}},
    {"y_number_huge_exponent", "1e99999", {}},
    {"y_number_very_long_integer", "123456789012345678901234567890", {}},
    {"y_string_escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", {}},
    {"y_string_unicode_escape", "\"\\u00e9\\u20AC\"", {}},
    {"y_string_surrogate_pair", "\"\\uD834\\uDD1E\"", {}},
    {"y_string_escaped_nul", "\"a\\u0000b\"", {}},
    {"y_string_raw_utf8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", {}},
    {"y_string_del_unescaped", "\"\x7f\"", {}},
    {"y_string_max_code_point", "\"\xf4\x8f\xbf\xbf\"", {}},

    {"n_structure_empty", "", Error::UnexpectedEndOfInput},
    {"n_structure_only_whitespace", " \n\t ", Error::UnexpectedEndOfInput},
    {"n_structure_unclosed_array", "[1,2", Error::UnexpectedEndOfInput},
    {"n_structure_unclosed_object", "{\"a\":1", Error::UnexpectedEndOfInput},
    {"n_structure_object_after_colon", "{\"a\":", Error::UnexpectedEndOfInput},
    {"n_structure_two_values", "[] []", Error::SyntaxError},
    {"n_structure_text_after_object", "{\"a\":1}x", Error::SyntaxError},
    {"n_structure_close_without_open", "]", Error::SyntaxError},
    {"n_structure_mismatched_close", "[}", Error::SyntaxError},
    {"n_structure_nul_byte", "[1]\0"_sv, Error::SyntaxError},
    {"n_structure_bom", "\xef\xbb\xbf{}", Error::SyntaxError},
    {"n_structure_comment", "[1 /* c */]", Error::SyntaxError},
    {"n_structure_line_comment", "// c\n1", Error::SyntaxError},
    {"n_structure_utf8_outside_string", "[\xc3\xa9]", Error::SyntaxError},
    {"n_array_trailing_comma", "[1,]", Error::SyntaxError},
    {"n_array_leading_comma", "[,1]", Error::SyntaxError},
    {"n_array_missing_comma", "[1 2]", Error::SyntaxError},
    {"n_array_double_comma", "[1,,2]", Error::SyntaxError},
    {"n_object_trailing_comma", "{\"a\":1,}", Error::SyntaxError},
    {"n_object_missing_colon", "{\"a\" 1}", Error::SyntaxError},
    {"n_object_unquoted_key", "{a:1}", Error::SyntaxError},
    {"n_object_single_quotes", "{'a':1}", Error::SyntaxError},
    {"n_object_number_key", "{1:1}", Error::SyntaxError},
    {"n_object_duplicate_key", "{\"a\":1,\"a\":1}", Error::DuplicateField},
    {"n_object_duplicate_key_nested", "[{\"b\":{\"x\":1,\"x\":2}}]", Error::DuplicateField},
    {"n_number_leading_zero", "[01]", Error::SyntaxError},
    {"n_number_negative_leading_zero", "-012", Error::SyntaxError},
    {"n_number_plus", "[+1]", Error::SyntaxError},
    {"n_number_leading_dot", "[.5]", Error::SyntaxError},
    {"n_number_dot_exponent", "[1.e3]", Error::SyntaxError},
    {"n_number_trailing_dot_in_array", "[1.]", Error::SyntaxError},
    {"n_number_minus_letter", "[-a]", Error::SyntaxError},
    {"n_number_hex", "[0x1]", Error::SyntaxError},
    {"n_number_nan", "[NaN]", Error::SyntaxError},
    {"n_number_infinity", "[-Infinity]", Error::SyntaxError},
    {"n_number_cut_minus", "-", Error::UnexpectedEndOfInput},
    {"n_number_cut_exponent", "1e+", Error::UnexpectedEndOfInput},
    {"n_literal_capitalised", "[True]", Error::SyntaxError},
    {"n_literal_misspelt", "[nul!]", Error::SyntaxError},
    {"n_literal_glued", "[truefalse]", Error::SyntaxError},
    {"n_literal_cut", "tru", Error::UnexpectedEndOfInput},
    {"n_string_unterminated", "\"abc", Error::UnexpectedEndOfInput},
    {"n_string_unescaped_newline", "[\"a\nb\"]", Error::SyntaxError},
    {"n_string_unescaped_tab", "[\"a\tb\"]", Error::SyntaxError},
    {"n_string_bad_escape", "[\"\\x41\"]", Error::SyntaxError},
    {"n_string_escaped_apostrophe", "[\"\\'\"]", Error::SyntaxError},
    {"n_string_short_unicode_escape", "[\"\\u12\"]", Error::SyntaxError},
    {"n_string_cut_escape", "\"\\", Error::UnexpectedEndOfInput},
    {"n_string_lone_high_surrogate", "[\"\\uD800\"]", Error::SyntaxError},
    {"n_string_high_surrogate_then_text", "[\"\\uD800abcdef\"]", Error::SyntaxError},
    {"n_string_two_high_surrogates", "[\"\\uD800\\uD800\"]", Error::SyntaxError},
    {"n_string_lone_low_surrogate", "[\"\\uDC00\"]", Error::SyntaxError},
    {"n_string_invalid_utf8_byte", "[\"\xff\"]", Error::SyntaxError},
    {"n_string_stray_continuation", "[\"\x80\"]", Error::SyntaxError},
    {"n_string_overlong_slash", "[\"\xc0\xaf\"]", Error::SyntaxError},
    {"n_string_overlong_three_bytes", "[\"\xe0\x80\xaf\"]", Error::SyntaxError},
    {"n_string_encoded_surrogate", "[\"\xed\xa0\x80\"]", Error::SyntaxError},
    {"n_string_above_max_code_point", "[\"\xf4\x90\x80\x80\"]", Error::SyntaxError},
    {"n_string_truncated_sequence", "[\"\xe2\x82\"]", Error::SyntaxError},
};

// Runs each row through parse, isValid and the cursor, so that a change to one of them which
// shifts the accepted language shows up as a disagreement.
TEST(JsonReaderConformance, AcceptsAndRefusesLikeRfc8259) {
    for (const ConformanceCase& c : kConformance) {
        const auto error = errorOf([&] { json_reader::parse(c.text); });
        EXPECT_EQ(name(error), name(c.error)) << c.label;
        // isValid gives no reason, so it is held to a plain yes or no: true exactly for the rows
        // without an expected error, which makes repeated names invalid here too.
        EXPECT_EQ(json_reader::isValid(c.text), !c.error.has_value()) << c.label;
        // The cursor steps over the same text with the same verdict; it does not look for
        // repeated names.
        const auto skipped = errorOf([&] {
            // skip() passes over one value and finish() then requires that nothing but whitespace
            // is left. Rows such as "[] []" need both calls, since their first value is complete
            // and correct.
            json_reader::Cursor cursor(c.text);
            cursor.skip();
            cursor.finish();
        });
        // Rows that expect DuplicateField are expected to pass here: {"a":1,"a":1} is refused by
        // parse but stepped over by the cursor. The other errors must be the same in both.
        EXPECT_EQ(name(skipped), name(c.error == Error::DuplicateField ? std::nullopt : c.error))
            << c.label;
    }
}

// Shows the call order the cursor expects: enter a container, ask for the next member or item,
// consume its value, and repeat until the answer is false. That false also leaves the container,
// which is why the outer nextMember() can follow directly.
TEST(JsonReaderCursor, ReadsValuesInDocumentOrder) {
    json_reader::Cursor in(
        R"( {"s":"a\u00e9","n":[-1.5e3,7],"b":[true,false,null],"x":{"k":[{}]}} )");
    std::string key;
    std::string text;
    in.enterObject();
    ASSERT_TRUE(in.nextMember(key));
    EXPECT_EQ(key, "s");
    in.string(text);
    EXPECT_EQ(text, "a\xc3\xa9");
    ASSERT_TRUE(in.nextMember(key));
    in.enterArray();
    ASSERT_TRUE(in.nextItem());
    // number() hands back the digits as written and converts nothing, so "-1.5e3" keeps its
    // exponent.
    EXPECT_EQ(in.number(), "-1.5e3");
    ASSERT_TRUE(in.nextItem());
    // peek() tells the kind without moving on, so number() on the next line still finds the 7.
    EXPECT_EQ(in.peek(), Kind::number);
    EXPECT_EQ(in.number(), "7");
    EXPECT_FALSE(in.nextItem());
    ASSERT_TRUE(in.nextMember(key));
    in.enterArray();
    ASSERT_TRUE(in.nextItem());
    EXPECT_TRUE(in.boolean());
    ASSERT_TRUE(in.nextItem());
    EXPECT_FALSE(in.boolean());
    ASSERT_TRUE(in.nextItem());
    EXPECT_EQ(in.peek(), Kind::null_value);
    // A value of another kind than the one asked for is refused without being consumed.
    EXPECT_EQ(errorOf([&] { in.string(text); }), Error::UnexpectedToken);
    in.null();
    EXPECT_FALSE(in.nextItem());
    ASSERT_TRUE(in.nextMember(key));
    EXPECT_EQ(key, "x");
    // Skipping takes the whole nested value {"k":[{}]} in one call, so the next nextMember() meets
    // the end of the outer object and not the inner key.
    in.skip();
    EXPECT_FALSE(in.nextMember(key));
    in.finish();
}

// Nesting costs the cursor a byte per level, never a machine stack frame.
TEST(JsonReaderCursor, SkipsDeepNesting) {
    // One million levels would exhaust an ordinary call stack if skip() called itself for each
    // bracket.
    const std::size_t depth = 1000000;
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    json_reader::Cursor in(text);
    in.skip();
    in.finish();
    // The cut text has 1,000,000 opening and 10 closing brackets, so 999,990 arrays are still open
    // when it ends. The view points into text, which has to outlive this cursor.
    json_reader::Cursor cut(std::string_view(text).substr(0, depth + 10));
    EXPECT_EQ(errorOf([&] { cut.skip(); }), Error::UnexpectedEndOfInput);
}

// The member names z, a, m are out of alphabetical order on purpose of the check: a tree that
// sorted its members would fail on the indexes below.
TEST(JsonReaderParse, BuildsTheTreeInDocumentOrder) {
    const Value root = json_reader::parse(R"( {"z":[1,-0.50,true,null],"a":{"":"x"},"m":false} )");
    ASSERT_EQ(root.kind, Kind::object);
    ASSERT_EQ(root.members.size(), 3u);
    EXPECT_EQ(root.members[0].first, "z");
    EXPECT_EQ(root.members[1].first, "a");
    EXPECT_EQ(root.members[2].first, "m");

    const Value& z = root.members[0].second;
    ASSERT_EQ(z.kind, Kind::array);
    ASSERT_EQ(z.items.size(), 4u);
    EXPECT_EQ(z.items[0].kind, Kind::number);
    // Numbers keep the text they were written with.
    EXPECT_EQ(z.items[1].text, "-0.50");
    EXPECT_EQ(z.items[2].kind, Kind::boolean);
    EXPECT_TRUE(z.items[2].boolean);
    EXPECT_TRUE(z.items[3].isNull());

    ASSERT_NE(root.find("a"), nullptr);
    EXPECT_EQ(root.find("a")->find("")->text, "x");
    EXPECT_EQ(root.find("m")->kind, Kind::boolean);
    EXPECT_FALSE(root.find("m")->boolean);
    // A name that is not there gives a null pointer and no error, so callers must test the result
    // before they follow it.
    EXPECT_EQ(root.find("absent"), nullptr);
    // z is an array, and looking up a name in a value that is not an object also gives a null
    // pointer instead of raising.
    EXPECT_EQ(z.find("z"), nullptr);
}

TEST(JsonReaderParse, DecodesEscapesToUtf8) {
    struct Case {
        std::string_view json;
        std::string_view bytes;
    };
    // The left column is JSON source and the right one the UTF-8 expected from it. A surrogate
    // pair must be joined before encoding: D834 DD1E gives 0x10000 + (0x34 << 10) + 0x11E =
    // 0x1D11E, which is the four bytes f0 9d 84 9e. Encoding the halves separately would give six
    // bytes that are not valid UTF-8.
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
        {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
        {R"("a\u0000b")", "a\0b"_sv},
        {"\"\xc3\xa9 raw\"", "\xc3\xa9 raw"},
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        const Value value = json_reader::parse(c.json);
        EXPECT_EQ(value.kind, Kind::string) << c.json;
        // The comparison covers the length as well, so the text with an escaped NUL must come out
        // as three bytes and not end after the "a".
        EXPECT_EQ(value.text, c.bytes) << c.json;
    }
    // Escaped and plain spellings of a key are the same name.
    EXPECT_EQ(errorOf([] { json_reader::parse(R"({"kind":1,"\u006bind":2})"); }),
              Error::DuplicateField);
}

TEST(JsonReaderParse, RepeatedNamesInLargeObjects) {
    // Past a few members the repeated-name check switches to hashing; both paths must agree.
    std::string distinct = "{";
    // Builds an object of 200 members but leaves off the closing brace, so that the code below can
    // end it as it is or add one more member first. The pieces run "k0":0 and then ,"k1":1 with
    // the comma in front of all but the first.
    for (int i = 0; i < 200; ++i) {
        distinct += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    const Value parsed = json_reader::parse(distinct + "}");
    EXPECT_EQ(parsed.members.size(), 200u);
    EXPECT_EQ(parsed.members[199].first, "k199");

    // The repeated key is the first, one of two neighbours, a later one or the last, so the
    // earlier member lies at different distances from the repeat.
    for (const char* repeat : {"k0", "k15", "k16", "k150", "k199"}) {
        // The repeat is added as member 201, after 200 distinct names, so the fault can be found
        // only once the object has grown large.
        const std::string text = distinct + ",\"" + repeat + "\":0}";
        EXPECT_EQ(errorOf([&] { json_reader::parse(text); }), Error::DuplicateField) << repeat;
    }

    ParseOptions allow;
    allow.allow_duplicate_members = true;
    // With repeats allowed all three members stay in the tree, and find() returns the first "a",
    // whose text is "1" and not "3".
    const Value both = json_reader::parse(R"({"a":1,"b":2,"a":3})", allow);
    ASSERT_EQ(both.members.size(), 3u);
    EXPECT_EQ(both.find("a")->text, "1");
    // isValid is called without options, so it keeps refusing repeats whatever another parse was
    // told to allow.
    EXPECT_FALSE(json_reader::isValid(R"({"a":1,"a":1})"));
}

TEST(JsonReaderParse, DepthLimit) {
    // Gives depth opening brackets and as many closing ones: nested(2) is "[[]]". The innermost
    // empty array counts as a level.
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    ParseOptions options;
    options.max_depth = 8;
    EXPECT_NO_THROW(json_reader::parse(nested(8), options));
    // The limit is inclusive: eight levels pass under a limit of 8 and the ninth is refused.
    EXPECT_EQ(errorOf([&] { json_reader::parse(nested(9), options); }), Error::Overflow);
    // Objects and arrays share one count. Two objects around seven arrays make nine levels,
    // although neither kind passes the limit of 8 by itself.
    EXPECT_EQ(errorOf([&] { json_reader::parse(R"({"a":{"b":[[[[[[[]]]]]]]}})", options); }),
              Error::Overflow);
    // A limit of 0 still lets a single plain value through, because only containers count as
    // levels; even an empty array is then too deep.
    options.max_depth = 0;
    EXPECT_EQ(json_reader::parse("7", options).text, "7");
    EXPECT_EQ(errorOf([&] { json_reader::parse("[]", options); }), Error::Overflow);

    // Pins the default limit, used when no options are given, at 512 levels.
    EXPECT_NO_THROW(json_reader::parse(nested(512)));
    EXPECT_EQ(errorOf([&] { json_reader::parse(nested(513)); }), Error::Overflow);

    // Deep input must not reach the machine stack, whatever the limit.
    const std::string deep_arrays(100000, '[');
    // Holds 100,000 opened objects with no value and no closing brace; the text is completed
    // further down.
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i) {
        deep_objects += "{\"a\":";
    }
    // Both texts are also unfinished, so Overflow shows that the depth limit stops the parse
    // before it gets to the end of the input.
    EXPECT_EQ(errorOf([&] { json_reader::parse(deep_arrays); }), Error::Overflow);
    EXPECT_EQ(errorOf([&] { json_reader::parse(deep_objects); }), Error::Overflow);
    // The limit is now far above the 100,000 levels present, so the same two texts are read to
    // their end and fail for being unfinished instead.
    options.max_depth = 1'000'000;
    EXPECT_EQ(errorOf([&] { json_reader::parse(deep_arrays, options); }),
              Error::UnexpectedEndOfInput);
    EXPECT_EQ(errorOf([&] { json_reader::parse(deep_objects, options); }),
              Error::UnexpectedEndOfInput);
    // A deep tree that parses must also be destroyed and replaced without deep recursion.
    Value deep = json_reader::parse(nested(100000), options);
    EXPECT_EQ(deep.items.size(), 1u);
    // Assigning over the first tree destroys its 100,000 levels here, and the new tree of the same
    // depth goes at the end of the scope. The "1" gives the innermost object its value and the
    // added braces close all the objects.
    deep = json_reader::parse(deep_objects + "1" + std::string(100000, '}'), options);
    EXPECT_EQ(deep.find("a")->find("a")->kind, Kind::object);
}

// A typed result: the value read, or the error raised.
template <typename T> using Outcome = std::variant<T, Error>;

// A normal return fills the T alternative and a Failure leaves its code in the Error alternative,
// so one comparison checks both which of the two happened and its value. Exceptions of other types
// are not caught and fail the test.
template <typename T, typename Fn> Outcome<T> outcome(Fn&& fn) {
    try {
        return fn();
    } catch (const Failure& failure) {
        return failure.code();
    }
}

// The three errors divide the work: a value that is not a number is UnexpectedToken, a fraction or
// exponent is InvalidNumber, and a plain integer outside the range is Overflow.
TEST(JsonReaderTyping, Int64) {
    struct Case {
        std::string_view json;
        Outcome<std::int64_t> expected;
    };
    // The range ends are tried on both sides. 18446744073709551616 is 2^64, which would wrap round
    // to 0 in 64-bit arithmetic, so it must be caught as Overflow. The spelling decides by
    // default, so "4.0" and "1e3" are refused although their values are whole.
    const Case cases[] = {
        {"0", std::int64_t{0}},
        {"-0", std::int64_t{0}},
        {"42", std::int64_t{42}},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", Error::Overflow},
        {"-9223372036854775809", Error::Overflow},
        {"18446744073709551616", Error::Overflow},
        {"4.0", Error::InvalidNumber},
        {"4.5", Error::InvalidNumber},
        {"1e3", Error::InvalidNumber},
        {"1E3", Error::InvalidNumber},
        {"\"42\"", Error::UnexpectedToken},
        {"null", Error::UnexpectedToken},
        {"true", Error::UnexpectedToken},
        {"[1]", Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        // Parsing happens outside outcome(), so the expected errors can come only from the
        // conversion; a row that is not valid JSON would throw out of the test.
        const Value value = json_reader::parse(c.json);
        EXPECT_EQ(outcome<std::int64_t>([&] { return json_reader::asInt64(value); }), c.expected)
            << c.json;
    }
}

TEST(JsonReaderTyping, Uint64) {
    struct Case {
        std::string_view json;
        Outcome<std::uint64_t> expected;
    };
    // A minus sign is a matter of range and not of form: "-1" gives Overflow, while "-0" is simply
    // zero.
    const Case cases[] = {
        {"0", std::uint64_t{0}},
        {"-0", std::uint64_t{0}},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", Error::Overflow},
        {"-1", Error::Overflow},
        {"-18446744073709551616", Error::Overflow},
        {"1.5", Error::InvalidNumber},
        {"2e2", Error::InvalidNumber},
        {"\"7\"", Error::UnexpectedToken},
        {"{}", Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        const Value value = json_reader::parse(c.json);
        EXPECT_EQ(outcome<std::uint64_t>([&] { return json_reader::asUint64(value); }), c.expected)
            << c.json;
    }
}

// The doubles are compared exactly, so the conversion has to give the nearest double and not one
// close to it. Values too large to represent are errors and never become infinity.
TEST(JsonReaderTyping, Double) {
    struct Case {
        std::string_view json;
        Outcome<double> expected;
    };
    const Case cases[] = {
        {"2", 2.0},
        {"-2.5e-3", -0.0025},
        {"0.1", 0.1},
        {"1E2", 100.0},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"5e-324", std::numeric_limits<double>::denorm_min()},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1e309", Error::Overflow},
        {"-1e400", Error::Overflow},
        {"\"2.5\"", Error::UnexpectedToken},
        {"\"nan\"", Error::UnexpectedToken},
        {"false", Error::UnexpectedToken},
        {"null", Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        const Value value = json_reader::parse(c.json);
        EXPECT_EQ(outcome<double>([&] { return json_reader::asDouble(value); }), c.expected)
            << c.json;
    }
    // This is 2 followed by 309 zeros, or 2e309, beyond the largest double of about 1.8e308. It
    // has no exponent, so the overflow must be noticed from the number of digits.
    const std::string long_digits = "2" + std::string(309, '0');
    EXPECT_EQ(errorOf([&] { json_reader::asDouble(json_reader::parse(long_digits)); }),
              Error::Overflow);
    // The text has 400 zeros after the point and then a 1, which is 1e-401. Too small is not an
    // error, unlike too large: the result is zero.
    EXPECT_EQ(json_reader::asDouble(json_reader::parse("0." + std::string(400, '0') + "1")), 0.0);
    // Below the smallest subnormal the nearest double is a zero of the same sign.
    const double tiny = json_reader::asDouble(json_reader::parse("-1e-400"));
    EXPECT_EQ(tiny, 0.0);
    // -0.0 compares equal to 0.0, so the sign needs a check of its own.
    EXPECT_TRUE(std::signbit(tiny));
    // A zero stays zero whatever its exponent, so the huge negative exponent must not raise an
    // error.
    EXPECT_EQ(json_reader::asDouble(json_reader::parse("0.0000e-99999")), 0.0);
    EXPECT_TRUE(std::signbit(json_reader::asDouble(json_reader::parse("-0"))));
}

TEST(JsonReaderTyping, BoolAcceptsOnlyLiterals) {
    EXPECT_TRUE(json_reader::asBool(json_reader::parse("true")));
    EXPECT_FALSE(json_reader::asBool(json_reader::parse("false")));
    // There is no conversion from other kinds: 1, 0 and the string "true" are refused just as null
    // and an array are.
    for (const char* json : {"\"true\"", "1", "0", "null", "[]"}) {
        const Value value = json_reader::parse(json);
        EXPECT_EQ(errorOf([&] { json_reader::asBool(value); }), Error::UnexpectedToken) << json;
    }
}

// Text may come as a JSON string or as an array of byte values, so [104,105] reads as "hi" and an
// empty array as empty text. Each element must be an integer from 0 to 255 and fails in the same
// way as other integers do: 256 and -1 overflow, 1.5 is an invalid number, and true is an
// unexpected token.
TEST(JsonReaderTyping, TextFromStringOrByteArray) {
    struct Case {
        std::string_view json;
        Outcome<std::string> expected;
    };
    // Expected bytes that contain a zero are built from _sv literals; std::string made from the
    // plain literal would end at the zero and come out empty.
    const Case cases[] = {
        {R"("hi")", std::string("hi")},
        {"[104,105]", std::string("hi")},
        {"[0,255,128]", std::string("\0\xff\x80"_sv)},
        {"[-0]", std::string("\0"_sv)},
        {"[]", std::string()},
        {"[256]", Error::Overflow},
        {"[-1]", Error::Overflow},
        {"[99999999999999999999]", Error::Overflow},
        {"[1.5]", Error::InvalidNumber},
        {"[1e2]", Error::InvalidNumber},
        {"[true]", Error::UnexpectedToken},
        {"[\"104\"]", Error::UnexpectedToken},
        {"[null]", Error::UnexpectedToken},
        {"[[1]]", Error::UnexpectedToken},
        {"null", Error::UnexpectedToken},
        {"5", Error::UnexpectedToken},
        {"true", Error::UnexpectedToken},
        {"{}", Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        const Value value = json_reader::parse(c.json);
        EXPECT_EQ(outcome<std::string>([&] { return json_reader::asText(value); }), c.expected)
            << c.json;
    }
}

// The samples cover both written forms: "plain" and the one with c3 a9 are valid UTF-8, while ff
// fe and the encoded surrogate ed a0 80 are not. asText takes either form, so the caller need not
// know which one was used.
TEST(JsonReaderTyping, TextWrittenByTheWriterReadsBack) {
    // The writer turns malformed UTF-8 into a byte array; the reader must give the bytes back.
    for (std::string_view bytes :
         {"plain"_sv, "\xff\xfe\0x"_sv, "caf\xc3\xa9"_sv, "\xed\xa0\x80"_sv, "\"\\\n\x01"_sv}) {
        std::string json;
        // The writer puts its output into json by reference, so json must outlive it and can be
        // read as soon as the value is written.
        json_writer::Writer writer(json);
        writer.string(bytes);
        EXPECT_EQ(json_reader::asText(json_reader::parse(json)), bytes) << json;
    }
}

TEST(JsonReaderTyping, NumbersWrittenByTheWriterReadBack) {
    for (std::int64_t n : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                           std::numeric_limits<std::int64_t>::max()}) {
        std::string json;
        json_writer::Writer(json).integer(n);
        EXPECT_EQ(json_reader::asInt64(json_reader::parse(json)), n);
    }
    std::string max_unsigned;
    // The largest unsigned value does not fit a signed 64-bit integer, so it is read back with
    // asUint64.
    json_writer::Writer(max_unsigned).integer(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(json_reader::asUint64(json_reader::parse(max_unsigned)),
              std::numeric_limits<std::uint64_t>::max());
    // Exact equality requires the written digits to identify the double uniquely. The samples
    // include the smallest subnormal and the largest finite value, where a lost digit or a
    // rounding slip would change the result or overflow.
    for (double d : {0.1, 1e23, 1e-7, -5e-324, std::numeric_limits<double>::max(), 123.456}) {
        std::string json;
        json_writer::Writer(json).floating(d);
        EXPECT_EQ(json_reader::asDouble(json_reader::parse(json)), d) << json;
    }
}

// A request record as an endpoint would read it.
struct Request {
    std::string name;
    std::int64_t count = 0;
    // Stays empty when the member is absent or null, so a reader of the record cannot tell those
    // two cases apart.
    std::optional<std::string> note;
    std::optional<std::uint64_t> limit;
    // A plain bool, so a missing or null member looks the same as an explicit false.
    bool flag = false;
};

// Parses the text and reads the members in the record's order, which need not be the document's. A
// fault from the parse comes before any from the record, and among the record's own faults the
// first failing read decides which error is raised.
Request readRequest(std::string_view json, bool ignore_unknown = false) {
    const Value root = json_reader::parse(json);
    ObjectReader reader(root, ignore_unknown);
    Request request;
    request.name = reader.text("name");
    request.count = reader.int64("count");
    request.note = reader.optionalText("note");
    request.limit = reader.optionalUint64("limit");
    // The fallback covers only an absent or null flag; a member of the wrong kind, such as the
    // string "true", still raises.
    request.flag = reader.optionalBoolean("flag").value_or(false);
    // Must follow the reads: it refuses members that nobody has asked for, unless unknown ones are
    // ignored, so calling it earlier would report known members as unknown.
    reader.finish();
    return request;
}

TEST(JsonReaderObject, ReadsARecord) {
    // The members are given in the reverse of the order they are read in, and the note comes as a
    // byte array, so lookup by name and both forms of text are covered.
    const Request full =
        readRequest(R"({"flag":true,"limit":7,"note":[104,105],"count":-3,"name":"n"})");
    EXPECT_EQ(full.name, "n");
    EXPECT_EQ(full.count, -3);
    EXPECT_EQ(full.note, "hi");
    EXPECT_EQ(full.limit, 7u);
    EXPECT_TRUE(full.flag);

    // Optional members: absent and null both read as absent.
    const Request sparse = readRequest(R"({"name":"n","count":0,"note":null,"flag":null})");
    EXPECT_EQ(sparse.note, std::nullopt);
    EXPECT_EQ(sparse.limit, std::nullopt);
    EXPECT_FALSE(sparse.flag);
}

TEST(JsonReaderObject, RefusesBadRecords) {
    struct Case {
        std::string_view json;
        Error error;
    };
    // Names are compared with case, so "Name" beside "name" is an unknown member and not a repeat.
    // A required member that is null is an UnexpectedToken, while one that is absent is a
    // MissingField. An array or null at the top is refused for not being an object, even when a
    // good record lies inside the array.
    const Case cases[] = {
        {R"({"count":1})", Error::MissingField},
        {R"({"name":"n"})", Error::MissingField},
        {R"({"name":"n","count":1,"extra":{}})", Error::UnknownField},
        {R"({"name":"n","count":1,"Name":"n"})", Error::UnknownField},
        {R"({"name":"n","count":1,"name":"n"})", Error::DuplicateField},
        {R"({"name":null,"count":1})", Error::UnexpectedToken},
        {R"({"name":"n","count":null})", Error::UnexpectedToken},
        {R"({"name":5,"count":1})", Error::UnexpectedToken},
        {R"({"name":{"a":1},"count":1})", Error::UnexpectedToken},
        {R"({"name":"n","count":"1"})", Error::UnexpectedToken},
        {R"({"name":"n","count":1.5})", Error::InvalidNumber},
        {R"({"name":"n","count":1,"limit":-1})", Error::Overflow},
        {R"({"name":"n","count":1,"flag":"true"})", Error::UnexpectedToken},
        {R"({"name":"n","count":1} [])", Error::SyntaxError},
        {R"([{"name":"n","count":1}])", Error::UnexpectedToken},
        {"null", Error::UnexpectedToken},
        {"  ", Error::UnexpectedEndOfInput},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(name(errorOf([&] { readRequest(c.json); })), name(c.error)) << c.json;
    }
}

// The detail of an unknown member names it shortened to 64 bytes for a log line; the cut falls
// before a character that crosses the limit, never inside it.
TEST(JsonReaderObject, UnknownMemberNamesInDetailsAreCutAtACharacter) {
    const std::string e_acute = "\xc3\xa9";
    // Each pair puts a multi-byte character just inside and just across the limit of 64 bytes. 62
    // letters and the two-byte character make 64, so it is kept; 63 and two make 65, so the cut
    // falls back to 63. With the three-byte character the same happens at 61 and 62 letters.
    const struct {
        std::string member;
        std::string detail;
    } cases[] = {
        {std::string(62, 'k') + e_acute + "tail", std::string(62, 'k') + e_acute},
        {std::string(63, 'k') + e_acute + "tail", std::string(63, 'k')},
        {std::string(61, 'k') + "\xe2\x82\xac" + "tail", std::string(61, 'k') + "\xe2\x82\xac"},
        {std::string(62, 'k') + "\xe2\x82\xac" + "tail", std::string(62, 'k')},
    };
    for (const auto& c : cases) {
        try {
            readRequest(R"({"name":"n","count":1,")" + c.member + R"(":1})");
            // Reached only when the record was accepted, which would otherwise let the test pass
            // without checking anything.
            ADD_FAILURE() << c.member;
        } catch (const Failure& failure) {
            EXPECT_EQ(name(failure.code()), name(Error::UnknownField));
            // The quotation marks are added around the shortened name and do not count towards the
            // 64 bytes.
            EXPECT_EQ(failure.detail(), "\"" + c.detail + "\"") << c.member;
        }
    }
}

TEST(JsonReaderObject, IgnoringUnknownMembers) {
    const Request request =
        readRequest(R"({"note":"x","name":"n","skip":{"deep":[[1,{"a":null}]]},"count":2})", true);
    EXPECT_EQ(request.name, "n");
    EXPECT_EQ(request.count, 2);
    // Ignoring unknown members does not excuse missing ones: "Count" is passed over as unknown,
    // and the required "count" is then not found.
    EXPECT_EQ(errorOf([] { readRequest(R"({"name":"n","Count":2})", true); }), Error::MissingField);
}

TEST(JsonReaderObject, RepeatedNamesAllowedByTheParse) {
    // A document parsed with repeated names allowed still may not name a record field twice,
    // while an ignored unknown member may repeat.
    ParseOptions allow;
    allow.allow_duplicate_members = true;
    const Value root = json_reader::parse(R"({"a":1,"x":0,"a":1,"x":[]})", allow);
    ObjectReader reader(root, true);
    // The two "a" members hold the same value, yet the read is refused: it is the repeated name
    // that counts, and the optional read below is no more lenient.
    EXPECT_EQ(errorOf([&] { reader.int64("a"); }), Error::DuplicateField);
    EXPECT_EQ(errorOf([&] { reader.optionalValue("a"); }), Error::DuplicateField);
    EXPECT_TRUE(reader.has("x"));
    // Passes although "x" appears twice and was never read, because this reader was told to ignore
    // unknown members.
    EXPECT_NO_THROW(reader.finish());
}

TEST(JsonReaderObject, GenericValues) {
    const Value root = json_reader::parse(R"({"list":[1,2],"gone":null,"obj":{}})");
    // Without a second argument the reader is strict, which the finish() checks below depend on.
    ObjectReader reader(root);
    EXPECT_TRUE(reader.has("gone"));
    EXPECT_FALSE(reader.has("nothing"));
    EXPECT_EQ(reader.value("list").items.size(), 2u);
    // A null member and an absent one both give a null pointer here, while has() above does tell
    // them apart.
    EXPECT_EQ(reader.optionalValue("gone"), nullptr);
    EXPECT_EQ(reader.optionalValue("nothing"), nullptr);
    EXPECT_EQ(errorOf([&] { reader.value("nothing"); }), Error::MissingField);
    // `has` does not count as reading the member.
    EXPECT_EQ(errorOf([&] { reader.finish(); }), Error::UnknownField);
    // Reading "obj" takes care of the last unread member, so the finish() that was refused above
    // now succeeds. It also shows that "gone" counted as read although its value was null.
    ASSERT_NE(reader.optionalValue("obj"), nullptr);
    EXPECT_NO_THROW(reader.finish());
}

TEST(JsonReaderObject, IntegersFromStrings) {
    const json_reader::ObjectReaderOptions typing{.ignore_unknown = false,
                                                  .integers_from_strings = true};
    struct Case {
        std::string_view json;
        std::optional<std::int64_t> count;
        std::optional<std::uint64_t> limit;
        std::optional<Error> error;
    };
    // The text inside the string must be a complete JSON integer and nothing else: blanks, a plus
    // sign, hex and an empty text are all InvalidNumber. Only one layer of quotes is removed, so a
    // string holding a quoted "2" is refused. Range faults stay Overflow, as for bare numbers, and
    // true is still of the wrong kind.
    const Case cases[] = {
        {R"({"count":"2","limit":"18446744073709551615"})", 2, 18446744073709551615ULL, {}},
        {R"({"count":"-3","limit":null})", -3, std::nullopt, {}},
        {R"({"count":7,"limit":"0"})", 7, 0, {}},
        {R"({"count":"1.5"})", {}, {}, Error::InvalidNumber},
        {R"({"count":"1e3"})", {}, {}, Error::InvalidNumber},
        {R"({"count":" 2"})", {}, {}, Error::InvalidNumber},
        {R"({"count":"2 "})", {}, {}, Error::InvalidNumber},
        {R"({"count":"+2"})", {}, {}, Error::InvalidNumber},
        {R"({"count":"0x10"})", {}, {}, Error::InvalidNumber},
        {R"({"count":""})", {}, {}, Error::InvalidNumber},
        {R"({"count":"ten"})", {}, {}, Error::InvalidNumber},
        {R"({"count":"\"2\""})", {}, {}, Error::InvalidNumber},
        {R"({"count":"99999999999999999999"})", {}, {}, Error::Overflow},
        {R"({"count":1,"limit":"-1"})", {}, {}, Error::Overflow},
        {R"({"count":true})", {}, {}, Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        const Value root = json_reader::parse(c.json);
        std::optional<std::int64_t> count;
        std::optional<std::uint64_t> limit;
        // Reader, reads and finish() share one lambda, so whichever step fails first supplies the
        // error for the row.
        const std::optional<Error> error = errorOf([&] {
            ObjectReader reader(root, typing);
            count = reader.int64("count");
            limit = reader.optionalUint64("limit");
            reader.finish();
        });
        EXPECT_EQ(name(error), name(c.error)) << c.json;
        // In a failing row count may already be set when limit is refused, as with "limit":"-1",
        // so the values are compared only when success was expected.
        if (!c.error) {
            EXPECT_EQ(count, c.count) << c.json;
            EXPECT_EQ(limit, c.limit) << c.json;
        }
    }
    // Text members are not affected, and without the option a string stays a string.
    const Value root = json_reader::parse(R"({"name":"5","count":"5"})");
    ObjectReader typed(root, typing);
    EXPECT_EQ(typed.text("name"), "5");
    ObjectReader plain(root);
    EXPECT_EQ(errorOf([&] { plain.int64("count"); }), Error::UnexpectedToken);
}

TEST(JsonReaderObject, WholeNumbersAsIntegers) {
    // Lets a number with a fraction or exponent be read as an integer as long as its value is
    // whole; strings remain refused.
    const json_reader::ObjectReaderOptions whole{
        .ignore_unknown = false, .integers_from_strings = false, .whole_numbers_as_integers = true};
    struct Case {
        std::string_view json;
        std::optional<std::int64_t> count;
        std::optional<std::uint64_t> limit;
        std::optional<Error> error;
    };
    // The exponent moves the decimal point and what is left after it must be zeros: 1200e-2
    // becomes 12.00 and reads as 12, 0.5e1 becomes 5, but 1e-1 leaves a digit behind and is
    // InvalidNumber. The range is checked on the resulting value, so 1e19 overflows a signed
    // count. The exponent 999999999999 must also end in Overflow and not wrap to a small shift.
    const Case cases[] = {
        {R"({"count":12.0,"limit":1.2e1})", 12, 12, {}},
        {R"({"count":1200e-2,"limit":0.0})", 12, 0, {}},
        {R"({"count":-0.0,"limit":-0.0})", 0, 0, {}},
        {R"({"count":-3.000,"limit":1E+2})", -3, 100, {}},
        {R"({"count":0.5e1,"limit":120E-1})", 5, 12, {}},
        // Decided on the digits: a double would round this one to an even neighbour.
        {R"({"count":9007199254740993.0})", 9007199254740993, std::nullopt, {}},
        {R"({"count":9223372036854775807.0})", 9223372036854775807, std::nullopt, {}},
        {R"({"count":1,"limit":18446744073709551615.00})", 1, 18446744073709551615ULL, {}},
        {R"({"count":1.5})", {}, {}, Error::InvalidNumber},
        {R"({"count":1e-1})", {}, {}, Error::InvalidNumber},
        {R"({"count":12.000001})", {}, {}, Error::InvalidNumber},
        {R"({"count":9223372036854775808.0})", {}, {}, Error::Overflow},
        {R"({"count":1e19})", {}, {}, Error::Overflow},
        {R"({"count":1e999999999999})", {}, {}, Error::Overflow},
        {R"({"count":1,"limit":-1.0})", {}, {}, Error::Overflow},
        {R"({"count":"12"})", {}, {}, Error::UnexpectedToken},
    };
    for (const Case& c : cases) {
        const Value root = json_reader::parse(c.json);
        std::optional<std::int64_t> count;
        std::optional<std::uint64_t> limit;
        const std::optional<Error> error = errorOf([&] {
            ObjectReader reader(root, whole);
            count = reader.int64("count");
            limit = reader.optionalUint64("limit");
            reader.finish();
        });
        EXPECT_EQ(name(error), name(c.error)) << c.json;
        if (!c.error) {
            EXPECT_EQ(count, c.count) << c.json;
            EXPECT_EQ(limit, c.limit) << c.json;
        }
    }
    // With strings allowed too, the same rule holds inside them; off by default.
    const Value root = json_reader::parse(R"({"a":"12.0","b":"1.5","c":12.0})");
    // The two options combine: "12.0" is first taken out of its string and then accepted as the
    // whole number 12, while "1.5" passes the first step and fails the second.
    ObjectReader both(root, {.ignore_unknown = false,
                             .integers_from_strings = true,
                             .whole_numbers_as_integers = true});
    EXPECT_EQ(both.int64("a"), 12);
    EXPECT_EQ(errorOf([&] { both.int64("b"); }), Error::InvalidNumber);
    ObjectReader plain(root);
    EXPECT_EQ(errorOf([&] { plain.int64("c"); }), Error::InvalidNumber);
}

} // namespace
} // namespace json_reader_test
