// The LinkML reader and the import loader: which lines of the YAML subset are read and which are
// skipped, lexical path resolution, and how imported files merge into one schema.
#include "base/errors.hpp"
#include "ontology/linkml_interchange.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace linkml_reader_test {
namespace {

using namespace linkml_interchange;
using test_support::errorOf;
using test_support::TempDir;
using test_support::writeFile;

// The leading equals sign keeps a present but empty value apart from an absent one: "" prints as
// "=", no value prints as nothing. In describe each call sits behind a presence check, so there
// the sign is printed every time.
std::string opt(const std::optional<std::string>& value) {
    return value ? "=" + *value : "";
}

// The whole schema, one line per element, so that a case states everything the parse holds.
std::string describe(const Schema& schema) {
    std::string out;
    // A key that was read with an empty value prints as "name=" on its own line, while a key that
    // was not read prints no line at all, so an expected text can tell the two apart.
    const auto field = [&](std::string_view name, const std::optional<std::string>& value) {
        if (value) {
            out += std::string(name) + "=" + *value + "\n";
        }
    };
    field("id", schema.id);
    field("name", schema.name);
    field("title", schema.title);
    field("version", schema.version);
    field("default_prefix", schema.default_prefix);
    // Prefixes print in stored order with repeats left in. That is how the cases show that the
    // parser keeps a repeated key while the loader drops it.
    for (const Prefix& prefix : schema.prefixes) {
        out += "prefix " + prefix.key + "=" + prefix.value + "\n";
    }
    for (const std::string& import : schema.imports) {
        out += "import " + import + "\n";
    }
    // Annotations go on the line of the element that owns them, each with a leading space and "@",
    // so one filed under the wrong element changes two lines of the output.
    const auto annotations = [&](const std::vector<Annotation>& list) {
        for (const Annotation& annotation : list) {
            out += " @" + annotation.key + "=" + annotation.value;
        }
    };
    for (const ClassDef& c : schema.classes) {
        // Root is the unmarked case, and only an element with is_root false gets " imported". A
        // flag that is false prints the same as one that was not given, so "mixin: no" and no
        // mixin line look alike here.
        out += "class " + c.name + (c.is_root ? "" : " imported") +
               (c.abstract ? " abstract" : "") + (c.mixin ? " mixin" : "");
        if (c.is_a) {
            out += " is_a" + opt(c.is_a);
        }
        if (c.class_uri) {
            out += " uri" + opt(c.class_uri);
        }
        // A description given as a bare "|" prints as " desc=", since the reader stores an empty
        // value for it; a class without the key has no " desc" at all.
        if (c.description) {
            out += " desc" + opt(c.description);
        }
        annotations(c.annotations);
        out += "\n";
    }
    for (const SlotDef& s : schema.slots) {
        out += "slot " + s.name + (s.is_root ? "" : " imported");
        if (s.domain) {
            out += " domain" + opt(s.domain);
        }
        if (s.range) {
            out += " range" + opt(s.range);
        }
        if (s.slot_uri) {
            out += " uri" + opt(s.slot_uri);
        }
        if (s.description) {
            out += " desc" + opt(s.description);
        }
        annotations(s.annotations);
        out += "\n";
    }
    // Enums carry no mark for imported ones, so in the loader tests an enum's origin shows through
    // its position and its namespace alone.
    for (const EnumDef& e : schema.enums) {
        out += "enum " + e.name;
        if (e.namespace_) {
            out += " ns" + opt(e.namespace_);
        }
        if (e.description) {
            out += " desc" + opt(e.description);
        }
        annotations(e.annotations);
        // Each value is bracketed together with its own meaning and description, so "desc=d [b
        // desc=x]" cannot be confused with a second description of the enum itself.
        for (const EnumValue& v : e.values) {
            out += " [" + v.value;
            if (v.meaning) {
                out += " meaning" + opt(v.meaning);
            }
            if (v.description) {
                out += " desc" + opt(v.description);
            }
            out += "]";
        }
        out += "\n";
    }
    // A schema that holds nothing gives an empty string, which is what the cases with empty input
    // or ignored keys expect.
    return out;
}

// The views point at string literals, which live as long as the program, so no case owns any text.
// The name serves just to label a failure.
struct ReaderCase {
    std::string_view name;
    std::string_view yaml;
    std::string_view expected;
};

// Each case compares the full printed schema and not single fields, so an element that was read by
// mistake fails the case just as a lost one does.
TEST(LinkmlReader, LinesOfTheSubset) {
    // Indentation carries the structure in these cases: 0 for top-level keys and section headers,
    // 2 for class, slot and enum headers as well as prefixes and imports, 4 for the keys of a
    // definition, 6 for annotations and enum values, 8 for the keys of a value. Lines at depths in
    // between, such as 3 or 5 spaces, change nothing.
    const ReaderCase cases[] = {
        {"empty", "", ""},
        {"comments and blank lines only", "# a\n\n   # b\n\t\n", ""},
        {"scalars, quotes removed once",
         "id: \"https://x/s\"\nname: 's'\ntitle: T: sub\nversion: 1\ndefault_prefix: ex\n",
         "id=https://x/s\nname=s\ntitle=T: sub\nversion=1\ndefault_prefix=ex\n"},
        {"unknown top-level keys and a document marker are ignored",
         "---\nlicense: cc0\ndescription: d\nname: n\n", "name=n\n"},
        {"last line without a line feed", "name: a\nversion: 2", "name=a\nversion=2\n"},
        {"repeated key: last wins", "name: a\nname: b\n", "name=b\n"},
        {"prefixes keep repeats, the expanded form gives an empty value",
         "prefixes:\n  ex: https://a/\n  ex: https://b/\n  long:\n    prefix_reference: x\n",
         "prefix ex=https://a/\nprefix ex=https://b/\nprefix long=\n"},
        {"import items, a bare dash is an empty import",
         "imports:\n  - linkml:types\n  -   core  \n  -\n    - deeper\n",
         "import linkml:types\nimport core\nimport \n"},
        {"a flow list is an unknown top-level key", "imports: [a, b]\n", ""},
        {"class keys, flags and annotations",
         "classes:\n  A:\n    is_a: B\n    class_uri: ex:A\n    description: \"d\"\n"
         "    abstract: true\n    mixin: true\n    annotations:\n      k1: v1\n      k2: 'v2'\n",
         "class A abstract mixin is_a=B uri=ex:A desc=d @k1=v1 @k2=v2\n"},
        {"flags are true only for the exact word",
         "classes:\n  A:\n    abstract: True\n    mixin: true\n    mixin: no\n  B:\n"
         "    abstract: \"true\"\n  C:\n    abstract:   true  \n",
         "class A\nclass B\nclass C abstract\n"},
        {"an annotation block stays open across indent-4 keys",
         "classes:\n  A:\n    annotations:\n      k: v\n    attributes:\n      age:\n",
         "class A @k=v @age=\n"},
        {"annotations need the block",
         "classes:\n  A:\n      k: v\n    annotations:\n      j: w\n  B:\n      x: y\n",
         "class A @j=w\nclass B\n"},
        {"block scalars: bare indicators empty, chomping marks kept, continuations skipped",
         "classes:\n  A:\n    description: |\n      line one\n  B:\n    description: >-\n"
         "      Placed online.\n",
         "class A desc=\nclass B desc=>-\n"},
        {"an inline comment is part of the value", "slots:\n  s:\n    range: string  # text\n",
         "slot s range=string  # text\n"},
        {"quotes: a lone quote and a quote at one end are kept",
         "slots:\n  a:\n    range: \"\n  b:\n    range: \"abc\n  c:\n    range: 'x\"\n"
         "  d:\n    range: ''\n",
         "slot a range=\"\nslot b range=\"abc\nslot c range='x\"\nslot d range=\n"},
        {"header names keep quotes, lose every trailing colon, may be empty",
         "classes:\n  \"Q\":\n  R:::\n  :\n", "class \"Q\"\nclass R\nclass \n"},
        {"headers with inline content are not headers", "classes:\n  Person: {}\n    is_a: X\n",
         ""},
        {"an indent-2 line that is no header keeps the previous class current",
         "classes:\n  A:\n  just text\n    is_a: B\n", "class A is_a=B\n"},
        {"odd and too deep indents are ignored",
         "classes:\n  A:\n   is_a: X\n     description: Y\n        mixin: true\n", "class A\n"},
        {"section headers are exact after trimming",
         "slots:\n  s:\nclasses :\n  t:\nclasses: {}\n  u:\nclasses:   \n  C:\n",
         "class C\nslot s\nslot t\nslot u\n"},
        {"a top-level line ends the current class but not the section",
         "classes:\n  A:\ndescription: text\n    is_a: B\n  C:\n    is_a: D\n",
         "class A\nclass C is_a=D\n"},
        {"a tab-indented line is top-level and can switch the section",
         "classes:\n  A:\n\tslots:\n  s:\n\t    is_a: X\n    range: R\n", "class A\nslot s\n"},
        {"full-line comments at any indent change no state",
         "classes:\n  A:\n# note\n    is_a: B\n        # deep note\n    description: d\n",
         "class A is_a=B desc=d\n"},
        {"two classes with one name are both kept", "classes:\n  A:\n  A:\n    is_a: B\n",
         "class A\nclass A is_a=B\n"},
        {"slots",
         "slots:\n  s:\n    domain: A\n    range: B\n    slot_uri: ex:s\n"
         "    description: d\n    required: true\n    annotations:\n      k: v\n",
         "slot s domain=A range=B uri=ex:s desc=d @k=v\n"},
        {"enums: namespace from the default prefix read so far",
         "enums:\n  E1:\n    permissible_values:\n      a:\ndefault_prefix: ex\nenums:\n  E2:\n"
         "    description: d\n    annotations:\n      quellfin.namespace: fin\n"
         "    permissible_values:\n      b:\n        meaning: m:b\n        description: 'x'\n"
         "        aliases: z\n      c:\n",
         "default_prefix=ex\nenum E1 [a]\nenum E2 ns=ex desc=d @quellfin.namespace=fin "
         "[b meaning=m:b desc=x] [c]\n"},
        {"enum values need no permissible_values line; inline values are skipped",
         "enums:\n  E:\n      a:\n      red: {}\n      b:\n        meaning: m\n",
         "enum E [a] [b meaning=m]\n"},
        {"an enum annotation block takes value-looking lines as annotations",
         "enums:\n  E:\n    annotations:\n      x:\n    permissible_values:\n      y:\n",
         "enum E @x= [y]\n"},
        {"value scalars need a current value in value context",
         "enums:\n  E:\n    permissible_values:\n        meaning: lost\n      a:\n"
         "    description: d\n        meaning: kept\n",
         "enum E desc=d [a meaning=kept]\n"},
    };
    // The last case shows how much state the reader carries. "meaning: lost" comes before any
    // value and is dropped; "a" then becomes the current value; "description: d" at indent 4 goes
    // to the enum but leaves "a" current, so "meaning: kept" at indent 8 still lands on it.
    for (const ReaderCase& c : cases) {
        // The expectations below do not stop the loop, so the trace is what tells which of the
        // cases failed.
        SCOPED_TRACE(std::string(c.name));
        const Schema schema = parseSchemaText("s.yaml", c.yaml);
        // The first argument is just a label for the schema: no file of that name exists for these
        // cases, and the name has to come back unchanged.
        EXPECT_EQ(schema.source_path, "s.yaml");
        EXPECT_EQ(describe(schema), c.expected);
    }
}

// Line ends must leave no trace in names, values or section headers. The sample has a scalar, a
// class with an annotation block and an enum value, so a stray carriage return would show in one
// of several kinds of line.
TEST(LinkmlReader, CrlfReadsLikeLf) {
    const std::string lf = "name: n\nclasses:\n  A:\n    is_a: B\n    annotations:\n      k: v\n"
                           "enums:\n  E:\n    permissible_values:\n      x:\n";
    std::string crlf;
    for (const char c : lf) {
        // Two carriage returns go in before each line feed, so dropping a single one per line
        // would not be enough for the two texts to read alike.
        if (c == '\n') {
            crlf += "\r\r";
        }
        crlf += c;
    }
    // The first check compares the two parses with each other, and the second pins the plain one
    // to a known text. Without the second, two parses that were both empty would pass.
    EXPECT_EQ(describe(parseSchemaText("s", crlf)), describe(parseSchemaText("s", lf)));
    EXPECT_EQ(describe(parseSchemaText("s", lf)), "name=n\nclass A is_a=B @k=v\nenum E [x]\n");
}

// The split is at the first colon and needs no space after it: "a:b:c" gives "a" and "b:c", and
// "class_uri: schema:Person" keeps the colon in its value. Both sides lose spaces and tabs but
// keep their quotes, since removing those is the job of the scalar step.
TEST(LinkmlReader, SplitKeyValue) {
    struct Case {
        std::string_view text;
        // No value means that the text has no colon. An empty key or an empty value is still a
        // result, as ": v" and "k:" show.
        std::optional<std::pair<std::string_view, std::string_view>> expected;
    };
    const Case cases[] = {
        {"a: b", std::pair{"a", "b"}},
        {" \tk \t:\t v w \t", std::pair{"k", "v w"}},
        {"class_uri: schema:Person", std::pair{"class_uri", "schema:Person"}},
        {"a:b:c", std::pair{"a", "b:c"}},
        {": v", std::pair{"", "v"}},
        {"k:", std::pair{"k", ""}},
        {"\"q\": 'v'", std::pair{"\"q\"", "'v'"}},
        {"no colon here", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto kv = splitYamlKeyValue(c.text);
        // A mismatch here has to end the test, because the lines below read through c.expected
        // once kv holds a value.
        ASSERT_EQ(kv.has_value(), c.expected.has_value());
        if (kv) {
            EXPECT_EQ(kv->key, c.expected->first);
            EXPECT_EQ(kv->value, c.expected->second);
        }
    }
}

TEST(LinkmlReader, ScalarsAndBooleans) {
    // The raw text is trimmed first, then a bare "|" or ">" becomes empty, and one matching pair
    // of quotes is removed. Nothing else is interpreted: a backslash and an n inside quotes stay
    // two characters, "~" and "null" stay text, and a comment after the closing quote means that
    // the text no longer ends in a quote, so both quotes stay.
    const std::pair<std::string_view, std::string_view> scalars[] = {
        {"  plain  ", "plain"},
        {"|", ""},
        {" > ", ""},
        {"|-", "|-"},
        {">-", ">-"},
        {"\"a b\"", "a b"},
        {"'a'", "a"},
        {"\"\\n\"", "\\n"},
        {"\"", "\""},
        {"'", "'"},
        {"\"a'", "\"a'"},
        {"''", ""},
        {"~", "~"},
        {"null", "null"},
        {"42", "42"},
        {"[a, b]", "[a, b]"},
        {"\"a\" # c", "\"a\" # c"},
    };
    for (const auto& [raw, expected] : scalars) {
        SCOPED_TRACE(std::string(raw));
        EXPECT_EQ(dupeYamlScalar(raw), expected);
    }
    // Just the lower-case word counts once spaces and tabs around it are gone. Every other text is
    // false and not an error, including "yes", "1" and a quoted "true".
    const std::pair<std::string_view, bool> bools[] = {
        {"true", true}, {" \ttrue\t ", true}, {"True", false},
        {"yes", false}, {"1", false},         {"\"true\"", false},
        {"", false},    {"false", false},     {"truefalse", false},
    };
    for (const auto& [raw, expected] : bools) {
        SCOPED_TRACE(std::string(raw));
        EXPECT_EQ(parseBool(raw), expected);
    }
}

// The size limit is inclusive: a file of exactly kMaxSchemaFileBytes is read, one byte more is
// refused. Each kind of failure has its own error code, so a caller can tell a missing file from a
// path that is no regular file.
TEST(LinkmlReader, FileLimitsAndErrors) {
    const TempDir dir;
    const std::string at_limit = dir.file("limit.yaml");
    std::string content = "name: big\n";
    // The padding forms one long comment line, so the file grows to the limit without adding
    // anything to the schema.
    content.resize(kMaxSchemaFileBytes, '#');
    // The last byte is overwritten and not appended, which keeps the length exactly at the limit
    // while the comment line still ends in a line feed.
    content[kMaxSchemaFileBytes - 1] = '\n';
    writeFile(at_limit, content);
    EXPECT_EQ(parseSchemaFile(at_limit).name, "big");

    const std::string over = dir.file("over.yaml");
    // This single line feed is the whole difference between the two files, so the error can come
    // from nothing but the length.
    content += '\n';
    writeFile(over, content);
    EXPECT_EQ(errorOf([&] { parseSchemaFile(over); }), Error::StreamTooLong);
    EXPECT_EQ(errorOf([&] { parseSchemaFile(dir.file("missing.yaml")); }), Error::FileNotFound);

    // Only regular files are read; a FIFO without a writer is refused at once instead of
    // blocking the open.
    const std::string fifo = dir.file("fifo.yaml");
    // The owner may read and write the FIFO, so the refusal below is not a matter of permissions.
    // If it could not be made, the path would not exist and the check would meet another error,
    // hence the assertion.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The device is the second kind of non-regular file: opening it would not block, yet it gets
    // the same error as the FIFO.
    for (const std::string& path : {fifo, std::string("/dev/null")}) {
        EXPECT_EQ(errorOf([&] { parseSchemaFile(path); }), Error::BadRequest) << path;
    }
    // A directory is named as one, as every reader of a file names it.
    EXPECT_EQ(errorOf([&] { parseSchemaFile(dir.path().string()); }), Error::IsDir);
}

// ---------------------------------------------------------------------------------------------
// Loader

TEST(LinkmlLoader, LexicalResolution) {
    // The paths are worked out as text, and none of them has to exist. A ".." removes the name
    // before it, is dropped at the root, and is kept at the front of a relative path: in
    // "a/../../b" the first one cancels "a" and the second stays, giving "../b". A path with
    // nothing left becomes ".".
    const std::pair<std::string_view, std::string_view> paths[] = {
        {"a/./b/../c", "a/c"},
        {"a//b/", "a/b"},
        {"/../x", "/x"},
        {"/a/../..", "/"},
        {"../a", "../a"},
        {"../../a", "../../a"},
        {"a/../../b", "../b"},
        {"a/..", "."},
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"./schema.yaml", "schema.yaml"},
    };
    for (const auto& [path, expected] : paths) {
        SCOPED_TRACE(std::string(path));
        EXPECT_EQ(normalizePath(path), expected);
    }

    struct ImportCase {
        std::string_view importer;
        std::string_view import;
        std::string_view expected;
    };
    // The import is taken relative to the importer's directory and then normalised. In these cases
    // ".yaml" is added just when the import text holds no dot at all: "core" gains it, "./core"
    // and "../core" do not. An absolute import ignores the importer's directory, and "../up"
    // joined with "../../b" shortens to "../../b".
    const ImportCase imports[] = {
        {"dir/a.yaml", "core", "dir/core.yaml"},
        {"a.yaml", "core", "core.yaml"},
        {"dir/a.yaml", "core.yml", "dir/core.yml"},
        {"dir/a.yaml", "./core.yaml", "dir/core.yaml"},
        {"dir/a.yaml", "./core", "dir/core"},
        {"dir/a.yaml", "../core", "core"},
        {"dir/sub/a.yaml", "../x/core.yaml", "dir/x/core.yaml"},
        {"dir/a.yaml", "sub/core", "dir/sub/core.yaml"},
        {"dir/a.yaml", "/schemas/core", "/schemas/core.yaml"},
        {"/a.yaml", "b", "/b.yaml"},
        {"../up/a.yaml", "../../b", "../../b"},
        {"a.yaml", "", ".yaml"},
    };
    for (const ImportCase& c : imports) {
        SCOPED_TRACE(std::string(c.importer) + " + " + std::string(c.import));
        EXPECT_EQ(resolveImportPath(c.importer, c.import), c.expected);
    }
}

// Files are merged depth first, imports before the file that names them: d through b, then b, c
// and last a. That gives the class order D, B, C, A.
TEST(LinkmlLoader, DiamondMergesSharedImportOnceBeforeItsFirstImporter) {
    const TempDir dir;
    // No file is written for linkml:types, yet the load succeeds and the entry stays in the list
    // of imports, so it is kept as text and not opened.
    writeFile(dir.file("a.yaml"), "id: https://a\nname: a\nprefixes:\n  ex: https://root/\n"
                                  "  a: https://a/\nimports:\n  - linkml:types\n  - b\n  - c.yaml\n"
                                  "classes:\n  A:\nslots:\n  sa:\n");
    // The name, version and default prefix of an imported file do not reach the result, where id
    // and name come from the root. The prefix "bp" still shows as the namespace of EB, because
    // that is set while b itself is parsed.
    writeFile(dir.file("b.yaml"), "name: b\nversion: 9\ndefault_prefix: bp\nprefixes:\n"
                                  "  ex: https://b/\nimports:\n  - ./d.yaml\nclasses:\n  B:\n"
                                  "enums:\n  EB:\n");
    // This file spells the shared import "d" where b writes "./d.yaml". Both resolve to one path,
    // and that is what keeps D from appearing twice.
    writeFile(dir.file("c.yaml"), "prefixes:\n  c: https://c/\nimports:\n  - d\nclasses:\n  C:\n");
    writeFile(dir.file("d.yaml"),
              "prefixes:\n  ex: https://d/\n  ex: https://d2/\ndefault_prefix: dp\n"
              "classes:\n  D:\nslots:\n  sd:\nenums:\n  ED:\n");

    const Schema schema = loadSchema(dir.file("a.yaml"));
    EXPECT_EQ(schema.source_path, dir.file("a.yaml"));
    // For a repeated prefix the first one merged wins. "ex" comes from d with its first value, so
    // the later values in d, b and the root are dropped, and "c" and "a" follow in merge order.
    // The imports listed are the root's own; "./d.yaml" and "d" are not among them.
    EXPECT_EQ(describe(schema), "id=https://a\nname=a\n"
                                "prefix ex=https://d/\nprefix c=https://c/\nprefix a=https://a/\n"
                                "import linkml:types\nimport b\nimport c.yaml\n"
                                "class D imported\nclass B imported\nclass C imported\nclass A\n"
                                "slot sd imported\nslot sa\n"
                                "enum ED ns=dp\nenum EB ns=bp\n");
}

// The parser alone would keep both "ex" entries. The loader drops the second even when there is
// nothing to merge, so the result does not depend on whether a file has imports.
TEST(LinkmlLoader, RootWithoutImportsEqualsItsParseWithPrefixesDeduplicated) {
    const TempDir dir;
    const std::string text =
        "name: r\nprefixes:\n  ex: https://1/\n  ex: https://2/\n  y: https://y/\n"
        "classes:\n  A:\n    is_a: B\n";
    writeFile(dir.file("r.yaml"), text);
    // The file is opened as the system resolves the path, so "sub" has to be there; the source
    // path is the lexical normalisation all the same.
    std::filesystem::create_directory(dir.file("sub"));
    const Schema schema = loadSchema(dir.file("sub/../r.yaml"));
    EXPECT_EQ(schema.source_path, dir.file("r.yaml"));
    EXPECT_EQ(describe(schema),
              "name=r\nprefix ex=https://1/\nprefix y=https://y/\nclass A is_a=B\n");
}

// Cycles are found on resolved paths and not on the text of the import, so different spellings of
// one file still count as the same file.
TEST(LinkmlLoader, ImportFailures) {
    const TempDir dir;
    writeFile(dir.file("cycle_a.yaml"), "imports:\n  - cycle_b\n");
    writeFile(dir.file("cycle_b.yaml"), "imports:\n  - ./cycle_a.yaml\n");
    // The import climbs out of the directory and back in by its name, and normalises to the very
    // path of the file that holds it.
    writeFile(dir.file("self.yaml"),
              "imports:\n  - ../" + dir.path().filename().string() + "/self.yaml\n");
    writeFile(dir.file("core.yaml"), "classes:\n  Core:\n");
    // The dot in "./core" stops the suffix from being added, so the loader looks for a file called
    // "core" and fails although core.yaml is there. The plain "core" of the next file finds it.
    writeFile(dir.file("dotted.yaml"), "imports:\n  - ./core\n");
    writeFile(dir.file("bare.yaml"), "imports:\n  - core\n");
    writeFile(dir.file("missing.yaml"), "classes:\n  A:\nimports:\n  - nowhere\n");

    EXPECT_EQ(errorOf([&] { loadSchema(dir.file("cycle_a.yaml")); }), Error::CyclicImport);
    EXPECT_EQ(errorOf([&] { loadSchema(dir.file("self.yaml")); }), Error::CyclicImport);
    EXPECT_EQ(errorOf([&] { loadSchema(dir.file("dotted.yaml")); }), Error::FileNotFound);
    EXPECT_EQ(errorOf([&] { loadSchema(dir.file("missing.yaml")); }), Error::FileNotFound);
    EXPECT_EQ(describe(loadSchema(dir.file("bare.yaml"))), "import core\nclass Core imported\n");
}

// A chain of imports as long as the files allow is loaded without the thread's stack growing with
// it, in the same order as a short one, and a cycle at its far end is still found.
TEST(LinkmlLoader, LongChainOfImports) {
    const TempDir dir;
    // The count has to be large enough for a loader that recursed once per file to be at risk of
    // exhausting its stack.
    constexpr int kFiles = 20000;
    const auto name = [](int i) { return "f" + std::to_string(i); };
    // File i imports file i + 1, and the last one imports nothing. Every file defines the same
    // prefix "p" with its own number as the value, so the merged value reveals which file came
    // first.
    for (int i = 0; i < kFiles; ++i) {
        const std::string import = i + 1 < kFiles ? "imports:\n  - " + name(i + 1) + "\n" : "";
        writeFile(dir.file(name(i) + ".yaml"), import + "prefixes:\n  p: https://" +
                                                   std::to_string(i) + "/\nclasses:\n  " + name(i) +
                                                   ":\n");
    }
    const Schema schema = loadSchema(dir.file("f0.yaml"));
    ASSERT_EQ(schema.classes.size(), static_cast<std::size_t>(kFiles));
    // The order is that of the short chains, deepest file first: f19999 at index 0, f1 at index
    // 19998 and the root f0 last.
    EXPECT_EQ(schema.classes.front().name, name(kFiles - 1));
    EXPECT_FALSE(schema.classes.front().is_root);
    EXPECT_EQ(schema.classes[kFiles - 2].name, "f1");
    EXPECT_FALSE(schema.classes[kFiles - 2].is_root);
    EXPECT_EQ(schema.classes.back().name, "f0");
    EXPECT_TRUE(schema.classes.back().is_root);
    // The deepest file's prefix comes first and wins.
    ASSERT_EQ(schema.prefixes.size(), 1U);
    EXPECT_EQ(schema.prefixes.front().value, "https://" + std::to_string(kFiles - 1) + "/");
    // Of the 19999 imports in the chain just the root's own is kept in the result.
    EXPECT_EQ(schema.imports, std::vector<std::string>{"f1"});

    // The end of the chain now points back to its start, so the cycle shows up only after all
    // 20000 files have been entered.
    writeFile(dir.file(name(kFiles - 1) + ".yaml"), "imports:\n  - f0\n");
    EXPECT_EQ(errorOf([&] { loadSchema(dir.file("f0.yaml")); }), Error::CyclicImport);
}

// A relative root keeps every path relative, resolved against the working directory only when a
// file is opened.
TEST(LinkmlLoader, RelativeRootStaysRelative) {
    const TempDir dir;
    writeFile(dir.file("schema.yaml"), "imports:\n  - lib/core\n");
    // The import is relative to lib, not to the root's directory: "lib/../base.yml" normalises to
    // "base.yml". The dot in it also means that no suffix is added.
    writeFile(dir.file("lib/core.yaml"), "imports:\n  - ../base.yml\n");
    writeFile(dir.file("base.yml"), "classes:\n  Base:\n");
    // The working directory belongs to the whole process, so it is saved here and put back before
    // any check runs.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    Schema schema;
    // errorOf turns a loader error into a value, so the line that restores the directory is still
    // reached after a failed load.
    const auto error = errorOf([&] { schema = loadSchema("schema.yaml"); });
    std::filesystem::current_path(previous);
    // This assertion returns from the test when it fails, so it has to come after the restore;
    // otherwise later tests would run in the wrong directory.
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(schema.source_path, "schema.yaml");
    EXPECT_EQ(describe(schema), "import lib/core\nclass Base imported\n");
}

} // namespace
} // namespace linkml_reader_test
