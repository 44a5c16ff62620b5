// The business extraction envelope: reading, writing, the summary, the sanitiser and the merge of
// batch envelopes.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "extraction/business_envelope.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace business_envelope_test {
namespace {

namespace fs = std::filesystem;
using test_support::errorOf;
using tool::readBusinessExtractionEnvelope;
using tool::writeBusinessExtractionEnvelope;

// The written form of an envelope with no rows: six lists in the writer's order, present even when
// empty. withList edits this text by searching for a key followed by `[]`, so the spelling and
// spacing here must match the writer byte for byte.
constexpr std::string_view kEmpty =
    R"({"entities_raw":[],"relations_raw":[],"entity_aliases_raw":[],"entity_documents_raw":[],"entity_chunks_raw":[],"relation_properties_raw":[]})";

// The whole written envelope with `rows` in the list `list` and the other five lists empty.
std::string withList(std::string_view list, std::string_view rows) {
    // Starts from the empty envelope and swaps one `[]` for the given rows, so the position of the
    // list comes from kEmpty. For example, `relations_raw` with `[7]` yields the kEmpty text with
    // `"relations_raw":[7]` in second place.
    std::string out(kEmpty);
    const std::string key = "\"" + std::string(list) + "\":[]";
    // The key carries both quotes and the `[]`, so a name can't match inside a longer one. A
    // misspelt list name makes find return npos, and replace then throws std::out_of_range instead
    // of handing back an unchanged envelope.
    out.replace(out.find(key), key.size(), "\"" + std::string(list) + "\":" + std::string(rows));
    return out;
}

// The sanitiser's output for an input holding only `list`: that list first, the five others
// appended in their order.
std::string sanitizedOnly(std::string_view list, std::string_view rows) {
    // Differs from withList in order: the sanitiser keeps members where the input had them and
    // appends the lists that were absent. For `relations_raw` the text starts with that list and
    // continues with `entities_raw`, `entity_aliases_raw` and so on.
    std::string out = "{\"" + std::string(list) + "\":" + std::string(rows);
    for (const char* name :
         {"entities_raw", "relations_raw", "entity_aliases_raw", "entity_documents_raw",
          "entity_chunks_raw", "relation_properties_raw"}) {
        // The list already written must be left out here, or the expected text would hold it
        // twice.
        if (name != list) {
            out += ",\"" + std::string(name) + "\":[]";
        }
    }
    return out + "}";
}

// Reads into the typed envelope and writes it again, so a difference between input and output
// shows what the reader normalises and which defaults the writer fills in.
std::string roundTrip(std::string_view text) {
    return writeBusinessExtractionEnvelope(readBusinessExtractionEnvelope(text));
}

TEST(BusinessEnvelopeReader, ReadsAndWritesByTheFieldRules) {
    // Left without its closing brace so that a case can add members after the name. entity_out
    // closes it with the values a row gets when they are absent: confidence 1 and metadata_json
    // null.
    const std::string entity = R"({"external_id":"e1","entity_type":"entity","name":"E")";
    const std::string entity_out = entity + R"(,"confidence":1,"metadata_json":null})";
    // Ends right after the colon, so each case supplies the raw token of the id. That lets `42`,
    // `"42"`, `42.0` and `4.2e1` be tried in the same row, all giving 42.
    const std::string doc = R"({"entity_external_id":"e1","doc_id":)";
    // The whole envelope expected for a document row whose id reads as the given integer. The id
    // is written as a bare number even when the input had it in quotes, and the absent role and
    // evidence_kind come out as null.
    const auto doc_out = [](std::string_view id) {
        return withList("entity_documents_raw",
                        R"([{"entity_external_id":"e1","doc_id":)" + std::string(id) +
                            R"(,"role":null,"evidence_kind":null,"confidence":1}])");
    };
    // Each pair is an input and the exact text written for it. Among the numbers, `1e-400` in
    // value_number underflows to 0 and is accepted, while value_integer reaches down to
    // -9223372036854775808, the smallest 64-bit signed value.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"{}", std::string(kEmpty)},
        {" \n{}\t", std::string(kEmpty)},
        // Unknown members are skipped at the top and in rows, whatever their value.
        {R"({"summary":{"a":[1,{"b":null}]},"entities_raw":[)" + entity + R"(,"notes":[1]}]})",
         withList("entities_raw", "[" + entity_out + "]")},
        {R"({"entities_raw":[)" + entity + R"(,"confidence":"0.7"}]})",
         withList("entities_raw", "[" + entity + R"(,"confidence":0.7,"metadata_json":null}])")},
        // Reals inside a JSON value are written as the doubles they read as, as the fields are.
        {R"({"entities_raw":[)" + entity + R"(,"metadata_json":{"z":1.50,"y":1E2,"a":[true,7]}}]})",
         withList("entities_raw",
                  "[" + entity +
                      R"(,"confidence":1,"metadata_json":{"z":1.5,"y":100,"a":[true,7]}}])")},
        // A text may come as byte values; one that is not UTF-8 goes back out as byte values.
        {R"({"entities_raw":[{"external_id":[101,49],"entity_type":"entity","name":[255]}]})",
         withList(
             "entities_raw",
             R"([{"external_id":"e1","entity_type":"entity","name":[255],"confidence":1,"metadata_json":null}])")},
        {"{\"entity_documents_raw\":[" + doc + "\"42\"}]}", doc_out("42")},
        {"{\"entity_documents_raw\":[" + doc + "42}]}", doc_out("42")},
        {"{\"entity_documents_raw\":[" + doc + "42.0}]}", doc_out("42")},
        {"{\"entity_documents_raw\":[" + doc + "4.2e1}]}", doc_out("42")},
        {"{\"entity_documents_raw\":[" + doc + "-3}]}", doc_out("-3")},
        // Exact on the digits: no double rounds the integer next to 2^53 to its neighbour.
        {"{\"entity_documents_raw\":[" + doc + "9007199254740993.0}]}",
         doc_out("9007199254740993")},
        {"{\"entity_documents_raw\":[" + doc + "\"9007199254740993e0\"}]}",
         doc_out("9007199254740993")},
        {R"({"relations_raw":[{"external_id":"r","edge_type":"x","source_external_id":"a","target_external_id":"b","valid_to":null}]})",
         withList(
             "relations_raw",
             R"([{"external_id":"r","edge_type":"x","source_external_id":"a","target_external_id":"b","valid_from":null,"valid_to":null,"confidence":1,"metadata_json":null}])")},
        {R"({"relation_properties_raw":[{"relation_external_id":"r","value_number":"1e-400","value_integer":"-9223372036854775808","value_json":"s"}]})",
         withList(
             "relation_properties_raw",
             R"([{"relation_external_id":"r","property_key":null,"property_name":null,"value_type":null,"value_text":null,"value_number":0,"value_integer":-9223372036854775808,"value_json":"s","ref_doc_id":null,"currency":null}])")},
        // Non-finite reals are written with the JSON writer's words and read back.
        {R"({"entity_aliases_raw":[{"entity_external_id":"e1","term":"t","confidence":"NaN"}]})",
         withList("entity_aliases_raw",
                  R"([{"entity_external_id":"e1","term":"t","confidence":"nan"}])")},
        {R"({"entity_aliases_raw":[{"entity_external_id":"e1","term":"t","confidence":"-inf"}]})",
         withList("entity_aliases_raw",
                  R"([{"entity_external_id":"e1","term":"t","confidence":"-inf"}])")},
    };
    // The second check feeds the written form back in and expects it unchanged. That keeps the
    // output readable by the reader and the normalisation stable, for example `"NaN"` becomes
    // `"nan"`, which must then read and write as `"nan"`.
    for (const auto& c : cases) {
        EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
        EXPECT_EQ(roundTrip(c.out), c.out) << "written form of " << c.in;
    }
}

