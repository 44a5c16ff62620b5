// The PostgreSQL back end of pattern queries made real: postgres/graph_schema.sql and
// postgres/pattern_query.sql installed in a database of the throw-away cluster that ctest starts
// (tests/pg/cluster.sh), workspaces copied there by postgres/load_workspace.sh from the file a
// real backend serves, and the backend's two routes asked the same questions. The postgres
// route must answer what the sqlite route answers, for every plan and every form of condition,
// over generated graphs with cycles, self-loops, deprecated rows, all three kinds of relation
// property, metadata numbers and texts, stored metadata of every kind (damaged too), two
// workspaces each, and hostile texts throughout, and over a ring thousands of levels deep.
#include "graph/graph_pattern.hpp"
#include "graph/graph_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/backend_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;
using test_support::Outcome;

constexpr const char* kPath = "/api/loomcore/graph/pattern-query";

// Texts no layer may turn into SQL: quotes, dollar quotes (also the bridge's own tag form),
// backslashes, tabs and other control bytes, non-ASCII. No ',', ')' or '}' (they end an inline
// name), no line feed (it ends a clause), no NUL (PostgreSQL's texts cannot hold one).
const std::string kHostile = "q'uo\"te $$ $gpq0123456789abcdef$ \\back\\slash\t\x01\x1b\x7f é ✓";
const std::string kInjection = "'); DROP TABLE graph.graph_entity; --";
const std::string kHostileType = "O'W$$NS\\";

std::string sourceFile(const std::string& relative) {
    return std::string(QUELLFIN_SOURCE_DIR) + "/" + relative;
}

// The client that the backend, the loader and these tests start: the real binary rather than
// Debian's wrapper, which takes longer to start than the queries take to run.
std::string psqlProgram() {
    static const std::string program = [] {
        const Outcome o = test_support::run({.argv = {"/bin/sh", "-c", "pg_config --bindir"},
                                             .env = test_support::inheritedEnvironment({}),
                                             .cwd = {},
                                             .stdout_path = {},
                                             .stderr_path = {}});
        std::string dir = o.out.substr(0, o.out.find('\n'));
        return o.status == 0 && std::filesystem::exists(dir + "/psql") ? dir + "/psql"
                                                                       : std::string("psql");
    }();
    return program;
}

bool clusterRunning() {
    return !test_support::postgresSocketDir(QUELLFIN_PG_DIR).empty();
}

std::vector<std::string> pgEnvironment(const std::string& database) {
    return backend_process::childEnvironment(
        {"PGHOST=" + test_support::postgresSocketDir(QUELLFIN_PG_DIR), "PGUSER=quellfin",
         "PGDATABASE=" + database, "PSQLRC=/dev/null", "PSQL=" + psqlProgram()},
        {"PG", "PSQL"});
}

