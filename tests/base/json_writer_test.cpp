/*
 * Checks the text that json_writer produces, by comparing whole output strings with expected ones.
 * A Writer appends to a string owned by the caller, and complete() tells whether exactly one
 * top-level value has been finished; small helpers wrap a callback in that sequence so a case can
 * look at the text alone. Scalars are also checked through the free append functions, which work
 * without a Writer's state. The later tests cover buffer growth reported to a watch installed for
 * the thread, the compact and indented layouts, and calls made in the wrong order, where a Failure
 * must be raised and the text left unchanged.
 */
#include "base/json_writer.hpp"

#include "base/errors.hpp"
#include "base/growth_watch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace json_writer_test {
namespace {

using json_writer::Mode;
using json_writer::Writer;

// One scalar written as a whole compact document.
template <typename Fn> std::string writeOne(Fn&& fn) {
    // The writer appends to this string, so it is declared first and outlives the writer. The
    // completeness check is non-fatal: the text is still returned, and the caller's comparison
    // then shows what was written.
    std::string out;
    Writer writer(out);
    fn(writer);
    EXPECT_TRUE(writer.complete());
    return out;
}

// Going through a Writer matters for infinities and NaNs: here they come out as quoted strings,
// while appendPositionalFloat raises for an infinity.
std::string floatText(double value) {
    return writeOne([&](Writer& w) { w.floating(value); });
}

// The result is a quoted, escaped string for well-formed UTF-8 and an array of byte values for
// anything else, so callers can expect either shape.
std::string textValue(std::string_view bytes) {
    return writeOne([&](Writer& w) { w.string(bytes); });
}

TEST(JsonWriterFloat, ShortestDigitsOfA32BitValue) {
    // The literal 16777217.0f is already 16777216 before the writer sees it: a float has 24
    // significant bits, and 2^24 + 1 is a tie that rounds to even. FLT_MAX keeps the eight digits
    // that identify it and fills the remaining 31 places with zeros, although its exact value has
    // other digits there.
    const struct {
        float value;
        std::string expected;
    } cases[] = {
        // Widened to a double first, 0.2f would print as 0.20000000298023224.
        {0.2f, "0.2"},
        {0.7f, "0.7"},
        {1.0f, "1"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1e-7f, "0.0000001"},
        {16777217.0f, "16777216"},
        {FLT_MAX, "34028235" + std::string(31, '0')},
        {FLT_TRUE_MIN, "0." + std::string(44, '0') + "1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeOne([&](Writer& w) { w.floating32(c.value); }), c.expected) << c.expected;
        std::string direct;
        json_writer::appendPositionalFloat32(direct, c.value);
        EXPECT_EQ(direct, c.expected);
    }
    // JSON has no number for these values, so the 32-bit path must also fall back to quoted names.
    EXPECT_EQ(writeOne([](Writer& w) { w.floating32(std::numeric_limits<float>::infinity()); }),
              "\"inf\"");
    EXPECT_EQ(writeOne([](Writer& w) { w.floating32(std::nanf("")); }), "\"nan\"");
}

TEST(JsonWriterFloat, PositionalShortestDigits) {
    // The expected text has the fewest digits that still identify the double, moved into place
    // with zeros instead of an exponent. For example 5e-324 is the single digit 5 behind 323
    // zeros, and 1e21 is a 1 followed by 21 zeros. Negative zero keeps its sign, since dropping it
    // would change the value read back.
    const struct {
        double value;
        std::string expected;
    } cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {100.0, "100"},
        {12.5, "12.5"},
        {0.5, "0.5"},
        {0.001, "0.001"},
        {-1.5, "-1.5"},
        {1e-7, "0.0000001"},
        {1e21, "1" + std::string(21, '0')},
        // The double nearest 1e23 lies below it; printing its exact value would give 9999...
        {1e23, "1" + std::string(23, '0')},
        {0.0, "0"},
        {-0.0, "-0"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {DBL_MAX, "17976931348623157" + std::string(292, '0')},
        {-DBL_MAX, "-17976931348623157" + std::string(292, '0')},
        {123456789012345680.0, "123456789012345680"},
        {1.2345678901234568e-5, "0.000012345678901234568"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floatText(c.value), c.expected) << "value " << c.value;
    }
    // The 17 significant digits and 292 zeros add up to 309 characters, with no point or fraction
    // after them.
    EXPECT_EQ(floatText(DBL_MAX).size(), 309u);
}

TEST(JsonWriterFloat, NonFiniteValuesAreStrings) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN's sign cannot be seen by comparing values, so copysign sets it explicitly and both
    // spellings are tested.
    EXPECT_EQ(floatText(std::copysign(nan, 1.0)), "\"nan\"");
    EXPECT_EQ(floatText(std::copysign(nan, -1.0)), "\"-nan\"");
    EXPECT_EQ(floatText(inf), "\"inf\"");
    EXPECT_EQ(floatText(-inf), "\"-inf\"");

    // The free function has no quoted fallback. It must raise before appending anything, which is
    // why the string is checked after the exception has been caught.
    std::string out;
    try {
        json_writer::appendPositionalFloat(out, inf);
        FAIL() << "an infinity has no positional form";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::InvalidArguments);
    }
    EXPECT_TRUE(out.empty());
}

