// Applying a business extraction envelope to the raw graph, its transaction and the coverage
// report, on the acme fixture.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "extraction/business_envelope.hpp"
#include "extraction/qualification_apply.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "support/acme_fixture.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace business_apply_test {
namespace {

namespace cs = collections_sqlite;
using facet_sqlite::Database;
using test_support::errorOf;
using test_support::lines;
using test_support::scalar;

// Every test gets its own fixture object, so it starts from a freshly built database and sees no
// rows left by another test. There are two ways in: apply() drives the Impl function inside a
// transaction the fixture owns and lets errors escape, while applyError() drives the public
// function, which opens its own transaction, and turns an error into a value. Tests then read the
// tables through db to compare what was stored.
class BusinessApply : public ::testing::Test {
  protected:
    tool::BusinessExtractionApplyOptions opts(std::string_view json) const {
        // No expected counts are passed, so these applies carry no coverage contract;
        // CoverageGapReport calls the report writer directly instead.
        return {.workspace_id = "acme-corp",
                .collection_id = "c1",
                .ontology_id = "acme-corp::syndic",
                .json = json,
                .expected_json = std::nullopt};
    }

    // The apply inside a transaction that is committed when it succeeds.
    tool::BusinessExtractionApplySummary apply(std::string_view json) {
        // The Impl function runs inside a transaction that the caller must open and commit. If it
        // throws, the commit line is never reached and the error goes on to the test.
        facet_sqlite::Transaction tx(db);
        const auto summary = tool::applyBusinessExtractionEnvelopeImpl(db, opts(json));
        tx.commit();
        return summary;
    }

    // Returns the error thrown by the public apply, or nullopt when it succeeds, and keeps
    // whatever it printed in last_stderr. errorOf turns the exception into a value, so the capture
    // is always ended; gtest allows only one stderr capture at a time, and one left open would
    // abort the next.
    std::optional<Error> applyError(std::string_view json) {
        testing::internal::CaptureStderr();
        const auto error =
            errorOf([&] { (void)tool::applyBusinessExtractionEnvelope(db, opts(json)); });
        last_stderr = testing::internal::GetCapturedStderr();
        return error;
    }

    // Adds up the rows of six raw graph tables, so one number compared before and after an apply
    // shows whether rows were added. An update in place does not change it, and the ontology
    // tables are not counted.
    std::int64_t graphRows() {
        return scalar(db, "SELECT (SELECT COUNT(*) FROM entities_raw) + (SELECT COUNT(*) FROM "
                          "relations_raw) + (SELECT COUNT(*) FROM entity_aliases_raw) + (SELECT "
                          "COUNT(*) FROM entity_documents_raw) + (SELECT COUNT(*) FROM "
                          "entity_chunks_raw) + (SELECT COUNT(*) FROM relation_properties_raw)");
    }

