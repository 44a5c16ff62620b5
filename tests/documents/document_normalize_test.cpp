// The rules of normalisation that need no file: kinds, stems, extensions, the OCR language
// argument, the HTML stripper, the French/Dutch split, the command template and the two JSON
// documents.
#include "base/process_runner.hpp"
#include "documents/document_normalize.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace document_normalize_test {
namespace {

namespace dn = document_normalize;
using test_support::errorOf;

TEST(DocumentNormalizeRules, KindComesFromTheExtensionOfTheBaseName) {
    struct Case {
        const char* path;
        dn::DocumentKind kind;
    };
    const Case cases[] = {
        {"REPORT.HTM", dn::DocumentKind::html},
        {"a/b/page.Html", dn::DocumentKind::html},
        {"x.pdf", dn::DocumentKind::pdf},
        {"scan.PDF", dn::DocumentKind::pdf},
        {"notes.markdown", dn::DocumentKind::text},
        {"notes.MD", dn::DocumentKind::text},
        {"notes.txt", dn::DocumentKind::text},
        {"archive.tar.pdf", dn::DocumentKind::pdf},
        {"..pdf", dn::DocumentKind::pdf},
        // A dot file has no extension, and neither has a name without a dot.
        {".pdf", dn::DocumentKind::unknown},
        {"dir/.html", dn::DocumentKind::unknown},
        {"archive", dn::DocumentKind::unknown},
        // The directory's dot does not count, and trailing slashes are ignored.
        {"dir.pdf/readme", dn::DocumentKind::unknown},
        {"dir/file.txt/", dn::DocumentKind::text},
        {"page.xhtml", dn::DocumentKind::unknown},
        {"", dn::DocumentKind::unknown},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::detectKind(c.path), c.kind) << c.path;
    }
    EXPECT_EQ(dn::label(dn::DocumentKind::html), "html");
    EXPECT_EQ(dn::label(dn::DocumentKind::pdf), "pdf");
    EXPECT_EQ(dn::label(dn::DocumentKind::text), "text");
    EXPECT_EQ(dn::label(dn::DocumentKind::unknown), "unknown");
}

TEST(DocumentNormalizeRules, StemIsTheSanitisedBaseNameWithoutExtension) {
    struct Case {
        const char* path;
        const char* stem;
    };
    const Case cases[] = {
        {"Rapport Annuel (2023).PDF", "rapport-annuel-2023"},
        {"in/Rapport Annuel (2023).txt", "rapport-annuel-2023"},
        {"_x.txt", "-x"},
        {"...pdf", "document"},
        {"", "document"},
        {"/", "document"},
        {"dir/sub/", "sub"},
        {".pdf", "-pdf"},
        {"--a--b--.txt", "-a-b"},
        {"Ünïcode.txt", "-n-code"},
        {"it's a;touch pwned;$(touch pwned2).pdf", "it-s-a-touch-pwned-touch-pwned2"},
        {"v1.2.html", "v1-2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::outputStem(c.path), c.stem) << c.path;
    }
}

TEST(DocumentNormalizeRules, ExtensionIsMarkdownForHtmlAndTheTemplateOnly) {
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::html, "pandoc"), ".md");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::html, "builtin_strip"), ".md");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::pdf, "deepseek"), ".md");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::pdf, "ocrmypdf"), ".txt");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::pdf, "pdftotext"), ".txt");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::text, "copy"), ".txt");
    EXPECT_EQ(dn::outputExtension(dn::DocumentKind::unknown, "copy"), ".txt");
}