// Random bit patterns reach every exponent, subnormals included; the text must parse back to the
// identical double and never use an exponent.
TEST(JsonWriterFloat, RandomDoublesRoundTripBitForBit) {
    // The fixed seed gives the same sequence on each run, so a failing pattern can be reproduced.
    std::mt19937_64 random(20240611);
    int checked = 0;
    while (checked < 5000) {
        const std::uint64_t bits = random();
        const double value = std::bit_cast<double>(bits);
        // Patterns with all exponent bits set are infinities or NaNs, about one in 2048. They are
        // skipped without being counted, so the loop still checks 5000 finite values.
        if (!std::isfinite(value)) {
            continue;
        }
        std::string text;
        json_writer::appendPositionalFloat(text, value);
        ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double parsed = 0;
        // The fixed format makes from_chars refuse to consume an exponent, and the check of the
        // end pointer below proves that the whole text was read as one number rather than just a
        // valid start of it.
        const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed,
                                            std::chars_format::fixed);
        ASSERT_EQ(result.ec, std::errc()) << text;
        ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
        // Bits are compared rather than values because -0.0 == 0.0 holds, so a lost sign on zero
        // would pass an ordinary comparison.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(parsed), bits) << text;
        ++checked;
    }
}

TEST(JsonWriterInteger, WholeSixtyFourBitRanges) {
    // This is 2^53 + 1, the first positive integer a double cannot hold. Any detour through
    // floating point would print 9007199254740992.
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(std::int64_t{9007199254740993}); }),
              "9007199254740993");
    // The minimum has no positive counterpart in 64 signed bits, so writing a minus sign and then
    // the negated value in the same type would overflow.
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::min()); }),
              "-9223372036854775808");
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(std::numeric_limits<std::int64_t>::max()); }),
              "9223372036854775807");
    // The unsigned maximum lies above the signed range; treated as signed it would print as -1.
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(std::numeric_limits<std::uint64_t>::max()); }),
              "18446744073709551615");
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(0); }), "0");
    EXPECT_EQ(writeOne([](Writer& w) { w.integer(-7); }), "-7");
}

TEST(JsonWriterText, EscapesOnlyWhatJsonRequires) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\tb", R"("a\tb")"},
        {"a\nb", R"("a\nb")"},
        {"\b\f\r", R"("\b\f\r")"},
        {"\x1b", R"("\u001b")"},
        {"\x01", R"("\u0001")"},
        {"\x1f", R"("\u001f")"},
        {"a/b", R"("a/b")"},
        {"back\\slash", R"("back\\slash")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\t\n\x1b/\\\xc3\xa9", "\"\\t\\n\\u001b/\\\\\xc3\xa9\""},
        {std::string(3, '\0'), R"("\u0000\u0000\u0000")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textValue(c.input), c.expected);
        // The free function writes the surrounding quotes too, so the same expected text serves
        // both ways.
        std::string direct;
        json_writer::appendEscapedString(direct, c.input);
        EXPECT_EQ(direct, c.expected);
    }
}

