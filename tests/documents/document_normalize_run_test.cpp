// Whole normalisation runs in a scratch working directory: outputs, sidecars and manifests on
// disk, the real converters where they are installed (a test that needs one skips without it),
// and stub programs on the PATH that record the argument vectors they were given.
#include "documents/document_normalize.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace document_normalize_run_test {
namespace {

namespace dn = document_normalize;
namespace fs = std::filesystem;
using test_support::errorOf;
using test_support::readFile;
using test_support::writeFile;

// This is 128 * 1024 * 1024 bytes, far more than any stub here prints, so the output limit plays
// no part unless a test sets a lower one.
constexpr std::uint64_t kCap = 134217728;

// Runs the test inside a fresh directory, so that the relative paths a user would type are the
// paths under test.
class ScratchCwd {
  public:
    // The old directory is saved before the body changes to the new one. The working directory
    // belongs to the whole process, so tests using this class cannot run side by side in threads.
    ScratchCwd() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
    // The body of a destructor runs before the members are destroyed, so the process has left the
    // scratch directory by the time dir_ goes away.
    ~ScratchCwd() { fs::current_path(previous_); }
    // A copy would change the working directory a second time when it is destroyed.
    ScratchCwd(const ScratchCwd&) = delete;
    ScratchCwd& operator=(const ScratchCwd&) = delete;

  private:
    test_support::TempDir dir_;
    fs::path previous_;
};

// Stub programs in a directory of their own. Each records its arguments, one per line, in
// "<program>.args" beside it, then runs its body.
class Stubs {
  public:
    // The script first empties its record, so argsOf shows the latest run and not a sum of runs.
    // The body comes last, which makes its exit status that of the program. Adding a program again
    // replaces its script. The path stands between single quotes in the script and so must not
    // contain one.
    void add(const std::string& program, const std::string& body) {
        const std::string path = dir_.file(program);
        writeFile(path, "#!/bin/sh\n: > '" + path +
                            ".args'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + path +
                            ".args'; done\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }
    // Reads back one argument per line: "-l\neng\n" gives "-l" and "eng". An argument that itself
    // holds a line feed would come back as two.
    std::vector<std::string> argsOf(const std::string& program) const {
        const std::string text = readFile(dir_.file(program) + ".args");
        std::vector<std::string> args;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find('\n', pos);
            args.push_back(text.substr(pos, end - pos));
            // This step relies on the stub ending every argument with a line feed, so that find
            // has an end to return for each of them.
            pos = end + 1;
        }
        return args;
    }
    // The record is created even when a program gets no arguments, so its existence alone shows
    // that the stub was started.
    bool ran(const std::string& program) const { return fs::exists(dir_.file(program) + ".args"); }
    std::string dir() const { return dir_.path().string(); }

  private:
    test_support::TempDir dir_;
};

// Looks through the PATH directories in order for a file that may be executed. An unset PATH finds
// nothing, and an empty entry, as in "/usr/bin::/bin", is skipped.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path == nullptr ? "" : path;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
        // After the last entry there is no colon, and the empty rest ends the loop.
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    }
    return false;
}

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in a test
// body. Checks made before it still count.
#define REQUIRE_PROGRAM(name)                                                                      \
    if (!onPath(name)) {                                                                           \
        GTEST_SKIP() << name << " is not installed";                                               \
    }

// The backends, the languages and the split are left at their defaults, and tests that depend on
// one set it afterwards. The output directory is relative, so a ScratchCwd should be in place
// before the options are used.
dn::Options options(const std::string& input) {
    dn::Options o;
    o.input_path = input;
    o.output_dir = "out";
    o.min_text_chars = 128;
    o.max_process_output_bytes = kCap;
    return o;
}

nlohmann::json jsonFile(const std::string& path) {
    return nlohmann::json::parse(readFile(path));
}

// The target must not exist yet, because copy_file throws instead of replacing a file.
void copyFixture(const std::string& name, const std::string& to) {
    fs::copy_file(std::string(QUELLFIN_FIXTURES_DIR) + "/documents/" + name, to);
}