TEST(DocumentNormalizeRules, OcrLanguageArgument) {
    struct Case {
        std::vector<std::string> languages;
        const char* arg;
    };
    const Case cases[] = {
        {{}, "eng"},
        {{"FR", "nl", "de"}, "fra+nld+de"},
        {{"Nl"}, "nld"},
        // Only an entry of exactly the two letters is translated.
        {{"fra", "nl-BE", "f"}, "fra+nl-BE+f"},
        {{""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::ocrLanguageArg(c.languages), c.arg);
    }
}

TEST(DocumentNormalizeRules, UsefulTextCountsNonWhitespaceBytes) {
    struct Case {
        std::string text;
        std::uint64_t minimum;
        bool useful;
    };
    const Case cases[] = {
        {"", 0, false},
        {"", 1, false},
        {" ", 0, true},
        {" \t\n\v\f\r", 1, false},
        {"ab", 2, true},
        {"a b", 3, false},
        {std::string(127, 'x') + " \n", 128, false},
        {std::string(128, 'x'), 128, true},
        {"\xC3\xA9", 2, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::usefulText(c.text, c.minimum), c.useful) << c.text << "/" << c.minimum;
    }
}

TEST(DocumentNormalizeRules, StripHtml) {
    struct Case {
        std::string html;
        std::string text;
    };
    const Case cases[] = {
        {"a  b\n\tc", "a b c"},
        {"x<br>y", "x\ny"},
        {"x <p>y", "x \ny"},
        {"<p>Hi", "Hi"},
        {"<P class=x>a<br/>b</li>c", "a\nb\nc"},
        {"a<pre>b<b>c</b>d", "a b c d"},
        {"a<h1>b</h6>c<h7>d", "a\nb\nc d"},
        {"a<tr><li><div>b", "a\nb"},
        {"a< / p >b", "a\nb"},
        {"a</ p>b", "a\nb"},
        {"<SCRIPT type=x>if (a<b) f();</script>after", " after"},
        {"a<style>p{}</STYLE >b", "a b"},
        {"a< script>x</script>b", "a b"},
        {"a<script>x</script", "a "},
        {"a<script>never closed", "a "},
        {"a<script/>b", "a b"},
        {"a<scripts>b", "a b"},
        {"a<!-- c -->b", "a b"},
        {"a<!-- never closed", "a "},
        {"a<!-->b-->c", "a c"},
        {"&amp; &lt;", "&amp; &lt;"},
        {"a > b", "a > b"},
        {"a<", "a "},
        {"a<p", "a\n"},
        {"a <unclosed tag swallows the rest", "a "},
        {"<>x", " x"},
        {"x\n<br>\n<br>\ny", "x \ny"},
        {"caf\xC3\xA9 <b>\xE2\x82\xAC</b>", "caf\xC3\xA9 \xE2\x82\xAC "},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::stripHtml(c.html), c.text) << c.html;
    }
}

TEST(DocumentNormalizeRules, MarkerWordScores) {
    struct Case {
        const char* line;
        std::uint32_t french;
        std::uint32_t dutch;
    };
    const Case cases[] = {
        {"Het besluit van de gemeente", 1, 5},
        {"Le service de la commune est ouvert pour les habitants.", 8, 1},
        {"DE Loi, (ARTICLE) [royal]", 4, 1},
        // "-", "/" and digits belong to tokens; only whole tokens count.
        {"de-la het/een 1de dienst2", 0, 0},
        {"l'article;het?in!", 1, 2},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        const dn::FrenchDutchScore score = dn::scoreFrenchDutch(c.line);
        EXPECT_EQ(score.french, c.french) << c.line;
        EXPECT_EQ(score.dutch, c.dutch) << c.line;
    }
}

struct Expected {
    std::string language;
    std::string text;
    bool needs_split;
};

void expectTexts(const std::vector<dn::LangText>& got, const std::vector<Expected>& want,
                 const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].language, want[i].language) << label;
        EXPECT_EQ(got[i].text, want[i].text) << label;
        EXPECT_EQ(got[i].needs_language_split, want[i].needs_split) << label;
    }
}

const std::string kFrench = "Le service de la commune est ouvert pour les habitants.";
const std::string kDutch = "De dienst van de gemeente is open voor de inwoners.";