TEST(JsonWriterText, EveryAsciiByteAnywhereInALongTextIsEscapedAsAlone) {
    // Texts are looked at several bytes at a time: a byte to escape must be found at every place
    // of a text longer than that, and nothing else taken for one.
    const auto alone = [](char byte) {
        switch (byte) {
        case '"':
            return std::string("\\\"");
        case '\\':
            return std::string("\\\\");
        case '\b':
            return std::string("\\b");
        case '\f':
            return std::string("\\f");
        case '\n':
            return std::string("\\n");
        case '\r':
            return std::string("\\r");
        case '\t':
            return std::string("\\t");
        default:
            break;
        }
        if (static_cast<unsigned char>(byte) < 0x20) {
            constexpr std::string_view kHex = "0123456789abcdef";
            return std::string("\\u00") + kHex[(byte >> 4) & 0xf] + kHex[byte & 0xf];
        }
        return std::string(1, byte);
    };
    const auto repeated = [](std::string_view piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i) {
            out += piece;
        }
        return out;
    };
    // Around it plain letters, or two-byte letters whose bytes all have their high bit set.
    for (const std::string_view filler : {std::string_view("a"), std::string_view("\xc3\xa9")}) {
        // The range stops below 0x80 because a higher byte between these fillers would make the
        // text malformed, and the result would be a byte array instead of an escaped string.
        for (int byte = 0; byte < 0x80; ++byte) {
            for (std::size_t at = 0; at < 24; ++at) {
                // There are always 23 fillers around the byte, so the text is 24 bytes long with
                // plain letters and 47 with two-byte ones. In the second case the byte sits at
                // offset 2 * at.
                const std::string before = repeated(filler, at);
                const std::string after = repeated(filler, 23 - at);
                // Appending a char to a std::string keeps a zero byte as ordinary content, so byte
                // 0 is tested like the others.
                const std::string text = before + static_cast<char>(byte) + after;
                EXPECT_EQ(textValue(text),
                          "\"" + before + alone(static_cast<char>(byte)) + after + "\"")
                    << byte << " at " << at;
            }
        }
    }
}

TEST(JsonWriterText, Utf8Validity) {
    // Many cases sit on either side of a limit. The bytes ed 9f bf are the last accepted before
    // the surrogates and ed a0 80 the first refused. The overlong e0 9f bf would decode to U+07FF,
    // which fits in two bytes, and f0 8f bf bf to U+FFFF, which fits in three.
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"\xc3\xa9", true},                          // U+00E9
        {"\xe2\x82\xac", true},                      // U+20AC
        {"\xef\xbf\xbf", true},                      // U+FFFF
        {"\xed\x9f\xbf", true},                      // U+D7FF, just below the surrogates
        {"\xee\x80\x80", true},                      // U+E000, just above them
        {"\xf0\x90\x80\x80", true},                  // U+10000
        {"\xf0\x9f\x98\x80", true},                  // U+1F600
        {"\xf4\x8f\xbf\xbf", true},                  // U+10FFFF
        {"\xff", false},                             //
        {"\x80", false},                             // lone continuation
        {"\xc0\x80", false},                         // overlong NUL
        {"\xc1\xbf", false},                         // overlong
        {"\xe0\x9f\xbf", false},                     // overlong three-byte
        {"\xf0\x8f\xbf\xbf", false},                 // overlong four-byte
        {"\xed\xa0\x80", false},                     // U+D800
        {"\xed\xbf\xbf", false},                     // U+DFFF
        {"\xf4\x90\x80\x80", false},                 // above U+10FFFF
        {"\xf5\x80\x80\x80", false},                 //
        {"abc\xc3", false},                          // lead byte last
        {"\xe2\x82", false},                         // cut short
        {"\xf0\x9f\x98", false},                     // cut short
        {"\xc3\x28", false},                         // bad continuation
        {"\xe2\x28\xac", false},                     //
        {"\xf0\x9f\x28\x80", false},                 //
        {"\xf0\x9f\x98\x28", false},                 //
        {"ok \xc3\xa9 then \xff at the end", false}, // one bad byte anywhere
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_writer::isWellFormedUtf8(c.bytes), c.valid)
            << testing::PrintToString(c.bytes);
        // Texts are looked at several bytes at a time: the same bytes anywhere inside a longer
        // text of plain letters, across the boundaries of those steps, judge it alike.
        for (std::size_t at = 0; at < 17; ++at) {
            // The trailing letters are not continuation bytes, so a sequence cut short stays
            // malformed: e2 82 followed by z still lacks its third byte. They also make each text
            // at least 16 bytes long, whatever the case.
            const std::string text = std::string(at, 'a') + c.bytes + std::string(16, 'z');
            EXPECT_EQ(json_writer::isWellFormedUtf8(text), c.valid)
                << testing::PrintToString(c.bytes) << " after " << at;
        }
    }
    // A view cut inside a sequence whose remaining bytes follow in memory: the check must stop at
    // the view's end rather than read on into valid continuation bytes.
    const std::string whole = "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // The nine bytes hold sequences of two, three and four bytes. Lengths 1, 4 and 8 therefore
    // each end one byte before a sequence is complete.
    const std::string_view view(whole);
    EXPECT_TRUE(json_writer::isWellFormedUtf8(view));
    EXPECT_FALSE(json_writer::isWellFormedUtf8(view.substr(0, 1)));
    EXPECT_FALSE(json_writer::isWellFormedUtf8(view.substr(0, 4)));
    EXPECT_FALSE(json_writer::isWellFormedUtf8(view.substr(0, 8)));
    // The writer must respect the same limit. The first two bytes are a valid character, yet they
    // are listed as numbers too, because one malformed sequence turns the whole text into an
    // array.
    EXPECT_EQ(textValue(view.substr(0, 4)), "[195,169,226,130]");
}

