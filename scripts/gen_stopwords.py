#!/usr/bin/env python3
"""Generates src/store/generated/sqlite_schema_stopwords.cpp from the lists in scripts/stopwords/.

The seed is one SQL script: it deletes every bundled row and inserts the lists again, so a
database always ends up with exactly the lists of the build that opened it. Rows are grouped by
list (the mixed list once per language) and each group is cut into INSERT statements of at most
ROWS_PER_INSERT rows, which keeps every statement well under SQLite's default limits.

Beside it goes the table the seed leaves behind: one row per (language, normalized_word), the
last seed row of each key, in the order the seed inserts them (which is the rowid order a keyed
table ends with). The installer compares a file's bundled rows with it and skips the rewrite
when they are already equal.

Usage:
    scripts/gen_stopwords.py           rewrite the generated file
    scripts/gen_stopwords.py --check   exit 1 when the committed file is not what would be written
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIST_DIR = ROOT / "scripts" / "stopwords"
OUTPUT = ROOT / "src" / "store" / "generated" / "sqlite_schema_stopwords.cpp"

ROWS_PER_INSERT = 250

# (list file, languages it is inserted under, value rows per language). The row counts are
# part of the stored data's contract: a list edited to a different size must fail here rather
# than silently change what every database holds.
LISTS = [
    ("stopwords_arabe.csv", ["simple"], 161),
    ("stopwords_catalan.csv", ["simple"], 124),
    ("stopwords_da.csv", ["danish"], 101),
    ("stopwords_de.csv", ["german"], 129),
    ("stopwords_en.csv", ["english"], 648),
    ("stopwords_fi.csv", ["finnish"], 747),
    ("stopwords_fr.csv", ["french"], 166),
    ("stopwords_fr_en_nl.csv", ["english", "french", "dutch"], 1059),
    ("stopwords_gr.csv", ["simple"], 78),
    ("stopwords_hu.csv", ["hungarian"], 35),
    ("stopwords_it.csv", ["italian"], 134),
    ("stopwords_jp.csv", ["simple"], 44),
    ("stopwords_nl.csv", ["dutch"], 268),
    ("stopwords_no.csv", ["norwegian"], 119),
    ("stopwords_pl.csv", ["simple"], 138),
    ("stopwords_pt.csv", ["portuguese"], 147),
    ("stopwords_ru.csv", ["russian"], 421),
    ("stopwords_sp.csv", ["spanish"], 178),
    ("stopwords_sw.csv", ["swedish"], 386),
    ("stopwords_tu.csv", ["turkish"], 114),
]

INSERT_HEAD = "INSERT OR REPLACE INTO bm25_stopwords (language, word, normalized_word, source) VALUES"


class ListError(Exception):
    pass


def read_entries(path):
    """One entry per line, exactly as written; blank or padded lines are mistakes, not data."""
    text = path.read_bytes().decode("utf-8")
    if text and not text.endswith("\n"):
        raise ListError(f"{path.name}: last line has no newline")
    entries = []
    for number, line in enumerate(text.split("\n")[:-1], start=1):
        if line == "" or line != line.strip(" \t") or "\r" in line:
            raise ListError(f"{path.name}:{number}: empty line or surrounding white space")
        entries.append(line)
    return entries


def rows_of(entry, where):
    """(word, normalized_word) pairs: a two-word entry stands for each of its words."""
    words = re.split(r"[ \t]", entry)
    if len(words) == 1:
        return [(entry, entry)]
    if len(words) == 2 and all(words):
        return [(entry, words[0]), (entry, words[1])]
    raise ListError(f"{where}: {entry!r} is neither one word nor two separated by one blank or tab")


def sql_text(value):
    return "'" + value.replace("'", "''") + "'"


def seed_groups():
    """[(language, source, [(word, normalized_word)])] in seed order."""
    groups = []
    for name, languages, expected_rows in LISTS:
        rows = []
        for number, entry in enumerate(read_entries(LIST_DIR / name), start=1):
            rows.extend(rows_of(entry, f"{name}:{number}"))
        if len(rows) != expected_rows:
            raise ListError(f"{name}: {len(rows)} rows, expected {expected_rows}")
        for language in languages:
            groups.append((language, "bundled:" + name, rows))
    return groups


def build_sql(groups):
    statements = ["BEGIN;", "DELETE FROM bm25_stopwords WHERE source LIKE 'bundled:%';"]
    for language, source, rows in groups:
        values = [
            f"({sql_text(language)}, {sql_text(word)}, {sql_text(normalized)}, {sql_text(source)})"
            for word, normalized in rows
        ]
        for start in range(0, len(values), ROWS_PER_INSERT):
            chunk = values[start : start + ROWS_PER_INSERT]
            statements.append(INSERT_HEAD + "\n" + ",\n".join(chunk) + ";")
    statements.append("COMMIT;")
    return "\n".join(statements) + "\n"


# Field and row separators of the seeded-rows text; no list entry may hold either.
FIELD_SEPARATOR = "\x1f"
ROW_SEPARATOR = "\n"


def seeded_rows(groups):
    """The rows the seed leaves: INSERT OR REPLACE on the key (language, normalized_word) deletes
    the earlier row and appends the later one, so each key keeps its last row, placed where that
    last row was inserted."""
    table = {}
    for language, source, rows in groups:
        for word, normalized in rows:
            for value in (language, word, normalized, source):
                if FIELD_SEPARATOR in value or ROW_SEPARATOR in value:
                    raise ListError(f"{source}: {value!r} holds a separator character")
            key = (language, normalized)
            table.pop(key, None)
            table[key] = (language, word, normalized, source)
    return list(table.values())


def build_rows_text(groups):
    return "".join(FIELD_SEPARATOR.join(row) + ROW_SEPARATOR for row in seeded_rows(groups))


def cpp_literal_line(line):
    # An octal escape ends after three digits, so the separator never swallows a following
    # letter the way a hex escape would.
    escaped = (
        line.replace("\\", "\\\\")
        .replace('"', '\\"')
        .replace("\t", "\\t")
        .replace(FIELD_SEPARATOR, "\\037")
    )
    return '    "' + escaped + '\\n"'


def fingerprint(text):
    """FNV-1a, 64 bits, over the UTF-8 bytes: sqlite_schema::fingerprintText, computed here so
    that the compiler does not hash a script of this size."""
    state = 0xCBF29CE484222325
    for byte in text.encode("utf-8"):
        state ^= byte
        state = (state * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return state


def build_cpp():
    groups = seed_groups()
    sql = build_sql(groups)
    body = "\n".join(cpp_literal_line(line) for line in sql.split("\n")[:-1])
    rows_text = build_rows_text(groups)
    rows_body = "\n".join(cpp_literal_line(line) for line in rows_text.split("\n")[:-1])
    return (
        "// generated by scripts/gen_stopwords.py; do not edit\n"
        "// Edit the lists in scripts/stopwords/ and run the script again.\n"
        '#include "store/sqlite_schema.hpp"\n'
        "\n"
        "// One literal keeps the script a single contiguous text for one exec; it is far longer\n"
        "// than the 64 KiB ISO C++ promises, which g++ accepts.\n"
        '#pragma GCC diagnostic ignored "-Woverlength-strings"\n'
        "\n"
        "using namespace std::string_view_literals;\n"
        "\n"
        "// clang-format off\n"
        "const std::string_view sqlite_schema::kStopwordSeedSql =\n"
        f"{body}sv;\n"
        "\n"
        "const std::string_view sqlite_schema::kSeededStopwordRows =\n"
        f"{rows_body}sv;\n"
        "\n"
        "const std::uint64_t sqlite_schema::kStopwordSeedFingerprint =\n"
        f"    0x{fingerprint(sql):016x}ULL;\n"
        "// clang-format on\n"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="compare with the committed file instead of writing"
    )
    args = parser.parse_args()
    try:
        cpp = build_cpp()
    except ListError as error:
        print(f"gen_stopwords: {error}", file=sys.stderr)
        return 2
    if args.check:
        current = OUTPUT.read_bytes().decode("utf-8") if OUTPUT.exists() else None
        if current != cpp:
            print(
                f"gen_stopwords: {OUTPUT.relative_to(ROOT)} is out of date; "
                "run scripts/gen_stopwords.py",
                file=sys.stderr,
            )
            return 1
        return 0
    OUTPUT.write_bytes(cpp.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