TEST(BusinessEnvelopeReader, RefusesWhatTheRulesRefuse) {
    // Both prefixes stop in the middle of a row, and each case completes the row, the list and the
    // object itself. Only the value under test varies, so the error can't come from another
    // member.
    const std::string doc = R"({"entity_documents_raw":[{"entity_external_id":"e1","doc_id":)";
    const std::string alias = R"({"entity_aliases_raw":[{"entity_external_id":"e1","term":"t",)";
    // The error kind depends on where the reading stops. A wrong JSON type gives UnexpectedToken,
    // a string that is no number gives InvalidCharacter, a number with a fraction in an integer
    // field gives InvalidNumber, and one out of range gives Overflow. 9223372036854775808 is one
    // above the largest signed 64-bit value.
    const struct {
        std::string in;
        Error error;
    } cases[] = {
        {"[]", Error::UnexpectedToken},
        {"{", Error::UnexpectedEndOfInput},
        {"{} {}", Error::SyntaxError},
        {R"({"entities_raw":[],"entities_raw":[]})", Error::DuplicateField},
        {R"({"entities_raw":[{"external_id":"e","entity_type":"t","name":"a","name":"b"}]})",
         Error::DuplicateField},
        {R"({"entities_raw":[{"external_id":"e","entity_type":"t"}]})", Error::MissingField},
        {R"({"entities_raw":null})", Error::UnexpectedToken},
        {R"({"entities_raw":{}})", Error::UnexpectedToken},
        {R"({"entities_raw":[7]})", Error::UnexpectedToken},
        {R"({"entities_raw":[{"external_id":1,"entity_type":"t","name":"a"}]})",
         Error::UnexpectedToken},
        {doc + "42.5}]}", Error::InvalidNumber},
        {doc + "\"42.5\"}]}", Error::InvalidNumber},
        // A fraction too small for a double to keep is still a fraction.
        {doc + "9007199254740993.5}]}", Error::InvalidNumber},
        {doc + "1e-400}]}", Error::InvalidNumber},
        {doc + "null}]}", Error::UnexpectedToken},
        {doc + "\"x\"}]}", Error::InvalidCharacter},
        {doc + "9223372036854775808}]}", Error::Overflow},
        {doc + "1e19}]}", Error::Overflow},
        {alias + R"("confidence":"high"}]})", Error::InvalidCharacter},
        {alias + R"("confidence":null}]})", Error::UnexpectedToken},
        {alias + R"("confidence":true}]})", Error::UnexpectedToken},
        // Too large for a double: no real holds it.
        {alias + R"("confidence":1e400}]})", Error::Overflow},
        {alias + R"("confidence":"1e400"}]})", Error::Overflow},
    };
    // The envelope is thrown away because only the error matters. The input is streamed with a
    // failure so that the case can be told apart in the loop.
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf([&] { (void)readBusinessExtractionEnvelope(c.in); }), c.error) << c.in;
    }
}