TEST(JsonWriterText, MalformedTextBecomesByteArray) {
    // The literal with 0xff is split in two because a hex escape takes as many hex digits as
    // follow, and b is one. The case with a NUL passes its length explicitly so that the bytes
    // after it are kept. The last case is well formed and shows that high bytes alone do not
    // trigger the array form.
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"\xff", "[255]"},
        {"\x80", "[128]"},
        {"\xc0\x80", "[192,128]"},
        {"\xed\xa0\x80", "[237,160,128]"},
        {"\xf4\x90\x80\x80", "[244,144,128,128]"},
        {std::string("a\0\xc3", 3), "[97,0,195]"},
        {"a\xff"
         "b",
         "[97,255,98]"},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(textValue(c.input), c.expected) << testing::PrintToString(c.input);
        // Hand-built documents follow the same rule.
        std::string hand;
        // This call appends the value to a plain string with no Writer to track keys, commas or
        // nesting, and must choose between string and byte array in the same way.
        json_writer::appendCompactText(hand, c.input, json_writer::ShortEscapes::Standard);
        EXPECT_EQ(hand, c.expected) << testing::PrintToString(c.input);
    }
}

TEST(JsonWriterText, CompactTextBytesIsWhatTheWriterWrites) {
    // Every kind of byte: short escapes, other control bytes, quotes, non-ASCII, and malformed
    // texts whose byte arrays take one to three digits a byte.
    const std::string every_byte = [] {
        std::string all;
        // The counter is an int because a char could not reach 256 and the loop would not end. The
        // resulting text is malformed from its byte 0x80 on, so it takes the array form.
        for (int b = 0; b < 256; ++b) {
            all.push_back(static_cast<char>(b));
        }
        return all;
    }();
    const std::string texts[] = {"",
                                 "plain",
                                 "\"\\\b\f\n\r\t",
                                 std::string(1, '\0') + "\x01\x1f\x7f",
                                 "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                 "\xff",
                                 "a\x05\xc3",
                                 every_byte,
                                 std::string(1000, '\x01')};
    for (const auto& text : texts) {
        // The count includes the quotes or brackets and the commas. The empty text needs 2 bytes,
        // the single byte 0xff needs 5 for [255], and a thousand 0x01 bytes need 6002, six for
        // each escape plus two quotes.
        EXPECT_EQ(json_writer::compactTextBytes(text), textValue(text).size())
            << testing::PrintToString(text);
    }
}

