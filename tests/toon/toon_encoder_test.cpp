/*
 * Pins the text the TOON encoder produces for value trees, from whole documents down to single
 * keys, cells and floats. Trees are built with small helpers, encoded, and compared with literal
 * strings, so a shifted space, delimiter or line feed fails a test. Quoting is checked in two
 * ways: against a table written by hand, and against a second implementation of the rules run over
 * repeatable random text with three delimiters. The rest covers refused floats and options, the
 * growth of the text buffer as seen by a watch on the thread, and the builders in toon_exports.
 */
#include "toon/encoder.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "toon/toon_exports.hpp"
#include "toon/value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace toon_encoder_test {
namespace {

using toon::encoder::encodeAlloc;
using toon::encoder::needsQuoting;
using toon::value::Field;
using toon::value::Value;
using toon::writer::Delimiter;

Value str(std::string text) {
    return Value::string(std::move(text));
}
// Field order is part of the value here: the encoder writes fields as listed, and objects with the
// same keys in another order do not share a tabular header.
Value obj(Value::Object fields) {
    return Value::object(std::move(fields));
}
Value arr(Value::Array items) {
    return Value::array(std::move(items));
}

// Turns the thrown Failure into its code, so the float tests can compare errors in a table.
// Exceptions of other types pass through and fail the test.
Error encodeError(const Value& value) {
    try {
        encodeAlloc(value);
    } catch (const Failure& failure) {
        return failure.code();
    }
    // ADD_FAILURE records the failure and carries on, so a return value is still needed.
    // OutOfMemory is a code no caller here expects, which makes the caller's comparison fail as
    // well and name the case.
    ADD_FAILURE() << "encoding succeeded";
    return Error::OutOfMemory;
}

TEST(ToonEncoderDocument, ExampleDocumentByteForByte) {
    const Value tree = obj({
        {"kind", str("demo")},
        {"count", Value::integer(2)},
        {"ok", Value::boolean(true)},
        {"note", str("a b")},
        {"rows", arr({obj({{"id", Value::integer(1)}, {"name", str("x")}}),
                      obj({{"id", Value::integer(2)}, {"name", str("y: z")}})})},
        {"tags", arr({str("p"), str("q")})},
        {"none", arr({})},
        {"meta", obj({{"k", Value::floating(1.5)}})},
        {"mixed", arr({obj({{"a", Value::integer(1)}}), Value::integer(7)})},
    });
    // The delimiter stands after the count in the brackets, which lets a reader learn it from the
    // header. "rows" becomes a table because both items have the same keys in the same order with
    // scalar values. "mixed" holds an object and a number, so it takes the list form, where an
    // object item is a lone hyphen with its fields one level deeper.
    EXPECT_EQ(encodeAlloc(tree), "kind: demo\n"
                                 "count: 2\n"
                                 "ok: true\n"
                                 "note: \"a b\"\n"
                                 "rows[2\t]{id\tname}:\n"
                                 "  1\tx\n"
                                 "  2\t\"y: z\"\n"
                                 "tags[2\t]:\n"
                                 "  - p\n"
                                 "  - q\n"
                                 "none[0\t]:\n"
                                 "meta:\n"
                                 "  k: 1.5\n"
                                 "mixed[2\t]:\n"
                                 "  -\n"
                                 "    a: 1\n"
                                 "  - 7");
}

TEST(ToonEncoderDocument, ShapesOfRootsAndNesting) {
    // An object item is a hyphen, a line feed, then its fields. With no fields the text stops
    // after that line feed, and a following item adds its own, which leaves an empty line. The
    // strings "true" and "42" are written bare, so they read back as a boolean and an integer:
    // text that spells another type does not keep its string type.
    const struct {
        const char* name;
        Value tree;
        std::string text;
    } cases[] = {
        {"empty root object", obj({}), ""},
        {"empty root array", arr({}), "[0\t]:"},
        {"root string with a space", str("two words"), "\"two words\""},
        {"root integer", Value::integer(-1), "-1"},
        {"root null", Value::null(), "null"},
        {"nested object", obj({{"a", obj({{"b", Value::integer(1)}})}, {"c", Value::integer(2)}}),
         "a:\n  b: 1\nc: 2"},
        {"object two keys deep", obj({{"a", obj({{"b", obj({{"c", Value::boolean(false)}})}})}}),
         "a:\n  b:\n    c: false"},
        {"empty object under a key", obj({{"e", obj({})}, {"f", Value::integer(0)}}), "e:\nf: 0"},
        {"nested array in a list", arr({arr({Value::integer(1), Value::integer(2)})}),
         "[1\t]:\n  -\n    [2\t]:\n      - 1\n      - 2"},
        {"empty object item ends with a LF", obj({{"l", arr({Value::integer(1), obj({})})}}),
         "l[2\t]:\n  - 1\n  -\n"},
        {"empty object item in the middle gives an empty line",
         obj({{"l", arr({obj({}), Value::integer(1)})}}), "l[2\t]:\n  -\n\n  - 1"},
        {"tabular inside a list item", arr({obj({{"t", arr({obj({{"x", Value::integer(1)}})})}})}),
         "[1\t]:\n  -\n    t[1\t]{x}:\n      1"},
        {"tabular null and bool cells",
         obj({{"r", arr({obj({{"a", Value::null()}, {"b", Value::boolean(true)}})})}}),
         "r[1\t]{a\tb}:\n  null\ttrue"},
        {"the string true looks like the boolean", obj({{"k", str("true")}}), "k: true"},
        {"the string 42 looks like the integer", obj({{"k", str("42")}}), "k: 42"},
        {"most negative integer",
         obj({{"k", Value::integer(std::numeric_limits<std::int64_t>::min())}}),
         "k: -9223372036854775808"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeAlloc(c.tree), c.text) << c.name;
    }
}

TEST(ToonEncoderDocument, ArraysOfObjectsThatAreNotTabularUseTheListForm) {
    // Paired with a second object of scalar fields "a" and "b" in this order, this would form a
    // table. Each case below breaks one condition: key order, number of fields, scalar values, or
    // items that are objects.
    const Value first = obj({{"a", Value::integer(1)}, {"b", Value::integer(2)}});
    const struct {
        const char* name;
        Value second;
        std::string text;
    } cases[] = {
        {"keys in another order", obj({{"b", Value::integer(3)}, {"a", Value::integer(4)}}),
         "l[2\t]:\n  -\n    a: 1\n    b: 2\n  -\n    b: 3\n    a: 4"},
        {"one field more",
         obj({{"a", Value::integer(3)}, {"b", Value::integer(4)}, {"c", Value::integer(5)}}),
         "l[2\t]:\n  -\n    a: 1\n    b: 2\n  -\n    a: 3\n    b: 4\n    c: 5"},
        {"an array-valued field", obj({{"a", Value::integer(3)}, {"b", arr({})}}),
         "l[2\t]:\n  -\n    a: 1\n    b: 2\n  -\n    a: 3\n    b[0\t]:"},
        {"a scalar item", Value::integer(9), "l[2\t]:\n  -\n    a: 1\n    b: 2\n  - 9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeAlloc(obj({{"l", arr({first, c.second})}})), c.text) << c.name;
    }
    // Objects without fields have no columns to put in a header.
    EXPECT_EQ(encodeAlloc(obj({{"l", arr({obj({})})}})), "l[1\t]:\n  -\n");
}

TEST(ToonEncoderQuoting, NeedsQuotingTable) {
    const Delimiter tab = Delimiter::tab;
    // The control byte case joins two literals because a hex escape takes as many hex digits as
    // follow: "\x01b" would be the single byte 0x1b, not 0x01 and a "b".
    const struct {
        std::string text;
        Delimiter delimiter;
        // Set where the delimiter would split the text: cells and column names, and object keys
        // too. It is off for values after a colon and for list items. With TAB it changes nothing,
        // since TAB is below 0x20 and is quoted anyway; with pipe, "a|b" is quoted when this is
        // set and bare when it is not.
        bool delimiter_sensitive;
        // Matters for the lone hyphen alone: "-" is quoted as a key and bare as a value, while
        // "-x" is bare in both.
        bool is_key;
        bool quoted;
    } cases[] = {
        {"", tab, false, false, true},
        {"plain", tab, true, true, false},
        {"-", tab, false, true, true},
        {"-", tab, false, false, false},
        {"-x", tab, false, true, false},
        {"a b", tab, false, false, true},
        {"a\tb", tab, false, false, true},
        {"a\nb", tab, false, false, true},
        {"a\rb", tab, false, false, true},
        {std::string("a\x01") + "b", tab, false, false, true},
        {"a\"b", tab, false, false, true},
        {"a:b", tab, false, false, true},
        {"a[b", tab, false, false, true},
        {"a]b", tab, false, false, true},
        {"a{b", tab, false, false, true},
        {"a}b", tab, false, false, true},
        {"a\\b", tab, false, false, true},
        {"true", tab, false, false, false},
        {"null", tab, false, false, false},
        {"-3.5", tab, false, false, false},
        {"1e9", tab, false, false, false},
        {"#,|", tab, true, false, false},
        {"\x7f", tab, false, false, false},
        {"\xc3\xa9t\xc3\xa9", tab, true, true, false},
        {"a|b", Delimiter::pipe, true, false, true},
        {"a|b", Delimiter::pipe, false, false, false},
        {"a,b", Delimiter::comma, true, false, true},
        {"a,b", Delimiter::comma, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needsQuoting(c.text, c.delimiter, c.delimiter_sensitive, c.is_key), c.quoted)
            << "text '" << c.text << "' sensitive " << c.delimiter_sensitive << " key " << c.is_key;
    }
}

TEST(ToonEncoderQuoting, KeysValuesCellsAndEscapes) {
    // Needing quotes and needing an escape are separate questions: byte 0x01 forces quotes but
    // stands raw inside them, while TAB forces quotes and becomes a backslash and "t". A lone
    // hyphen as a list item stays bare, giving "- -", because the marker is the first hyphen and
    // its space.
    const struct {
        const char* name;
        Value tree;
        std::string text;
    } cases[] = {
        {"key that is a lone hyphen", obj({{"-", Value::integer(1)}}), "\"-\": 1"},
        {"key starting with a hyphen", obj({{"-ab", Value::integer(1)}}), "-ab: 1"},
        {"empty key", obj({{"", Value::integer(1)}}), "\"\": 1"},
        {"key with a space", obj({{"a b", Value::integer(1)}}), "\"a b\": 1"},
        {"array key with a space", obj({{"a b", arr({})}}), "\"a b\"[0\t]:"},
        {"header field with a space", obj({{"t", arr({obj({{"a b", Value::integer(1)}})})}}),
         "t[1\t]{\"a b\"}:\n  1"},
        {"value string with a TAB", obj({{"k", str("a\tb")}}), "k: \"a\\tb\""},
        {"every escape", obj({{"k", str("\t\n\r\"\\")}}), "k: \"\\t\\n\\r\\\"\\\\\""},
        {"control byte kept raw", obj({{"k", str("a\x01")}}), "k: \"a\x01\""},
        {"pipe and comma cell", obj({{"t", arr({obj({{"c", str("a|b,c")}})})}}),
         "t[1\t]{c}:\n  a|b,c"},
        {"cell with a TAB", obj({{"t", arr({obj({{"c", str("a\tb")}})})}}),
         "t[1\t]{c}:\n  \"a\\tb\""},
        {"empty string cell", obj({{"t", arr({obj({{"c", str("")}})})}}), "t[1\t]{c}:\n  \"\""},
        {"list item strings", obj({{"l", arr({str("-"), str("x y"), str("")})}}),
         "l[3\t]:\n  - -\n  - \"x y\"\n  - \"\""},
        {"non-ASCII bare", obj({{"k", str("caf\xc3\xa9")}}), "k: caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeAlloc(c.tree), c.text) << c.name;
    }
}

// Written from the quoting rules alone: quotes for the empty text, a key that is a lone hyphen,
// any byte below 0x20, the structural bytes and, where cells are separated, the delimiter;
// inside quotes only TAB, LF, CR, quote and backslash are escaped.
bool referenceQuotes(const std::string& text, char sep, bool delimiter_sensitive, bool is_key) {
    // The empty text needs its own test, since any_of over no characters is false.
    if (text.empty() || (is_key && text == "-")) {
        return true;
    }
    return std::any_of(text.begin(), text.end(), [&](char c) {
        // Without the cast, bytes from 0x80 up are negative where char is signed, would count as
        // below 0x20, and would make text such as "é" seem to need quotes.
        return static_cast<unsigned char>(c) < 0x20 ||
               std::string_view(" \":[\\]{}").find(c) != std::string_view::npos ||
               (delimiter_sensitive && c == sep);
    });
}

std::string referenceText(const std::string& text, char sep, bool delimiter_sensitive,
                          bool is_key) {
    // Returning the text as it is loses no escape: the five escaped bytes are all among those that
    // force quotes, so bare text cannot contain one.
    if (!referenceQuotes(text, sep, delimiter_sensitive, is_key)) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        // Other control bytes, NUL included, pass through raw between the quotes.
        default:
            out += c;
        }
    }
    return out + "\"";
}

// Drives the Encoder directly to choose the delimiter, which the calls to encodeAlloc leave at
// TAB. The root node has no key, hence nullopt, and finish hands over the text once the tree is
// written.
std::string encodeWith(Delimiter delimiter, const Value& value) {
    // The options are given by position, so they must follow the order in EncodeOptions.
    toon::encoder::Encoder encoder(toon::encoder::EncodeOptions{2, delimiter, false});
    encoder.writeNode(std::nullopt, value);
    return encoder.finish();
}

TEST(ToonEncoderQuoting, EveryPositionMatchesTheRulesOnRandomText) {
    // The seed is fixed and the numbers are reduced with % instead of a standard distribution. The
    // standard defines the output of mt19937 but not that of distributions, so a failing text
    // comes back on each run and platform.
    std::mt19937 rng(20240609);
    // NUL is appended separately because a string built from a literal ends at the first NUL. The
    // two bytes of "é" are drawn one by one, so broken UTF-8 occurs too.
    const std::string alphabet = std::string("aZ09-_.,|#' :[]{}\"\\\t\n\r\x01\x7f\xc3\xa9") + '\0';
    std::vector<std::string> texts = {"", "-", "--", "a", " ", "\"", "\\", "a b", "\xff"};
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        for (std::size_t n = rng() % 12; n > 0; --n) {
            // One text in four draws from all 256 byte values; the others use the alphabet, where
            // bytes that matter for quoting are frequent. Lengths run from 0 to 11.
            text += i % 4 == 0 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()];
        }
        texts.push_back(std::move(text));
    }
    // The separator and header suffix are spelled out by hand so the expected text does not lean
    // on the encoder's own mapping. Comma has an empty suffix: its header is "[1]", while pipe
    // gives "[1|]".
    const struct {
        Delimiter delimiter;
        char sep;
        std::string suffix;
    } delimiters[] = {
        {Delimiter::tab, '\t', "\t"}, {Delimiter::pipe, '|', "|"}, {Delimiter::comma, ',', ""}};
    for (const auto& d : delimiters) {
        for (const std::string& text : texts) {
            for (const bool sensitive : {false, true}) {
                for (const bool is_key : {false, true}) {
                    // ASSERT stops at the first mismatch; with 1009 texts and three delimiters,
                    // one broken rule would otherwise flood the output.
                    ASSERT_EQ(needsQuoting(text, d.delimiter, sensitive, is_key),
                              referenceQuotes(text, d.sep, sensitive, is_key))
                        << testing::PrintToString(text);
                }
            }
            const std::string header = "[1" + d.suffix + "]";
            // A value runs to the end of its line, so the delimiter is harmless in it: with pipe,
            // "a|b" stays bare here but is quoted in the key, cell and column checks below.
            ASSERT_EQ(encodeWith(d.delimiter, obj({{"k", str(text)}})),
                      "k: " + referenceText(text, d.sep, false, false))
                << testing::PrintToString(text);
            // A plain key uses the same flags as a column name, so with comma the key "a,b" is
            // quoted although no list of columns follows.
            ASSERT_EQ(encodeWith(d.delimiter, obj({{text, Value::integer(1)}})),
                      referenceText(text, d.sep, true, true) + ": 1")
                << testing::PrintToString(text);
            ASSERT_EQ(encodeWith(d.delimiter, obj({{"l", arr({str(text)})}})),
                      "l" + header + ":\n  - " + referenceText(text, d.sep, false, false))
                << testing::PrintToString(text);
            ASSERT_EQ(encodeWith(d.delimiter, obj({{"t", arr({obj({{"c", str(text)}})})}})),
                      "t" + header + "{c}:\n  " + referenceText(text, d.sep, true, false))
                << testing::PrintToString(text);
            ASSERT_EQ(
                encodeWith(d.delimiter, obj({{"t", arr({obj({{text, Value::integer(1)}})})}})),
                "t" + header + "{" + referenceText(text, d.sep, true, true) + "}:\n  1")
                << testing::PrintToString(text);
        }
    }
    // encodeAlloc is the TAB encoder.
    for (const std::string& text : texts) {
        // One tree puts the text in two positions, as the key of an array and as a cell of its
        // table.
        const Value tree = obj({{text, arr({obj({{"c", str(text)}})})}});
        ASSERT_EQ(encodeAlloc(tree), encodeWith(Delimiter::tab, tree));
    }
}