// Runs `sql` (a script, with psql's variables `vars` as name=value) on `database`; rows come
// back unaligned, without headers.
Outcome psql(const std::string& database, const test_support::TempDir& dir, const std::string& sql,
             const std::vector<std::string>& vars = {}) {
    const std::string script = dir.file("script.sql");
    test_support::writeFile(script, sql);
    std::vector<std::string> argv{psqlProgram(), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1"};
    for (const auto& v : vars) {
        argv.push_back("-v");
        argv.push_back(v);
    }
    argv.push_back("-f");
    argv.push_back(script);
    return test_support::run({.argv = std::move(argv),
                              .env = pgEnvironment(database),
                              .cwd = {},
                              .stdout_path = {},
                              .stderr_path = {}});
}

// A database of its own in the cluster for one test process, with the schema and the function
// installed twice (both scripts must run again on an installed database), dropped at the end.
class PgDatabase {
  public:
    explicit PgDatabase(const std::string& stem) : name_(stem + "_" + std::to_string(::getpid())) {
        // An ICU collation that orders "a" before "B", so a comparison that does not ask for
        // byte order shows up as a difference from SQLite.
        Outcome made = psql("postgres", dir_,
                            "CREATE DATABASE " + name_ +
                                " TEMPLATE template0 LOCALE_PROVIDER icu ICU_LOCALE 'en-US' "
                                "LOCALE 'C.UTF-8'");
        if (made.status != 0) {
            made = psql("postgres", dir_, "CREATE DATABASE " + name_);
        }
        EXPECT_EQ(made.status, 0) << made.err;
        for (int round = 0; round < 2; ++round) {
            const Outcome installed =
                test_support::run({.argv = {psqlProgram(), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                            "-f", sourceFile("postgres/graph_schema.sql"), "-f",
                                            sourceFile("postgres/pattern_query.sql")},
                                   .env = pgEnvironment(name_),
                                   .cwd = {},
                                   .stdout_path = {},
                                   .stderr_path = {}});
            EXPECT_EQ(installed.status, 0) << installed.err;
            EXPECT_EQ(installed.err, "") << "round " << round;
        }
    }
    ~PgDatabase() { psql("postgres", dir_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }
    PgDatabase(const PgDatabase&) = delete;
    PgDatabase& operator=(const PgDatabase&) = delete;

    const std::string& name() const { return name_; }
    Outcome run(const std::string& sql, const std::vector<std::string>& vars = {}) const {
        return psql(name_, dir_, sql, vars);
    }
    Outcome load(const std::string& file, const std::string& workspace) const {
        return test_support::run(
            {.argv = {sourceFile("postgres/load_workspace.sh"), file, workspace},
             .env = pgEnvironment(name_),
             .cwd = {},
             .stdout_path = {},
             .stderr_path = {}});
    }

  private:
    test_support::TempDir dir_;
    std::string name_;
};

// ---------------------------------------------------------------------------------------------
// Generated graphs

std::string workspaceOf(int graph, int half) {
    static const std::string names[3][2] = {
        {"alpha", "beta"},
        {"ws 'quoted' $$ back\\slash", "tab\there"},
        {kInjection, "zeta\x1b"},
    };
    return names[graph][half];
}

// The entity id of `name` in `ws` of `graph` (each workspace has ids of its own range).
std::int64_t idBase(int graph, int half) {
    return 1000 * (2 * graph + half + 1);
}

// One workspace's graph: companies c0..c19 on an OWNS ring plus random relations of four types
// (deprecated ones, self-loops, one that leaves the workspace and one that comes back through
// the other workspace's entity), persons, projection results, and entities whose names and types
// trip up quoting or compare oddly. Metadata and relation properties draw from values whose
// kinds, precisions and spellings the two back ends must treat alike.
void writeWorkspace(const facet_sqlite::Database& db, int graph, int half) {
    using facet_sqlite::Statement;
    const std::string ws = workspaceOf(graph, half);
    const std::string other = workspaceOf(graph, 1 - half);
    const std::int64_t base = idBase(graph, half);
    const std::int64_t other_base = idBase(graph, 1 - half);
    std::mt19937 rng(static_cast<std::uint32_t>(17 * graph + half + 1));
    const auto pick = [&](auto const& list) { return list[rng() % std::size(list)]; };
    const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

    Statement(db, "INSERT INTO workspaces(id, workspace_id) VALUES (?1, ?1)")
        .bindText(1, ws)
        .stepDone();
    Statement entity(db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                         "confidence, deprecated_at, metadata_json, created_at_unix) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1700000000)");
    const double confidences[] = {1.0,     0.5, 0.25, 0.1, 0.3, 0.30000000000000004,
                                  1.0 / 3, 0.9, 2e-7, 0.75};
    const char* scores[] = {
        "2.5", "0.30000000000000004", "1e-7", "12345678901234567890", "1e2", "7", "-3.25", "0.1",
        "100"};
    const auto metadata = [&]() {
        std::string m = "{ ";
        const auto add = [&](const std::string& member) {
            m += (m.size() > 2 ? " , " : "") + member;
        };
        if (chance(90)) {
            add("\"kind\" : \"" +
                std::string(pick(std::vector<const char*>{"k0", "k1", "K2", "k3"})) + "\"");
        }
        if (chance(80)) {
            add("\"age\":" + std::to_string(rng() % 60));
        }
        if (chance(80)) {
            add("\"score\": " + std::string(pick(scores)));
        }
        if (chance(50)) {
            add(std::string("\"flag\":") + (chance(50) ? "true" : "false"));
        }
        if (chance(30)) {
            add("\"obj\": { \"a\" : 1, \"b\" : [1, 2.50] }");
        }
        if (chance(30)) {
            add("\"tags\":[ \"x\",\"y\" ]");
        }
        if (chance(30)) {
            add("\"nothing\": null");
        }
        if (chance(50)) {
            add("\"num_text\":\"5\"");
        }
        if (chance(30)) {
            add(R"("note":"\"q\" \\ \u00e9 \t $$")");
        }
        return m + " }";
    };
    std::int64_t next = base;
    const auto addEntity = [&](const std::string& type, const std::string& name, double confidence,
                               bool deprecated, const std::string& meta) {
        entity.reset();
        entity.bindInt64(1, next).bindText(2, ws).bindText(3, type).bindText(4, name).bindDouble(
            5, confidence);
        if (deprecated) {
            entity.bindInt64(6, 1700000500);
        } else {
            entity.bindNull(6);
        }
        entity.bindText(7, meta);
        entity.stepDone();
        return next++;
    };
    std::vector<std::int64_t> companies;
    for (int i = 0; i < 20; ++i) {
        companies.push_back(addEntity("Company", "c" + std::to_string(i), pick(confidences),
                                      i == 7 || i == 13, metadata()));
    }
    std::vector<std::int64_t> persons;
    for (int i = 0; i < 8; ++i) {
        persons.push_back(
            addEntity("Person", "p" + std::to_string(i), pick(confidences), i == 5, metadata()));
    }
    const std::int64_t hostile = addEntity("Company", kHostile, 0.5, false, metadata());
    addEntity("Company", kInjection, 0.5, false, metadata());
    addEntity("Company", "42.0", 0.25, false, metadata());
    addEntity("Company", "5.0", 0.25, false, "{}");
    addEntity("Company", "Zed", 0.25, false, "{\"kind\":\"Z\"}");
    addEntity("Company", "infinite", INFINITY, false, "[1, 2]");
    addEntity("", "untyped", 0.5, false, "{}");
    addEntity(kHostileType, "odd", 0.5, false, "{\"kind\":\"k1\"}");
    const std::string projection_ids[] = {
        R"({"projection_id":"p1","rank":1})", R"({ "projection_id" : "p1" })",
        R"({"projection_id":"p2"})",          R"({"projection_id":"it's $$ \\ \u001b"})",
        R"({"projection_id":{ "x" : 1 }})",   R"({"projection_id":7})",
    };
    for (int i = 0; i < 6; ++i) {
        addEntity("ProjectionResult", "r" + std::to_string(i), pick(confidences), false,
                  projection_ids[i]);
    }
    addEntity("ProjectionResult", "r-old", 1.0, true, projection_ids[0]);
    // SQLite cuts a string at \u0000, so this one is "p1" to it.
    addEntity("ProjectionResult", "r-nul", 0.125, false, R"({"projection_id":"p1\u0000x"})");
    // Metadata numbers SQLite reads as 64-bit integers, as doubles, beyond the double range, and
    // strings PostgreSQL's json operators refuse to decode: \u0000, a lone surrogate (which also
    // makes the reader of the SQLite back end refuse the whole text), an escaped member name.
    const char* values[] = {
        R"({"t01":0.10000000000000001,"f":9007199254740993.0,"huge":18446744073709551615,)"
        R"("big":9223372036854775807,"v":1e-400,"w":1e400,"x":-1e400})",
        R"({"t01":0.1,"f":9007199254740992,"huge":18446744073709551616,)"
        R"("big":-9223372036854775808,"v":1e200000,"w":5e-324,"x":0.30000000000000004})",
        R"({"huge":9223372036854775808,"v":0,"w":-0.0,"x":-1.7976931348623157e308,"f":1.5e-7})",
        R"({"s":"a\u0000b","t":"x\ud800y","u":"\u00e9\ud83d\ude00","n":5,"kind":"k1"})",
        R"({"s":"a\u0000b", "n":6.5, "\u006bind":"k1", "o":{"a":"\u0000"}})",
    };
    std::vector<std::int64_t> valued;
    for (const char* value : values) {
        valued.push_back(
            addEntity("Value", "v" + std::to_string(valued.size()), 0.5, false, value));
    }
    // A backslash and "u0000": six plain characters, no NUL byte.
    addEntity("Company", "nul\\u0000text", 0.5, false, "{}");
    // Stored metadata of every kind of JSON value, and texts that are no JSON to the reader of
    // the SQLite back end (which shows them as {}): a lone surrogate escape, nesting up to and
    // beyond its 512 levels, and (on relations only: SQLite's own JSON index on the entities
    // refuses them) damaged texts.
    const std::vector<std::string> stored_json = {
        "5",
        " \"s\" ",
        "true",
        "null",
        "-0.5e3",
        R"("\ud800")",
        "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
        std::string(512, '[') + std::string(512, ']'),
        std::string(513, '[') + std::string(513, ']'),
        "{\"a\":\"" + std::string(600, '[') + "\"}",
    };
    std::vector<std::string> stored = stored_json;
    for (const char* damaged :
         {"{bad", "{\"a\":1} trailing", R"({"a":"\x"})", "{\"a\":01}", "{\"a\":1,}", "[1] [2]"}) {
        stored.emplace_back(damaged);
    }
    std::vector<std::int64_t> odd;
    for (const std::string& text : stored_json) {
        odd.push_back(addEntity("Odd", "o" + std::to_string(odd.size()), 0.5, false, text));
    }

    Statement relation(db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, "
                           "source_id, target_id, confidence, deprecated_at, metadata_json, "
                           "created_at_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1700000000)");
    Statement property(db, "INSERT INTO graph_relation_property(relation_id, property_key, "
                           "value_type, value_text, value_number, value_integer) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    const char* relation_metadata[] = {"{}", R"({"since": 2001, "note": "x"})", "[1,2]",
                                       R"({"since": 1999.5})"};
    const char* blank_metadata[] = {"", "   ", "{\"since\": 3}"};
    const auto addProperty = [&](std::int64_t id, const std::string& key, int kind) {
        const double floats[] = {0.5, 12.75, 1.0 / 3, 51.0};
        const char* texts[] = {"lead", "it's", "$$", "", "z\\", "Lead"};
        property.reset();
        property.bindInt64(1, id).bindText(2, key).bindText(3, kind == 0 ? "text" : "number");
        property.bindNull(4).bindNull(5).bindNull(6);
        if (kind == 0) {
            property.bindText(4, pick(texts));
        } else if (kind == 1) {
            property.bindDouble(5, pick(floats));
        } else {
            property.bindInt64(6, static_cast<std::int64_t>(rng() % 100));
        }
        property.stepDone();
    };
    std::int64_t next_relation = base;
    const auto addRelation = [&](const std::string& type, std::int64_t source, std::int64_t target,
                                 bool deprecated, const char* meta = nullptr) {
        const std::int64_t id = next_relation++;
        relation.reset();
        relation.bindInt64(1, id)
            .bindText(2, ws)
            .bindText(3, type)
            .bindInt64(4, source)
            .bindInt64(5, target)
            .bindDouble(6, pick(confidences));
        if (deprecated) {
            relation.bindInt64(7, 1700000500);
        } else {
            relation.bindNull(7);
        }
        // SQLite cannot read a condition on blank relation metadata, so only relations that no
        // such condition meets have it.
        relation.bindText(8, meta != nullptr        ? meta
                             : type == kHostileType ? pick(blank_metadata)
                                                    : pick(relation_metadata));
        relation.stepDone();
        if (type == "OWNS" && chance(70)) {
            addProperty(id, "share", 2);
        }
        if (chance(40)) {
            addProperty(id, "pct", 1);
        }
        if (chance(40)) {
            addProperty(id, "role", 0);
        }
        if (chance(50)) {
            addProperty(id, "ex:mixed", static_cast<int>(rng() % 3));
        }
    };
    for (int i = 0; i < 20; ++i) {
        addRelation("OWNS", companies[i], companies[(i + 1) % 20], i == 4);
    }
    const char* types[] = {"OWNS", "KNOWS", "WORKS_AT", kHostileType.c_str()};
    std::vector<std::int64_t> everyone = companies;
    everyone.insert(everyone.end(), persons.begin(), persons.end());
    everyone.push_back(hostile);
    for (int i = 0; i < 60; ++i) {
        addRelation(pick(types), pick(everyone), pick(everyone), chance(10));
    }
    addRelation("KNOWS", companies[3], companies[3], false);
    addRelation("OWNS", companies[5], companies[5], false);
    addRelation("OWNS", hostile, companies[0], false);
    // Out to the other workspace's c4 and back from it to c9, both relations of this workspace.
    addRelation("OWNS", companies[2], other_base + 4, false);
    addRelation("OWNS", other_base + 4, companies[9], false);
    for (const std::int64_t value : valued) {
        addRelation("OWNS", companies[0], value, false);
    }
    // Round the odd entities, with relations that carry every one of the stored texts.
    for (std::size_t i = 0; i < stored.size(); ++i) {
        addRelation("ODD", odd[i % odd.size()], odd[(i + 1) % odd.size()], false,
                    stored[i].c_str());
    }

    // Numbers whose text the two back ends must write alike: metadata numbers as SQLite writes
    // them (an integer as written, any other number with 15 significant digits, nested ones as
    // stored), doubles of columns with their shortest digits. Midway points between two 15-digit
    // texts, which SQLite's own rounding settles either way, and three-digit exponents among
    // them. A chain of NUMBER relations n0 -> n1 -> ... carries the same doubles.
    const char* numbers[] = {"100",
                             "-0",
                             "-0.0",
                             "1e308",
                             "12345678901234567890",
                             "0.1",
                             "1.5e-7",
                             "123456789012345678",
                             "1e20",
                             "100.0",
                             "1E+5",
                             "999999999999999.9",
                             "123456789012345.6",
                             "1e-5",
                             "0.0001",
                             "533442909752912.5",
                             "749692536151195.5",
                             "4.121845183368825e+228",
                             "5e-324",
                             "-3.75e-300",
                             "1e15",
                             "1e100",
                             "9223372036854775808",
                             "-9223372036854775808",
                             "1.7976931348623157e308"};
    const double doubles[] = {1e20,
                              100.0,
                              1.5e-7,
                              0.1,
                              1e308,
                              5e-324,
                              123456789012345678.0,
                              1.0 / 3,
                              1e-300,
                              2.5,
                              -0.0,
                              12345678901234567890.0};
    std::vector<std::int64_t> numbered;
    for (const char* number : numbers) {
        const std::string n = number;
        numbered.push_back(addEntity("Number", "n" + std::to_string(numbered.size()),
                                     doubles[numbered.size() % std::size(doubles)], false,
                                     "{ \"v\" : " + n + " , \"in\" : { \"v\" : " + n +
                                         " , \"l\" : [ " + n + " , 1.0 ] } }"));
    }
    // Names that a number compared with the name column reads as.
    for (const char* name : {"1.0e+200", "1.0e+20", "100.0", "1.5e-07", "1.0e+100"}) {
        addEntity("Number", name, 0.5, false, "{}");
    }
    addEntity("ProjectionResult", "r-num", 1e20, false,
              R"({"projection_id":"pnum","v":1e20,"w":[100.0,-0]})");
    for (std::size_t i = 0; i + 1 < numbered.size(); ++i) {
        const std::int64_t id = next_relation;
        addRelation("NUMBER", numbered[i], numbered[i + 1], false, R"({"v": 1e20, "w": 100.0})");
        property.reset();
        property.bindInt64(1, id).bindText(2, "x").bindText(3, "number").bindNull(4);
        property.bindDouble(5, doubles[(i + 3) % std::size(doubles)]).bindNull(6);
        property.stepDone();
        property.reset();
        property.bindInt64(1, id).bindText(2, "n").bindText(3, "number").bindNull(4).bindNull(5);
        property.bindInt64(6, i % 2 == 0 ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max());
        property.stepDone();
    }
}

// A backend file with three generated graphs of two workspaces each.
void writeGraphs(const std::string& path) {
    const facet_sqlite::Database db = facet_sqlite::Database::open(path);
    facet_sqlite::Transaction tx(db);
    // Each workspace has a relation to an entity of the other one, written after it.
    db.exec("PRAGMA defer_foreign_keys = ON");
    for (int graph = 0; graph < 3; ++graph) {
        for (int half = 0; half < 2; ++half) {
            writeWorkspace(db, graph, half);
        }
    }
    tx.commit();
}

// Workspace "ring": entities n0 to n3999, every tenth of type Node and the others of type Link,
// each with a NEXT relation to the next one and the last one back to n0; the relation out of
// n2000 is deprecated, and every 50th entity from n25 on has a chord to another part of the ring,
// so that the walk goes round the cut and reaches some entities sooner than the ring would.
constexpr int kRingSize = 4000;

void writeRing(const std::string& path) {
    using facet_sqlite::Statement;
    const facet_sqlite::Database db = facet_sqlite::Database::open(path);
    facet_sqlite::Transaction tx(db);
    Statement(db, "INSERT INTO workspaces(id, workspace_id) VALUES ('ring', 'ring')").stepDone();
    Statement entity(db, "INSERT INTO graph_entity(entity_id, workspace_id, entity_type, name, "
                         "created_at_unix) VALUES (?1, 'ring', ?2, ?3, 1700000000)");
    Statement relation(db, "INSERT INTO graph_relation(relation_id, workspace_id, relation_type, "
                           "source_id, target_id, deprecated_at, created_at_unix) "
                           "VALUES (?1, 'ring', 'NEXT', ?2, ?3, ?4, 1700000000)");
    constexpr std::int64_t kBase = 100000;
    const auto relate = [&](std::int64_t id, int from, int to, bool deprecated) {
        relation.reset();
        relation.bindInt64(1, id).bindInt64(2, kBase + from).bindInt64(3, kBase + to);
        if (deprecated) {
            relation.bindInt64(4, 1700000500);
        } else {
            relation.bindNull(4);
        }
        relation.stepDone();
    };
    for (int i = 0; i < kRingSize; ++i) {
        entity.reset();
        entity.bindInt64(1, kBase + i)
            .bindText(2, i % 10 == 0 ? "Node" : "Link")
            .bindText(3, "n" + std::to_string(i));
        entity.stepDone();
    }
    for (int i = 0; i < kRingSize; ++i) {
        relate(kBase + i, i, (i + 1) % kRingSize, i == 2000);
        if (i % 50 == 25) {
            relate(2 * kBase + i, i, (i * 7 + 3) % kRingSize, false);
        }
    }
    tx.commit();
}

// Workspace "confidence": entities of type T, each the target of one L relation of its own
// confidence from the hub. "zero", "low", "mid" and "one" (0, 0.475, 0.6, 1) are made through the
// graph's writers, which take a float; "low64" and "mid64" hold 0.475 and 0.6 as the doubles
// themselves, as an imported bundle stores them; the rest lie halfway between two
// single-precision values (which round to the even one) or next to such a point, about 0.6
// (10066330 / 2^24, even), 0.475 (15938355 / 2^25, odd) and the largest single-precision value
// (past which lies infinity).
void writeConfidences(const std::string& path) {
    const facet_sqlite::Database db = facet_sqlite::Database::open(path);
    facet_sqlite::Transaction tx(db);
    facet_sqlite::Statement(db, "INSERT INTO workspaces(id, workspace_id) VALUES "
                                "('confidence', 'confidence')")
        .stepDone();
    constexpr std::uint32_t kBase = 300000;
    graph_sqlite::upsertEntityFull(db, kBase, "confidence", "H", "hub", 1.0F, "{}");
    std::uint32_t id = kBase + 1;
    const std::pair<const char*, float> made[] = {
        {"zero", 0.0F}, {"low", 0.475F}, {"mid", 0.6F}, {"one", 1.0F}};
    for (const auto& [name, confidence] : made) {
        graph_sqlite::upsertEntityFull(db, id, "confidence", "T", name, confidence, "{}");
        graph_sqlite::upsertRelationFull(db, id, "confidence", "L", kBase, id, std::nullopt,
                                         std::nullopt, confidence, "{}");
        ++id;
    }
    const double six = std::ldexp(10066330.0, -24);
    const double low = std::ldexp(15938355.0, -25);
    const double top = std::ldexp(16777215.0, 104);
    const double to_infinity = top + std::ldexp(1.0, 103);
    const std::pair<const char*, double> stored[] = {
        {"low64", 0.475},
        {"mid64", 0.6},
        {"six-down", six - std::ldexp(1.0, -25)},
        {"six-up", six + std::ldexp(1.0, -25)},
        {"six-past", std::nextafter(six + std::ldexp(1.0, -25), 1.0)},
        {"low-down", low - std::ldexp(1.0, -26)},
        {"low-in", std::nextafter(low + std::ldexp(1.0, -26), 0.0)},
        {"low-up", low + std::ldexp(1.0, -26)},
        {"top", top},
        {"top-in", std::nextafter(to_infinity, 0.0)},
        {"infinite", to_infinity},
    };
    facet_sqlite::Statement entity(db, "INSERT INTO graph_entity(entity_id, workspace_id, "
                                       "entity_type, name, confidence) VALUES (?1, "
                                       "'confidence', 'T', ?2, ?3)");
    facet_sqlite::Statement relation(db, "INSERT INTO graph_relation(relation_id, workspace_id, "
                                         "relation_type, source_id, target_id, confidence) "
                                         "VALUES (?1, 'confidence', 'L', ?2, ?1, ?3)");
    for (const auto& [name, confidence] : stored) {
        entity.reset();
        entity.bindInt64(1, id).bindText(2, name).bindDouble(3, confidence).stepDone();
        relation.reset();
        relation.bindInt64(1, id).bindInt64(2, kBase).bindDouble(3, confidence).stepDone();
        ++id;
    }
    tx.commit();
}

Outcome initBackendFile(const std::string& path) {
    return test_support::run({.argv = {QUELLFIN_BACKEND_BIN, "--db", path, "--init-only"},
                              .env = backend_process::childEnvironment(),
                              .cwd = {},
                              .stdout_path = {},
                              .stderr_path = {}});
}

std::string body(const std::string& query, const std::string& backend, bool debug = false) {
    return json{{"query", query}, {"backend", backend}, {"debug", debug}}.dump();
}

// ---------------------------------------------------------------------------------------------
// The two routes of one backend

class PostgresPatternQuery : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!clusterRunning()) {
            return;
        }
        dir_ = new test_support::TempDir();
        db_ = new PgDatabase("gpq");
        const std::string file = dir_->file("graph.sqlite");
        const Outcome init = initBackendFile(file);
        ASSERT_EQ(init.status, 0) << init.err;
        writeGraphs(file);
        writeRing(file);
        writeConfidences(file);
        for (int graph = 0; graph < 3; ++graph) {
            for (int half = 0; half < 2; ++half) {
                const Outcome loaded = db_->load(file, workspaceOf(graph, half));
                ASSERT_EQ(loaded.status, 0) << loaded.err;
            }
        }
        for (const char* workspace : {"ring", "confidence"}) {
            const Outcome loaded = db_->load(file, workspace);
            ASSERT_EQ(loaded.status, 0) << loaded.err;
        }
        backend_ = new test_support::BackendProcess({.binary = QUELLFIN_BACKEND_BIN,
                                                     .db_path = file,
                                                     .log_path = dir_->file("backend.stderr"),
                                                     .args = {},
                                                     .env = pgEnvironment(db_->name()),
                                                     .cwd = dir_->path().string()});
        if (const auto failure = backend_->start()) {
            FAIL() << *failure;
        }
    }
    static void TearDownTestSuite() {
        delete backend_;
        delete db_;
        delete dir_;
        backend_ = nullptr;
        db_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(clusterRunning())
            << "no PostgreSQL server at " << QUELLFIN_PG_DIR
            << ": run the tests through ctest, whose postgres_cluster_start test starts it, after "
               "scripts/install-deps.sh has installed postgresql and postgresql-client";
        ASSERT_NE(backend_, nullptr);
        client_ =
            std::make_unique<test_support::HttpClient>(backend_->port(), std::chrono::seconds(30));
    }

    test_support::HttpReply ask(const std::string& query, const std::string& backend,
                                bool debug = false) {
        return client_->post(kPath, body(query, backend, debug));
    }

    static test_support::TempDir* dir_;
    static PgDatabase* db_;
    static test_support::BackendProcess* backend_;
    std::unique_ptr<test_support::HttpClient> client_;
};