// Every growth of a document's buffer is asked of the thread's watch before it takes place: each
// growth it was asked for starts where the one before ended, and the last ends at the buffer's
// capacity, so none took place unasked.
TEST(JsonWriterGrowth, EveryGrowthOfTheBufferIsAskedOfTheWatchFirst) {
    // Records each request and lets it go ahead by returning normally. The sizes are compared
    // after the document is finished.
    struct GrowthLog final : growth_watch::Watch {
        std::vector<std::pair<std::size_t, std::size_t>> asked;
        void beforeGrowth(std::size_t from, std::size_t to) override {
            asked.emplace_back(from, to);
        }
    };
    for (const Mode mode : {Mode::Compact, Mode::Indented}) {
        GrowthLog log;
        // The scope is declared after the log and so ends before it, which keeps the watch alive
        // for as long as it is installed. Each mode gets its own pair, so requests from one run do
        // not mix with the other's.
        const growth_watch::Scope scope(&log);
        std::string out;
        // An empty string may already have some capacity inside the object itself, so the chain of
        // growths starts from the measured value rather than from zero.
        std::size_t held = out.capacity();
        Writer w(out, mode);
        w.beginArray();
        // Every kind of value, texts that escape whole or not at all, byte arrays, the longest
        // floats, at growing lengths.
        for (std::size_t i = 0; i < 300; ++i) {
            w.beginObject();
            w.key("n");
            // The index is unsigned, so it is cast before the minus sign is applied; otherwise the
            // negation would wrap around.
            w.integer(-static_cast<std::int64_t>(i) * 1'000'000'007);
            w.key("text");
            // Even rounds use a byte that expands to six characters, odd rounds one that stays a
            // single character. The output size thus varies from i * 7 to six times that, plus
            // quotes, and reserving by input length alone would not be enough.
            w.string(std::string(i * 7, i % 2 == 0 ? '\x01' : 'a'));
            w.key("bytes");
            w.string(std::string(i, '\xff'));
            w.key("float");
            // Multiples of the smallest normal double need hundreds of zeros after the point: for
            // i = 1 the text has 327 characters, made up of the sign, 0., 307 zeros and 17 digits.
            // For i = 0 the value is negative zero.
            w.floating(-2.2250738585072014e-308 * static_cast<double>(i));
            w.key("raw");
            w.raw(R"({"x":[1,2,3]})");
            w.key("flags");
            w.beginArray();
            w.boolean(i % 3 == 0);
            w.null();
            w.endArray();
            w.endObject();
        }
        w.endArray();
        ASSERT_TRUE(w.complete());
        // Without this check a watch that was never called would let the loop below pass with
        // nothing to compare.
        ASSERT_FALSE(log.asked.empty());
        for (const auto& [from, to] : log.asked) {
            EXPECT_EQ(from, held);
            EXPECT_GT(to, from);
            held = to;
        }
        EXPECT_EQ(out.capacity(), held);
    }
    // A watch that refuses stops the document before the value that needed the memory.
    struct Refusal final : growth_watch::Watch {
        // Refusing means throwing: the exception leaves through the writer before the buffer has
        // grown.
        void beforeGrowth(std::size_t, std::size_t) override { raise(Error::ServerOverloaded); }
    } refusal;
    const growth_watch::Scope scope(&refusal);
    std::string out;
    Writer w(out);
    w.beginArray();
    // The text so far is eight characters and has to fit the capacity an empty string starts with.
    // A growth here would raise outside the try block and end the test.
    w.string("short");
    try {
        w.string(std::string(100, 'x'));
        ADD_FAILURE() << "the growth was not refused";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.code(), Error::ServerOverloaded);
    }
    // Neither the comma nor the opening quote of the refused string may be left behind, so the
    // space has to be requested before the first character of the value is appended.
    EXPECT_EQ(out, R"(["short")");
}

// Builds the same small document in both modes: empty containers, nesting, a byte-array text
// inside a row, a raw value and every scalar kind.
void writeSample(Writer& w) {
    w.beginObject();
    w.key("kind");
    w.string("sample");
    w.key("empty_list");
    w.beginArray();
    w.endArray();
    w.key("empty_object");
    w.beginObject();
    w.endObject();
    w.key("rows");
    w.beginArray();
    w.beginObject();
    w.key("id");
    w.integer(1);
    w.key("blob");
    // These three bytes are malformed as UTF-8, so this member becomes an array inside an object
    // and shows how each layout treats numbers the writer produced from text.
    w.string("a\xff"
             "b");
    w.key("metadata");
    // Raw text is copied as it stands, so it keeps its own spacing in both layouts.
    w.raw(R"({"x":[1,2]})");
    w.endObject();
    w.beginObject();
    w.key("id");
    w.integer(-2);
    w.key("score");
    w.floating(0.25);
    w.key("ok");
    w.boolean(false);
    w.key("note");
    w.null();
    w.endObject();
    w.endArray();
    w.key("last");
    w.boolean(true);
    w.endObject();
}