    // The order of these members matters: path is made from dir and db from path, and C++
    // initialises members in the order they are declared. Destruction runs the other way, so the
    // connection goes before the directory object.
    test_support::TempDir dir;
    std::string path = dir.file("f.db");
    // The lambda runs during construction and builds the fixture file before opening it.
    Database db = [this] {
        test_support::buildAcmeFixture(path);
        return Database::open(path);
    }();
    // Holds the output of the latest applyError() call only; apply() leaves it as it was, so it
    // must be checked right after the call it belongs to.
    std::string last_stderr;
};

TEST(BusinessNames, HumanisesEdgesAndInfersTypes) {
    // Each run of separators becomes one space and the letter after it is capitalised: "a__b"
    // gives "A B". Leading separators vanish, but a trailing one leaves its space, so "x_" gives
    // "X ". A digit stays as it is, as in "2b", and so do the non-ASCII bytes of the last case,
    // whose leading letter is not capitalised.
    const struct {
        std::string_view in, out;
    } names[] = {{"household_blue-lot:3", "Household Blue Lot 3"},
                 {"unit_2b", "Unit 2b"},
                 {"a__b", "A B"},
                 {"x_", "X "},
                 {"_-lead", "Lead"},
                 {"", ""},
                 {"\xc3\xa9t\xc3\xa9/a", "\xc3\xa9t\xc3\xa9 A"}};
    for (const auto& n : names) {
        EXPECT_EQ(tool::humanizeExternalId(n.in), n.out) << n.in;
    }
    EXPECT_EQ(tool::normalizeBusinessEdgeType("block_contains_unit"), "contains");
    EXPECT_EQ(tool::normalizeBusinessEdgeType("building_contains_shared_equipment"), "contains");
    // The match is case-sensitive: with a capital B the name is not recognised and comes back
    // unchanged.
    EXPECT_EQ(tool::normalizeBusinessEdgeType("Block_contains_unit"), "Block_contains_unit");
    // The two shared_ prefixes decide the type whatever the name says, here just "x". A household_
    // id also needs support from the name: "Household Blue" gives household, "Blue family" gives
    // nothing. The prefix is case-sensitive too, as the last row shows.
    const struct {
        std::string_view id, name;
        std::optional<std::string_view> type;
    } inferred[] = {{"shared_space_hall", "x", "shared_space"},
                    {"shared_equipment_lift", "x", "shared_equipment"},
                    {"household_12", "Household Blue", "household"},
                    {"household_12", "Blue family", std::nullopt},
                    {"Shared_space_hall", "x", std::nullopt}};
    for (const auto& i : inferred) {
        EXPECT_EQ(tool::inferEntityTypeFromExternalId(i.id, i.name), i.type) << i.id;
    }
    // Dropping the final s would give "coda_entrie", so this plural needs its own handling. A key
    // that is already singular passes through.
    EXPECT_EQ(tool::expectedKeyToEntityType("coda_entries"), "coda_entry");
    EXPECT_EQ(tool::expectedKeyToEntityType("unit"), "unit");
}

TEST_F(BusinessApply, WritesEveryListResolvingReferences) {
    // This row is planted so that lot2 in the envelope below meets an entity with the same type
    // and name but another external id.
    cs::upsertEntityRawAutoWith(db, nullptr,
                                {.workspace_id = "acme-corp",
                                 .ontology_id = "acme-corp::syndic",
                                 .external_id = "old-unit",
                                 .entity_type = "unit",
                                 .name = "Lot 2"});
    // One envelope exercises all six lists together. block_a-1 and ghost_x appear only as relation
    // endpoints, so they have to be created as placeholders. lot2 ends up stored under old-unit,
    // so later rows that say lot2 can only be resolved if the apply remembers where that id went.
    const auto summary = apply(
        R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"B1","confidence":0.9,"metadata_json":[1,"x"]},{"external_id":"lot2","entity_type":"unit","name":"Lot 2"}],
            "relations_raw":[{"external_id":"r1","edge_type":"building_contains_block","source_external_id":"b1","target_external_id":"block_a-1","confidence":0.9,"valid_from":"2020"},
                             {"external_id":"r2","edge_type":"contains","source_external_id":"old-unit","target_external_id":"block_a-1","confidence":0.1},
                             {"external_id":"r3","edge_type":"unknown_edge","source_external_id":"ghost_x","target_external_id":"lot2"}],
            "entity_aliases_raw":[{"entity_external_id":"b1","term":"Building one"},{"entity_external_id":"old-unit","term":"L2","confidence":0.5}],
            "entity_documents_raw":[{"entity_external_id":"b1","doc_id":7,"evidence_kind":"mention"},{"entity_external_id":"lot2","doc_id":8,"role":"subject","evidence_kind":"x"}],
            "entity_chunks_raw":[{"entity_external_id":"b1","doc_id":7,"chunk_index":0}],
            "relation_properties_raw":[{"relation_external_id":"r1","property_name":"share","value_type":"percentage","value_number":12.5,"currency":"EUR"},
                                       {"relation_external_id":"r1","property_key":"price","value_type":"money","value_integer":100,"currency":"EUR","value_json":{"a":1}},
                                       {"relation_external_id":"r2","property_key":"doc","value_type":"doc_ref","ref_doc_id":7,"value_json":{"a":[1]}}]})");
    // The summary counts envelope rows, not table rows: entities is 2 although entities_raw ends
    // up with four, namely the seeded unit, b1 and two placeholders.
    EXPECT_EQ(summary.entities, 2U);
    EXPECT_EQ(summary.relations, 3U);
    EXPECT_EQ(summary.aliases, 2U);
    EXPECT_EQ(summary.entity_documents, 2U);
    EXPECT_EQ(summary.entity_chunks, 1U);
    EXPECT_EQ(summary.relation_properties, 3U);
    // lot2 has the type and name of old-unit: that entity is updated and keeps its external id.
    EXPECT_EQ(
        lines(db, "SELECT external_id, entity_type, name, confidence, metadata_json FROM "
                  "entities_raw ORDER BY entity_id"),
        (std::vector<std::string>{
            "'old-unit'|'unit'|'Lot 2'|r3ff0000000000000|'{}'",
            "'b1'|'building'|'B1'|r3feccccccccccccd|'[1,\"x\"]'",
            "'block_a-1'|'block'|'Block A 1'|r3fd999999999999a|'{\"inferred_placeholder\":true,"
            "\"missing_external_id\":\"block_a-1\",\"relation_external_id\":\"r1\",\"edge_type\":"
            "\"contains\",\"endpoint_side\":\"target\"}'",
            "'ghost_x'|'entity'|'Ghost X'|r3fd999999999999a|'{\"inferred_placeholder\":true,"
            "\"missing_external_id\":\"ghost_x\",\"relation_external_id\":\"r3\",\"edge_type\":"
            "\"unknown_edge\",\"endpoint_side\":\"source\"}'"}));
    // The joins turn stored entity ids back into external ids, which shows where each endpoint
    // really landed: r3 was sent with target lot2 and points at old-unit. A missing valid_from
    // stays NULL.
    EXPECT_EQ(lines(db, "SELECT r.external_id, r.edge_type, s.external_id, t.external_id, "
                        "r.valid_from, r.confidence FROM relations_raw r JOIN entities_raw s ON "
                        "s.entity_id = r.source_entity_id JOIN entities_raw t ON t.entity_id = "
                        "r.target_entity_id ORDER BY r.relation_id"),
              (std::vector<std::string>{
                  "'r1'|'contains'|'b1'|'block_a-1'|'2020'|r3feccccccccccccd",
                  "'r2'|'contains'|'old-unit'|'block_a-1'|NULL|r3fb999999999999a",
                  "'r3'|'unknown_edge'|'ghost_x'|'old-unit'|NULL|r3ff0000000000000"}));
    EXPECT_EQ(lines(db, "SELECT e.external_id, a.term FROM entity_aliases_raw a JOIN entities_raw "
                        "e USING(entity_id) ORDER BY a.term"),
              (std::vector<std::string>{"'b1'|'Building one'", "'old-unit'|'L2'"}));
    // When a row has no role, its evidence_kind is stored as the role, hence "mention" for b1.
    // When both are present the role wins, so lot2 gets "subject" and not "x". The collection
    // comes from the options, since the rows name none.
    EXPECT_EQ(lines(db, "SELECT e.external_id, d.collection_id, d.doc_id, d.role FROM "
                        "entity_documents_raw d JOIN entities_raw e USING(entity_id) ORDER BY "
                        "d.doc_id"),
              (std::vector<std::string>{"'b1'|'c1'|7|'mention'", "'old-unit'|'c1'|8|'subject'"}));
    EXPECT_EQ(lines(db, "SELECT doc_id, chunk_index, role FROM entity_chunks_raw"),
              (std::vector<std::string>{"7|0|NULL"}));
    // The share row was sent with property_name instead of property_key, and either spelling fills
    // the key. value_json is kept as text in value_text. The currency survives on the money row
    // but is dropped from the percentage row, although both sent EUR.
    EXPECT_EQ(lines(db, "SELECT property_key, value_type, value_text, value_integer, ref_doc_id, "
                        "currency FROM relation_properties_raw ORDER BY property_key"),
              (std::vector<std::string>{"'doc'|'doc_ref'|'{\"a\":[1]}'|NULL|7|NULL",
                                        "'price'|'money_minor'|'{\"a\":1}'|100|NULL|'EUR'",
                                        "'share'|'percentage_bp'|NULL|NULL|NULL|NULL"}));
    // The comparison is done in SQL so that the helper reads back a plain integer. The number is
    // stored as sent, 12.5, even though the type word changed to percentage_bp.
    EXPECT_EQ(scalar(db, "SELECT value_number = 12.5 FROM relation_properties_raw WHERE "
                         "property_key = 'share'"),
              1);
}