test_support::TempDir* PostgresPatternQuery::dir_ = nullptr;
PgDatabase* PostgresPatternQuery::db_ = nullptr;
test_support::BackendProcess* PostgresPatternQuery::backend_ = nullptr;

std::string lines(const std::vector<std::string>& clauses) {
    std::string text;
    for (const auto& clause : clauses) {
        text += (text.empty() ? "" : "\n") + clause;
    }
    return text;
}

struct QueryCase {
    std::vector<std::string> clauses;
    // Whether some workspace must answer rows, so that agreeing on nothing proves nothing.
    bool rows = true;
};

const std::string kEdge = "MATCH (a:Company)-[r:OWNS]->(b:Company)";
const std::string kFromC0 = "MATCH (a:Company {name: 'c0'})-[r:OWNS]->(b:Company)";
const std::string kAllTypes =
    "WHERE r.relation_type IN ('OWNS', 'KNOWS', 'WORKS_AT', '" + kHostileType + "')";

// Every plan and every form of condition: each operator, each kind of value (quoted, bare, empty,
// integer, fraction, negative), on every column kind (text, integer, real, metadata member,
// relation property), with inline names, duplicated and absent fields, and LIMIT.
std::vector<QueryCase> differentialCases() {
    const std::string everyNodeField =
        "PROJECT n.name, n.entity_id, n.entity_type, n.confidence, n.metadata, n.metadata.kind, "
        "n.metadata.age, n.metadata.score, n.metadata.flag, n.metadata.obj, n.metadata.tags, "
        "n.metadata.nothing, n.metadata.num_text, n.metadata.note, n.metadata.absent, n.name";
    const auto node = [&](const std::string& condition) {
        return QueryCase{{"MATCH (n:Company)", "WHERE " + condition, "PROJECT n.name, n.entity_id",
                          "LIMIT 1000"}};
    };
    const auto none = [&](const std::string& condition) {
        QueryCase c = node(condition);
        c.rows = false;
        return c;
    };
    const auto value = [&](const std::string& condition) {
        return QueryCase{{"MATCH (n:Value)", "WHERE " + condition, "PROJECT n.name, n.entity_id"}};
    };
    const auto edge = [&](const std::string& condition) {
        return QueryCase{{kEdge, "WHERE " + condition,
                          "PROJECT a.name, r.relation_id, b.name, r.prop.share", "LIMIT 1000"}};
    };
    return {
        // Node plan.
        {{"MATCH (n:Company)", everyNodeField, "LIMIT 1000"}},
        {{"MATCH (n:Person)", everyNodeField}},
        {{"MATCH (n:Company {name: 'c3'})", "PROJECT n.name, n.confidence, n.metadata"}},
        {{"MATCH (n:Company {name: '" + kHostile + "'})", "PROJECT n.name, n.metadata.kind"}},
        {{"MATCH (n:Company {name: '" + kInjection + "'})", "PROJECT n.name"}},
        {{"MATCH (n:" + kHostileType + ")", "PROJECT n.name, n.entity_type"}},
        {{"MATCH (n:)", "PROJECT n.name"}},
        {{"MATCH (n:Company)", "PROJECT ,", "LIMIT 3"}},
        {{"MATCH (n:Company)", "PROJECT n.name", "LIMIT 1"}},
        node("n.confidence >= 0.5"),
        node("n.confidence < 0.30000000000000004"),
        node("n.confidence <= 0.3 AND n.confidence > 2e-7"),
        node("n.confidence = '0.5'"),
        node("n.confidence < ' 1e0 '"),
        none("n.confidence > 'abc'"),
        node("n.confidence < 'abc'"),
        node("n.entity_id > 3005 AND n.entity_id <= 3012"),
        node("n.entity_id >= 3004.5"),
        node("n.entity_id = '3008'"),
        node("n.entity_id < 'x'"),
        none("n.entity_id = 'x'"),
        node("n.name = 'c3'"),
        node("n.name = c3"),
        none("n.name ="),
        node("n.name > 'c1'"),
        node("n.name < 'a'"),
        node("n.name = 42"),
        node("n.name <= 5"),
        node("n.name = '" + kHostile + "'"),
        node("n.name = '" + kInjection + "'"),
        node("n.name >= '$$'"),
        node("n.name = 'nul\\u0000text'"),
        node("n.entity_type = 'Company' AND n.confidence <= 0.9"),
        node("n.metadata.kind = 'k1'"),
        node("n.metadata.kind > 'k1'"),
        node("n.metadata.kind < 'k'"),
        node("n.metadata.age > 30"),
        node("n.metadata.age = 30"),
        node("n.metadata.age < 'a'"),
        node("n.metadata.score <= 0.30000000000000004"),
        node("n.metadata.score > 1e19"),
        node("n.metadata.score = 100"),
        node("n.metadata.score >= -3.25 AND n.metadata.score < 0.5"),
        node("n.metadata.flag = 1"),
        node("n.metadata.flag < 1"),
        none("n.metadata.flag = 'true'"),
        none("n.metadata.num_text = 5"),
        node("n.metadata.num_text = '5'"),
        node("n.metadata.num_text > 3"),
        node(R"(n.metadata.obj = '{"a":1,"b":[1,2.50]}')"),
        node("n.metadata.tags >= '['"),
        node("n.metadata.note = '\"q\" \\ é \t $$'"),
        none("n.metadata.nothing = 'x'"),
        none("n.metadata.absent < 'z'"),
        node("n.metadata.kind = 'k1' AND n.confidence >= 0.25 AND n.entity_id > 1000"),
        // A text against an INTEGER or a REAL column: numeric affinity, exactly as SQLite applies
        // it, out-of-range texts included.
        node("n.entity_id = '1003.00000000000000000001'"),
        node("n.entity_id = '1003e0'"),
        node("n.entity_id = ' +3003. '"),
        node("n.entity_id <= '3002.9999999999999999999'"),
        node("n.entity_id < '3004.5' AND n.entity_id > '2.9995e3'"),
        node("n.entity_id < '1e200000' AND n.entity_id > '1e-20000'"),
        node("n.entity_id > '-1e400' AND n.entity_id < '9223372036854775808'"),
        none("n.entity_id = '9223372036854775808'"),
        node("n.entity_id < '0x10'"),
        node("n.confidence < '1e400'"),
        node("n.confidence > '1e-400'"),
        node("n.confidence >= '0.50000000000000000001'"),
        node("n.confidence < '9007199254740993' AND n.confidence > '-9223372036854775809'"),
        none("n.confidence = '9007199254740993'"),
        // Metadata numbers: an integer within 64 bits compares exactly, any other number as
        // the double SQLite reads; nothing out of range fails.
        value("n.metadata.t01 = 0.1"),
        value("n.metadata.f = 9007199254740992"),
        value("n.metadata.huge = 18446744073709551616"),
        value("n.metadata.huge >= 9223372036854775808"),
        value("n.metadata.big <= -9223372036854775808"),
        value("n.metadata.big < 9223372036854775807"),
        value("n.metadata.v = 0"),
        value("n.metadata.v > 1e300"),
        value("n.metadata.w > 1e300"),
        value("n.metadata.x < -1e300"),
        value("n.metadata.x = 0.30000000000000004"),
        value("n.metadata.x < -1e308"),
        value("n.metadata.f = 1.5e-7"),
        value("n.metadata.w = 0"),
        // Members of texts with \u escapes PostgreSQL refuses to decode.
        value("n.metadata.s = 'a'"),
        value("n.metadata.t > 'x'"),
        value("n.metadata.t < 'x\xef\xbf\xbf'"),
        value("n.metadata.u = 'é😀'"),
        value("n.metadata.n >= 5"),
        value("n.metadata.n < '5'"),
        value("n.metadata.kind = 'k1'"),
        value(R"(n.metadata.o = '{"a":"\u0000"}')"),
        {{"MATCH (n:Value)",
          "PROJECT n.name, n.metadata.t01, n.metadata.f, n.metadata.huge, "
          "n.metadata.big, n.metadata.v, n.metadata.w, n.metadata.x, n.metadata.s, n.metadata.t, "
          "n.metadata.u, n.metadata.n, n.metadata.kind, n.metadata.o"}},
        {{"MATCH (a:Company)-[r:OWNS]->(b:Value)",
          "PROJECT a.name, b.name, b.metadata.w, b.metadata.x, b.metadata.t, b.metadata.s"}},
        // A stored text with a lone surrogate escape is no JSON to the reader of the SQLite back
        // end. (The whole texts of the other entities of the type hold numbers that the JSON
        // library of these tests cannot read.)
        {{"MATCH (n:Value)", "WHERE n.metadata.n > 1", "PROJECT n.name, n.metadata"}},
        {{"MATCH (a:Company)-[r:OWNS]->(b:Value)", "WHERE b.metadata.n > 1 AND b.metadata.s = 'a'",
          "PROJECT b.name, b.metadata, b.metadata.u"}},
        // Stored metadata as a whole, whatever it holds.
        {{"MATCH (n:Odd)", "PROJECT n.name, n.metadata", "LIMIT 1000"}},
        {{"MATCH (a:Odd)-[r:ODD]->(b:Odd)", "PROJECT a.name, r.relation_id, r.metadata, b.metadata",
          "LIMIT 1000"}},
        {{"MATCH (a:Odd {name: 'o0'})-[r:ODD]->(b:Odd)", "WHERE r.relation_type IN ('ODD')",
          "HOPS 1..100", "PROJECT b.name, b.metadata", "LIMIT 1000"}},
        // Edge plan.
        {{kEdge,
          "PROJECT a.name, a.entity_id, a.metadata.kind, r.relation_id, r.relation_type, "
          "r.confidence, r.metadata, r.metadata.since, r.prop.share, r.prop.pct, r.prop.role, "
          "r.prop.ex:mixed, r.prop.absent, b.name, b.confidence, b.metadata.score, r.prop.share",
          "LIMIT 1000"}},
        {{kFromC0, "PROJECT a.name, b.name, r.confidence"}},
        {{"MATCH (a:Company)-[r:OWNS]->(b:Company {name: 'c9'})", "PROJECT a.name, b.name"}},
        {{"MATCH (a:Company {name: 'c5'})-[r:OWNS]->(b:Company {name: 'c5'})",
          "PROJECT a.name, b.name, r.relation_id"}},
        {{"MATCH (a:Company)-[r:KNOWS]->(b:Company)", "PROJECT a.name, b.name, r.metadata"}},
        {{"MATCH (a:Person)-[r:WORKS_AT]->(b:Company)", "PROJECT a.name, b.name"}},
        {{"MATCH (a:Company)-[r:" + kHostileType + "]->(b:Company)",
          "PROJECT a.name, b.name, r.relation_type, r.metadata"}},
        {{"MATCH (a:Company {name: '" + kHostile + "'})-[r:OWNS]->(b:Company)",
          "PROJECT a.name, b.name"}},
        {{kEdge, "PROJECT a.name, r.relation_id", "LIMIT 2"}},
        edge("r.prop.share > 10"),
        edge("r.prop.pct >= 0.5"),
        edge("r.prop.pct = 12.75"),
        edge("r.prop.ex:mixed < 50"),
        edge("r.prop.ex:mixed >= 'a'"),
        edge("r.prop.role = 'lead'"),
        edge("r.prop.role > 'Lead'"),
        edge("r.prop.role = '$$'"),
        {{kEdge, "WHERE r.prop.share = '51'", "PROJECT a.name", "LIMIT 1000"}, false},
        edge("r.prop.share >= 20 AND r.prop.pct < 13"),
        edge("r.confidence >= 0.5 AND r.relation_id > 1010"),
        edge("r.relation_id = '1003'"),
        edge("r.relation_id < 'x'"),
        edge("r.relation_type = 'OWNS'"),
        {{kEdge, "WHERE r.relation_type = 5", "PROJECT a.name", "LIMIT 1000"}, false},
        edge("r.confidence < '0.5'"),
        edge("r.confidence < '1e999' AND r.relation_id < '1e999'"),
        edge("r.relation_id = '1002.000000000000000000001'"),
        edge("r.metadata.since > 2000"),
        edge("r.metadata.note = 'x'"),
        edge("r.metadata.since < 'a'"),
        edge("a.confidence > 0.2 AND b.metadata.age >= 30 AND b.name > 'c'"),
        edge("a.metadata.kind = 'k1' AND b.entity_id > 1005"),
        {{"MATCH (a:Company)-[r:OWNS]->(a:Company)", "WHERE a.confidence > 0.1",
          "PROJECT a.name, a.metadata.kind, r.relation_id"}},
        {{"MATCH (a:Company)-[b:OWNS]->(b:Company)", "WHERE b.confidence > 0.2",
          "PROJECT a.name, b.name, b.confidence"}},
        // HOPS plan.
        {{kFromC0, "WHERE r.relation_type IN ('OWNS')", "HOPS 1..3",
          "PROJECT b.name, b.entity_id, b.confidence, b.metadata, b.metadata.kind, "
          "b.metadata.score"}},
        {{kFromC0, kAllTypes, "HOPS 1", "PROJECT b.name"}},
        {{kFromC0, kAllTypes, "HOPS 1..5", "PROJECT b.name, b.entity_id"}},
        {{kFromC0, kAllTypes, "HOPS 1..5", "PROJECT b.name", "LIMIT 3"}},
        {{kFromC0, "WHERE r.relation_type IN ('KNOWS') AND r.relation_type IN ('OWNS')",
          "HOPS 1..4", "PROJECT b.name"}},
        {{"MATCH (a:Company {name: 'c5'})-[r:X]->(b:Company)", "WHERE r.relation_type IN ('OWNS')",
          "HOPS 1", "PROJECT b.name"}},
        {{"MATCH (a:Company {name: 'c2'})-[r:OWNS]->(b:Company)",
          "WHERE r.relation_type IN ('OWNS')", "HOPS 1..3", "PROJECT b.name, b.entity_id"}},
        {{"MATCH (a:Company {name: 'c6'})-[r:OWNS]->(b:Company)",
          "WHERE r.relation_type IN ('OWNS')", "HOPS 1..3", "PROJECT b.name"}},
        {{"MATCH (a:Company {name: 'c0'})-[r:OWNS]->(b:Person)", kAllTypes, "HOPS 1..4",
          "PROJECT b.name, b.metadata.age"}},
        {{"MATCH (a:Company {name: '" + kHostile + "'})-[r:OWNS]->(b:Company)",
          "WHERE r.relation_type IN ('OWNS', '" + kHostileType + "')", "HOPS 1..2",
          "PROJECT b.name"}},
        {{"MATCH (a:Company {name: 'c7'})-[r:OWNS]->(b:Company)",
          "WHERE r.relation_type IN ('OWNS')", "HOPS 1..3", "PROJECT b.name"},
         false},
        // Projection-bundle plan.
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 'p1'",
          "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 'p1'", "LIMIT 1",
          "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult {name: 'r2'})",
          "WHERE p.confidence > 5 AND p.metadata.projection_id >= 'a' AND "
          "p.metadata.projection_id = p2",
          "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 'it's $$ \\ \x1b'",
          "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult)", R"(WHERE p.metadata.projection_id = '{"x":1}')",
          "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult)-[r:OWNS]->(b:Company)",
          "WHERE p.metadata.projection_id = 'p2'", "HOPS 1..3", "PROJECT BUNDLE projection_get"}},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = '7'",
          "PROJECT BUNDLE projection_get"},
         false},
        // Numbers in every projected place, each plan.
        {{"MATCH (n:Number)",
          "PROJECT n.name, n.confidence, n.metadata, n.metadata.v, n.metadata.in", "LIMIT 1000"}},
        {{"MATCH (a:Number)-[r:NUMBER]->(b:Number)",
          "PROJECT a.metadata.v, r.confidence, r.metadata, r.prop.x, r.prop.n, b.metadata.in, "
          "b.confidence",
          "LIMIT 1000"}},
        {{"MATCH (a:Number {name: 'n0'})-[r:NUMBER]->(b:Number)",
          "WHERE r.relation_type IN ('NUMBER')", "HOPS 1..100",
          "PROJECT b.name, b.confidence, b.metadata, b.metadata.v", "LIMIT 1000"}},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 'pnum'",
          "PROJECT BUNDLE projection_get"}},
        // A number meets a text column as SQLite's text of it.
        {{"MATCH (n:Number)", "WHERE n.name = 1e200", "PROJECT n.name"}},
        {{"MATCH (n:Number)", "WHERE n.name = 1e100", "PROJECT n.name"}},
        {{"MATCH (n:Number)", "WHERE n.name = 100", "PROJECT n.name"}},
        {{"MATCH (n:Number)", "WHERE n.name = 1.5e-7", "PROJECT n.name"}},
        {{"MATCH (n:Number)", "WHERE n.name >= 1e20 AND n.name < 1.1e+200", "PROJECT n.name"}},
    };
}