TEST(JsonWriterLayout, CompactDocument) {
    std::string out;
    Writer writer(out, Mode::Compact);
    writeSample(writer);
    EXPECT_TRUE(writer.complete());
    EXPECT_EQ(out, R"({"kind":"sample","empty_list":[],"empty_object":{},"rows":[)"
                   R"({"id":1,"blob":[97,255,98],"metadata":{"x":[1,2]}},)"
                   R"({"id":-2,"score":0.25,"ok":false,"note":null}],"last":true})");
}

TEST(JsonWriterLayout, IndentedDocument) {
    std::string out;
    Writer writer(out, Mode::Indented);
    writeSample(writer);
    EXPECT_TRUE(writer.complete());
    // Each level adds two spaces and each member or element gets its own line. Empty containers
    // stay closed on one line, byte arrays are spread out like any other array, and the raw value
    // is not reformatted. There is no newline after the last brace.
    const std::string expected = "{\n"
                                 "  \"kind\": \"sample\",\n"
                                 "  \"empty_list\": [],\n"
                                 "  \"empty_object\": {},\n"
                                 "  \"rows\": [\n"
                                 "    {\n"
                                 "      \"id\": 1,\n"
                                 "      \"blob\": [\n"
                                 "        97,\n"
                                 "        255,\n"
                                 "        98\n"
                                 "      ],\n"
                                 "      \"metadata\": {\"x\":[1,2]}\n"
                                 "    },\n"
                                 "    {\n"
                                 "      \"id\": -2,\n"
                                 "      \"score\": 0.25,\n"
                                 "      \"ok\": false,\n"
                                 "      \"note\": null\n"
                                 "    }\n"
                                 "  ],\n"
                                 "  \"last\": true\n"
                                 "}";
    EXPECT_EQ(out, expected);
}

TEST(JsonWriterLayout, AppendsAfterExistingTextAndAllowsScalarDocuments) {
    std::string out = "TAG=";
    Writer writer(out);
    // The string already holds text, yet the document is not complete: the answer comes from what
    // this writer has written, not from whether the string is empty.
    EXPECT_FALSE(writer.complete());
    writer.beginArray();
    EXPECT_FALSE(writer.complete());
    writer.endArray();
    EXPECT_TRUE(writer.complete());
    EXPECT_EQ(out, "TAG=[]");

    EXPECT_EQ(writeOne([](Writer& w) { w.raw("42"); }), "42");
    std::string indented;
    Writer scalar(indented, Mode::Indented);
    scalar.string("x");
    EXPECT_EQ(indented, "\"x\"");
}

// Absent values are null; present ones are written as string and integer write them, byte
// arrays and the ends of both 64-bit ranges included, in either layout.
TEST(JsonWriterLayout, OptionalValuesAreNullOrTheValue) {
    const auto members = [](Writer& w) {
        w.beginObject();
        w.key("none_text");
        w.optionalString(std::nullopt);
        w.key("empty_text");
        // A present but empty text must come out as an empty string, distinct from the null of an
        // absent one.
        w.optionalString(std::optional<std::string>(""));
        w.key("text");
        w.optionalString(std::optional<std::string_view>("a\"b"));
        w.key("bytes");
        w.optionalString(std::optional<std::string>("\xff"));
        w.key("none_int");
        w.optionalInteger(std::optional<std::int64_t>());
        w.key("min");
        // The integer's own type has to survive the optional: the largest unsigned value would be
        // wrong if it passed through a signed type on the way.
        w.optionalInteger(std::optional<std::int64_t>(INT64_MIN));
        w.key("max");
        w.optionalInteger(std::optional<std::uint64_t>(UINT64_MAX));
        w.key("small");
        w.optionalInteger(std::optional<std::uint32_t>(7));
        w.endObject();
    };
    EXPECT_EQ(writeOne(members),
              R"({"none_text":null,"empty_text":"","text":"a\"b","bytes":[255],"none_int":null,)"
              R"("min":-9223372036854775808,"max":18446744073709551615,"small":7})");
    std::string indented;
    Writer writer(indented, Mode::Indented);
    writer.beginArray();
    writer.optionalString(std::nullopt);
    writer.optionalInteger(std::optional<int>(-1));
    writer.endArray();
    EXPECT_EQ(indented, "[\n  null,\n  -1\n]");
    // Misuse is caught as for any value.
    EXPECT_EQ(writeOne([](Writer& w) {
                  // A missing key is an error even when the value would be null. Closing the
                  // object afterwards gives {}, which shows that the refused call changed neither
                  // the text nor the writer's state.
                  w.beginObject();
                  try {
                      w.optionalString(std::nullopt);
                      ADD_FAILURE() << "a value without its key was accepted";
                  } catch (const Failure& failure) {
                      EXPECT_EQ(failure.code(), Error::InvalidArguments);
                  }
                  w.endObject();
              }),
              "{}");
}

