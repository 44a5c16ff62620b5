/*
 * Checks how text becomes term hashes and how stopwords are taken out of them. Tokenizer output is
 * compared with hashes of hand-written tokens, then with a second tokenizer written here from the
 * rules. The stopword set is run against std::set. The cache tests load word lists through SQLite
 * and pass the set to the tokenizer, which drops tokens by hash, so a stored word must be hashed
 * by the same rules as a token.
 */
#include "base/errors.hpp"
#include "base/wyhash.hpp"
#include "search/bm25_stopwords_sqlite.hpp"
#include "search/tokenization_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tokenization_sqlite_test {
using bm25_stopwords_sqlite::StopwordCache;
using facet_sqlite::Database;
using tokenization_sqlite::hashTermLexeme;
using tokenization_sqlite::StopwordSet;
using tokenization_sqlite::tokenizeSearchHashes;

namespace {

// Hashes the words as given, with seed 0 and no lower-casing, so callers must pass tokens already
// in lower case.
std::vector<std::uint64_t> hashesOf(const std::vector<std::string>& words) {
    std::vector<std::uint64_t> out;
    for (const std::string& word : words) {
        out.push_back(wyhash::hash(0, word));
    }
    return out;
}

struct TokenCase {
    const char* text;
    std::vector<std::string> lowered_tokens;
};

TEST(Tokenizer, SplitsOnAsciiSeparatorsAndLowerCasesAsciiOnly) {
    // In the control-byte case the literal is broken after \x01 and \x7f because a hex escape
    // takes in every hex digit that follows; without the break, "\x01d" would be a single escape.
    const std::vector<TokenCase> cases = {
        {"", {}},
        {" ,;-- ", {}},
        {"Hello, WORLD! hello", {"hello", "world", "hello"}},
        {"don't", {"don", "t"}},
        {"foo_bar", {"foo", "bar"}},
        {"x1-y2", {"x1", "y2"}},
        {"2024", {"2024"}},
        {"a\tb\nc\x01"
         "d\x7f"
         "e",
         {"a", "b", "c", "d", "e"}},
        // Non-ASCII bytes are word material and are hashed unchanged.
        {"na\xc3\xafve caf\xc3\xa9", {"na\xc3\xafve", "caf\xc3\xa9"}},
        {"\xc3\x89", {"\xc3\x89"}},
        {"one\xc2\xa0two", {"one\xc2\xa0two"}},
        {"one\xe2\x80\x94two", {"one\xe2\x80\x94two"}},
        {"ABC", {"abc"}},
    };
    for (const TokenCase& c : cases) {
        EXPECT_EQ(tokenizeSearchHashes(c.text), hashesOf(c.lowered_tokens)) << c.text;
    }
}

TEST(Tokenizer, TermHashRules) {
    // A literal value is needed here because hashesOf calls wyhash too, so a change in wyhash
    // itself would move both sides of the other expectations and go unnoticed.
    EXPECT_EQ(hashTermLexeme("ABC"), 0x02a4f1d7cb516c72ULL);
    EXPECT_EQ(hashTermLexeme("Abc"), 0x02a4f1d7cb516c72ULL);
    EXPECT_EQ(hashTermLexeme("E"), hashTermLexeme("e"));
    EXPECT_NE(hashTermLexeme("\xc3\x89"), hashTermLexeme("\xc3\xa9"));

    // Tokens longer than the lower-casing buffer are hashed whole, including across its edges.
    for (const std::size_t n : {255U, 256U, 257U, 300U, 513U, 1000U}) {
        std::string upper;
        std::string lower;
        // Letters cycle with period 26, which does not divide 256, so a piece dropped or repeated
        // at a buffer edge changes the hash: index 256 holds 'W', not 'A'.
        for (std::size_t i = 0; i < n; ++i) {
            upper.push_back(static_cast<char>('A' + i % 26));
            lower.push_back(static_cast<char>('a' + i % 26));
        }
        EXPECT_EQ(tokenizeSearchHashes(upper), std::vector<std::uint64_t>{wyhash::hash(0, lower)})
            << n;
    }
}

// Written from the rules alone: word bytes are ASCII letters and digits and every byte from 0x80
// up; a token is lower-cased (ASCII only) and hashed whole.
std::vector<std::uint64_t> referenceHashes(const std::string& text) {
    // Takes unsigned char because plain char may be signed, which would make bytes from 0x80 up
    // negative and fail the first comparison.
    const auto isWord = [](unsigned char b) {
        return b >= 0x80 || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') ||
               (b >= 'a' && b <= 'z');
    };
    std::vector<std::uint64_t> out;
    std::string token;
    // Runs one step past the end so that a token reaching the end of the text is pushed too: for
    // "Ab", steps 0 and 1 collect "ab" and step 2 hashes it.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const auto b = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        if (i < text.size() && isWord(b)) {
            token += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
        } else if (!token.empty()) {
            out.push_back(wyhash::hash(0, token));
            token.clear();
        }
    }
    return out;
}