TEST_F(PostgresPatternQuery, BothRoutesGiveTheSameAnswers) {
    // Every case in every workspace, asked by a few clients at once (each postgres answer
    // waits for a psql of its own).
    struct Exchange {
        std::string query;
        test_support::HttpReply sqlite;
        test_support::HttpReply postgres;
    };
    const std::vector<QueryCase> cases = differentialCases();
    std::vector<Exchange> exchanges;
    for (const QueryCase& c : cases) {
        for (int graph = 0; graph < 3; ++graph) {
            for (int half = 0; half < 2; ++half) {
                std::vector<std::string> clauses = c.clauses;
                clauses.insert(clauses.begin(), "WORKSPACE " + workspaceOf(graph, half));
                exchanges.push_back({lines(clauses), {}, {}});
            }
        }
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            test_support::HttpClient client(backend_->port(), std::chrono::seconds(30));
            for (std::size_t i = next++; i < exchanges.size(); i = next++) {
                exchanges[i].sqlite = client.post(kPath, body(exchanges[i].query, "sqlite"));
                exchanges[i].postgres = client.post(kPath, body(exchanges[i].query, "postgres"));
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (std::size_t c = 0; c < cases.size(); ++c) {
        std::size_t rows = 0;
        for (std::size_t w = 0; w < 6; ++w) {
            const Exchange& e = exchanges[6 * c + w];
            ASSERT_EQ(e.sqlite.status, 200) << e.query << "\n" << e.sqlite.body;
            ASSERT_EQ(e.postgres.status, 200) << e.query << "\n" << e.postgres.body;
            const json expected = json::parse(e.sqlite.body);
            json answer = json::parse(e.postgres.body);
            ASSERT_EQ(expected["backend"], "sqlite");
            ASSERT_EQ(answer["backend"], "postgres");
            answer["backend"] = "sqlite";
            EXPECT_EQ(answer, expected)
                << e.query << "\nsqlite:   " << e.sqlite.body << "\npostgres: " << e.postgres.body;
            // The same text too, not only the same values: a number's spelling is part of the
            // answer (100.0 is no 100 to a client that keeps what it reads).
            std::string text = e.postgres.body;
            const std::string postgres_member = R"("backend":"postgres")";
            if (const auto at = text.find(postgres_member); at != std::string::npos) {
                text.replace(at, postgres_member.size(), R"("backend":"sqlite")");
            }
            EXPECT_EQ(text, e.sqlite.body) << e.query;
            rows += expected.contains("rows") ? expected["rows"].size()
                                              : expected["projection_results"].size();
        }
        if (cases[c].rows) {
            EXPECT_GT(rows, 0u) << lines(cases[c].clauses);
        } else {
            EXPECT_EQ(rows, 0u) << lines(cases[c].clauses);
        }
    }
}

// Confidences are kept at single precision and compared at that precision, by both routes
// alike: every operator with 0, 0.475, 0.6 and 1 and with other spellings and magnitudes, on an
// entity, an end of a relation and a relation, over the values of the "confidence" workspace.
TEST_F(PostgresPatternQuery, ConfidenceComparisonsAnswerAlike) {
    const std::string paths[] = {"n.confidence", "b.confidence", "r.confidence"};
    const std::string values[] = {"0",     "0.475",      "0.6",          "1",
                                  "'0.6'", "0.60000001", "3.4028235e38", "1e39"};
    // A few answers the sqlite route must give, by hand: each holds every way of storing the
    // value that rounds to the number's single-precision value.
    const std::map<std::string, std::string> known = {
        {"= 0.6", "mid mid64 six-down six-up"},
        {"> 0.6", "infinite one six-past top top-in"},
        {"= 0.475", "low low-in low64"},
        {"<= 0.475", "low low-down low-in low64 zero"},
        {"= 0", "zero"},
        {"< 1", "low low-down low-in low-up low64 mid mid64 six-down six-past six-up zero"},
        {"= 3.4028235e38", "top top-in"},
        {"= 1e39", "infinite"},
    };
    struct Exchange {
        std::string path;
        std::string condition;
        std::string query;
        test_support::HttpReply sqlite;
        test_support::HttpReply postgres;
    };
    std::vector<Exchange> exchanges;
    for (const std::string& path : paths) {
        for (const char* op : {"=", "<", "<=", ">", ">="}) {
            for (const std::string& value : values) {
                const std::string condition = std::string(op) + " " + value;
                const std::string query =
                    path.starts_with("n.")
                        ? lines({"WORKSPACE confidence", "MATCH (n:T)",
                                 "WHERE " + path + " " + condition, "PROJECT n.name", "LIMIT 1000"})
                        : lines({"WORKSPACE confidence", "MATCH (a:H)-[r:L]->(b:T)",
                                 "WHERE " + path + " " + condition,
                                 "PROJECT b.name, r.confidence, b.confidence", "LIMIT 1000"});
                exchanges.push_back({path, condition, query, {}, {}});
            }
        }
    }
    // A few clients at once: each postgres answer waits for a psql of its own.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            test_support::HttpClient client(backend_->port(), std::chrono::seconds(30));
            for (std::size_t i = next++; i < exchanges.size(); i = next++) {
                exchanges[i].sqlite = client.post(kPath, body(exchanges[i].query, "sqlite"));
                exchanges[i].postgres = client.post(kPath, body(exchanges[i].query, "postgres"));
            }
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    for (const Exchange& e : exchanges) {
        ASSERT_EQ(e.sqlite.status, 200) << e.query << "\n" << e.sqlite.body;
        ASSERT_EQ(e.postgres.status, 200) << e.query << "\n" << e.postgres.body;
        std::string text = e.postgres.body;
        const std::string postgres_member = R"("backend":"postgres")";
        if (const auto at = text.find(postgres_member); at != std::string::npos) {
            text.replace(at, postgres_member.size(), R"("backend":"sqlite")");
        }
        EXPECT_EQ(text, e.sqlite.body) << e.query;
        if (const auto it = known.find(e.condition); it != known.end()) {
            const json answer = json::parse(e.sqlite.body);
            std::vector<std::string> names;
            for (const json& row : answer.at("rows")) {
                names.push_back(row.at(e.path.starts_with("n.") ? "n.name" : "b.name"));
            }
            std::sort(names.begin(), names.end());
            std::string answered;
            for (const std::string& name : names) {
                answered += (answered.empty() ? "" : " ") + name;
            }
            EXPECT_EQ(answered, it->second) << e.query;
        }
    }
}

TEST_F(PostgresPatternQuery, AWalkVisitsEachEntityOnceWhateverItsMaximum) {
    // SQLite's own answer with a maximum above the number of entities is the whole walk; the
    // function must give it for the largest maximum at once, cycles and self-loops included.
    const std::string starts[] = {"c0", "c5", "p1", kHostile};
    for (int graph = 0; graph < 3; ++graph) {
        const std::string ws = workspaceOf(graph, 0);
        for (const std::string& start : starts) {
            const auto query = [&](const std::string& range) {
                return lines({"WORKSPACE " + ws,
                              "MATCH (a:" + std::string(start[0] == 'p' ? "Person" : "Company") +
                                  " {name: '" + start + "'})-[r:OWNS]->(b:Company)",
                              kAllTypes, "HOPS " + range, "PROJECT b.name, b.entity_id",
                              "LIMIT 1000"});
            };
            const auto whole = ask(query("1..60"), "sqlite");
            const auto unbounded = ask(query("1..9223372036854775807"), "postgres");
            ASSERT_EQ(whole.status, 200) << whole.body;
            ASSERT_EQ(unbounded.status, 200) << unbounded.body;
            const json expected = json::parse(whole.body);
            const json answer = json::parse(unbounded.body);
            EXPECT_EQ(answer["rows"], expected["rows"]) << ws << " " << start;
            if (start == "c0") {
                // The ring alone reaches c1 to c4.
                EXPECT_GE(expected["returned"].get<int>(), 4) << ws;
            }
        }
    }
}

TEST_F(PostgresPatternQuery, ALongRingWithAnUnboundedRangeAnswersLikeSqlite) {
    // Nothing but the ring's own end bounds these walks, thousands of levels deep; the client
    // gives up after 30 seconds.
    struct Case {
        std::string target;
        std::string range;
        int limit;
    };
    const std::string unbounded = "1..9223372036854775807";
    const Case cases[] = {
        // Every Node the walk reaches, n0 among them: the walk comes back to it round the ring.
        {"Node", unbounded, 1000},
        // Nothing to find: the whole ring is walked.
        {"Missing", unbounded, 1000},
        // The answer is full long before the walk ends.
        {"Link", unbounded, 1000},
        {"Node", unbounded, 3},
        {"Node", "1..2500", 1000},
    };
    for (const Case& c : cases) {
        const std::string query =
            lines({"WORKSPACE ring", "MATCH (a:Node {name: 'n0'})-[r:NEXT]->(b:" + c.target + ")",
                   "WHERE r.relation_type IN ('NEXT')", "HOPS " + c.range,
                   "PROJECT b.name, b.entity_id", "LIMIT " + std::to_string(c.limit)});
        const auto sqlite = ask(query, "sqlite");
        const auto postgres = ask(query, "postgres");
        ASSERT_EQ(sqlite.status, 200) << query << "\n" << sqlite.body;
        ASSERT_EQ(postgres.status, 200) << query << "\n" << postgres.body;
        json answer = json::parse(postgres.body);
        answer["backend"] = "sqlite";
        EXPECT_EQ(answer, json::parse(sqlite.body)) << query;
        if (c.target == "Node" && c.limit == 1000 && c.range == unbounded) {
            const json& rows = answer["rows"];
            EXPECT_GT(rows.size(), static_cast<std::size_t>(kRingSize / 20)) << query;
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const json& row) {
                return row["b.name"] == "n0";
            })) << query;
        }
    }
}