TEST(BusinessEnvelopeReader, SummaryCountsWithoutEverFailing) {
    // The summary counts array elements without checking them as rows, so `[1,2]` counts as two
    // relations and `[null]` as one document. A list that is not an array counts 0. A repeated
    // member makes the whole text unreadable, so even its first list counts nothing.
    const struct {
        std::string_view in;
        std::uint64_t entities, relations, documents;
    } cases[] = {
        {"not json", 0, 0, 0},
        {"[1,2]", 0, 0, 0},
        {R"({"entities_raw":{},"relations_raw":[1,2]})", 0, 2, 0},
        {R"({"entities_raw":[{},{}],"entity_documents_raw":[null],"relations_raw":[]})", 2, 0, 1},
        {R"({"entities_raw":[1],"entities_raw":[1]})", 0, 0, 0},
    };
    // The call is made outside errorOf on purpose: an exception from it would fail the test, which
    // is how the promise not to throw is checked.
    for (const auto& c : cases) {
        const auto s = tool::summarizeBusinessExtractionEnvelope(c.in);
        EXPECT_EQ(s.entities, c.entities) << c.in;
        EXPECT_EQ(s.relations, c.relations) << c.in;
        EXPECT_EQ(s.entity_documents, c.documents) << c.in;
    }
    // The second argument is passed straight into json_chars, while the three counts come in the
    // order entities, relations, documents.
    EXPECT_EQ(tool::businessExtractionSummaryDetail({3, 2, 1}, 40),
              "entities=3 relations=2 entity_documents=1 json_chars=40");
}