// The output name is the input name without its extension, in lower case, with each run of other
// characters turned into one dash and none left at the end: "Rapport Annuel (2023)" becomes
// "rapport-annuel-2023". The recorded source path keeps its spelling.
TEST(DocumentNormalizeRun, TextFileIsCopiedWithSidecarAndManifest) {
    ScratchCwd cwd;
    writeFile("in/Rapport Annuel (2023).txt", "hello\n");
    const dn::Result result = dn::normalize(options("in/Rapport Annuel (2023).txt"));

    EXPECT_EQ(result.kind, dn::DocumentKind::text);
    EXPECT_EQ(result.input_path, "in/Rapport Annuel (2023).txt");
    EXPECT_EQ(result.manifest_path, "out/manifest.json");
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs[0].path, "out/rapport-annuel-2023.txt");
    EXPECT_EQ(result.outputs[0].metadata_path, "out/rapport-annuel-2023.txt.metadata.json");
    EXPECT_EQ(readFile("out/rapport-annuel-2023.txt"), "hello\n");
    // The comparison is byte for byte, so the order of the members, the indent of two spaces and
    // the missing line feed at the end are all fixed.
    EXPECT_EQ(readFile("out/rapport-annuel-2023.txt.metadata.json"),
              "{\n"
              "  \"source_path\": \"in/Rapport Annuel (2023).txt\",\n"
              "  \"output_path\": \"out/rapport-annuel-2023.txt\",\n"
              "  \"source_kind\": \"text\",\n"
              "  \"extractor\": \"copy\",\n"
              "  \"language\": \"und\",\n"
              "  \"split_by_language\": false,\n"
              "  \"needs_language_split\": false\n"
              "}");
    EXPECT_EQ(readFile("out/manifest.json"), "{\n"
                                             "  \"input_path\": \"in/Rapport Annuel (2023).txt\",\n"
                                             "  \"source_kind\": \"text\",\n"
                                             "  \"outputs\": [\n"
                                             "    {\n"
                                             "      \"path\": \"out/rapport-annuel-2023.txt\",\n"
                                             "      \"metadata_path\": "
                                             "\"out/rapport-annuel-2023.txt.metadata.json\",\n"
                                             "      \"language\": \"und\",\n"
                                             "      \"extractor\": \"copy\",\n"
                                             "      \"needs_language_split\": false\n"
                                             "    }\n"
                                             "  ]\n"
                                             "}");
    // Nothing but the three files; no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator("out"), fs::directory_iterator()), 3);

    // A second run replaces the files of the first.
    writeFile("in/Rapport Annuel (2023).txt", "bye");
    dn::normalize(options("in/Rapport Annuel (2023).txt"));
    EXPECT_EQ(readFile("out/rapport-annuel-2023.txt"), "bye");
}

TEST(DocumentNormalizeRun, KindDecidesNameExtractorAndSourceKind) {
    struct Case {
        const char* input;
        const char* content;
        const char* output;
        const char* written;
        const char* extractor;
        const char* kind;
    };
    // The extension decides the kind and the content does not: .HTM counts as HTML in capitals
    // too, and plain.md keeps its tags because it is text. HTML is written as .md and the copied
    // files as .txt. The name ".pdf" is all stem and no extension, so it is unknown, and its dot
    // becomes a leading dash.
    const Case cases[] = {
        {"REPORT.HTM", "<p>a<b>b", "out/report.md", "a b", "builtin_strip", "html"},
        {"notes.markdown", "# T\n", "out/notes.txt", "# T\n", "copy", "text"},
        {"plain.md", "<p>kept</p>", "out/plain.txt", "<p>kept</p>", "copy", "text"},
        {".pdf", "not a pdf", "out/-pdf.txt", "not a pdf", "copy", "unknown"},
        {"archive", "", "out/archive.txt", "", "copy", "unknown"},
    };
    // A fresh directory for each case keeps the manifest of one case from being read as that of
    // the next.
    for (const Case& c : cases) {
        ScratchCwd cwd;
        writeFile(c.input, c.content);
        dn::Options o = options(c.input);
        o.html_backend = dn::HtmlBackend::builtin_strip;
        const dn::Result result = dn::normalize(o);
        ASSERT_EQ(result.outputs.size(), 1u) << c.input;
        EXPECT_EQ(result.outputs[0].path, c.output) << c.input;
        EXPECT_EQ(readFile(c.output), c.written) << c.input;
        const nlohmann::json manifest = jsonFile("out/manifest.json");
        EXPECT_EQ(manifest["source_kind"], c.kind) << c.input;
        EXPECT_EQ(manifest["outputs"][0]["extractor"], c.extractor) << c.input;
        EXPECT_EQ(jsonFile(std::string(c.output) + ".metadata.json")["source_kind"], c.kind);
    }
}