// PostgreSQL's texts cannot hold a NUL byte: the postgres route refuses a query with one in any
// of its texts before psql starts, as a query it cannot run, where the sqlite route answers it.
TEST_F(PostgresPatternQuery, ANulByteInAQueryTextIsRefusedBeforePsql) {
    const std::string nul("a\0b", 3);
    const std::string ws = "WORKSPACE " + workspaceOf(0, 0);
    const std::vector<std::vector<std::string>> cases = {
        {ws, "MATCH (n:Company)", "WHERE n.name = '" + nul + "'", "PROJECT n.name"},
        {ws, "MATCH (n:Company)", "WHERE n.name > '" + nul + "'", "PROJECT n.name"},
        {ws, "MATCH (n:Company {name: '" + nul + "'})", "PROJECT n.name"},
        {ws, "MATCH (n:Company)", "WHERE n.metadata.kind < '" + nul + "'", "PROJECT n.name"},
        {ws, kEdge, "WHERE r.prop.role = '" + nul + "'", "PROJECT a.name"},
        {ws, kFromC0, "WHERE r.relation_type IN ('OWNS', '" + nul + "')", "HOPS 1..3",
         "PROJECT b.name"},
        {"WORKSPACE t" + nul, "MATCH (n:Company)", "PROJECT n.name"},
    };
    for (const auto& clauses : cases) {
        const std::string query = lines(clauses);
        EXPECT_EQ(ask(query, "sqlite").status, 200) << query;
        const auto postgres = ask(query, "postgres");
        EXPECT_EQ(postgres.status, 400) << query;
        EXPECT_EQ(postgres.body, R"({"error":"unsupported_query","message":"UnsupportedQuery"})")
            << query;
    }
}

