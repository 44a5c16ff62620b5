#!/usr/bin/env python3
"""Generates src/store/generated/sqlite_schema_columns.inc from the install script.

The install script in src/store/sqlite_schema.cpp is the one description of the schema.
From its CREATE TABLE statements (kInstallTablesSql) this script derives:

- the column migrations: one row per column that a file written by an older version may lack,
  with a definition that SQLite accepts in ALTER TABLE ... ADD COLUMN on a table that already
  holds rows;
- the unique constraints: every uniqueness the install script declares (UNIQUE columns,
  table-level UNIQUE(...) and the unique indexes of kInstallIndexesSql without a WHERE clause),
  which a column added by ALTER TABLE does not carry;
- the partial unique indexes of kInstallIndexesSql, with their WHERE condition;
- for each of these, the fill columns: the columns that a column migration may have added with
  one fixed default for every old row, and that may take a value derived from the row's key
  where that default would break the uniqueness. A fill column is TEXT with a string default,
  carries no CHECK, and is not part of the table's primary key or of a foreign key, nor a
  workspace_id (which names a workspace even where no foreign key says so).

Usage:
    scripts/gen_column_migrations.py           rewrite the .inc
    scripts/gen_column_migrations.py --check   exit 1 when the committed .inc is out of date
"""

import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "src" / "store" / "sqlite_schema.cpp"
OUTPUT = ROOT / "src" / "store" / "generated" / "sqlite_schema_columns.inc"

# A NOT NULL column without a default gets one appended so that ALTER TABLE can fill existing
# rows. Where the column's own CHECK refuses the plain '' or 0, the default must come from the
# set the CHECK allows, or the ALTER fails on every table that already holds a row. The first
# listed value serves, except for artifact_kind: the table CHECK of loomcore_answer_artifacts
# refuses an 'analysis_plan' row without agent and scope, so old rows become live answer views.
CHECKED_DEFAULTS = {
    ("facet_assignments_raw", "target_kind"): "'doc'",
    ("graph_gap_rules", "direction"): "'out'",
    ("graph_relation_property", "value_type"): "'text'",
    ("graph_rule_evaluations", "state"): "'valid'",
    ("graph_rule_events", "from_state"): "'unknown'",
    ("graph_rule_events", "to_state"): "'valid'",
    ("loomcore_answer_artifacts", "artifact_kind"): "'live_answer_view'",
    ("loomcore_answer_artifacts", "lifecycle"): "'draft'",
    ("loomcore_answer_events", "event_kind"): "'answer_update_event'",
    ("loomcore_answer_events", "signal_json"): "'{}'",
    ("ontology_triples_raw", "object_kind"): "'iri'",
    ("ontology_triples_raw", "subject_kind"): "'iri'",
    ("quality_remediation_action", "execution_mode"): "'diagnostic_only'",
    ("relation_properties_raw", "value_type"): "'text'",
}

TYPE_DEFAULTS = {"TEXT": "''", "INTEGER": "0", "REAL": "0", "BLOB": "X''"}

TABLE_CONSTRAINT_WORDS = {"PRIMARY", "UNIQUE", "CHECK", "FOREIGN", "CONSTRAINT"}


class SchemaError(Exception):
    pass


def raw_string(source, name):
    match = re.search(name + r'\s*=\s*R"sql\((.*?)\)sql"', source, re.S)
    if not match:
        raise SchemaError(f"{name} not found as a raw string literal in {SOURCE.name}")
    return match.group(1)


def strip_comments(sql):
    out = []
    i = 0
    while i < len(sql):
        c = sql[i]
        if c in "'\"":
            j = i + 1
            while True:
                j = sql.index(c, j)
                if j + 1 < len(sql) and sql[j + 1] == c:
                    j += 2
                    continue
                break
            out.append(sql[i : j + 1])
            i = j + 1
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            i = len(sql) if j < 0 else j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def collapse_blanks(text):
    """Collapses white space runs outside quotes into one blank and trims the ends."""
    parts = re.split(r"('(?:[^']|'')*')", text)
    for k in range(0, len(parts), 2):
        parts[k] = re.sub(r"\s+", " ", parts[k])
    return "".join(parts).strip()