// Every growth of the text's buffer is asked of the thread's watch before it takes place: each
// growth it was asked for starts where the one before ended, and the last ends at the text's
// capacity, so none took place unasked.
TEST(ToonEncoderGrowth, EveryGrowthOfTheTextIsAskedOfTheWatchFirst) {
    // Keeps each request as a pair of old and new capacity, in the order they arrive, so the chain
    // can be checked afterwards.
    struct GrowthLog final : growth_watch::Watch {
        std::vector<std::pair<std::size_t, std::size_t>> asked;
        void beforeGrowth(std::size_t from, std::size_t to) override {
            asked.emplace_back(from, to);
        }
    };
    // Rows as cells, a list of texts that need quotes and escapes, nesting and floats, at growing
    // lengths.
    Value::Array rows;
    Value::Array texts;
    for (std::size_t i = 0; i < 300; ++i) {
        rows.push_back(obj({{"id", Value::integer(static_cast<std::int64_t>(i))},
                            {"name", str(std::string(i * 5, i % 2 == 0 ? 'n' : ':'))},
                            {"score", Value::floating(1.0 / static_cast<double>(i + 3))}}));
        // Each quotation mark is written as two bytes, so the output outgrows its source: the last
        // text has 897 of them, which take 1794 bytes.
        texts.push_back(str(std::string(i * 3, '"') + "\t" + std::string(i, 'x')));
    }
    const Value tree = obj({{"rows", arr(std::move(rows))},
                            {"texts", arr(std::move(texts))},
                            {"nested", obj({{"deeper", obj({{"k", str("v")}})}})}});
    GrowthLog log;
    std::string text;
    {
        // The log is declared outside this block so that it outlives the scope and can be read
        // after the watch has ended.
        const growth_watch::Scope scope(&log);
        // The result is moved into text, which keeps the encoder's buffer and its capacity. A copy
        // could have a different capacity and break the last check.
        text = encodeAlloc(tree);
    }
    ASSERT_FALSE(log.asked.empty());
    // An empty string already has some inline capacity, which differs between standard libraries,
    // so the starting point is taken from a fresh string instead of a fixed number.
    std::size_t held = std::string().capacity();
    for (const auto& [from, to] : log.asked) {
        // A gap between the end of one request and the start of the next means the buffer grew in
        // between without asking.
        EXPECT_EQ(from, held);
        EXPECT_GT(to, from);
        held = to;
    }
    EXPECT_EQ(text.capacity(), held);
}