TEST_F(PostgresPatternQuery, QueriesNoPlanCanRunAreRefusedByBoth) {
    const std::string ws = "WORKSPACE " + workspaceOf(0, 0);
    const std::vector<std::vector<std::string>> cases = {
        {"MATCH (n:Company)", "WHERE n.name IN ('c1')", "PROJECT n.name"},
        {"MATCH (n:Company)", "WHERE n.metadata = '{}'", "PROJECT n.name"},
        {kEdge, "WHERE r.prop.share IN ('1')", "PROJECT a.name"},
        {kEdge, "WHERE r.relation_type IN ('OWNS')", "PROJECT a.name"},
        {kEdge, "WHERE r.metadata = 'x'", "PROJECT a.name"},
        {kEdge, "WHERE a.metadata = 'x'", "PROJECT a.name"},
        {"MATCH (a:Company)-[b:OWNS]->(b:Company)", "WHERE b.name = 'c1'", "PROJECT a.name"},
        {kFromC0, "WHERE r.relation_type IN ('OWNS')", "HOPS 2..3", "PROJECT b.name"},
        {kFromC0, "WHERE r.relation_type = 'OWNS'", "HOPS 1..3", "PROJECT b.name"},
        {kFromC0, "HOPS 1..3", "PROJECT b.name"},
        {kFromC0, "WHERE r.relation_type IN ('OWNS') AND b.name = 'c1'", "HOPS 1..3",
         "PROJECT b.name"},
        {kEdge, "WHERE r.relation_type IN ('OWNS')", "HOPS 1..3", "PROJECT b.name"},
        {"MATCH (n:Company)", "WHERE n.name = 'c1'", "HOPS 1", "PROJECT n.name"},
        {kFromC0, "WHERE r.relation_type IN ('OWNS')", "HOPS 1..18446744073709551615",
         "PROJECT b.name"},
        {"MATCH (p:Company)", "WHERE p.metadata.projection_id = 'p1'",
         "PROJECT BUNDLE projection_get"},
        {"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 7",
         "PROJECT BUNDLE projection_get"},
        {"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id >= 'p1'",
         "PROJECT BUNDLE projection_get"},
        {"MATCH (p:ProjectionResult)", "PROJECT BUNDLE projection_get"},
    };
    for (std::vector<std::string> clauses : cases) {
        clauses.insert(clauses.begin(), ws);
        const std::string query = lines(clauses);
        const auto sqlite = ask(query, "sqlite");
        EXPECT_EQ(sqlite.status, 400) << query << "\n" << sqlite.body;
        // The function refuses it by name too, but through psql that would only show as a failed
        // client; the route refuses it before psql starts, with the SQLite route's reply.
        const Outcome refused =
            db_->run("SELECT graph.pattern_query_ast(:'ast'::jsonb, '{}'::jsonb);",
                     {"ast=" + graph_pattern::parseToJsonAst(query)});
        EXPECT_NE(refused.status, 0) << query;
        EXPECT_NE(refused.err.find("UnsupportedQuery: "), std::string::npos) << query << "\n"
                                                                             << refused.err;
        const auto postgres = ask(query, "postgres");
        EXPECT_EQ(postgres.status, 400) << query;
        EXPECT_EQ(postgres.body, sqlite.body) << query;
    }
}

TEST_F(PostgresPatternQuery, DebugAddsALastMemberAndNoValueReachesTheStatements) {
    const std::string ws = "WORKSPACE " + workspaceOf(2, 0);
    struct Case {
        std::vector<std::string> clauses;
        std::string plan;
    };
    const Case cases[] = {
        {{"MATCH (n:Company {name: '" + kInjection + "'})",
          "WHERE n.metadata.kind = '" + kHostile + "'", "PROJECT n.name"},
         "node"},
        {{"MATCH (n:Company)", "WHERE n.name = '" + kInjection + "'", "PROJECT n.name"}, "node"},
        {{kEdge, "WHERE r.prop.role = '" + kInjection + "' AND b.name > '" + kHostile + "'",
          "PROJECT a.name, r.prop.role"},
         "edge"},
        {{"MATCH (a:Company {name: '" + kHostile + "'})-[r:OWNS]->(b:Company)",
          "WHERE r.relation_type IN ('OWNS', '" + kInjection + "')", "HOPS 1..3", "PROJECT b.name"},
         "hops"},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = '" + kInjection + "'",
          "PROJECT BUNDLE projection_get"},
         "bundle"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> clauses = c.clauses;
        clauses.insert(clauses.begin(), ws);
        const std::string query = lines(clauses);
        const auto plain = ask(query, "postgres");
        const auto debug = ask(query, "postgres", true);
        ASSERT_EQ(plain.status, 200) << plain.body;
        ASSERT_EQ(debug.status, 200) << debug.body;
        // The document as it was, then one more member.
        const auto cut = debug.body.rfind(",\"debug\":");
        ASSERT_NE(cut, std::string::npos) << debug.body;
        EXPECT_EQ(debug.body.substr(0, cut) + "}", plain.body);
        const json info = json::parse(debug.body)["debug"];
        EXPECT_EQ(info["plan"], c.plan);
        EXPECT_TRUE(info["elapsed_ms"].is_number()) << info.dump();
        const std::string sql = info["sql"].get<std::string>();
        for (const std::string& value : {kInjection, kHostile, std::string("DROP TABLE")}) {
            EXPECT_EQ(sql.find(value), std::string::npos) << sql;
        }
        const std::string parameters = info["parameters"].dump();
        EXPECT_NE(parameters.find("DROP TABLE"), std::string::npos) << parameters;
    }
}