TEST_F(BusinessApply, EntityTypesAreInferredAndChecked) {
    // The type that gets checked against the ontology is the inferred one, so household has to be
    // registered before household_13, sent as a unit, can be stored as a household.
    cs::ensureEntityType(db, {.ontology_id = "acme-corp::syndic", .entity_type = "household"});
    apply(
        R"({"entities_raw":[{"external_id":"household_12","entity_type":"unit","name":"Blue family"},{"external_id":"household_13","entity_type":"unit","name":"Household Blue"}]})");
    EXPECT_EQ(lines(db, "SELECT external_id, entity_type FROM entities_raw ORDER BY external_id"),
              (std::vector<std::string>{"'household_12'|'unit'", "'household_13'|'household'"}));

    // shared_space_hall typed room: the inferred type decides, and the ontology lacks it.
    cs::ensureEntityType(db, {.ontology_id = "acme-corp::syndic", .entity_type = "room"});
    // The same envelope is applied twice, first refused and then accepted, so the only difference
    // between the two runs is the type registered in between.
    const std::string hall =
        R"({"entities_raw":[{"external_id":"shared_space_hall","entity_type":"room","name":"Hall"}]})";
    EXPECT_EQ(applyError(hall), Error::InvalidEntityType);
    // A type refusal has its own reason, invalid_entity_type, whereas the errors in
    // RefusalsRollBackWithOneLine report apply_failed. The envelope is embedded as an escaped JSON
    // string, which keeps the whole report on one line.
    EXPECT_EQ(last_stderr, "BUSINESS_EXTRACTION_APPLY_FAILURE_JSON={\"reason\":\"invalid_entity_"
                           "type\",\"error_name\":\"InvalidEntityType\",\"envelope_json\":" +
                               std::string("\"") +
                               "{\\\"entities_raw\\\":[{\\\"external_id\\\":"
                               "\\\"shared_space_hall\\\",\\\"entity_type\\\":\\\"room\\\","
                               "\\\"name\\\":\\\"Hall\\\"}]}\"}\n");
    cs::ensureEntityType(db, {.ontology_id = "acme-corp::syndic", .entity_type = "shared_space"});
    apply(hall);
    EXPECT_EQ(test_support::text(db, "SELECT entity_type FROM entities_raw WHERE external_id = "
                                     "'shared_space_hall'"),
              "shared_space");

    // An ontology without entity types refuses the first entity but takes an envelope without.
    cs::ensureOntology(db, {.ontology_id = "bare", .name = "bare"});
    // Runs the Impl function against the bare ontology in a transaction that is never committed,
    // since only the resulting error matters.
    const auto bare = [this](std::string_view json) {
        auto o = opts(json);
        o.ontology_id = "bare";
        return errorOf([&] {
            facet_sqlite::Transaction tx(db);
            (void)tool::applyBusinessExtractionEnvelopeImpl(db, o);
        });
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(bare(R"({"entities_raw":[{"external_id":"u","entity_type":"unit","name":"U"}]})"),
              Error::InvalidEntityType);
    (void)testing::internal::GetCapturedStderr();
    // household_12 was committed by the first apply under the other ontology. It is still found
    // here, because entities are looked up by workspace and external id.
    EXPECT_EQ(bare(R"({"entity_aliases_raw":[{"entity_external_id":"household_12","term":"t"}]})"),
              std::nullopt);
}

TEST_F(BusinessApply, PropertyValueTypes) {
    // Creates relation r, which the property rows below need; without it they would fail with
    // NotFound before saying anything about types.
    apply(
        R"({"entities_raw":[{"external_id":"a","entity_type":"unit","name":"A"},{"external_id":"b","entity_type":"unit","name":"B"}],"relations_raw":[{"external_id":"r","edge_type":"e","source_external_id":"a","target_external_id":"b"}]})");
    const struct {
        std::optional<std::string_view> word;
        std::string_view stored;
    } cases[] = {
        {std::nullopt, "text"},
        {"text", "text"},
        {"string", "text"},
        {"date", "text"},
        {"datetime", "text"},
        {"number", "number"},
        {"float", "number"},
        {"integer", "number"},
        {"decimal", "number"},
        {"percentage", "percentage_bp"},
        {"percentage_bp", "percentage_bp"},
        {"money", "money_minor"},
        {"currency", "money_minor"},
        {"money_minor", "money_minor"},
        {"date_unix", "date_unix"},
        {"doc_ref", "doc_ref"},
        {"document_ref", "doc_ref"},
        {"uri", "uri"},
        {"url", "uri"},
    };
    // Every pass writes the same relation and key, so the row must be overwritten for the
    // unfiltered SELECT to show the new type. A type left over from the previous pass would show
    // up wherever the expected value changes.
    for (const auto& c : cases) {
        // A missing word is written as a bare JSON null, not as a quoted string, to reach the
        // default type, text.
        const std::string type = c.word ? "\"" + std::string(*c.word) + "\"" : "null";
        apply(
            R"({"relation_properties_raw":[{"relation_external_id":"r","property_key":"k","value_type":)" +
            type + R"(,"value_text":"v"}]})");
        EXPECT_EQ(test_support::text(db, "SELECT value_type FROM relation_properties_raw"),
                  c.stored)
            << type;
    }
    // An empty string is not treated like null: null means text, while "" is refused. Case counts
    // as well, so "Text" fails where "text" is accepted.
    for (const char* bad : {"\"weird\"", "\"\"", "\"Text\""}) {
        EXPECT_EQ(
            applyError(
                R"({"relation_properties_raw":[{"relation_external_id":"r","property_key":"k","value_type":)" +
                std::string(bad) + "}]}"),
            Error::InvalidArguments)
            << bad;
    }
}

TEST_F(BusinessApply, RefusalsRollBackWithOneLine) {
    // Commits entity a and relation r, so that each case below can refer to existing rows and fail
    // for just the one thing it gets wrong.
    apply(
        R"({"entities_raw":[{"external_id":"a","entity_type":"unit","name":"A"}],"relations_raw":[{"external_id":"r","edge_type":"e","source_external_id":"a","target_external_id":"a"}]})");
    const std::int64_t before = graphRows();
    // A valid entity placed ahead of a bad row in a later list. If the apply kept the part done
    // before the failure, this entity would raise the row count.
    const std::string ok_entity = R"({"external_id":"n","entity_type":"unit","name":"N"})";
    // Malformed values and absent targets give different errors: doc_id -1 is InvalidArguments,
    // 999 is NotFound. The chunk index 4294967296 is 2^32, one more than 32 unsigned bits can
    // hold; cut to 32 bits it would become 0, and chunk 0 of doc 7 exists, so it must be refused
    // rather than wrapped. An unknown entity is an error for aliases and chunks, unlike relation
    // endpoints, which become placeholders.
    const struct {
        std::string rows;
        Error error;
    } cases[] = {
        {R"("entities_raw":[{"external_id":"","entity_type":"unit","name":"E"}])",
         Error::InvalidArguments},
        {R"("entities_raw":[{"external_id":"e","entity_type":"unit","name":"E","confidence":"nan"}])",
         Error::InvalidNumber},
        {R"("entities_raw":[)" + ok_entity +
             R"(],"relations_raw":[{"external_id":"r2","edge_type":"e","source_external_id":"","target_external_id":"a"}])",
         Error::InvalidArguments},
        {R"("relations_raw":[{"external_id":"r2","edge_type":"e","source_external_id":"a","target_external_id":""}])",
         Error::InvalidArguments},
        {R"("relations_raw":[{"external_id":"","edge_type":"e","source_external_id":"a","target_external_id":"a"}])",
         Error::InvalidArguments},
        {R"("relations_raw":[{"external_id":"r2","edge_type":"e","source_external_id":"a","target_external_id":"z","confidence":"inf"}])",
         Error::InvalidNumber},
        {R"("entities_raw":[)" + ok_entity +
             R"(],"entity_aliases_raw":[{"entity_external_id":"ghost","term":"t"}])",
         Error::NotFound},
        {R"("entity_aliases_raw":[{"entity_external_id":"a","term":"t","confidence":"-inf"}])",
         Error::InvalidNumber},
        {R"("entity_documents_raw":[{"entity_external_id":"a","doc_id":-1}])",
         Error::InvalidArguments},
        {R"("entity_documents_raw":[{"entity_external_id":"a","doc_id":999}])", Error::NotFound},
        // Doc 7 of c2 exists, but not in the collection applied to... and c1's doc 7 chunk 5 not.
        {R"("entity_chunks_raw":[{"entity_external_id":"a","doc_id":7,"chunk_index":5}])",
         Error::NotFound},
        {R"("entity_chunks_raw":[{"entity_external_id":"a","doc_id":7,"chunk_index":4294967296}])",
         Error::InvalidArguments},
        {R"("entity_chunks_raw":[{"entity_external_id":"a","doc_id":7,"chunk_index":-1}])",
         Error::InvalidArguments},
        {R"("entity_chunks_raw":[{"entity_external_id":"ghost","doc_id":7,"chunk_index":0}])",
         Error::NotFound},
        {R"("relation_properties_raw":[{"relation_external_id":"nope","property_key":"k"}])",
         Error::NotFound},
        {R"("relation_properties_raw":[{"relation_external_id":"r"}])", Error::InvalidArguments},
        {R"("relation_properties_raw":[{"relation_external_id":"r","property_key":"k","ref_doc_id":-1}])",
         Error::InvalidArguments},
        {R"("relation_properties_raw":[{"relation_external_id":"r","property_key":"k","value_number":"nan"}])",
         Error::InvalidNumber},
        {R"("relation_properties_raw":[{"relation_external_id":"r","property_key":"k","value_number":"-inf"}])",
         Error::InvalidNumber},
        {R"("entities_raw":[{"external_id":"n"}])", Error::MissingField},
    };
    for (const auto& c : cases) {
        const std::string json = "{" + c.rows + "}";
        // This call must come first, since it fills last_stderr and makes the attempt whose effect
        // on the row count is checked next.
        EXPECT_EQ(applyError(json), c.error) << json;
        EXPECT_EQ(graphRows(), before) << json;
        EXPECT_EQ(
            last_stderr, "BUSINESS_EXTRACTION_APPLY_FAILURE_JSON={\"reason\":\"apply_"
                         "failed\",\"error_name\":\"" +
                             std::string(errorName(c.error)) + "\",\"envelope_json\":" +
                             [&] {
                                 // The expected text is escaped by the JSON writer, because the
                                 // envelopes are full of quotes and differ from case to case.
                                 std::string quoted;
                                 json_writer::appendEscapedString(quoted, json);
                                 return quoted;
                             }() +
                             "}\n")
            << json;
    }
    // Only a negative ref_doc_id is refused: it names no collection to check.
    apply(
        R"({"relation_properties_raw":[{"relation_external_id":"r","property_key":"k","ref_doc_id":999}]})");
    // A connection already inside a transaction fails at BEGIN with nothing applied.
    db.exec("BEGIN");
    testing::internal::CaptureStderr();
    // The envelope is empty, so no row in it can be the cause of the error.
    EXPECT_EQ(errorOf([&] { (void)tool::applyBusinessExtractionEnvelope(db, opts("{}")); }),
              Error::ExecFailed);
    (void)testing::internal::GetCapturedStderr();
    // The failed BEGIN leaves the outer transaction open, so the test has to end it itself.
    db.exec("ROLLBACK");
}

TEST_F(BusinessApply, CoverageGapReport) {
    // Nine units are the actual count that the contracts below are measured against.
    for (int i = 0; i < 9; ++i) {
        cs::upsertEntityRawAutoWith(db, nullptr,
                                    {.workspace_id = "acme-corp",
                                     .ontology_id = "acme-corp::syndic",
                                     .external_id = "u" + std::to_string(i),
                                     .entity_type = "unit",
                                     .name = "U" + std::to_string(i)});
    }
    // The type is stored under the plural word itself, which sets up the fallback case where the
    // singular form matches no entity.
    cs::upsertEntityRawAutoWith(db, nullptr,
                                {.workspace_id = "acme-corp",
                                 .ontology_id = "acme-corp::syndic",
                                 .external_id = "l",
                                 .entity_type = "lease_contracts",
                                 .name = "L"});
    // A gap is reported when the expected count is above the actual one: 12 against 9 is printed,
    // 9 against 9 is not. Fractions are cut, so 12.9 counts as 12. Strings, null, negative and
    // huge numbers are skipped, and gaps keep the order of the contract's keys. A type without
    // entities counts as 0, as cellars shows.
    const struct {
        std::string_view contract;
        std::string_view line;
    } cases[] = {
        {R"({"counts":{"units":12}})", R"(COVERAGE_GAP_JSON={"units":{"expected":12,"actual":9}})"
                                       "\n"},
        {R"({"counts":{"units":9}})", ""},
        {R"({"counts":{"unit":10,"blocks":"3","units":12.9,"cellars":2,"x":-1,"y":1e30,"z":null}})",
         R"(COVERAGE_GAP_JSON={"unit":{"expected":10,"actual":9},"units":{"expected":12,"actual":9},"cellars":{"expected":2,"actual":0}})"
         "\n"},
        // The mapped type has no entity, so the key itself is counted.
        {R"({"counts":{"lease_contracts":2}})",
         R"(COVERAGE_GAP_JSON={"lease_contracts":{"expected":2,"actual":1}})"
         "\n"},
        {R"([1])", ""},
        {R"({"totals":{"units":99}})", ""},
        {R"({"counts":[1]})", ""},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("gap.txt");
        // The same file name serves every case, so it is truncated on opening; otherwise text from
        // an earlier report could remain and spoil the comparison.
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        tool::writeCoverageGapReport(db, "acme-corp", c.contract, fd);
        ::close(fd);
        // Where no gap is expected the file must be completely empty, without even a newline or an
        // empty object.
        EXPECT_EQ(test_support::readFile(out), c.line) << c.contract;
    }
    // Only text that is not JSON raises an error; valid JSON of the wrong shape, such as [1]
    // above, just produces no report.
    EXPECT_EQ(errorOf([&] { tool::writeCoverageGapReport(db, "acme-corp", "nope", 2); }),
              Error::SyntaxError);
}

// Each entry pairs a statement with its table and the index search expected in the query plan,
// including the columns it is narrowed by. SQLite numbers automatic indexes by the order of the
// table's key and unique constraints, so reordering those would change the names here. The two
// look-ups by external id are spelled out as text, so a change to such a query elsewhere has to be
// repeated here by hand.
TEST_F(BusinessApply, HotStatementsUseIndexes) {
    namespace sql = tool::business_sql;
    // The type set, the placeholder types, the coverage count, the look-ups by external id and
    // the document checks run once per row or per call.
    const test_support::IndexedPlan plans[] = {
        {std::string(sql::kEntityTypes), "ontology_entity_types",
         "sqlite_autoindex_ontology_entity_types_1 (ontology_id=?)"},
        {std::string(sql::kSourceEndpointType), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1 (ontology_id=? AND edge_type=?)"},
        {std::string(sql::kTargetEndpointType), "ontology_edge_types",
         "sqlite_autoindex_ontology_edge_types_1 (ontology_id=? AND edge_type=?)"},
        {std::string(sql::kEntityTypeCounts), "entities_raw",
         "sqlite_autoindex_entities_raw_2 (workspace_id=?)"},
        {"SELECT entity_id FROM entities_raw WHERE workspace_id = ?1 AND external_id = ?2",
         "entities_raw", "sqlite_autoindex_entities_raw_1 (workspace_id=? AND external_id=?)"},
        {"SELECT relation_id FROM relations_raw WHERE workspace_id = ?1 AND external_id = ?2",
         "relations_raw", "sqlite_autoindex_relations_raw_1 (workspace_id=? AND external_id=?)"},
        {std::string(qualification_apply::sql::kDocumentExists), "documents_raw",
         "sqlite_autoindex_documents_raw_1 (workspace_id=? AND collection_id=? AND doc_id=?)"},
        {std::string(qualification_apply::sql::kChunkExists), "chunks_raw",
         "sqlite_autoindex_chunks_raw_1 (workspace_id=? AND collection_id=? AND doc_id=? AND "
         "chunk_index=?)"},
    };
    test_support::expectIndexedPlans(db, plans);
}

} // namespace
} // namespace business_apply_test