TEST(ToonEncoderFloat, PositionalShortestRoundTrip) {
    // Floats are written without an exponent, with the fewest digits that read back to the same
    // double. Whole numbers get no ".0", so 1.0 becomes "1" and would read back as an integer. The
    // 0.9f case shows that the widened double is what counts: it needs 16 digits, not "0.9".
    const struct {
        double number;
        std::string text;
    } cases[] = {
        {1.0, "1"},
        {2.0, "2"},
        {0.0, "0"},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {-2.25, "-2.25"},
        {1e-7, "0.0000001"},
        {1.5e-7, "0.00000015"},
        {1e21, "1000000000000000000000"},
        {1e127, "1" + std::string(127, '0')},
        {static_cast<double>(0.9f), "0.8999999761581421"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeAlloc(obj({{"f", Value::floating(c.number)}})), "f: " + c.text) << c.text;
    }
    // Cells and list items go through the same formatter.
    EXPECT_EQ(encodeAlloc(obj({{"t", arr({obj({{"f", Value::floating(1e21)}})})}})),
              "t[1\t]{f}:\n  1000000000000000000000");
}

TEST(ToonEncoderFloat, RefusedValues) {
    // The NoSpaceLeft cases mark the length limit. 1e127 is accepted above with 128 characters;
    // 1e128 needs 129, and so does -1e127 because of its sign. Small numbers hit the same limit
    // through leading zeros: 1e-150 takes 152 characters. Negative zero is refused although 0.0 is
    // written as "0", and the two compare equal, so a plain comparison with zero cannot tell them
    // apart.
    const struct {
        double number;
        Error error;
    } cases[] = {
        {-0.0, Error::UnsupportedFloatValue},
        {std::numeric_limits<double>::quiet_NaN(), Error::UnsupportedFloatValue},
        {std::numeric_limits<double>::infinity(), Error::UnsupportedFloatValue},
        {-std::numeric_limits<double>::infinity(), Error::UnsupportedFloatValue},
        {1e128, Error::NoSpaceLeft},
        {-1e127, Error::NoSpaceLeft},
        {1e200, Error::NoSpaceLeft},
        {1e-150, Error::NoSpaceLeft},
        {5e-324, Error::NoSpaceLeft},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeError(obj({{"f", Value::floating(c.number)}})), c.error) << c.number;
        // Deep inside a tree the whole encoding fails the same way.
        EXPECT_EQ(encodeError(obj({{"t", arr({obj({{"f", Value::floating(c.number)}})})}})),
                  c.error)
            << c.number;
    }
}