// The plans of the function's statements, from its debug member, over a workspace large enough
// that PostgreSQL's choice means something: an index serves every access each plan makes.
TEST_F(PostgresPatternQuery, IndexesServeEveryPlan) {
    const Outcome filled = db_->run(R"sql(
INSERT INTO graph.graph_entity (entity_id, workspace_id, entity_type, name, confidence,
    metadata_json)
SELECT 1000000 + i, 'explain', CASE WHEN i % 10 = 0 THEN 'ProjectionResult' ELSE 'Company' END,
    'c' || i, (i % 100) / 100.0,
    json_build_object('kind', 'k' || (i % 10), 'projection_id', 'p' || i)::text
FROM generate_series(1, 20000) AS i;
INSERT INTO graph.graph_relation (relation_id, workspace_id, relation_type, source_id, target_id,
    confidence)
SELECT 1000000 + i, 'explain', 'OWNS', 1000000 + i % 20000 + 1,
    1000000 + (i * 7919 + 13) % 20000 + 1, (i % 10) / 10.0
FROM generate_series(1, 100000) AS i;
INSERT INTO graph.graph_relation_property (relation_id, property_key, value_type, value_integer)
SELECT 1000000 + i, 'share', 'number', i / 7 % 100 FROM generate_series(1, 100000) AS i;
ANALYZE graph.graph_entity;
ANALYZE graph.graph_relation;
ANALYZE graph.graph_relation_property;
)sql");
    ASSERT_EQ(filled.status, 0) << filled.err;
    const std::string from_c1 = "MATCH (a:Company {name: 'c1'})-[r:OWNS]->(b:Company)";
    struct Case {
        std::vector<std::string> clauses;
        std::vector<std::string> indexes;
    };
    const Case cases[] = {
        {{"MATCH (n:Company)", "WHERE n.metadata.kind = 'k1'", "PROJECT n.name"},
         {"graph_entity_answer_order_idx"}},
        {{"MATCH (n:Company)", "WHERE n.confidence >= 0.5", "PROJECT n.name"},
         {"graph_entity_answer_order_idx"}},
        {{"MATCH (n:Company)", "WHERE n.confidence = 0.25", "PROJECT n.name"},
         {"graph_entity_answer_order_idx"}},
        {{"MATCH (n:Company {name: 'c1'})", "PROJECT n.name"},
         {"graph_entity_workspace_type_name_key"}},
        {{from_c1, "WHERE b.confidence > 0.1 AND r.prop.share > 5", "PROJECT b.name, r.prop.share"},
         {"graph_entity_workspace_type_name_key", "graph_relation_source_id_idx",
          "graph_entity_pkey", "graph_relation_property_pkey"}},
        {{"MATCH (a:Company)-[r:OWNS]->(b:Company {name: 'c1'})", "PROJECT a.name"},
         {"graph_entity_workspace_type_name_key", "graph_relation_target_id_idx",
          "graph_entity_pkey"}},
        {{"MATCH (p:ProjectionResult)", "WHERE p.metadata.projection_id = 'p10'",
          "PROJECT BUNDLE projection_get"},
         {"graph_entity_projection_id_idx"}},
        {{from_c1, "WHERE r.relation_type IN ('OWNS')", "HOPS 1..2", "PROJECT b.name"},
         {"graph_entity_pkey", "graph_relation_source_id_idx"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> clauses = c.clauses;
        clauses.insert(clauses.begin(), "WORKSPACE explain");
        const std::string query = lines(clauses);
        // Twice in one session: the plan of a first call, then the one the session keeps (the
        // prepared statement's generic plan, where the function prepares one).
        const Outcome answered =
            db_->run("SELECT graph.pattern_query_ast(:'ast'::jsonb, '{\"debug\":true}'::jsonb);\n"
                     "SELECT graph.pattern_query_ast(:'ast'::jsonb, '{\"debug\":true}'::jsonb);",
                     {"ast=" + graph_pattern::parseToJsonAst(query)});
        ASSERT_EQ(answered.status, 0) << query << "\n" << answered.err;
        const std::size_t cut = answered.out.find('\n');
        ASSERT_NE(cut, std::string::npos) << answered.out;
        for (const std::string& out : {answered.out.substr(0, cut), answered.out.substr(cut + 1)}) {
            const json answer = json::parse(out);
            const json& info = answer.at("debug");
            EXPECT_FALSE(answer.at(answer.contains("rows") ? "rows" : "projection_results").empty())
                << query;
            std::string plans;
            for (const char* member : {"query_plan", "walk_plan"}) {
                for (const auto& line : info.value(member, json::array())) {
                    plans += line.get<std::string>() + "\n";
                }
            }
            for (const std::string& index : c.indexes) {
                EXPECT_NE(plans.find(index), std::string::npos) << index << "\n"
                                                                << query << "\n"
                                                                << plans;
            }
            EXPECT_EQ(plans.find("Seq Scan"), std::string::npos) << query << "\n" << plans;
        }
    }
    // The loader replaces a workspace's rows, here a small one beside the large one.
    const Outcome deletes =
        db_->run("EXPLAIN (COSTS OFF) DELETE FROM graph.graph_relation WHERE workspace_id = "
                 "'alpha';\n"
                 "EXPLAIN (COSTS OFF) DELETE FROM graph.graph_entity WHERE workspace_id = "
                 "'alpha';\n");
    ASSERT_EQ(deletes.status, 0) << deletes.err;
    for (const char* index :
         {"graph_relation_workspace_id_idx", "graph_entity_workspace_type_name_key"}) {
        EXPECT_NE(deletes.out.find(index), std::string::npos) << index << "\n" << deletes.out;
    }
    EXPECT_EQ(deletes.out.find("Seq Scan"), std::string::npos) << deletes.out;
}

// A session keeps the statements it runs again as prepared statements with a generic plan. Every
// case asked three times in one session (run from its text, prepared, run prepared), in two
// workspaces that share the statements' texts but not their values, answers what the sqlite
// route answers, and the session keeps at most 16 prepared statements however many it ran.
TEST_F(PostgresPatternQuery, ASessionAskingAgainAnswersAlike) {
    std::vector<std::string> queries;
    for (const QueryCase& c : differentialCases()) {
        for (const int half : {0, 1}) {
            std::vector<std::string> clauses = c.clauses;
            clauses.insert(clauses.begin(), "WORKSPACE " + workspaceOf(2, half));
            queries.push_back(lines(clauses));
        }
    }
    // More statements than a session keeps.
    for (int limit = 1; limit <= 20; ++limit) {
        queries.push_back(lines({"WORKSPACE " + workspaceOf(2, 0), kFromC0, "PROJECT b.name",
                                 "LIMIT " + std::to_string(limit)}));
    }
    // An edge from a named entity, asked a fourth time with debug output.
    const auto from_c0 = std::find_if(queries.begin(), queries.end(), [](const std::string& q) {
        return q.find(kFromC0 + "\nPROJECT") != std::string::npos;
    });
    const auto named = static_cast<std::size_t>(from_c0 - queries.begin());
    ASSERT_LT(named, queries.size());
    // Records end in NUL: a stored metadata text may hold a line feed.
    std::string script = "\\pset recordsep_zero\n";
    std::vector<std::string> vars;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::string var = ":'ast" + std::to_string(i) + "'::jsonb";
        vars.push_back("ast" + std::to_string(i) + "=" + graph_pattern::parseToJsonAst(queries[i]));
        for (int round = 0; round < 3; ++round) {
            script += "SELECT graph.pattern_query_ast(" + var + ", '{}');\n";
        }
        if (i == named) {
            script += "SELECT graph.pattern_query_ast(" + var + ", '{\"debug\":true}');\n";
        }
    }
    script += "SELECT count(*) FROM pg_prepared_statements "
              "WHERE name LIKE 'graph\\_pattern\\_query\\_%';\n";
    const Outcome session = db_->run(script, vars);
    ASSERT_EQ(session.status, 0) << session.err;
    std::vector<std::string> records;
    for (std::size_t start = 0, end; (end = session.out.find('\0', start)) != std::string::npos;
         start = end + 1) {
        records.push_back(session.out.substr(start, end - start));
    }
    ASSERT_EQ(records.size(), 3 * queries.size() + 2);
    std::size_t record = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const auto sqlite = ask(queries[i], "sqlite");
        ASSERT_EQ(sqlite.status, 200) << queries[i] << "\n" << sqlite.body;
        json expected = json::parse(sqlite.body);
        expected["backend"] = "postgres";
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(json::parse(records[record++]), expected)
                << queries[i] << "\nround " << round;
        }
        if (i == named) {
            const json debug = json::parse(records[record++]).at("debug");
            EXPECT_TRUE(debug.contains("prepared_statement")) << debug.dump();
        }
    }
    const int kept = std::stoi(records.back());
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 16);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// The loader

std::string hexOf(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One workspace's rows as exact text: texts as the hex of their bytes, doubles as the hex of
// their IEEE bits, NULL as NULL. The same lines from SQLite and from PostgreSQL mean the same
// values.
const std::string kSqliteDump = R"sql(
SELECT line FROM (
SELECT 0 AS k, entity_id AS id, '' AS key, 'e|' || entity_id || '|' || hex(workspace_id) || '|'
  || hex(entity_type) || '|' || hex(name) || '|' || hex(ieee754_to_blob(confidence)) || '|'
  || coalesce(deprecated_at, 'NULL') || '|' || hex(metadata_json) || '|' || created_at_unix AS line
FROM graph_entity WHERE workspace_id = CAST(X'@WS@' AS TEXT)
UNION ALL
SELECT 1, relation_id, '', 'r|' || relation_id || '|' || hex(workspace_id) || '|' || hex(relation_type)
  || '|' || source_id || '|' || target_id || '|' || coalesce(valid_from_unix, 'NULL') || '|'
  || coalesce(valid_to_unix, 'NULL') || '|' || hex(ieee754_to_blob(confidence)) || '|'
  || coalesce(deprecated_at, 'NULL') || '|' || coalesce(run_id, 'NULL') || '|'
  || coalesce(patch_id, 'NULL') || '|' || hex(metadata_json) || '|' || created_at_unix
FROM graph_relation WHERE workspace_id = CAST(X'@WS@' AS TEXT)
UNION ALL
SELECT 2, p.relation_id, hex(p.property_key), 'p|' || p.relation_id || '|' || hex(p.property_key) || '|'
  || hex(p.value_type) || '|' || CASE WHEN p.value_text IS NULL THEN 'NULL' ELSE hex(p.value_text) END
  || '|' || CASE WHEN p.value_number IS NULL THEN 'NULL' ELSE hex(ieee754_to_blob(p.value_number)) END
  || '|' || coalesce(p.value_integer, 'NULL') || '|' || coalesce(p.ref_doc_id, 'NULL') || '|'
  || CASE WHEN p.currency IS NULL THEN 'NULL' ELSE hex(p.currency) END
FROM graph_relation_property p JOIN graph_relation r ON r.relation_id = p.relation_id
WHERE r.workspace_id = CAST(X'@WS@' AS TEXT)
) ORDER BY k, id, key;
)sql";