def tokenize(text):
    """Top-level tokens of a collapsed definition: (leading blank, text, kind).

    A parenthesised group is one token, so words inside CHECK(...) are never taken for
    column constraints.
    """
    tokens = []
    i = 0
    while i < len(text):
        lead = ""
        if text[i] == " ":
            lead = " "
            i += 1
        start = i
        c = text[i]
        if c == "(":
            depth = 0
            while True:
                ch = text[i]
                if ch == "'":
                    i = text.index("'", i + 1)
                    while i + 1 < len(text) and text[i + 1] == "'":
                        i = text.index("'", i + 2)
                elif ch == "(":
                    depth += 1
                elif ch == ")":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
            kind = "group"
        elif c == "'" or (c in "xX" and text[i + 1 : i + 2] == "'"):
            i = text.index("'", i) + 1
            while True:
                i = text.index("'", i) + 1
                if text[i : i + 1] == "'":
                    i += 1
                    continue
                break
            kind = "string"
        elif re.match(r"[A-Za-z_]", c):
            i = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text[i:]).end() + i
            kind = "word"
        elif re.match(r"[-+0-9.]", c):
            i = re.match(r"[-+]?[0-9.]+(?:[eE][-+]?[0-9]+)?", text[i:]).end() + i
            kind = "number"
        else:
            i += 1
            kind = "punct"
        tokens.append([lead, text[start:i], kind])
    return tokens


def split_top_level(text, separator):
    items, depth, start, i = [], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c in "'\"":
            i = text.index(c, i + 1)
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
        elif c == separator and depth == 0:
            items.append(text[start:i])
            start = i + 1
        i += 1
    items.append(text[start:])
    return [item.strip() for item in items if item.strip()]


def group_columns(group):
    """Column names of a "(a, b DESC)" group; expressions are refused."""
    names = []
    for item in split_top_level(group[1:-1], ","):
        words = collapse_blanks(item).split(" ")
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", words[0]):
            raise SchemaError(f"expression in a uniqueness: {group}")
        names.append(words[0])
    return names


def upper_words(tokens):
    return [t[1].upper() if t[2] == "word" else None for t in tokens]


def migration_definition(table, column, definition):
    """The definition for ALTER TABLE ADD COLUMN, or None for an inline PRIMARY KEY column."""
    tokens = tokenize(collapse_blanks(definition))
    words = upper_words(tokens)
    if not tokens or tokens[0][2] != "word":
        raise SchemaError(f"{table}.{column}: no type")
    col_type = words[0]
    if any(words[k] == "PRIMARY" and words[k + 1 : k + 2] == ["KEY"] for k in range(len(words))):
        return None, False

    out = []
    k = 0
    has_default = False
    not_null = False
    has_check = False
    unique = False
    while k < len(tokens):
        word = words[k]
        if word == "REFERENCES":
            # REFERENCES name(columns); actions or deferral clauses would need handling here.
            if k + 2 >= len(tokens) or tokens[k + 2][2] != "group":
                raise SchemaError(f"{table}.{column}: unexpected REFERENCES clause")
            if k + 3 < len(tokens) and words[k + 3] in ("ON", "MATCH", "DEFERRABLE", "NOT"):
                if not (words[k + 3] == "NOT" and words[k + 4 : k + 5] == ["NULL"]):
                    raise SchemaError(f"{table}.{column}: REFERENCES actions are not handled")
            k += 3
            continue
        if word == "UNIQUE":
            unique = True
            k += 1
            continue
        if word == "NOT" and words[k + 1 : k + 2] == ["NULL"]:
            not_null = True
        if word == "CHECK":
            has_check = True
        if word == "DEFAULT":
            has_default = True
            value = tokens[k + 1]
            out.append(tokens[k])
            if words[k + 1] == "CURRENT_TIMESTAMP":
                out.append([value[0], "''", "string"])
            elif value[2] == "group" and collapse_blanks(value[1]) == "(unixepoch())":
                out.append([value[0], "0", "number"])
            elif value[2] == "group" or words[k + 1] in ("CURRENT_DATE", "CURRENT_TIME"):
                raise SchemaError(f"{table}.{column}: non-constant default {value[1]}")
            else:
                out.append(value)
            k += 2
            continue
        out.append(tokens[k])
        k += 1

    text = "".join(lead + body for lead, body, _ in out)
    if out and out[0][0]:
        text = text[1:]
    key = (table, column)
    if not_null and not has_default:
        if key in CHECKED_DEFAULTS:
            text += " DEFAULT " + CHECKED_DEFAULTS[key]
        elif has_check:
            raise SchemaError(
                f"{table}.{column}: NOT NULL with a CHECK and no default; add it to CHECKED_DEFAULTS"
            )
        elif col_type in TYPE_DEFAULTS:
            text += " DEFAULT " + TYPE_DEFAULTS[col_type]
        else:
            raise SchemaError(f"{table}.{column}: no default known for type {col_type}")
    elif key in CHECKED_DEFAULTS:
        raise SchemaError(f"{table}.{column}: CHECKED_DEFAULTS entry for a column that needs none")
    return text, unique