TEST(DocumentNormalizeRun, HtmlThroughTheBuiltInStripperAndPandoc) {
    ScratchCwd cwd;
    writeFile("r.HTM", "x <p>y");
    dn::Options o = options("r.HTM");
    o.html_backend = dn::HtmlBackend::builtin_strip;
    EXPECT_EQ(dn::normalize(o).outputs.at(0).extractor, "builtin_strip");
    EXPECT_EQ(readFile("out/r.md"), "x \ny");

    // The built-in stripper has been checked by this point, so a machine without pandoc skips the
    // second half and not the whole test.
    REQUIRE_PROGRAM("pandoc");
    // The second run writes to the same out/r.md, so the text read below has replaced what the
    // stripper left there.
    o.html_backend = dn::HtmlBackend::pandoc;
    const dn::Result result = dn::normalize(o);
    EXPECT_EQ(result.outputs.at(0).extractor, "pandoc");
    EXPECT_EQ(result.outputs.at(0).path, "out/r.md");
    const std::string text = readFile("out/r.md");
    // The letters are looked for one by one, since the exact Markdown is up to the installed
    // pandoc.
    EXPECT_NE(text.find('x'), std::string::npos) << text;
    EXPECT_NE(text.find('y'), std::string::npos) << text;
    EXPECT_EQ(jsonFile("out/r.md.metadata.json")["extractor"], "pandoc");
}

TEST(DocumentNormalizeRun, HtmlFallsBackOnlyWhenPandocIsMissing) {
    ScratchCwd cwd;
    writeFile("r.html", "x <p>y");
    Stubs empty;
    {
        // The directory is empty, so pandoc cannot be found. The inner scope restores PATH before
        // the second half puts its own stub there.
        test_support::ScopedEnv path("PATH", empty.dir());
        EXPECT_EQ(dn::normalize(options("r.html")).outputs.at(0).extractor, "builtin_strip");
        EXPECT_EQ(readFile("out/r.md"), "x \ny");
    }
    Stubs failing;
    // Here pandoc is found but fails. Falling back then would hide a real conversion error, so the
    // run has to report it.
    failing.add("pandoc", "echo 'pandoc: cannot parse' >&2; exit 3");
    test_support::ScopedEnv path("PATH", failing.dir());
    EXPECT_EQ(errorOf([] { dn::normalize(options("r.html")); }), Error::ExternalCommandFailed);
    EXPECT_EQ(failing.argsOf("pandoc"),
              (std::vector<std::string>{"-f", "html", "-t", "markdown", "r.html"}));
}

// The backend is named outright, so the amount of text in the layer does not matter. Two phrases
// are searched for instead of comparing the whole file, because spacing may differ between
// pdftotext builds.
TEST(DocumentNormalizeRun, PdfTextLayerThroughTheRealPdftotext) {
    REQUIRE_PROGRAM("pdftotext");
    ScratchCwd cwd;
    copyFixture("text.pdf", "text.pdf");
    dn::Options o = options("text.pdf");
    o.pdf_backend = dn::PdfBackend::pdftotext;
    const dn::Result result = dn::normalize(o);
    EXPECT_EQ(result.outputs.at(0).extractor, "pdftotext");
    EXPECT_EQ(result.outputs.at(0).path, "out/text.txt");
    const std::string text = readFile("out/text.txt");
    EXPECT_NE(text.find("Quarterly report of the harbour office"), std::string::npos) << text;
    EXPECT_NE(text.find("Ships counted in March: 412"), std::string::npos) << text;
}