const std::string kPostgresDump = R"sql(
CREATE FUNCTION pg_temp.h(t text) RETURNS text LANGUAGE sql
RETURN coalesce(upper(encode(convert_to(t, 'UTF8'), 'hex')), 'NULL');
CREATE FUNCTION pg_temp.d(x double precision) RETURNS text LANGUAGE sql
RETURN coalesce(upper(encode(float8send(x), 'hex')), 'NULL');
CREATE FUNCTION pg_temp.i(x bigint) RETURNS text LANGUAGE sql RETURN coalesce(x::text, 'NULL');
SELECT line FROM (
SELECT 0 AS k, entity_id AS id, '' AS key, concat_ws('|', 'e', entity_id, pg_temp.h(workspace_id),
  pg_temp.h(entity_type), pg_temp.h(name), pg_temp.d(confidence), pg_temp.i(deprecated_at),
  pg_temp.h(metadata_json), created_at_unix) AS line
FROM graph.graph_entity WHERE workspace_id = :'ws'
UNION ALL
SELECT 1, relation_id, '', concat_ws('|', 'r', relation_id, pg_temp.h(workspace_id),
  pg_temp.h(relation_type), source_id, target_id, pg_temp.i(valid_from_unix),
  pg_temp.i(valid_to_unix), pg_temp.d(confidence), pg_temp.i(deprecated_at), pg_temp.i(run_id),
  pg_temp.i(patch_id), pg_temp.h(metadata_json), created_at_unix)
FROM graph.graph_relation WHERE workspace_id = :'ws'
UNION ALL
SELECT 2, p.relation_id, pg_temp.h(p.property_key), concat_ws('|', 'p', p.relation_id,
  pg_temp.h(p.property_key), pg_temp.h(p.value_type), pg_temp.h(p.value_text),
  pg_temp.d(p.value_number), pg_temp.i(p.value_integer), pg_temp.i(p.ref_doc_id),
  pg_temp.h(p.currency))
FROM graph.graph_relation_property p JOIN graph.graph_relation r USING (relation_id)
WHERE r.workspace_id = :'ws'
) AS rows ORDER BY k, id, key COLLATE "C";
)sql";

class PostgresGraphLoader : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!clusterRunning()) {
            return;
        }
        dir_ = new test_support::TempDir();
        db_ = new PgDatabase("gpl");
        const std::string file = dir_->file("graph.sqlite");
        const Outcome init = initBackendFile(file);
        ASSERT_EQ(init.status, 0) << init.err;
        writeGraphs(file);
        // Values the generator leaves out: the extremes of doubles, metadata kept as a blob,
        // integers in every optional column, a money property.
        test_support::sqliteShell(
            file,
            "UPDATE graph_entity SET confidence = 4.9406564584124654e-324 WHERE entity_id = 3001;"
            "UPDATE graph_entity SET confidence = -1.7976931348623157e308 WHERE entity_id = 3002;"
            "UPDATE graph_entity SET metadata_json = CAST('{\"b\":1}' AS BLOB) "
            "  WHERE entity_id = 3003;"
            "UPDATE graph_relation SET valid_from_unix = -5, valid_to_unix = 9223372036854775807,"
            "  run_id = 7, patch_id = -9223372036854775808 WHERE relation_id % 3 = 0;"
            "UPDATE graph_relation_property SET value_number = -2.2250738585072014e-310"
            "  WHERE value_number IS NOT NULL AND relation_id % 2 = 0;"
            "UPDATE graph_relation_property SET value_type = 'money_minor', currency = 'EUR',"
            "  ref_doc_id = 12 WHERE value_integer IS NOT NULL AND relation_id % 2 = 1;");
        file_ = new std::string(file);
    }
    static void TearDownTestSuite() {
        delete db_;
        delete dir_;
        delete file_;
        db_ = nullptr;
        dir_ = nullptr;
        file_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(clusterRunning())
            << "no PostgreSQL server at " << QUELLFIN_PG_DIR << ": run the tests through ctest";
        ASSERT_NE(file_, nullptr);
    }

    static std::string sqliteRows(const std::string& file, const std::string& ws) {
        std::string sql = kSqliteDump;
        for (auto at = sql.find("@WS@"); at != std::string::npos; at = sql.find("@WS@")) {
            sql.replace(at, 4, hexOf(ws));
        }
        return test_support::sqliteShell(file, sql);
    }
    static std::string postgresRows(const std::string& ws) {
        const Outcome o = db_->run(kPostgresDump, {"ws=" + ws});
        EXPECT_EQ(o.status, 0) << o.err;
        std::string out = o.out;
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    // Every workspace's rows in PostgreSQL.
    static std::string everything() {
        std::string all;
        for (int graph = 0; graph < 3; ++graph) {
            for (int half = 0; half < 2; ++half) {
                all += postgresRows(workspaceOf(graph, half)) + "\n--\n";
            }
        }
        return all + postgresRows("three");
    }

    static test_support::TempDir* dir_;
    static PgDatabase* db_;
    static std::string* file_;
};

test_support::TempDir* PostgresGraphLoader::dir_ = nullptr;
PgDatabase* PostgresGraphLoader::db_ = nullptr;
std::string* PostgresGraphLoader::file_ = nullptr;

TEST_F(PostgresGraphLoader, CopiesEveryValueExactlyAndTheSameAgain) {
    const std::string ws = workspaceOf(1, 0);
    const std::string expected = sqliteRows(*file_, ws);
    ASSERT_GT(std::count(expected.begin(), expected.end(), '\n'), 100) << expected;
    for (int round = 0; round < 2; ++round) {
        const Outcome loaded = db_->load(*file_, ws);
        ASSERT_EQ(loaded.status, 0) << loaded.err;
        EXPECT_NE(loaded.out.find("relation properties"), std::string::npos) << loaded.out;
        EXPECT_EQ(postgresRows(ws), expected) << "round " << round;
    }
}

TEST_F(PostgresGraphLoader, AWorkspaceLoadsAndEmptiesAloneBesideAnother) {
    const std::string first = workspaceOf(2, 0);
    const std::string second = workspaceOf(2, 1);
    ASSERT_EQ(db_->load(*file_, first).status, 0);
    const std::string first_rows = postgresRows(first);
    ASSERT_EQ(first_rows, sqliteRows(*file_, first));
    ASSERT_EQ(db_->load(*file_, second).status, 0);
    EXPECT_EQ(postgresRows(second), sqliteRows(*file_, second));
    EXPECT_EQ(postgresRows(first), first_rows);
    // The second workspace loses its graph in the file; loading it again empties it here.
    const std::string copy = dir_->file("emptied.sqlite");
    std::filesystem::copy_file(*file_, copy, std::filesystem::copy_options::overwrite_existing);
    test_support::sqliteShell(
        copy,
        "PRAGMA foreign_keys = OFF; DELETE FROM graph_relation_property WHERE relation_id IN "
        "(SELECT relation_id FROM graph_relation WHERE workspace_id = CAST(X'" +
            hexOf(second) + "' AS TEXT)); DELETE FROM graph_relation WHERE workspace_id = CAST(X'" +
            hexOf(second) + "' AS TEXT); DELETE FROM graph_entity WHERE workspace_id = CAST(X'" +
            hexOf(second) + "' AS TEXT);");
    const Outcome emptied = db_->load(copy, second);
    ASSERT_EQ(emptied.status, 0) << emptied.err;
    EXPECT_NE(emptied.out.find("0 entities, 0 relations, 0 relation properties"), std::string::npos)
        << emptied.out;
    EXPECT_EQ(postgresRows(second), "");
    EXPECT_EQ(postgresRows(first), first_rows);
}

TEST_F(PostgresGraphLoader, ARefusedLoadChangesNothing) {
    const std::string ws = workspaceOf(0, 0);
    ASSERT_EQ(db_->load(*file_, ws).status, 0);
    const std::string before = everything();
    struct Case {
        // Applied to a copy of the file before the load; empty loads the file itself.
        std::string change;
        std::string workspace;
        std::string message;
    };
    const Case cases[] = {
        {"", "nope", "unknown workspace"},
        {"", "alpha\n", "unknown workspace"},
        {"UPDATE graph_entity SET deprecated_at = 1.5 WHERE entity_id = 1003", ws,
         "graph_entity 1003: deprecated_at holds a value of type real"},
        {"UPDATE graph_entity SET confidence = 'high' WHERE entity_id = 1004", ws,
         "graph_entity 1004: confidence holds a value of type text"},
        {"UPDATE graph_relation SET target_id = 'x' WHERE relation_id = 1005", ws,
         "graph_relation 1005: target_id holds a value of type text"},
        {"UPDATE graph_entity SET name = CAST(X'610062' AS TEXT) WHERE entity_id = 1006", ws,
         "graph_entity 1006: name holds a NUL byte"},
        {"UPDATE graph_entity SET name = CAST(X'61FF' AS TEXT) WHERE entity_id = 1006", ws,
         "invalid byte sequence for encoding \"UTF8\""},
        // Texts a query compares with its own, kept as blobs: SQLite never matches them.
        {"UPDATE graph_entity SET name = CAST('c6' AS BLOB) WHERE entity_id = 1006", ws,
         "graph_entity 1006: name holds a value of type blob"},
        {"UPDATE graph_entity SET entity_type = CAST('Company' AS BLOB) WHERE entity_id = 1002", ws,
         "graph_entity 1002: entity_type holds a value of type blob"},
        {"UPDATE graph_relation SET relation_type = CAST('OWNS' AS BLOB) WHERE relation_id = 1001",
         ws, "graph_relation 1001: relation_type holds a value of type blob"},
        {"UPDATE graph_relation_property SET property_key = CAST(property_key AS BLOB) "
         "WHERE rowid = (SELECT min(rowid) FROM graph_relation_property WHERE relation_id < 2000)",
         ws, ": property_key holds a value of type blob"},
        {"UPDATE graph_relation_property SET value_text = CAST(value_text AS BLOB) "
         "WHERE value_text IS NOT NULL AND relation_id < 2000",
         ws, ": value_text holds a value of type blob"},
        // Another workspace, here under ids the first one holds in PostgreSQL.
        {"INSERT INTO workspaces(id, workspace_id) VALUES ('three', 'three');"
         "UPDATE graph_entity SET workspace_id = 'three' WHERE entity_id = 1001",
         "three", "entity 1001 is loaded for workspace 'alpha' already"},
    };
    for (const Case& c : cases) {
        std::string file = *file_;
        if (!c.change.empty()) {
            file = dir_->file("changed.sqlite");
            std::filesystem::copy_file(*file_, file,
                                       std::filesystem::copy_options::overwrite_existing);
            test_support::sqliteShell(file, "PRAGMA foreign_keys = OFF; " + c.change);
        }
        const Outcome refused = db_->load(file, c.workspace);
        EXPECT_EQ(refused.status, 1) << c.change << "\n" << refused.err;
        EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
        EXPECT_EQ(everything(), before) << c.change;
    }
    // Files that are no Quellfin database, and no file at all; the missing one stays missing.
    test_support::writeFile(dir_->file("notes.txt"), "not a database\n");
    const std::string missing = dir_->file("missing.sqlite");
    for (const std::string& file : {dir_->file("notes.txt"), missing, dir_->path().string()}) {
        const Outcome refused = db_->load(file, ws);
        EXPECT_EQ(refused.status, 1) << file;
        EXPECT_NE(refused.err.find("nothing was changed"), std::string::npos) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(db_->load(*file_, "").status, 1);
    EXPECT_EQ(everything(), before);
}

} // namespace