def parse_tables(tables_sql):
    tables = []
    virtual_tables = 0
    for statement in split_top_level(strip_comments(tables_sql), ";"):
        statement = collapse_blanks(statement)
        if statement.startswith("CREATE VIRTUAL TABLE "):
            virtual_tables += 1
            continue
        match = re.match(r"CREATE TABLE IF NOT EXISTS (\w+) ?(\(.*\))$", statement, re.S)
        if not match:
            raise SchemaError(f"the tables script may only create tables: {statement[:80]}")
        name, group = match.group(1), match.group(2)
        columns, uniques, keys = [], [], set()
        for item in split_top_level(group[1:-1], ","):
            first = re.match(r"\w+", item).group(0)
            if first.upper() in TABLE_CONSTRAINT_WORDS:
                if first.upper() == "CONSTRAINT":
                    raise SchemaError(f"{name}: named constraints are not handled")
                tokens = tokenize(collapse_blanks(item))
                if first.upper() == "UNIQUE":
                    uniques.append(group_columns(tokens[1][1]))
                elif first.upper() in ("PRIMARY", "FOREIGN"):
                    keys.update(group_columns(tokens[2][1]))
                continue
            words = upper_words(tokenize(collapse_blanks(item)))
            if "REFERENCES" in words or "PRIMARY" in words:
                keys.add(first)
            columns.append((first, item[len(first) :]))
        tables.append((name, columns, uniques, keys))
    return tables, virtual_tables


def parse_unique_indexes(indexes_sql):
    """(table, columns, name, where) of each unique index; where is "" unless partial."""
    text = strip_comments(indexes_sql)
    found = []
    for match in re.finditer(r"CREATE UNIQUE INDEX IF NOT EXISTS (\w+)\s+ON (\w+)\s*\(", text):
        start = match.end() - 1
        body = collapse_blanks(text[start : text.index(";", start)])
        group = tokenize(body)
        where = ""
        if len(group) > 1:
            if group[1][1].upper() != "WHERE":
                raise SchemaError(f"{match.group(1)}: unexpected text after the columns")
            where = body[len(group[0][1]) :].strip()[len("WHERE") :].strip()
        found.append((match.group(2), group_columns(group[0][1]), match.group(1), where))
    return found


def fill_default(definition):
    """The string default of a migration definition that a placeholder may replace, or None."""
    tokens = tokenize(definition)
    words = upper_words(tokens)
    if words[0] != "TEXT" or "CHECK" in words or "DEFAULT" not in words:
        return None
    value = tokens[words.index("DEFAULT") + 1]
    return value[1] if value[2] == "string" else None