TEST(DocumentNormalizeRun, ScannedPdfGoesThroughTheRealOcrmypdf) {
    REQUIRE_PROGRAM("pdftotext");
    REQUIRE_PROGRAM("ocrmypdf");
    ScratchCwd cwd;
    copyFixture("scan.pdf", "Scan 1.pdf");
    // tesseract starts one OpenMP thread per core; on busy cores they spin against each other
    // until ocrmypdf's per-page timeout gives up on the page.
    test_support::ScopedEnv omp("OMP_THREAD_LIMIT", "1");
    // No backend is named, so the default tries the text layer first and moves on to OCR when that
    // layer holds too little. The equality below shows that the final text is the OCR sidecar
    // unchanged, and that the intermediate files stay in the output directory.
    const dn::Result result = dn::normalize(options("Scan 1.pdf"));
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs[0].extractor, "ocrmypdf");
    EXPECT_EQ(result.outputs[0].path, "out/scan-1.txt");
    EXPECT_TRUE(fs::exists("out/scan-1.ocr.pdf"));
    const std::string ocr = readFile("out/scan-1.ocr.txt");
    EXPECT_EQ(readFile("out/scan-1.txt"), ocr);
    // OCR may misread a letter; whole words of a clean 200 dpi page it reads reliably.
    EXPECT_NE(ocr.find("harbour"), std::string::npos) << ocr;
    EXPECT_NE(ocr.find("March"), std::string::npos) << ocr;
}

TEST(DocumentNormalizeRun, PdfBackendsThatCannotRun) {
    ScratchCwd cwd;
    copyFixture("text.pdf", "a.pdf");
    struct Case {
        dn::PdfBackend backend;
        std::optional<std::string> command;
        std::string path;
        Error error;
    };
    Stubs empty;
    // The usual PATH is copied into a string here, before the loop starts to replace the variable.
    const std::string normal = std::getenv("PATH");
    const Case cases[] = {
        {dn::PdfBackend::none, std::nullopt, normal, Error::UnsupportedExtractor},
        {dn::PdfBackend::deepseek, std::nullopt, normal, Error::UnsupportedExtractor},
        {dn::PdfBackend::ocrmypdf, std::nullopt, empty.dir(), Error::FileNotFound},
        {dn::PdfBackend::pdftotext, std::nullopt, empty.dir(), Error::FileNotFound},
        // Without pdftotext, `auto` goes on to OCR, and without ocrmypdf that fails too.
        {dn::PdfBackend::auto_, std::nullopt, empty.dir(), Error::FileNotFound},
        {dn::PdfBackend::deepseek, "true", empty.dir(), Error::FileNotFound},
    };
    // One directory serves all cases. That works because none of them may succeed, and so none may
    // leave a manifest for a later one to find.
    for (const Case& c : cases) {
        test_support::ScopedEnv path("PATH", c.path);
        dn::Options o = options("a.pdf");
        o.pdf_backend = c.backend;
        o.deepseek_command = c.command;
        // A try block is used instead of errorOf because the detail text is checked as well as the
        // code. When a program is missing, the detail has to mention a Debian package.
        try {
            dn::normalize(o);
            ADD_FAILURE() << static_cast<int>(c.backend) << " succeeded";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), c.error) << static_cast<int>(c.backend);
            if (c.error == Error::FileNotFound) {
                EXPECT_NE(failure.detail().find("Debian package"), std::string::npos)
                    << failure.detail();
            }
        }
        EXPECT_FALSE(fs::exists("out/manifest.json"));
    }
}

// pdftotext printing `non_space` bytes that are not whitespace, among spaces and line feeds.
std::string pdftotextPrinting(std::size_t non_space) {
    // Each letter is followed by one whitespace byte, a line feed after every tenth and a space
    // otherwise. For 128 letters the stub therefore prints 256 bytes, and for 0 it prints nothing.
    std::string body = "printf '";
    for (std::size_t i = 0; i < non_space; ++i) {
        body += (i % 10 == 9) ? "x\\n" : "x ";
    }
    return body + "'";
}

TEST(DocumentNormalizeRun, AutoKeepsTheTextLayerFromTheMinimumOn) {
    struct Case {
        std::size_t printed;
        const char* extractor;
    };
    // The minimum in options is 128, and 128 itself is enough. Only bytes that are not whitespace
    // count: with 127 letters the stub prints 254 bytes, well over the minimum, and the run still
    // goes to OCR.
    const Case cases[] = {{127, "ocrmypdf"}, {128, "pdftotext"}, {0, "ocrmypdf"}};
    for (const Case& c : cases) {
        ScratchCwd cwd;
        writeFile("x.pdf", "%PDF");
        Stubs stubs;
        stubs.add("pdftotext", pdftotextPrinting(c.printed));
        // The numbers follow the order in which ocrmypdf gets its arguments: "$4" is the sidecar
        // text and "$8" the output PDF. Changing that order in the code under test breaks every
        // stub of this form.
        stubs.add("ocrmypdf", "printf 'ocr words' > \"$4\"; : > \"$8\"");
        test_support::ScopedEnv path("PATH", stubs.dir());
        const dn::Result result = dn::normalize(options("x.pdf"));
        EXPECT_EQ(result.outputs.at(0).extractor, c.extractor) << c.printed;
        // OCR is slow, so it must not even be started when the text layer is good enough.
        EXPECT_EQ(stubs.ran("ocrmypdf"), std::string(c.extractor) == "ocrmypdf") << c.printed;
        if (std::string(c.extractor) == "ocrmypdf") {
            EXPECT_EQ(readFile("out/x.txt"), "ocr words");
        } else {
            // The text layer is kept with its whitespace: 128 letters and 128 blanks or line
            // feeds.
            EXPECT_EQ(readFile("out/x.txt").size(), 128u + 128u);
        }
    }
}