TEST(BusinessEnvelopeSanitiser, BringsModelAnswersIntoShape) {
    // These helpers wrap the expected rows for inputs that hold just one list. Cases with more
    // than one list, or with a list that is null, spell out the full text instead because
    // sanitizedOnly can't express them.
    const auto ent = [](std::string_view rows) { return sanitizedOnly("entities_raw", rows); };
    const auto rel = [](std::string_view rows) { return sanitizedOnly("relations_raw", rows); };
    const auto docs = [](std::string_view rows) {
        return sanitizedOnly("entity_documents_raw", rows);
    };
    const auto props = [](std::string_view rows) {
        return sanitizedOnly("relation_properties_raw", rows);
    };
    // The expected texts fix member order as well as values. Members already present keep their
    // place, as entity_type does when its empty value becomes `entity`, and added ones go to the
    // end of the row. A relation lacking an id gets one built from its parts: type `owns` from
    // `p1` to `lot2` gives `owns:p1->lot2`, while a relation missing an endpoint is removed.
    const struct {
        std::string in;
        std::string out;
    } cases[] =
        {
            {"[1]", "{}"},
            {R"("text")", "{}"},
            {R"({"entities_raw":[{"external_id":"e1","type":"Household"}]})",
             R"({"entities_raw":[{"external_id":"e1","type":"Household","entity_type":"Household","name":"e1","confidence":1}],"relations_raw":[],"entity_aliases_raw":[],"entity_documents_raw":[],"entity_chunks_raw":[],"relation_properties_raw":[]})"},
            // The canonical member, even empty, hides the aliases; the first alias found is copied.
            {R"({"entities_raw":[{"external_id":"e","entity_type":"","type":"H","name":null}]})",
             ent(R"([{"external_id":"e","entity_type":"entity","type":"H","name":"e","confidence":1}])")},
            {R"({"entities_raw":[{"external_id":"e","type":"","kind":"H","name":"N"}]})",
             ent(R"([{"external_id":"e","type":"","kind":"H","name":"N","entity_type":"entity","confidence":1}])")},
            // A, B, C with A unusable: C takes A's place.
            {R"({"entities_raw":[{"external_id":5},{"external_id":"b","entity_type":"t","name":"B"},{"external_id":"c","entity_type":"t","name":"C"}]})",
             ent(R"([{"external_id":"c","entity_type":"t","name":"C","confidence":1},{"external_id":"b","entity_type":"t","name":"B","confidence":1}])")},
            {R"({"entities_raw":[{"external_id":"a","entity_type":"t","name":"A","confidence":"high","metadata_json":[1]},{"external_id":"b","entity_type":"t","name":"B","confidence":"0.4","metadata_json":{"k":1}},{"external_id":"c","entity_type":"t","name":"C","confidence":7},{"external_id":"d","entity_type":"t","name":"D","confidence":"nan"},{"external_id":"e","entity_type":"t","name":"E","confidence":1e400}]})",
             ent(R"([{"external_id":"a","entity_type":"t","name":"A","confidence":1,"metadata_json":null},{"external_id":"b","entity_type":"t","name":"B","confidence":0.4,"metadata_json":{"k":1}},{"external_id":"c","entity_type":"t","name":"C","confidence":7},{"external_id":"d","entity_type":"t","name":"D","confidence":1},{"external_id":"e","entity_type":"t","name":"E","confidence":1}])")},
            {R"({"relations_raw":[{"from":"p1","to":"lot2","type":"owns"},{"from":"p1","type":"owns"},{"source_id":"","to":"x","type":"owns"}]})",
             rel(R"([{"from":"p1","to":"lot2","type":"owns","source_external_id":"p1","target_external_id":"lot2","edge_type":"owns","external_id":"owns:p1->lot2","confidence":1}])")},
            {R"({"relations_raw":[{"external_id":"r","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":true,"valid_to":12},{"external_id":"s","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":{"y":1},"valid_to":12.9},{"external_id":"t","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":1e300,"valid_to":"x"}]})",
             rel(R"([{"external_id":"r","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":"true","valid_to":"12","confidence":1},{"external_id":"s","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":null,"valid_to":"12","confidence":1},{"external_id":"t","edge_type":"e","source_external_id":"a","target_external_id":"b","valid_from":null,"valid_to":"x","confidence":1}])")},
            // Link rows: doc ids coerced, unusable rows removed by the same swap.
            {R"({"entity_documents_raw":[{"entity_id":"e","doc_id":"12"},{"external_id":"e","doc_id":12.9},{"entity_external_id":"e","doc_id":"1_2"},{"doc_id":"12a"},{"doc_id":""},{"doc_id":true},{"doc_id":null},{"role":"r"},7,{"doc_id":1e300},{"doc_id":-3.5}]})",
             docs(
                 R"([{"entity_id":"e","doc_id":12,"entity_external_id":"e"},{"external_id":"e","doc_id":12,"entity_external_id":"e"},{"entity_external_id":"e","doc_id":12},{"doc_id":-3}])")},
            {R"({"entity_chunks_raw":[{"entity_external_id":"e","doc_id":1,"chunk_index":"x"},{"entity_external_id":"e","doc_id":1,"chunk_index":"3"}]})",
             sanitizedOnly(
                 "entity_chunks_raw",
                 R"([{"entity_external_id":"e","doc_id":1,"chunk_index":null},{"entity_external_id":"e","doc_id":1,"chunk_index":3}])")},
            {R"({"relation_properties_raw":[{"value_number":"3.5","value_integer":"12.5"},{"value_number":3,"value_integer":1e300,"ref_doc_id":"7"},{"value_number":"inf","value_integer":"-1_000"},7]})",
             props(
                 R"([{"value_number":3.5,"value_integer":null},{"value_number":3,"value_integer":null,"ref_doc_id":7},{"value_number":null,"value_integer":-1000},7])")},
            // Only absent lists are added; aliases are never dropped.
            {R"({"entities_raw":null,"entity_aliases_raw":[7,{"entity_id":"e","term":"t"}]})",
             R"({"entities_raw":null,"entity_aliases_raw":[7,{"entity_id":"e","term":"t","entity_external_id":"e"}],"relations_raw":[],"entity_documents_raw":[],"entity_chunks_raw":[],"relation_properties_raw":[]})"},
            // A chunk index met in a document row is converted by the last pass.
            {R"({"entity_documents_raw":[{"entity_external_id":"e","doc_id":1,"chunk_index":"4"}]})",
             docs(R"([{"entity_external_id":"e","doc_id":1,"chunk_index":4}])")},
        };
    // Row order follows from removal by swap: the last row moves into the gap and is examined
    // there next. In the eleven-row document case the first three rows stay, `12a` is replaced by
    // the last row with -3.5, which becomes -3, and then `""` is replaced by 1e300, 7 and the
    // others in turn, each unusable, until four rows remain.
    for (const auto& c : cases) {
        EXPECT_EQ(tool::sanitizeBusinessExtractionJson(c.in), c.out) << c.in;
    }
    // Valid JSON of the wrong shape is turned into `{}`, but text that can't be parsed still
    // raises. A repeated member counts as such even when its name is none of the known lists.
    EXPECT_EQ(errorOf([] { (void)tool::sanitizeBusinessExtractionJson(R"({"a":1,"a":2})"); }),
              Error::DuplicateField);
    EXPECT_EQ(errorOf([] { (void)tool::sanitizeBusinessExtractionJson("{"); }),
              Error::UnexpectedEndOfInput);
}