TEST(Tokenizer, MatchesThePlainRulesOnEveryByteAndRandomText) {
    // Every byte value between two word runs, and as a whole text.
    for (int b = 0; b < 256; ++b) {
        // A separator such as ',' gives the two tokens "ab" and "cd"; a word byte such as 'x'
        // joins them into "abxcd".
        const std::string text = std::string("Ab") + static_cast<char>(b) + "cD";
        EXPECT_EQ(tokenizeSearchHashes(text), referenceHashes(text)) << b;
        EXPECT_EQ(tokenizeSearchHashes(text.substr(2, 1)), referenceHashes(text.substr(2, 1))) << b;
    }
    // Random texts of every byte, with word runs long enough to cross the 256-byte buffer.
    std::mt19937 rng(20240610);
    for (int i = 0; i < 300; ++i) {
        std::string text;
        while (text.size() < 2000) {
            const std::size_t run = rng() % 8 == 0 ? 250 + rng() % 20 : rng() % 12;
            for (std::size_t k = 0; k < run; ++k) {
                // Odd rounds draw only word bytes, so the runs of 250 to 269 stay whole and can
                // pass 256; even rounds draw from all 256 values, where separators cut runs short.
                text += static_cast<char>(i % 2 == 0 ? rng() % 256 : "aZ9\xc3\xa9"[rng() % 5]);
            }
            text += " ,\t"[rng() % 3];
        }
        ASSERT_EQ(tokenizeSearchHashes(text), referenceHashes(text)) << i;
    }
}

TEST(Tokenizer, DropsStopwordsByHash) {
    const StopwordSet the = {hashTermLexeme("the")};
    EXPECT_EQ(tokenizeSearchHashes("The THE the theory", &the), hashesOf({"theory"}));
    const StopwordSet empty;
    EXPECT_EQ(tokenizeSearchHashes("the a", &empty), hashesOf({"the", "a"}));
    EXPECT_EQ(tokenizeSearchHashes("the a", nullptr), hashesOf({"the", "a"}));
}

TEST(StopwordSetTest, BehavesAsASetOfHashes) {
    std::mt19937_64 rng(3);
    StopwordSet set;
    std::set<std::uint64_t> model;
    for (int i = 0; i < 5000; ++i) {
        // Small values collide in the slot index; 0 is the empty-slot marker.
        const std::uint64_t v = i % 3 == 0 ? rng() % 64 : rng();
        // A third of the draws come from just 64 values, so many are repeats, and size() must
        // count each value once.
        set.insert(v);
        model.insert(v);
    }
    EXPECT_EQ(set.size(), model.size());
    for (std::uint64_t v = 0; v < 64; ++v) {
        EXPECT_EQ(set.contains(v), model.contains(v)) << v;
    }
    for (const std::uint64_t v : model) {
        ASSERT_TRUE(set.contains(v));
    }
    for (int i = 0; i < 5000; ++i) {
        const std::uint64_t v = rng();
        ASSERT_EQ(set.contains(v), model.contains(v));
    }
    const StopwordSet empty;
    // A lookup of 0 must not be answered by the marker of an empty slot.
    EXPECT_FALSE(empty.contains(0));
    EXPECT_FALSE(empty.contains(12345));
}

TEST(StopwordCache, LoadsSeededLanguagesByExactName) {
    Database db = Database::openInMemory();
    db.applyStandaloneSchema();
    StopwordCache cache;

    EXPECT_TRUE(cache.sliceFor(nullptr, "english").empty());

    const StopwordSet& english = cache.sliceFor(&db, "english");
    EXPECT_TRUE(english.contains(hashTermLexeme("the")));
    EXPECT_FALSE(english.contains(hashTermLexeme("theory")));
    EXPECT_EQ(tokenizeSearchHashes("The THE the theory", &english), hashesOf({"theory"}));

    const StopwordSet& capitalised = cache.sliceFor(&db, "English");
    EXPECT_TRUE(capitalised.empty());
    EXPECT_EQ(tokenizeSearchHashes("the theory", &capitalised), hashesOf({"the", "theory"}));
}

// A hand-made table that admits NULL words, so the reader's handling of them can be seen.
TEST(StopwordCache, SkipsNullsHashesWholeValuesAndLoadsOnce) {
    Database db = Database::openInMemory();
    db.exec("CREATE TABLE bm25_stopwords(language TEXT, normalized_word TEXT);"
            "INSERT INTO bm25_stopwords VALUES ('xx', NULL), ('xx', 'of the'), ('xx', 'Foo');");
    StopwordCache cache;
    const StopwordSet& xx = cache.sliceFor(&db, "xx");
    // Of the three rows, NULL is skipped. 'of the' is hashed as one value, which matches no token
    // because the tokenizer splits at the space, so both words survive below; 'Foo' is lower-cased
    // and drops "FOO".
    EXPECT_EQ(xx.size(), 2U);
    EXPECT_TRUE(xx.contains(hashTermLexeme("foo")));
    EXPECT_EQ(tokenizeSearchHashes("of the FOO", &xx), hashesOf({"of", "the"}));

    // Rows written after a language was loaded are not seen by the same cache...
    db.exec("INSERT INTO bm25_stopwords VALUES ('xx', 'of')");
    EXPECT_EQ(&cache.sliceFor(&db, "xx"), &xx);
    EXPECT_FALSE(cache.sliceFor(&db, "xx").contains(hashTermLexeme("of")));
    // ...but a fresh cache reads them.
    StopwordCache fresh;
    EXPECT_TRUE(fresh.sliceFor(&db, "xx").contains(hashTermLexeme("of")));
}

TEST(StopwordCache, FailedLoadRaisesAndCachesNothing) {
    Database db = Database::openInMemory();
    StopwordCache cache;
    try {
        // No schema has been applied, so the table is missing and the query fails to prepare.
        cache.sliceFor(&db, "english");
        FAIL() << "no failure raised";
    } catch (const Failure& f) {
        EXPECT_EQ(f.code(), Error::PrepareFailed);
    }
    db.exec("CREATE TABLE bm25_stopwords(language TEXT, normalized_word TEXT);"
            "INSERT INTO bm25_stopwords VALUES ('english', 'the')");
    // A failed load that left an empty set behind would make this lookup miss "the".
    EXPECT_TRUE(cache.sliceFor(&db, "english").contains(hashTermLexeme("the")));
}

} // namespace
} // namespace tokenization_sqlite_test