TEST(DocumentNormalizeRun, AutoSendsAnyTextLayerFailureToOcr) {
    struct Case {
        const char* body;
        std::uint64_t cap;
    };
    // The three failures are a nonzero exit, death by a signal and output one byte over the limit,
    // 1001 against 1000. The last one calls head by its full path because PATH holds nothing but
    // the stubs.
    const Case cases[] = {
        {"echo 'Syntax Error: broken xref' >&2; exit 1", kCap},
        {"kill -KILL $$", kCap},
        {"/usr/bin/head -c 1001 /dev/zero", 1000},
    };
    for (const Case& c : cases) {
        ScratchCwd cwd;
        writeFile("x.pdf", "%PDF");
        Stubs stubs;
        stubs.add("pdftotext", c.body);
        stubs.add("ocrmypdf", "printf 'ocr words' > \"$4\"; : > \"$8\"");
        test_support::ScopedEnv path("PATH", stubs.dir());
        dn::Options o = options("x.pdf");
        o.max_process_output_bytes = c.cap;
        EXPECT_EQ(dn::normalize(o).outputs.at(0).extractor, "ocrmypdf") << c.body;
        EXPECT_EQ(readFile("out/x.txt"), "ocr words") << c.body;
    }
}

TEST(DocumentNormalizeRun, PdftotextBackendTakesWhateverItPrintsAndItsFailures) {
    ScratchCwd cwd;
    writeFile("x.pdf", "%PDF");
    Stubs stubs;
    // The stub runs in the scratch directory and looks there for files named "fail" and "big", so
    // the test changes its behaviour between runs by creating them. "fail" is looked at first,
    // which is why "big" can stay.
    stubs.add("pdftotext", "if [ -e fail ]; then exit 2; fi; if [ -e big ]; then printf 12345; fi");
    test_support::ScopedEnv path("PATH", stubs.dir());
    dn::Options o = options("x.pdf");
    o.pdf_backend = dn::PdfBackend::pdftotext;
    // With "big" present the stub prints 5 bytes, one more than this limit. Named outright, the
    // backend reports that as an error, where the automatic choice would have gone on to OCR.
    o.max_process_output_bytes = 4;
    // An empty text layer is written as an empty output.
    EXPECT_EQ(dn::normalize(o).outputs.at(0).extractor, "pdftotext");
    EXPECT_EQ(readFile("out/x.txt"), "");
    EXPECT_TRUE(fs::exists("out/x.txt"));
    writeFile("big", "");
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::StreamTooLong);
    writeFile("fail", "");
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::ExternalCommandFailed);
}