TEST(BusinessEnvelopeSanitiser, ParseReadsThroughTheSanitiser) {
    // The input uses alias members and a quoted confidence, which the strict reader would refuse.
    // Reaching typed rows therefore needs the sanitiser to run first: `type` fills entity_type,
    // the id fills the missing name and `"0.5"` becomes a number.
    const tool::BusinessExtractionEnvelope e = tool::parseBusinessExtractionEnvelopeJson(
        R"({"entities_raw":[{"external_id":"e1","type":"Household","confidence":"0.5"}],"relations_raw":[{"from":"p1","to":"lot2","type":"owns"}]})");
    // ASSERT is used because the next lines index the first row, which would be out of bounds for
    // an empty vector.
    ASSERT_EQ(e.entities_raw.size(), 1U);
    EXPECT_EQ(e.entities_raw[0].entity_type, "Household");
    EXPECT_EQ(e.entities_raw[0].name, "e1");
    EXPECT_EQ(e.entities_raw[0].confidence, 0.5);
    ASSERT_EQ(e.relations_raw.size(), 1U);
    EXPECT_EQ(e.relations_raw[0].external_id, "owns:p1->lot2");
    // A top-level array is sanitised to `{}`, which the reader takes as an envelope with six empty
    // lists.
    EXPECT_EQ(
        tool::writeBusinessExtractionEnvelope(tool::parseBusinessExtractionEnvelopeJson("[]")),
        kEmpty);
    // What the sanitiser leaves alone, the reader still refuses. An alias row `7` is kept and then
    // fails, a present but null list is not replaced by an empty one, and the chunk index `"x"` is
    // first turned into null, which the reader does not accept for that field.
    const struct {
        std::string_view in;
        Error error;
    } refusals[] = {
        {R"({"entity_aliases_raw":[7]})", Error::UnexpectedToken},
        {R"({"entity_aliases_raw":[{"entity_external_id":"e"}]})", Error::MissingField},
        {R"({"relation_properties_raw":[{"property_key":"k"}]})", Error::MissingField},
        {R"({"entity_chunks_raw":[{"entity_external_id":"e","doc_id":1,"chunk_index":"x"}]})",
         Error::UnexpectedToken},
        {R"({"entity_documents_raw":[{"entity_external_id":"e","doc_id":1,"confidence":null}]})",
         Error::UnexpectedToken},
        {R"({"entities_raw":null})", Error::UnexpectedToken},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(errorOf([&] { (void)tool::parseBusinessExtractionEnvelopeJson(r.in); }), r.error)
            << r.in;
    }
}