// An absent double is null; a present one is written exactly as `floating` writes it.
TEST(JsonWriterLayout, OptionalFloatingIsNullOrTheValue) {
    const std::optional<double> cases[] = {std::nullopt, 1.0, -0.25, 1e300,
                                           std::numeric_limits<double>::quiet_NaN()};
    for (const std::optional<double>& value : cases) {
        const std::string written = writeOne([&](Writer& w) { w.optionalFloating(value); });
        // The expected text comes from floating itself, so this compares the two calls and leaves
        // the number format to the tests above. The NaN case shows that a present non-finite value
        // is a quoted name, not null.
        EXPECT_EQ(written, value ? writeOne([&](Writer& w) { w.floating(*value); }) : "null");
    }
    EXPECT_EQ(writeOne([](Writer& w) {
                  w.beginArray();
                  w.optionalFloating(std::nullopt);
                  w.optionalFloating(1.0);
                  w.endArray();
              }),
              "[null,1]");
}

TEST(JsonWriterMisuse, RaisesInvalidArgumentsAndWritesNothing) {
    // Each case splits into a setup of valid calls that reaches a given state and a single call
    // that is not allowed there. The name identifies the case in a failure message.
    const struct {
        const char* name;
        std::function<void(Writer&)> setup;
        std::function<void(Writer&)> misuse;
    } cases[] = {
        {"second top-level value", [](Writer& w) { w.null(); }, [](Writer& w) { w.null(); }},
        {"key at top level", [](Writer&) {}, [](Writer& w) { w.key("k"); }},
        {"key in array", [](Writer& w) { w.beginArray(); }, [](Writer& w) { w.key("k"); }},
        {"value without key", [](Writer& w) { w.beginObject(); }, [](Writer& w) { w.integer(1); }},
        {"byte array without key", [](Writer& w) { w.beginObject(); },
         [](Writer& w) { w.string("\xff"); }},
        {"value after member",
         [](Writer& w) {
             w.beginObject();
             w.key("a");
             w.null();
         },
         [](Writer& w) { w.beginArray(); }},
        {"two keys",
         [](Writer& w) {
             w.beginObject();
             w.key("a");
         },
         [](Writer& w) { w.key("b"); }},
        {"close with dangling key",
         [](Writer& w) {
             w.beginObject();
             w.key("a");
         },
         [](Writer& w) { w.endObject(); }},
        {"close nothing open", [](Writer&) {}, [](Writer& w) { w.endArray(); }},
        {"close after document",
         [](Writer& w) {
             w.beginObject();
             w.endObject();
         },
         [](Writer& w) { w.endObject(); }},
        {"mismatched close", [](Writer& w) { w.beginArray(); }, [](Writer& w) { w.endObject(); }},
        {"empty raw", [](Writer& w) { w.beginArray(); }, [](Writer& w) { w.raw(""); }},
    };
    for (const auto& c : cases) {
        std::string out;
        // Indented mode makes the check stricter, since a newline or indentation written before
        // the call is validated would show up as a change in the text.
        Writer writer(out, Mode::Indented);
        // Setup runs outside the try block, so an error raised there cannot be mistaken for the
        // expected one.
        c.setup(writer);
        const std::string before = out;
        try {
            c.misuse(writer);
            // This records the failure and carries on, so the text is still compared and the
            // remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), Error::InvalidArguments) << c.name;
        }
        EXPECT_EQ(out, before) << c.name;
    }
}

} // namespace
} // namespace json_writer_test
