// The N-Triples parser over the W3C RDF Working Group's N-Triples test suite (committed under
// tests/fixtures/w3c_ntriples with its licence note). Our subset is lenient in some places and
// strict in others, so the table records our verdict for every file next to the suite's; where
// the two differ, the reason names the rule of our subset that decides it.
#include "ontology/owl2_import.hpp"

#include "base/errors.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace owl2_import_w3c_test {
namespace {

namespace fs = std::filesystem;

// The directory comes from a macro that must be defined when this file is compiled, so the test
// does not depend on the working directory.
const fs::path kSuite = fs::path(QUELLFIN_FIXTURES_DIR) / "w3c_ntriples";

// What the import's line loop makes of a whole file: nothing (accepted) or the first error.
std::optional<Error> verdictOf(const std::string& path) {
    // The file is read outside the errorOf call, so a failure to read it is not turned into a
    // parser verdict. The content, source and reader are declared in this order so that each
    // outlives what is built from it.
    const std::string content = test_support::readFile(path);
    owl2_import::StringSource source(content);
    owl2_import::LineReader reader(source);
    // One triple serves as the output for each line. Its contents are never inspected, because
    // only success or the error matters here.
    owl2_import::Triple triple;
    // Whatever goes wrong while reading, trimming or parsing a line counts as the file's verdict,
    // since all three steps run inside the lambda.
    return test_support::errorOf([&] {
        // The condition asks whether a line came back, not whether it has text, so a blank line
        // does not end the file.
        while (const auto line = reader.next()) {
            const std::string_view trimmed = owl2_import::trimLine(*line);
            // Skipped lines never reach the parser, so a file made up only of them is accepted.
            if (!owl2_import::isSkippedLine(trimmed)) {
                owl2_import::parseNTripleLine(trimmed, triple);
            }
        }
    });
}

// One row of the table. The default for the last field lets a row stop after our verdict when both
// sides agree. The views point at string literals, which live for the whole program.
struct Verdict {
    std::string_view file;
    // What the suite's manifest expects.
    bool w3c_accepts;
    // Ours: absent when the file is accepted.
    std::optional<Error> ours;
    // Set exactly when the two differ.
    std::string_view rule = "";
};

// An empty optional stands for acceptance, the same value verdictOf gives when no error occurs, so
// the two compare equal directly.
constexpr std::optional<Error> kAccepted = std::nullopt;

// Rows where both sides reject still name our exact error but carry no rule, since the verdicts
// agree. The names are in byte order, uppercase before lowercase, though the test does not rely on
// it.
const Verdict kVerdicts[] = {
    {"comment_following_triple.nt", true, Error::TrailingContent,
     "nothing but whitespace may follow the dot: a comment after a triple is rejected"},
    {"langtagged_string.nt", true, kAccepted},
    {"lantag_with_subtag.nt", true, kAccepted},
    {"literal.nt", true, kAccepted},
    {"literal_all_controls.nt", true, kAccepted},
    {"literal_all_punctuation.nt", true, kAccepted},
    {"literal_ascii_boundaries.nt", true, kAccepted},
    {"literal_with_2_dquotes.nt", true, kAccepted},
    {"literal_with_2_squotes.nt", true, kAccepted},
    {"literal_with_BACKSPACE.nt", true, kAccepted},
    {"literal_with_CARRIAGE_RETURN.nt", true, kAccepted},
    {"literal_with_CHARACTER_TABULATION.nt", true, kAccepted},
    {"literal_with_FORM_FEED.nt", true, kAccepted},
    {"literal_with_LINE_FEED.nt", true, kAccepted},
    {"literal_with_REVERSE_SOLIDUS.nt", true, kAccepted},
    {"literal_with_REVERSE_SOLIDUS2.nt", true, kAccepted},
    {"literal_with_UTF8_boundaries.nt", true, kAccepted},
    {"literal_with_dquote.nt", true, kAccepted},
    {"literal_with_numeric_escape4.nt", true, kAccepted},
    {"literal_with_numeric_escape8.nt", true, kAccepted},
    {"literal_with_squote.nt", true, kAccepted},
    {"minimal_whitespace.nt", true, Error::InvalidTerm,
     "a blank-node label runs to whitespace or a dot, so a \"<\" right after it belongs to the "
     "label"},
    {"nt-syntax-bad-base-01.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-esc-01.nt", false, kAccepted,
     "only \\t \\r \\n are decoded; a backslash before any other byte gives that byte"},
    {"nt-syntax-bad-esc-02.nt", false, kAccepted,
     "a backslash before u gives the letter u; the four bytes after it are not read as hex"},
    {"nt-syntax-bad-esc-03.nt", false, kAccepted,
     "a backslash before U gives the letter U; the eight bytes after it are not read as hex"},
    {"nt-syntax-bad-lang-01.nt", false, kAccepted,
     "a language tag is any run of ASCII letters, digits and \"-\", with no rule on its shape"},
    {"nt-syntax-bad-num-01.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-num-02.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-num-03.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-prefix-01.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-string-01.nt", false, Error::UnclosedLiteral},
    {"nt-syntax-bad-string-02.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-string-03.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-string-04.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-string-05.nt", false, Error::ExpectedDot},
    {"nt-syntax-bad-string-06.nt", false, Error::UnclosedLiteral},
    {"nt-syntax-bad-string-07.nt", false, Error::InvalidTerm},
    {"nt-syntax-bad-struct-01.nt", false, Error::ExpectedDot},
    {"nt-syntax-bad-struct-02.nt", false, Error::ExpectedDot},
    {"nt-syntax-bad-uri-01.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: spaces included"},
    {"nt-syntax-bad-uri-02.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: escapes are not read"},
    {"nt-syntax-bad-uri-03.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: escapes are not read"},
    {"nt-syntax-bad-uri-04.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: escapes are not read"},
    {"nt-syntax-bad-uri-05.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: escapes are not read"},
    {"nt-syntax-bad-uri-06.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: relative IRIs pass"},
    {"nt-syntax-bad-uri-07.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: relative IRIs pass"},
    {"nt-syntax-bad-uri-08.nt", false, kAccepted,
     "an IRI is every byte up to the first \">\", unchecked: relative IRIs pass"},
    {"nt-syntax-bad-uri-09.nt", false, kAccepted,
     "a datatype IRI is every byte up to the first \">\", unchecked: relative IRIs pass"},
    {"nt-syntax-bnode-01.nt", true, kAccepted},
    {"nt-syntax-bnode-02.nt", true, kAccepted},
    {"nt-syntax-bnode-03.nt", true, kAccepted},
    {"nt-syntax-datatypes-01.nt", true, kAccepted},
    {"nt-syntax-datatypes-02.nt", true, kAccepted},
    {"nt-syntax-file-01.nt", true, kAccepted},
    {"nt-syntax-file-02.nt", true, kAccepted},
    {"nt-syntax-file-03.nt", true, kAccepted},
    {"nt-syntax-str-esc-01.nt", true, kAccepted},
    {"nt-syntax-str-esc-02.nt", true, kAccepted},
    {"nt-syntax-str-esc-03.nt", true, kAccepted},
    {"nt-syntax-string-01.nt", true, kAccepted},
    {"nt-syntax-string-02.nt", true, kAccepted},
    {"nt-syntax-string-03.nt", true, kAccepted},
    {"nt-syntax-subm-01.nt", true, kAccepted},
    {"nt-syntax-uri-01.nt", true, kAccepted},
    {"nt-syntax-uri-02.nt", true, kAccepted},
    {"nt-syntax-uri-03.nt", true, kAccepted},
    {"nt-syntax-uri-04.nt", true, kAccepted},
};

// Checks both directions: each row against its file, then each file on disk against the rows. The
// checks are non-fatal, so one run reports every mismatch.
TEST(NTriplesW3cSuite, EveryFileHasTheRecordedVerdict) {
    std::set<std::string> listed;
    for (const Verdict& v : kVerdicts) {
        // Adds the file name to any failure in this iteration, as the checks below do not print it
        // themselves.
        SCOPED_TRACE(std::string(v.file));
        listed.emplace(v.file);
        const std::optional<Error> ours = verdictOf((kSuite / v.file).string());
        // The exact error is compared, so rejecting a file for a different reason than the
        // recorded one also fails.
        EXPECT_EQ(ours, v.ours) << (ours ? errorName(*ours) : "accepted");
        // This uses the recorded verdict, not the measured one, so it checks the table's own
        // consistency. For comment_following_triple.nt the suite accepts (true) and we have an
        // error (false), so they differ and a rule is required. For nt-syntax-bad-base-01.nt both
        // sides are false, so the rule must be empty.
        const bool differs = v.w3c_accepts != !v.ours.has_value();
        EXPECT_EQ(differs, !v.rule.empty());
    }
    // Every committed test file is in the table.
    for (const auto& entry : fs::directory_iterator(kSuite)) {
        // The directory also holds files that are not tests, such as the licence note.
        // Subdirectories are not entered.
        if (entry.path().extension() == ".nt") {
            // Catches a file added to the suite directory without a row.
            EXPECT_TRUE(listed.contains(entry.path().filename().string()))
                << entry.path().filename() << " " << [&] {
                       // Runs only when the check fails, because the streamed message is not
                       // evaluated otherwise. It shows the parser's current verdict for the
                       // unlisted file.
                       const auto v = verdictOf(entry.path().string());
                       return v ? std::string(errorName(*v)) : std::string("accepted");
                   }();
        }
    }
}

} // namespace
} // namespace owl2_import_w3c_test