// ---------------------------------------------------------------------------------------------
// Merge

std::string entityRow(std::string_view id, std::string_view type) {
    // Spelled in the written form, with confidence and metadata_json filled in, so it can be
    // compared with merged output although the inputs leave both out. The name is fixed to `N`, as
    // in the merge inputs.
    return R"({"external_id":")" + std::string(id) + R"(","entity_type":")" + std::string(type) +
           R"(","name":"N","confidence":1,"metadata_json":null})";
}

// Rows with the same external_id collapse into one: the latest content at the place where the id
// first appeared. Aliases and link rows have no such key and are joined in order, duplicates
// included, hence two equal alias rows in the result.
TEST(BusinessEnvelopeMerge, LastRowWinsAtItsFirstPlaceAndOtherRowsConcatenate) {
    const std::string alias = R"({"entity_external_id":"b1","term":"T","confidence":1})";
    // Trace of the entities: part one places `b1` as building and `x` as unit, then `x` becomes
    // block within the same part. Part two adds `B1` as a new id, since case matters, and rewrites
    // `b1` to unit in first place. The order is thus b1, x, B1.
    const std::vector<std::string> parts = {
        R"({"entities_raw":[{"external_id":"b1","entity_type":"building","name":"N"},{"external_id":"x","entity_type":"unit","name":"N"},{"external_id":"x","entity_type":"block","name":"N"}],"relations_raw":[{"external_id":"r1","edge_type":"e","source_external_id":"b1","target_external_id":"ghost"}],"entity_aliases_raw":[{"entity_external_id":"b1","term":"T"}]})",
        R"({"entities_raw":[{"external_id":"B1","entity_type":"unit","name":"N"},{"external_id":"b1","entity_type":"unit","name":"N"}],"relations_raw":[{"external_id":"r1","edge_type":"f","source_external_id":"b1","target_external_id":"x"}],"entity_aliases_raw":[{"entity_external_id":"b1","term":"T"}],"entity_documents_raw":[{"entity_external_id":"b1","doc_id":12.0}]})",
    };
    const std::string merged = tool::mergeBusinessExtractionEnvelopes(parts);
    EXPECT_EQ(
        merged,
        R"({"entities_raw":[)" + entityRow("b1", "unit") + "," + entityRow("x", "block") + "," +
            entityRow("B1", "unit") +
            R"(],"relations_raw":[{"external_id":"r1","edge_type":"f","source_external_id":"b1","target_external_id":"x","valid_from":null,"valid_to":null,"confidence":1,"metadata_json":null}],"entity_aliases_raw":[)" +
            alias + "," + alias +
            R"(],"entity_documents_raw":[{"entity_external_id":"b1","doc_id":12,"role":null,"evidence_kind":null,"confidence":1}],"entity_chunks_raw":[],"relation_properties_raw":[]})");
    // Merging no parts is allowed and gives the empty envelope rather than an error.
    EXPECT_EQ(tool::mergeBusinessExtractionEnvelopes({}), kEmpty);
}

