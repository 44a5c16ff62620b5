#!/usr/bin/env python3
"""Checks that every source file listed for a test program in tests/CMakeLists.txt defines at
least one GoogleTest case.

A test file emptied by mistake still compiles (to nothing) and its program still passes, so the
gap shows nowhere else. Comments and string literals are set aside first, so a case that is only
commented out, or a macro name inside a fixture's text, does not count.

Usage: scripts/check_test_sources.py [<tests/CMakeLists.txt>]
Exits 1, naming each file, when one defines no case.
"""

import pathlib
import re
import sys

# The macros that register a case with GoogleTest.
CASE_MACRO = re.compile(r"\b(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(")
# Keywords of quellfin_test_executable that end its SOURCES list.
KEYWORDS = {"SOURCES", "LIBS", "DISCOVER_FILTER"}
# Prefixes that make a following quote a character or raw string literal.
CHAR_PREFIXES = {"u8", "u", "U", "L"}


def cmake_words(text):
    """The words of CMake source text, comments dropped and quoted arguments unquoted."""
    words = []
    i = 0
    while i < len(text):
        c = text[i]
        if c.isspace():
            i += 1
        elif c == "#":
            bracket = re.match(r"#\[(=*)\[", text[i:])
            if bracket:
                end = text.find("]" + bracket.group(1) + "]", i)
                i = len(text) if end < 0 else end + len(bracket.group(1)) + 2
            else:
                end = text.find("\n", i)
                i = len(text) if end < 0 else end + 1
        elif c in "()":
            words.append(c)
            i += 1
        elif c == '"':
            end = i + 1
            while end < len(text) and text[end] != '"':
                end += 2 if text[end] == "\\" else 1
            words.append(text[i + 1 : end])
            i = end + 1
        else:
            end = i
            while end < len(text) and not text[end].isspace() and text[end] not in '()#"':
                end += 1
            words.append(text[i:end])
            i = end
    return words


def listed_sources(cmake_text):
    """(program, source) for each source of each quellfin_test_executable call."""
    words = cmake_words(cmake_text)
    listed = []
    i = 0
    while i < len(words):
        if words[i] == "quellfin_test_executable" and i + 2 < len(words) and words[i + 1] == "(":
            program = words[i + 2]
            in_sources = False
            i += 3
            while i < len(words) and words[i] != ")":
                if words[i] in KEYWORDS:
                    in_sources = words[i] == "SOURCES"
                elif in_sources:
                    listed.append((program, words[i]))
                i += 1
        i += 1
    return listed


def code_only(source):
    """C++ source with its comments, string literals and character literals blanked out."""
    out = []
    i = 0
    n = len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            i = n if end < 0 else end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c == '"' or c == "'":
            word = re.search(r"[A-Za-z0-9_]*$", "".join(out[-8:])).group(0)
            if c == '"' and word.endswith("R") and word[:-1] in CHAR_PREFIXES | {""}:
                # A raw string: R"delim( ... )delim".
                open_paren = source.find("(", i)
                delimiter = source[i + 1 : open_paren]
                end = source.find(")" + delimiter + '"', open_paren)
                i = n if end < 0 else end + len(delimiter) + 2
                out.append('""')
                continue
            if c == "'" and word and word not in CHAR_PREFIXES:
                # A digit separator (1'000'000), not a character literal.
                out.append(c)
                i += 1
                continue
            end = i + 1
            while end < n and source[end] != c and source[end] != "\n":
                end += 2 if source[end] == "\\" else 1
            i = end + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def main():
    cmake_path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "tests/CMakeLists.txt")
    listed = listed_sources(cmake_path.read_text())
    if not listed:
        print(f"{cmake_path}: no test program lists a source", file=sys.stderr)
        return 1
    failed = False
    for program, source in listed:
        path = cmake_path.parent / source
        if not path.is_file():
            print(f"{path}: listed for {program} but missing", file=sys.stderr)
            failed = True
        elif not CASE_MACRO.search(code_only(path.read_text(errors="replace"))):
            print(
                f"{path}: listed for {program} but defines no test "
                "(TEST, TEST_F, TEST_P, TYPED_TEST or TYPED_TEST_P)",
                file=sys.stderr,
            )
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