TEST(DocumentNormalizeRun, OcrmypdfGetsItsArgumentsInOrder) {
    ScratchCwd cwd;
    writeFile("x.pdf", "%PDF");
    Stubs stubs;
    stubs.add("ocrmypdf", "printf 'le texte' > \"$4\"; : > \"$8\"");
    test_support::ScopedEnv path("PATH", stubs.dir());
    dn::Options o = options("x.pdf");
    o.pdf_backend = dn::PdfBackend::ocrmypdf;
    // The codes fr, in either case, and nl are turned into fra and nld, while de is passed on as
    // given. They are joined with plus signs in the caller's order. With three languages and no
    // split, the output name carries no language.
    o.languages = {"FR", "nl", "de"};
    const dn::Result result = dn::normalize(o);
    EXPECT_EQ(stubs.argsOf("ocrmypdf"),
              (std::vector<std::string>{"-l", "fra+nld+de", "--sidecar", "out/x.ocr.txt",
                                        "--output-type", "pdf", "x.pdf", "out/x.ocr.pdf"}));
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs[0].path, "out/x.txt");
    EXPECT_EQ(result.outputs[0].extractor, "ocrmypdf");
    EXPECT_EQ(readFile("out/x.txt"), "le texte");

    o.languages.clear();
    dn::normalize(o);
    // Index 1 is the value after "-l". An empty list falls back to English, so the option is never
    // left without a value.
    EXPECT_EQ(stubs.argsOf("ocrmypdf").at(1), "eng");

    // A sidecar the program did not write is a missing file, and a failing run is reported.
    stubs.add("ocrmypdf", ": > \"$8\"");
    ::unlink("out/x.ocr.txt");
    // The sidecar of the earlier run has just been deleted, so what the run meets is a program
    // that exits with success and leaves no text behind.
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::FileNotFound);
    stubs.add("ocrmypdf", "exit 6");
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::ExternalCommandFailed);
}

TEST(DocumentNormalizeRun, PathsBeginningWithADashAreNeverReadAsOptions) {
    ScratchCwd cwd;
    writeFile("-scan.pdf", "%PDF");
    writeFile("-page.html", "<p>x");
    Stubs stubs;
    // A failing pdftotext sends the run on to OCR, so a single call records the arguments of both
    // programs.
    stubs.add("pdftotext", "exit 1");
    stubs.add("ocrmypdf", "printf 'ocr' > \"$4\"; : > \"$8\"");
    stubs.add("pandoc", "printf md");
    test_support::ScopedEnv path("PATH", stubs.dir());
    dn::Options o = options("-scan.pdf");
    o.output_dir = "-out";
    const dn::Result result = dn::normalize(o);
    // The added "./" keeps the same file but no longer begins with a dash, so the program takes it
    // as a path. The lone "-" at the end is meant as it stands: it sends the text to standard
    // output.
    EXPECT_EQ(stubs.argsOf("pdftotext"), (std::vector<std::string>{"-layout", "./-scan.pdf", "-"}));
    EXPECT_EQ(
        stubs.argsOf("ocrmypdf"),
        (std::vector<std::string>{"-l", "eng", "--sidecar", "./-out/-scan.ocr.txt", "--output-type",
                                  "pdf", "./-scan.pdf", "./-out/-scan.ocr.pdf"}));
    // What is recorded stays as the caller gave it.
    EXPECT_EQ(result.outputs.at(0).path, "-out/-scan.txt");
    EXPECT_EQ(readFile("-out/-scan.txt"), "ocr");
    EXPECT_EQ(jsonFile("-out/manifest.json")["input_path"], "-scan.pdf");
    EXPECT_EQ(jsonFile("-out/-scan.txt.metadata.json")["source_path"], "-scan.pdf");

    // This run uses the default output directory, so the only path here that begins with a dash is
    // the input given to pandoc.
    dn::normalize(options("-page.html"));
    EXPECT_EQ(stubs.argsOf("pandoc"),
              (std::vector<std::string>{"-f", "html", "-t", "markdown", "./-page.html"}));
}