TEST(DocumentNormalizeRules, SplitForLanguages) {
    const std::string text = kFrench + "\n" + kDutch;
    struct Case {
        std::vector<std::string> languages;
        bool split;
        std::vector<Expected> want;
    };
    const std::vector<Case> cases = {
        // The last line gets its line feed in its buffer.
        {{"FR", "nl"}, true, {{"fr", kFrench + "\n", false}, {"nl", kDutch + "\n", false}}},
        {{"nl", "fr", "de"}, true, {{"fr", kFrench + "\n", false}, {"nl", kDutch + "\n", false}}},
        {{"fr"}, true, {{"fr", text, false}}},
        {{"FR"}, false, {{"FR", text, false}}},
        {{"fr", "de"}, true, {{"und", text, true}}},
        {{"fr", "nl"}, false, {{"und", text, false}}},
        {{"fra", "nld"}, true, {{"und", text, true}}},
        {{}, true, {{"und", text, false}}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& l : c.languages) {
            label += l + ",";
        }
        expectTexts(dn::splitForLanguages(text, c.languages, c.split), c.want,
                    label + (c.split ? " split" : ""));
    }
}

TEST(DocumentNormalizeRules, SplitFrenchDutchFallsBackToTheWholeText) {
    struct Case {
        std::string text;
        std::vector<Expected> want;
    };
    const std::string short_dutch = kFrench + "\nHet is zo.\n";
    const std::vector<Case> cases = {
        {short_dutch, {{"und", short_dutch, true}}},
        {"", {{"und", "", true}}},
        {"\n\n", {{"und", "\n\n", true}}},
        // Lines without a marker word go to the shorter buffer (French on a tie), so both sides
        // can fill up from neutral lines alone.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\nbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
         {{"fr", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n", false},
          {"nl", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n", false}}},
        {kFrench + "\nxyz\n" + kDutch + "\n\nHet besluit van de gemeente\n",
         {{"fr", kFrench + "\n\n", false},
          {"nl", "xyz\n" + kDutch + "\nHet besluit van de gemeente\n", false}}},
    };
    for (const Case& c : cases) {
        expectTexts(dn::splitFrenchDutch(c.text), c.want, c.text);
    }
}

TEST(DocumentNormalizeRules, HasLanguageWantsExactlyTheTwoLetters) {
    EXPECT_TRUE(dn::hasLanguage({"de", "NL"}, "nl"));
    EXPECT_TRUE(dn::hasLanguage({"Fr"}, "fr"));
    EXPECT_FALSE(dn::hasLanguage({"fra", "nl-BE", "f", ""}, "fr"));
    EXPECT_FALSE(dn::hasLanguage({"nl-BE"}, "nl"));
    EXPECT_FALSE(dn::hasLanguage({}, "fr"));
}

TEST(DocumentNormalizeRules, CommandTemplateRefersToEachValueAsOneWord) {
    // No value is written into the script: each placeholder becomes a reference to the
    // positional parameter carrying it, in the form the quoting around it needs.
    struct Case {
        const char* tmpl;
        const char* script;
    };
    const Case cases[] = {
        {"conv {input} {output_dir} {output_text}", "conv \"$1\" \"$2\" \"$3\""},
        {"c \"{input}\" \"x {output_dir}\"", "c \"${1}\" \"x ${2}\""},
        {"c '{input}' 'x {output_dir}'", "c ''\"$1\"'' 'x '\"$2\"''"},
        // Unknown and broken placeholders stay as written; a template without any runs unchanged.
        {"{inputs} {Input} {output_dir {} {{input}}", "{inputs} {Input} {output_dir {} {\"$1\"}"},
        {"true", "true"},
        {"", ""},
        // A quote escaped by a backslash or inside the other kind of quotes opens nothing, and a
        // backslash outside single quotes keeps a placeholder as written.
        {"c \\' {input} \"'\" {output_dir} '\"' {output_text}",
         "c \\' \"$1\" \"'\" \"$2\" '\"' \"$3\""},
        {"c \\{input} \"\\{input}\" '\\{input}'", "c \\{input} \"\\{input}\" '\\'\"$1\"''"},
        // $( ... ), backquotes and ${...} are read afresh, so quotes inside them open new strings.
        {"p \"$(realpath \"{input}\")\" \"{output_text}\"", "p \"$(realpath \"${1}\")\" \"${3}\""},
        {"p \"$(realpath {input})\"", "p \"$(realpath \"$1\")\""},
        {"p \"`b {input}`\" `b '{output_dir}'`", "p \"`b \"$1\"`\" `b ''\"$2\"''`"},
        {"p \"${x:-{input}}\" ${x:-'{output_dir}'}", "p \"${x:-\"$1\"}\" ${x:-''\"$2\"''}"},
        // Inside a double-quoted ${...} a single quote is an ordinary byte.
        {"p \"${x:-'{input}'}\"", "p \"${x:-'\"$1\"'}\""},
        // Parentheses nest inside $( ... ); $(( ... )) is one of them.
        {"p \"$( (cd x) ; b '{input}')\" '{output_dir}' $((1+(2))) {output_text}",
         "p \"$( (cd x) ; b ''\"$1\"'')\" ''\"$2\"'' $((1+(2))) \"$3\""},
        // A backquoted command ends at its next backquote, whatever quotes stand in between.
        {"p `b \"x` {input}", "p `b \"x` \"$1\""},
        // In a here-document's body quotes are ordinary bytes: an unquoted delimiter takes the
        // bare reference; substitutions there are read afresh as elsewhere.
        {"c <<EOF\nf: {input} \"{input}\" '{output_dir}'\nEOF\n{output_text}",
         "c <<EOF\nf: ${1} \"${1}\" '${2}'\nEOF\n\"$3\""},
        {"c <<E\n$(b {input}) ${x:-{input}} `b '{input}'`\nE",
         "c <<E\n$(b \"$1\") ${x:-\"$1\"} `b ''\"$1\"''`\nE"},
        // A quoted delimiter: sh expands nothing there, so the value's bytes stand in the body.
        {"c <<'EOF'\nf: {input} {output_text}\nEOF\n{input}",
         "c <<'EOF'\nf: in out/t.md\nEOF\n\"$1\""},
        {"c <<-\"E\" {output_dir}\n\tx {input}\n\tE\n{input}",
         "c <<-\"E\" \"$2\"\n\tx in\n\tE\n\"$1\""},
        {"c <<\\E\n{input}\nE", "c <<\\E\nin\nE"},
        // Several documents on one line: their bodies follow in order.
        {"c <<A 3<<'B'; d <<C\n{input}\nA\n{input}\nB\n{input}\nC\n{input}",
         "c <<A 3<<'B'; d <<C\n${1}\nA\nin\nB\n${1}\nC\n\"$1\""},
        // The delimiter line is a whole line (its tabs dropped only under <<-); a backslash at the
        // end of a line of an unquoted body joins it to the next before that comparison.
        {"c <<E\n E\n\tE\nE2\n{input}\nE", "c <<E\n E\n\tE\nE2\n${1}\nE"},
        {"c <<E\na\\\nE\n{input}\nE\n{input}", "c <<E\na\\\nE\n${1}\nE\n\"$1\""},
        {"c <<'E'\na\\\nE\n{input}", "c <<'E'\na\\\nE\n\"$1\""},
        // Without a delimiter line the body runs to the end.
        {"c <<'E'\n{input}", "c <<'E'\nin"},
        // No document: a comment, a shift in arithmetic, bash's here-string, "<<" in quotes or in
        // a document's body. A "'" in a comment opens nothing; "#" inside a word is no comment.
        {"c # it's <<'E' {input}\n{input}", "c # it's <<'E' {input}\n\"$1\""},
        {"c a#b {input}", "c a#b \"$1\""},
        {"c $((1<<2)) {input}\n{input}", "c $((1<<2)) \"$1\"\n\"$1\""},
        {"c <<<{input}", "c <<<\"$1\""},
        {"c \"<<'E'\" \\<<'E'\n{input}", "c \"<<'E'\" \\<<'E'\n\"$1\""},
        {"c <<'A'\n<<'B' {input}\nA\n{input}\nB", "c <<'A'\n<<'B' in\nA\n\"$1\"\nB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dn::commandTemplateScript(c.tmpl, {"in", "out", "out/t.md"}), c.script) << c.tmpl;
    }
    // A value that could change where a quoted document ends is refused, and so is a value for a
    // quoted document that shells may read from other lines than the scanner does.
    const struct {
        const char* tmpl;
        const char* input;
    } refused[] = {
        {"c <<'E'\n{input}\nE", "line\nbreak"},
        {"c <<'E'\n{input}\nE", "E"},
        {"c <<'E'\n{input}{output_text}\nE", ""},
        {"c <<-'E'\n{input}\nE", "\tx"},
        {"c <<-'E'\n\t{input}\nE", "E"},
        {"x=$(c <<'E'\n{input}\nE\n)", "in"},
        {"x=`c <<'E'\n{input}\nE\n`", "in"},
        {"x=$(c <<'A')\nc <<'E'\n{input}\nE", "in"},
        {"c <<\"$E\"\n{input}\n$E", "in"},
        {"c <<E\"\nF\"\n{input}\nE\nF", "in"},
        {"x=$(case a in a) c;; esac)\nc <<'E'\n{input}\nE", "in"},
        {"c $((1+\n2))\nc <<'E'\n{input}\nE", "in"},
        {"c <<A\n$(b\n)\nA\nc <<'E'\n{input}\nE", "in"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(errorOf([&] {
                      dn::commandTemplateScript(r.tmpl, {r.input, "out", "E"});
                  }),
                  Error::InvalidArguments)
            << r.tmpl;
    }
    // The same values where they stand in no quoted document, or leave its lines as they are.
    EXPECT_EQ(dn::commandTemplateScript("c <<E\n{input}\nE", {"E", "o", "t"}), "c <<E\n${1}\nE");
    EXPECT_EQ(dn::commandTemplateScript("c <<'E'\n{input}\nE", {"E ", "o", "t"}), "c <<'E'\nE \nE");
    EXPECT_EQ(dn::commandTemplateScript("c <<'E'\n\t{input}\nE", {"\tx", "o", "t"}),
              "c <<'E'\n\t\tx\nE");
    // The values travel as arguments after the script's own name; a relative path that begins
    // with "-" is given as "./-...".
    EXPECT_EQ(dn::commandTemplate("c {input} > {output_text}", "-n.pdf", "-o", "-o/o.md"),
              (std::vector<std::string>{"sh", "-c", "c \"$1\" > \"$3\"", "sh", "./-n.pdf", "./-o",
                                        "./-o/o.md"}));
    EXPECT_EQ(dn::commandTemplate("c", "/abs/-n.pdf", "o", "o/o.md"),
              (std::vector<std::string>{"sh", "-c", "c", "sh", "/abs/-n.pdf", "o", "o/o.md"}));
}

TEST(DocumentNormalizeRules, CommandTemplateValuesReachTheShellAsTheyAre) {
    // Whatever a file name holds and wherever the template puts it (bare, in its own double or
    // single quotes, inside a command substitution, backquotes or ${x:-...}, however those nest,
    // or in a here-document's body), the shell passes it on as one argument, byte for byte, and
    // runs nothing of it. In the body of a document with a quoted delimiter a name that holds a
    // line break is refused: it could end the document.
    const test_support::TempDir dir;
    const std::string marker = dir.file("PWNED");
    const std::string names[] = {"it's a;touch '" + marker + "1';$(touch '" + marker + "2').pdf",
                                 "a  b\tc.pdf",
                                 "''\\'\"`touch " + marker + "3`$HOME*.pdf",
                                 "line\nbreak.pdf",
                                 "\\\"\\$x\\",
                                 "x;touch " + marker + "4;.pdf",
                                 "say \"hi\" \"$(touch " + marker + "5)\".pdf",
                                 "-lead.pdf",
                                 "*?[a].pdf",
                                 "{input}{output_dir}.pdf",
                                 "100%s.pdf"};
    // Each template prints the name, `between`, the output directory and `end`.
    const struct Form {
        std::string tmpl;
        std::string between = "|";
        std::string end = "|";
        bool quoted_document = false;
    } forms[] = {
        {"printf '%s|' {input} {output_dir}"},
        {"printf '%s|' \"{input}\" \"{output_dir}\""},
        {"printf '%s|' '{input}' '{output_dir}'"},
        {"printf '%s|' \"$(printf %s {input})\" \"$(printf %s {output_dir})\""},
        {"printf \"%s|\" \"$(printf %s {input})\" \"$(printf %s {output_dir})\""},
        {"printf '%s|' \"`printf %s {input}`\" \"`printf %s {output_dir}`\""},
        {"printf '%s|' \"${x:-{input}}\" ${x:-{output_dir}}"},
        {"printf '%s|' \"$(printf %s \"{input}\")\" \"$(printf '%s' '{output_dir}')\""},
        {"printf '%s|' \"`printf %s \"{input}\"`\" ${x:-\"{output_dir}\"}"},
        {"printf '%s|' ${x:-'{input}'} \"${x:-\"{output_dir}\"}\""},
        {"printf '%s|' \"$( (printf %s '{input}') )\" \"$(printf %s \"$(printf %s "
         "{output_dir})\")\""},
        {"cat <<EOF\n{input}|{output_dir}|\nEOF", "|", "|\n"},
        {"cat <<-EOF\n\t{input}|{output_dir}|\n\tEOF", "|", "|\n"},
        {"cat <<EOF\n$(printf %s {input})|${x:-{output_dir}}|\nEOF", "|", "|\n"},
        {"cat <<'EOF'\n{input}|{output_dir}|\nEOF", "|", "|\n", true},
        {"cat <<-\"EOF\"\n\t{input}|{output_dir}|\n\tEOF", "|", "|\n", true},
        // A quoted and an unquoted document on one line.
        {"{ cat; cat <&3; } <<\\A 3<<B\n{input}|\nA\n{output_dir}|\nB", "|\n", "|\n", true},
    };
    for (const Form& form : forms) {
        for (const std::string& name : names) {
            const auto run = [&] {
                return process_runner::runProcess(
                    dn::commandTemplate(form.tmpl, name, "o u t", "o/x"), 4096);
            };
            if (form.quoted_document && name.find('\n') != std::string::npos) {
                EXPECT_EQ(errorOf([&] { run(); }), Error::InvalidArguments) << form.tmpl;
                continue;
            }
            const std::string want =
                (name.starts_with("-") ? "./" + name : name) + form.between + "o u t" + form.end;
            EXPECT_EQ(run(), want) << form.tmpl << " " << name;
        }
    }
    for (const char* n : {"1", "2", "3", "4", "5"}) {
        EXPECT_FALSE(std::filesystem::exists(marker + n)) << marker << n;
    }
}

TEST(DocumentNormalizeRules, SidecarAndManifestDocuments) {
    EXPECT_EQ(dn::metadataJson({"in/a.txt", "out/a-fr.txt", "text", "copy", "fr", true, false}),
              "{\n"
              "  \"source_path\": \"in/a.txt\",\n"
              "  \"output_path\": \"out/a-fr.txt\",\n"
              "  \"source_kind\": \"text\",\n"
              "  \"extractor\": \"copy\",\n"
              "  \"language\": \"fr\",\n"
              "  \"split_by_language\": true,\n"
              "  \"needs_language_split\": false\n"
              "}");
    // A path that is not UTF-8 is kept exactly, as its byte values.
    const std::vector<dn::Output> outputs{
        {"o/x.txt", "o/x.txt.metadata.json", "und", "copy", true}};
    EXPECT_EQ(dn::manifestJson("in/\xFF\"q.txt", dn::DocumentKind::unknown, outputs),
              "{\n"
              "  \"input_path\": [\n    105,\n    110,\n    47,\n    255,\n    34,\n    113,\n"
              "    46,\n    116,\n    120,\n    116\n  ],\n"
              "  \"source_kind\": \"unknown\",\n"
              "  \"outputs\": [\n"
              "    {\n"
              "      \"path\": \"o/x.txt\",\n"
              "      \"metadata_path\": \"o/x.txt.metadata.json\",\n"
              "      \"language\": \"und\",\n"
              "      \"extractor\": \"copy\",\n"
              "      \"needs_language_split\": true\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(dn::manifestJson("a.pdf", dn::DocumentKind::pdf, {}),
              "{\n  \"input_path\": \"a.pdf\",\n  \"source_kind\": \"pdf\",\n  \"outputs\": []\n}");
}

} // namespace
} // namespace document_normalize_test
