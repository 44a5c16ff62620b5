// The gap-rules file: its reader and its import into graph_gap_rules.
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "quality/graph_diagnostics.hpp"

namespace graph_diagnostics {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
using json_reader::Kind;
using json_reader::ObjectReader;
using json_reader::Value;

// The integer a JSON number lexeme denotes: 3.0, 30e-1 and 3e0 all give 3.
std::int64_t integralLexeme(std::string_view lexeme) {
    // A negative count may reach a magnitude one larger than a positive one, which is the range of
    // std::int64_t: 9223372036854775807 and -9223372036854775808 pass, 9223372036854775808
    // overflows.
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
    const decimal::Signed whole = decimal::wholeNumber(lexeme, kMaxPositive, kMaxPositive + 1);
    // Overflow is picked out first because the next test takes in every remaining problem and
    // reports it as a fraction.
    if (whole.problem == decimal::Problem::overflow) {
        raise(Error::Overflow, "count out of range: " + std::string(lexeme));
    }
    if (whole.problem != decimal::Problem::none) {
        raise(Error::InvalidNumber, "count has a fraction: " + std::string(lexeme));
    }
    return whole.value();
}

std::optional<std::int64_t> optionalCount(ObjectReader& reader, std::string_view key) {
    const Value* value = reader.optionalValue(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    return ruleCount(*value);
}

// The fallback stands in only when the reader hands back no text; an empty string it does hand
// back is kept as it is.
std::string optionalTextOr(ObjectReader& reader, std::string_view key, std::string_view fallback) {
    std::optional<std::string> text = reader.optionalText(key);
    return text ? std::move(*text) : std::string(fallback);
}

// Turns one object of the "rules" array into a row, filling in defaults but judging only
// metadata_json. Whether the direction is known, the names are non-empty and an ontology and
// workspace can be found is left to checkRulesEnvelope, which can also see the envelope.
RuleImportRow readRow(const Value& object) {
    ObjectReader reader(object);
    RuleImportRow row;
    row.rule_id = reader.text("rule_id");
    row.ontology_id = reader.optionalText("ontology_id");
    row.workspace_id = reader.optionalText("workspace_id");
    row.entity_type = reader.text("entity_type");
    row.relation_type = reader.text("relation_type");
    row.direction = optionalTextOr(reader, "direction", "out");
    row.target_entity_type = reader.optionalText("target_entity_type");
    // A missing min_count becomes 1, while a missing max_count stays empty, so "no upper bound
    // given" remains distinct from any number.
    row.min_count = optionalCount(reader, "min_count").value_or(1);
    row.max_count = optionalCount(reader, "max_count");
    row.severity = optionalTextOr(reader, "severity", "warning");
    row.label = reader.text("label");
    row.metadata_json = optionalTextOr(reader, "metadata_json", "{}");
    row.enabled = reader.optionalBoolean("enabled").value_or(true);
    reader.finish();
    // Every report of the workspace reads the rule's filter out of this text: one that does not
    // parse would make them all fail, far from the file that brought it.
    json_reader::checkStoredJson(row.metadata_json, json_reader::StoredJsonKinds::object);
    return row;
}

} // namespace

// Accepts a count as a JSON number or as a string holding one, so 7, "7" and "7.0" all give 7.
// Both forms end in integralLexeme and share its range and fraction rules.
std::int64_t ruleCount(const Value& value) {
    if (value.kind == Kind::number) {
        return integralLexeme(value.text);
    }
    if (value.kind != Kind::string) {
        raise(Error::UnexpectedToken, "a count must be a number or a string holding one");
    }
    // The string must hold exactly one JSON number, nothing around it.
    const std::string& text = value.text;
    // JSON allows these four whitespace characters around a value, so the parser alone would let "
    // 3 " through.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) {
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    Value number;
    try {
        number = json_reader::parse(text);
    } catch (const Failure&) {
        // A syntax error inside the string is turned into the error of a bad count, with the
        // offending text in the message.
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    // Text such as "true" or "[1]" parses as JSON without being a number. A quoted number inside
    // the string is refused here too, since strings are unwrapped only once.
    if (number.kind != Kind::number) {
        raise(Error::InvalidNumber, "not a number: " + text);
    }
    return integralLexeme(number.text);
}

// Checks the shape of the file only; the rules that tie rows to the envelope are checked by
// checkRulesEnvelope. A missing "rules" gives an envelope without rows, not an error.
RuleImportEnvelope parseRulesJson(std::string_view text) {
    const Value root = json_reader::parse(text);
    ObjectReader reader(root);
    RuleImportEnvelope envelope;
    envelope.ontology_id = reader.optionalText("ontology_id");
    envelope.workspace_id = reader.optionalText("workspace_id");
    envelope.validation_mode = optionalTextOr(reader, "validation_mode", "warn");
    if (const Value* rules = reader.optionalValue("rules"); rules != nullptr) {
        if (rules->kind != Kind::array) {
            raise(Error::UnexpectedToken, "rules must be an array of objects");
        }
        envelope.rules.reserve(rules->items.size());
        // File order is kept, and it matters: the first rule's ontology can stand in for a missing
        // envelope ontology.
        for (const Value& item : rules->items) {
            envelope.rules.push_back(readRow(item));
        }
    }
    envelope.replace = reader.optionalBoolean("replace").value_or(false);
    reader.finish();
    return envelope;
}

bool gapRuleReferencesOntology(const Database& db, const RuleImportRow& row,
                               std::string_view ontology_id) {
    if (!rowExists2(db, sql::kOntologyEntityTypeExists, ontology_id, row.entity_type)) {
        return false;
    }
    if (!rowExists2(db, sql::kOntologyEdgeTypeExists, ontology_id, row.relation_type)) {
        return false;
    }
    // A rule without a target type has nothing more to look up and passes; the short circuit also
    // keeps the empty optional from being dereferenced.
    return !row.target_entity_type ||
           rowExists2(db, sql::kOntologyEntityTypeExists, ontology_id, *row.target_entity_type);
}

// Must pass before importRulesJson picks each row's ontology and workspace, because that code
// dereferences the optionals without testing them again. It reads no database, so a refusal here
// comes before any write.
void checkRulesEnvelope(const RuleImportEnvelope& envelope) {
    if (envelope.rules.empty()) {
        return;
    }
    // The early return above guarantees that front() exists. Only the first rule is consulted: if
    // neither it nor the envelope names an ontology, the file is refused even when a later rule
    // names one.
    const std::optional<std::string>& envelope_ontology =
        envelope.ontology_id ? envelope.ontology_id : envelope.rules.front().ontology_id;
    if (!envelope_ontology || envelope_ontology->empty()) {
        raise(Error::InvalidArguments, "the rules name no ontology");
    }
    if (envelope.validation_mode != "strict" && envelope.validation_mode != "warn") {
        raise(Error::InvalidArguments, "validation_mode must be warn or strict");
    }
    // The replacing delete is bound to the envelope's workspace, and a row's own workspace_id does
    // not stand in for it.
    if (envelope.replace && !envelope.workspace_id) {
        raise(Error::MissingWorkspace, "replace needs the file's workspace_id");
    }
    for (const RuleImportRow& row : envelope.rules) {
        if (row.rule_id.empty() || row.entity_type.empty() || row.relation_type.empty() ||
            row.label.empty()) {
            raise(Error::InvalidArguments, "rule_id, entity_type, relation_type and label "
                                           "must not be empty");
        }
        if (!Direction::parse(row.direction)) {
            raise(Error::InvalidArguments, "direction must be out, in or either");
        }
        // The first rule's ontology is not a default for the others. With no envelope ontology, a
        // first rule naming "a" and a second naming none, the test before the loop passes and the
        // second rule is refused here.
        if (!row.ontology_id && !envelope.ontology_id) {
            raise(Error::InvalidArguments, "rule " + row.rule_id + " names no ontology");
        }
        if (!row.workspace_id && !envelope.workspace_id) {
            raise(Error::MissingWorkspace, "rule " + row.rule_id + " names no workspace");
        }
    }
}

// Parses, checks, then writes all rows in one transaction. The result is the number of rules in
// the file, so a rule id listed twice counts twice.
std::uint64_t importRulesJson(const Database& db, std::string_view text) {
    const RuleImportEnvelope envelope = parseRulesJson(text);
    // Returns before the envelope checks and before the delete, so a file with "replace" set but
    // no rules removes nothing.
    if (envelope.rules.empty()) {
        return 0;
    }
    checkRulesEnvelope(envelope);
    // The same choice as in checkRulesEnvelope, which has proved that one of the two is present.
    // It is used only by the delete below.
    const std::string& envelope_ontology =
        envelope.ontology_id ? *envelope.ontology_id : *envelope.rules.front().ontology_id;
    const bool strict = envelope.validation_mode == "strict";

    // Opened before the delete so that removal and upserts take effect together: when a row
    // raises, commit is not reached and the old rules remain.
    facet_sqlite::Transaction transaction(db);
    // Runs before the upserts, or it would remove the new rows as well. It is bound to one
    // ontology and one workspace, while rows naming others of their own are simply upserted.
    if (envelope.replace) {
        Statement remove(db, sql::kDeleteRules);
        remove.bindText(1, envelope_ontology);
        remove.bindText(2, *envelope.workspace_id);
        remove.stepDone();
    }
    Statement upsert(db, sql::kUpsertRule);
    for (const RuleImportRow& row : envelope.rules) {
        const std::string& ontology_id = row.ontology_id ? *row.ontology_id : *envelope.ontology_id;
        const std::string& workspace_id =
            row.workspace_id ? *row.workspace_id : *envelope.workspace_id;
        // Looked up in strict mode alone, against the row's own ontology when it names one. A
        // failure at the third rule also undoes the first two.
        if (strict && !gapRuleReferencesOntology(db, row, ontology_id)) {
            raise(Error::InvalidArguments,
                  "rule " + row.rule_id + " names a type its ontology does not have");
        }
        // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps
        // the old bindings, so all thirteen parameters are bound again for each row.
        upsert.reset();
        upsert.bindText(1, row.rule_id);
        upsert.bindText(2, ontology_id);
        upsert.bindText(3, workspace_id);
        upsert.bindText(4, row.entity_type);
        upsert.bindText(5, row.relation_type);
        upsert.bindText(6, row.direction);
        upsert.bindOptionalText(7, row.target_entity_type);
        upsert.bindInt64(8, row.min_count);
        upsert.bindOptionalInt64(9, row.max_count);
        upsert.bindText(10, row.severity);
        upsert.bindText(11, row.label);
        upsert.bindInt64(12, row.enabled ? 1 : 0);
        upsert.bindText(13, row.metadata_json);
        upsert.stepDone();
        // No change means the rule id exists under another workspace: rewriting it would change
        // that workspace's rules, which the backend's import route must never do.
        if (db.changes() == 0) {
            raise(Error::WorkspaceMismatch,
                  "rule " + row.rule_id + " belongs to another workspace");
        }
    }
    transaction.commit();
    return envelope.rules.size();
}

// ---------------------------------------------------------------------------------------------
// The backend's rule delete

RuleDeleteEnvelope parseRuleDeleteJson(std::string_view text) {
    const Value root = json_reader::parse(text);
    ObjectReader reader(root);
    RuleDeleteEnvelope envelope;
    // Read as a required value, unlike the optional "rules" of the import.
    const Value& ids = reader.value("rule_ids");
    if (ids.kind != Kind::array) {
        raise(Error::UnexpectedToken, "rule_ids must be an array of strings");
    }
    envelope.rule_ids.reserve(ids.items.size());
    for (const Value& id : ids.items) {
        envelope.rule_ids.push_back(json_reader::asText(id));
    }
    envelope.ontology_id = reader.optionalText("ontology_id");
    envelope.workspace_id = reader.optionalText("workspace_id");
    reader.finish();
    return envelope;
}

// Returns how many ids removed something, not how many were asked for: with "a" stored and "b"
// not, the list a, a, b gives 1.
std::uint64_t deleteRulesJson(const Database& db, std::string_view text) {
    const RuleDeleteEnvelope envelope = parseRuleDeleteJson(text);
    // An empty list is answered before the workspace is required.
    if (envelope.rule_ids.empty()) {
        return 0;
    }
    if (!envelope.workspace_id) {
        raise(Error::MissingWorkspace, "the delete names no workspace_id");
    }
    // A refused delete deletes nothing: every id is checked first, and a rule that cannot go
    // (evaluations refer to it) takes back the ids deleted before it.
    for (const std::string& rule_id : envelope.rule_ids) {
        if (rule_id.empty()) {
            raise(Error::InvalidArguments, "an empty rule id");
        }
    }
    facet_sqlite::Transaction transaction(db);
    std::uint64_t deleted = 0;
    for (const std::string& rule_id : envelope.rule_ids) {
        // Naming an ontology narrows the delete to it and moves the workspace id from parameter 2
        // to 3, so the choice of statement and the bindings below must change together.
        Statement remove(db, envelope.ontology_id ? sql::kDeleteRuleInOntology
                                                  : sql::kDeleteRuleInWorkspace);
        remove.bindText(1, rule_id);
        if (envelope.ontology_id) {
            remove.bindText(2, *envelope.ontology_id);
            remove.bindText(3, *envelope.workspace_id);
        } else {
            remove.bindText(2, *envelope.workspace_id);
        }
        remove.stepDone();
        // An id that matches nothing is passed over without an error, whereas an import row that
        // changes nothing raises.
        if (db.changes() > 0) {
            ++deleted;
        }
    }
    transaction.commit();
    return deleted;
}

} // namespace graph_diagnostics