TEST(DocumentNormalizeRun, FrenchDutchSplit) {
    const std::string french = "Le service de la commune est ouvert pour les habitants.\n";
    const std::string dutch = "De dienst van de gemeente is open voor de inwoners.\n";
    struct Out {
        std::string path;
        std::string language;
        std::string text;
        bool needs_split;
    };
    struct Case {
        std::string text;
        std::vector<std::string> languages;
        bool split;
        std::vector<Out> outputs;
    };
    // In the first case each line goes to the file of its own language. In the second the short
    // Dutch line is not enough for a split, so the text stays whole as "und" and is marked as
    // still needing one, and an empty text ends the same way. In the last case a single language
    // names the file without a split, spelt as the caller gave it.
    const std::vector<Case> cases = {
        {french + dutch,
         {"fr", "nl"},
         true,
         {{"out/doc-fr.txt", "fr", french, false}, {"out/doc-nl.txt", "nl", dutch, false}}},
        {french + "Het is zo.\n",
         {"fr", "nl"},
         true,
         {{"out/doc.txt", "und", french + "Het is zo.\n", true}}},
        {"", {"fr", "nl"}, true, {{"out/doc.txt", "und", "", true}}},
        {french, {"FR"}, false, {{"out/doc-FR.txt", "FR", french, false}}},
    };
    for (const Case& c : cases) {
        ScratchCwd cwd;
        writeFile("doc.txt", c.text);
        dn::Options o = options("doc.txt");
        o.languages = c.languages;
        o.split_by_language = c.split;
        const dn::Result result = dn::normalize(o);
        ASSERT_EQ(result.outputs.size(), c.outputs.size()) << c.text;
        const nlohmann::json manifest = jsonFile("out/manifest.json");
        // The order matters too: outputs and manifest entries are compared by position, French
        // before Dutch as in the language list.
        for (std::size_t i = 0; i < c.outputs.size(); ++i) {
            const Out& want = c.outputs[i];
            EXPECT_EQ(result.outputs[i].path, want.path);
            EXPECT_EQ(readFile(want.path), want.text);
            EXPECT_EQ(manifest["outputs"][i]["path"], want.path);
            EXPECT_EQ(manifest["outputs"][i]["language"], want.language);
            EXPECT_EQ(manifest["outputs"][i]["needs_language_split"], want.needs_split);
            const nlohmann::json sidecar = jsonFile(want.path + ".metadata.json");
            EXPECT_EQ(sidecar["language"], want.language);
            // The sidecar keeps two separate facts: whether a split was asked for and whether one
            // is still needed. Both are true when a requested split could not be made.
            EXPECT_EQ(sidecar["split_by_language"], c.split);
            EXPECT_EQ(sidecar["needs_language_split"], want.needs_split);
        }
    }
}

TEST(DocumentNormalizeRun, LanguageCodeThatNamesADirectoryIsRefusedBeforeAnything) {
    // A language code can become part of an output file name, so a slash in it could lead out of
    // the output directory. Each code in the list is checked, not just the first. The last one is
    // built with its length, since a plain literal would end at the zero byte and leave a harmless
    // "a".
    const std::vector<std::vector<std::string>> refused = {
        {"a/b"}, {"fr", "../x"}, {"/"}, {std::string("a\0b", 3)}};
    for (const auto& languages : refused) {
        ScratchCwd cwd;
        writeFile("doc.txt", "hello");
        dn::Options o = options("doc.txt");
        o.languages = languages;
        EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::InvalidArguments);
        // The refusal comes before the output directory is created, so a bad code leaves nothing
        // behind.
        EXPECT_FALSE(fs::exists("out"));
    }
}

TEST(DocumentNormalizeRun, InputAndOutputDirectoryProblems) {
    ScratchCwd cwd;
    writeFile("file", "x");
    writeFile("doc.txt", "x");
    fs::create_directory("dir.txt");
    struct Case {
        const char* input;
        const char* output_dir;
        dn::PdfBackend backend;
        Error error;
    };
    const Case cases[] = {
        {"missing.txt", "out", dn::PdfBackend::auto_, Error::FileNotFound},
        // A missing PDF is not sent on to OCR as if its text layer had failed.
        {"missing.pdf", "out", dn::PdfBackend::auto_, Error::FileNotFound},
        {"missing.html", "out", dn::PdfBackend::auto_, Error::FileNotFound},
        {"dir.txt", "out", dn::PdfBackend::auto_, Error::IsDir},
        {"doc.txt", "file", dn::PdfBackend::auto_, Error::NotDir},
        {"doc.txt", "file/sub", dn::PdfBackend::auto_, Error::NotDir},
    };
    // The cases tell a missing input from a directory in its place, and an output path that is a
    // file from one that runs through a file. For a missing input the error is the same for text,
    // PDF and HTML.
    for (const Case& c : cases) {
        dn::Options o = options(c.input);
        o.output_dir = c.output_dir;
        o.pdf_backend = c.backend;
        EXPECT_EQ(errorOf([&] { dn::normalize(o); }), c.error) << c.input << " " << c.output_dir;
    }
    // Missing parents are created.
    dn::Options o = options("doc.txt");
    o.output_dir = "a/b//c/";
    // The output path is the directory as typed, a slash and the name, so the doubled slashes stay
    // in what is reported. The file system treats them as one, which is why the next line finds
    // the file.
    EXPECT_EQ(dn::normalize(o).outputs.at(0).path, "a/b//c//doc.txt");
    EXPECT_EQ(readFile("a/b/c/doc.txt"), "x");
}