def cpp_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def generate():
    source = SOURCE.read_text()
    tables, virtual_tables = parse_tables(raw_string(source, "kInstallTablesSql"))
    unique_indexes = parse_unique_indexes(raw_string(source, "kInstallIndexesSql"))

    migrations, constraints = [], []
    column_count = 0
    table_keys = {}
    for table, columns, table_uniques, keys in tables:
        table_keys[table] = keys
        for column, definition in columns:
            column_count += 1
            text, unique = migration_definition(table, column, definition)
            if text is not None:
                migrations.append((table, column, text))
            if unique:
                constraints.append((table, [column], f"{table}_{column}_migrated_uidx", ""))
        for names in table_uniques:
            constraints.append((table, names, f"{table}_{'_'.join(names)}_migrated_uidx", ""))
    constraints.extend(u for u in unique_indexes if not u[3])
    partials = [u for u in unique_indexes if u[3]]
    migrations.sort(key=lambda m: (m[0].encode(), m[1].encode()))

    definitions = {(t, c): text for t, c, text in migrations}

    def fill_columns(table, names):
        fills = []
        for name in names:
            if name == "workspace_id" or name in table_keys[table]:
                continue
            default = fill_default(definitions.get((table, name), "INTEGER"))
            if default is not None:
                fills.append((name, default))
        return fills

    used = {(t, c) for t, c, _ in migrations}
    unused = set(CHECKED_DEFAULTS) - used
    if unused:
        raise SchemaError(f"CHECKED_DEFAULTS names columns the install script lacks: {unused}")

    summary = (
        f"{len(tables)} tables (+{virtual_tables} virtual), {column_count} columns, "
        f"{len(migrations)} column migrations, {len(constraints)} unique constraints, "
        f"{len(partials)} partial unique indexes"
    )
    lines = [
        "// generated by scripts/gen_column_migrations.py; do not edit",
        "//",
        "// Derived from kInstallTablesSql and kInstallIndexesSql in sqlite_schema.cpp:",
        f"// {summary}.",
        "// Included by sqlite_schema.cpp inside namespace sqlite_schema.",
        "// clang-format off",
        "",
        "// Sorted by table, then column (byte order).",
        "static constexpr ColumnMigration kGeneratedColumnMigrations[] = {",
    ]
    for table, column, text in migrations:
        row = ", ".join(
            cpp_string(v) for v in (table, column, text, f"add-col-{table}-{column}")
        )
        lines.append(f"    {{{row}}},")
    lines += ["};", ""]
    entries = []
    for k, (table, names, index_name, where) in enumerate(constraints + partials):
        values = ", ".join(cpp_string(n) for n in names)
        lines.append(f"static constexpr std::string_view kUniqueColumns{k}[] = {{{values}}};")
        fills = fill_columns(table, names)
        fill_ref = "{}"
        if fills:
            values = ", ".join(f"{{{cpp_string(c)}, {cpp_string(d)}}}" for c, d in fills)
            lines.append(f"static constexpr FillColumn kFillColumns{k}[] = {{{values}}};")
            fill_ref = f"kFillColumns{k}"
        entries.append(
            f"    {{{cpp_string(table)}, kUniqueColumns{k}, {cpp_string(index_name)}, "
            f"{cpp_string(where)}, {fill_ref}}},"
        )
    lines += ["", "// In install-script order: tables first, then the unique indexes."]
    lines.append("static constexpr UniqueConstraint kGeneratedUniqueConstraints[] = {")
    lines += entries[: len(constraints)]
    lines += ["};", "", "// The partial unique indexes, in install-script order."]
    lines.append("static constexpr UniqueConstraint kGeneratedPartialUniqueIndexes[] = {")
    lines += entries[len(constraints) :]
    lines += ["};", "", "// clang-format on", ""]
    return "\n".join(lines), summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--check", action="store_true", help="exit 1 when the committed .inc is out of date"
    )
    args = parser.parse_args()
    try:
        text, summary = generate()
    except SchemaError as error:
        print(f"gen_column_migrations: {error}", file=sys.stderr)
        return 2
    if args.check:
        current = OUTPUT.read_text() if OUTPUT.exists() else None
        if current != text:
            print(
                f"gen_column_migrations: {OUTPUT.relative_to(ROOT)} is out of date; "
                "run scripts/gen_column_migrations.py",
                file=sys.stderr,
            )
            return 1
        print(f"gen_column_migrations: up to date ({summary})")
        return 0
    OUTPUT.write_text(text)
    print(f"gen_column_migrations: wrote {OUTPUT.relative_to(ROOT)} ({summary})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