// lstat describes the path itself rather than a link's target, so a dump that was a symbolic link
// would not pass by showing the mode of the file behind it. The mask keeps the permission bits
// along with setuid, setgid and sticky, so a stray special bit fails the comparison too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(BusinessEnvelopeMerge, UnreadablePartIsDumpedPrivatelyAndNamed) {
    const test_support::TempDir dir;
    // The name the dump once had, planted as a link to a file of the user's.
    const std::string victim = dir.file("victim.txt");
    // Known content, so that any write through the planted link is visible at the end.
    test_support::writeFile(victim, "precious");
    const std::string planted = dir.file("loomcore-merge-fail-batch1.json");
    // The merge must create its dump under a fresh name and leave this link as it is. If it opened
    // the fixed name, it would follow the link and overwrite the victim.
    fs::create_symlink(victim, planted);
    const std::string progress_path = dir.file("progress.txt");
    // The progress line goes to a descriptor that the test owns and closes after the merge. The
    // file is read back only once that is done.
    const int fd = ::open(progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);

    const std::string bad = R"({"entity_aliases_raw":[7]})";
    // The middle part fails with UnexpectedToken and the third would fail with
    // UnexpectedEndOfInput. Getting the first of these shows that the merge stops at the earliest
    // unreadable part.
    const std::vector<std::string> parts = {"{}", bad, "{"};
    const auto error = errorOf([&] {
        (void)tool::mergeBusinessExtractionEnvelopes(parts, {dir.path().string(), fd});
    });
    ::close(fd);
    EXPECT_EQ(error, Error::UnexpectedToken);

    const std::string line = test_support::readFile(progress_path);
    // The batch is shown counting from one, so index 1 of three parts reads `2/3`, while the dump
    // name below uses the index itself, `batch1`. json_chars is the size of the failing part, not
    // of all parts.
    const std::string head =
        "BUSINESS_EXTRACT_PROGRESS step=merge_parse_failed batch=2/3 doc_id=0 source_ref= chars=0 "
        "merge_parse_failed err=UnexpectedToken json_chars=" +
        std::to_string(bad.size()) + " dump=";
    // This and the newline check must hold before the path is cut out: substr throws if the line
    // is shorter than the head, and the length below assumes one final newline.
    ASSERT_EQ(line.rfind(head, 0), 0U) << line;
    ASSERT_EQ(line.back(), '\n');
    // What lies between the head and the newline is the dump path, which lets the test find a file
    // whose name it can't predict.
    const std::string dump = line.substr(head.size(), line.size() - head.size() - 1);
    const std::string prefix = dir.file("loomcore-merge-fail-batch1-");
    EXPECT_EQ(dump.rfind(prefix, 0), 0U) << dump;
    // Six characters are chosen when the file is made, and `.json` adds five, so the total length
    // is the prefix plus 11.
    EXPECT_EQ(dump.size(), prefix.size() + 6 + 5) << dump;
    EXPECT_TRUE(dump.ends_with(".json")) << dump;
    // symlink_status does not follow links, so this holds only if the dump is itself a regular
    // file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dump)));
    // Read and write for the owner alone, as the dump holds the full text of the part.
    EXPECT_EQ(modeOf(dump), 0600U);
    EXPECT_EQ(test_support::readFile(dump), bad);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
    EXPECT_EQ(test_support::readFile(victim), "precious");
    // The third part was never read: one dump only.
    std::size_t dumps = 0;
    // The shorter prefix matches the planted link as well as the new dump, so the expected count
    // is two. A third match would mean that another part had been dumped.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        dumps += entry.path().filename().string().starts_with("loomcore-merge-fail-batch") ? 1 : 0;
    }
    EXPECT_EQ(dumps, 2U); // the planted link and the new dump
}

TEST(BusinessEnvelopeMerge, UnwritableDumpDirectoryKeepsTheReadError) {
    const test_support::TempDir dir;
    const std::string progress_path = dir.file("progress.txt");
    const int fd = ::open(progress_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // A part cut off after a colon: the reader needs a value and meets the end of the input.
    const std::vector<std::string> parts = {"{\"entities_raw\":"};
    const auto error = errorOf([&] {
        (void)tool::mergeBusinessExtractionEnvelopes(parts, {dir.file("missing"), fd});
    });
    ::close(fd);
    // The failure to create the dump must not replace the reason the merge failed, since the
    // caller acts on the read error.
    EXPECT_EQ(error, Error::UnexpectedEndOfInput);
    // The progress line is still written when no dump could be made. The path it names then ends
    // in the unfilled pattern `XXXXXX`, which tells a reader of the log that no such file was
    // created. The one part has index 0 and is shown as `1/1`.
    EXPECT_EQ(test_support::readFile(progress_path),
              "BUSINESS_EXTRACT_PROGRESS step=merge_parse_failed batch=1/1 doc_id=0 source_ref= "
              "chars=0 merge_parse_failed err=UnexpectedEndOfInput json_chars=" +
                  std::to_string(parts[0].size()) + " dump=" + dir.file("missing") +
                  "/loomcore-merge-fail-batch0-XXXXXX.json\n");
}

} // namespace
} // namespace business_envelope_test