TEST(DocumentNormalizeRun, CommandTemplateCannotBeSteeredByTheFileName) {
    ScratchCwd cwd;
    // The name holds a quote, a command separator and a command substitution. Pasted into the
    // template as it is, it would make the shell create "pwned" or "pwned2", and the checks below
    // look for those files.
    const std::string input = "it's a;touch pwned;$(touch pwned2).pdf";
    writeFile(input, "hello");
    dn::Options o = options(input);
    o.pdf_backend = dn::PdfBackend::deepseek;
    // The placeholder {output_text} stands for out/deepseek-output.md. Its content is then written
    // to the file named after the input, so both files hold the text afterwards.
    o.deepseek_command = "cat {input} > {output_text}";
    const dn::Result result = dn::normalize(o);
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs[0].path, "out/it-s-a-touch-pwned-touch-pwned2.md");
    EXPECT_EQ(result.outputs[0].extractor, "deepseek");
    EXPECT_EQ(readFile("out/it-s-a-touch-pwned-touch-pwned2.md"), "hello");
    EXPECT_EQ(readFile("out/deepseek-output.md"), "hello");
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
    EXPECT_FALSE(fs::exists("out/pwned"));

    // A command that succeeds without writing the file must not hand on the last run's text.
    o.deepseek_command = "true";
    // The earlier run left a deepseek-output.md. It has to be removed before the command starts,
    // or its text would pass for the result of a command that wrote nothing.
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::FileNotFound);
    EXPECT_FALSE(fs::exists("out/deepseek-output.md"));

    o.deepseek_command = "echo no >&2; exit 4";
    EXPECT_EQ(errorOf([&] { dn::normalize(o); }), Error::ExternalCommandFailed);

    // The template runs in the caller's working directory and sees the output directory.
    o.deepseek_command = "printf '%s' {output_dir} > {output_text}";
    dn::normalize(o);
    EXPECT_EQ(readFile("out/it-s-a-touch-pwned-touch-pwned2.md"), "out");

    // In a here-document's body the name arrives as itself, quotes and all, with its delimiter
    // quoted or not.
    for (const char* tmpl : {"cat > {output_text} <<EOF\nfile: {input}\nEOF",
                             "cat > {output_text} <<'EOF'\nfile: {input}\nEOF"}) {
        // The shell expands a body under a bare EOF, so the substitution in the name has to be
        // escaped there. Under 'EOF' the body is taken literally, and an added escape would show
        // up in the text. The replacement for {input} therefore depends on where it stands.
        o.deepseek_command = tmpl;
        dn::normalize(o);
        EXPECT_EQ(readFile("out/deepseek-output.md"), "file: " + input + "\n") << tmpl;
    }
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));

    // A name with a line break could end the quoted document: refused before the last run's text
    // is removed, and a folder the run made is gone again.
    writeFile("two\nlines.pdf", "x");
    // A quoted here-document has no way to escape a line feed, and one line of such a name could
    // equal the delimiter and turn the rest into commands. Refusing the name is the one way left.
    dn::Options broken = options("two\nlines.pdf");
    broken.pdf_backend = dn::PdfBackend::deepseek;
    broken.deepseek_command = "cat > {output_text} <<'EOF'\nfile: {input}\nEOF";
    EXPECT_EQ(errorOf([&] { dn::normalize(broken); }), Error::InvalidArguments);
    // This is still the text from the last pass of the loop above, which shows that the refusal
    // came before the old output was deleted.
    EXPECT_EQ(readFile("out/deepseek-output.md"), "file: " + input + "\n");
    broken.output_dir = "fresh";
    EXPECT_EQ(errorOf([&] { dn::normalize(broken); }), Error::InvalidArguments);
    // The directory did not exist before the run, so a refused run must not leave it behind.
    EXPECT_FALSE(fs::exists("fresh"));
    // Under an unquoted delimiter the same name is data.
    broken.deepseek_command = "cat > {output_text} <<EOF\nfile: {input}\nEOF";
    // The same name is accepted here. The output directory is still "fresh", which this run
    // creates and keeps because it succeeds.
    dn::normalize(broken);
    EXPECT_EQ(readFile("fresh/deepseek-output.md"), "file: two\nlines.pdf\n");
}

} // namespace
} // namespace document_normalize_run_test