TEST(ToonEncoderOptions, KeyFoldingIsRefused) {
    toon::encoder::EncodeOptions options;
    options.key_folding = true;
    try {
        // The constructor itself must throw, before a node is written. FAIL leaves the test at
        // once if it does not.
        toon::encoder::Encoder encoder(options);
        FAIL() << "key folding accepted";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::UnsupportedKeyFolding);
    }
}

TEST(ToonEncoderDocument, NoTrailingNewlineAndNoIndentOnEmptyLines) {
    const std::string text =
        encodeAlloc(obj({{"a", obj({{"b", obj({{"c", arr({obj({}), Value::integer(1)})}})}})}}));
    // The fields of the empty item would stand at eight spaces, yet its blank line holds none.
    EXPECT_EQ(text, "a:\n  b:\n    c[2\t]:\n      -\n\n      - 1");
    // This holds because the last item is a scalar. A document that ends in an empty object item
    // does end with a line feed, as the test of shapes above expects.
    EXPECT_NE(text.back(), '\n');
}

TEST(ToonExports, BuildersAndEncode) {
    // The unsigned argument is taken over bit for bit into a signed integer, so 2^64 - 1 comes out
    // as -1 instead of being refused or turned into a float.
    EXPECT_EQ(toon_exports::intValue(std::numeric_limits<std::uint64_t>::max()),
              Value::integer(-1));
    EXPECT_EQ(toon_exports::optionalStringValue(std::nullopt), Value::null());
    EXPECT_EQ(toon_exports::optionalStringValue("x"), str("x"));
    EXPECT_EQ(toon_exports::optionalFloatValue(std::nullopt), Value::null());
    EXPECT_EQ(toon_exports::optionalFloatValue(0.25), Value::floating(0.25));
    EXPECT_EQ(toon_exports::encodeValueAlloc(obj({{"n", toon_exports::intValue(3)}})), "n: 3");
}

} // namespace
} // namespace toon_encoder_test
