// libFuzzer target for the gap-rules file reader. Built by the "fuzz" preset (clang). For a run:
//
//   cmake --preset fuzz && cmake --build --preset fuzz --target gap_rules_reader_fuzz
//   mkdir -p corpus && build/fuzz/tests/fuzz/gap_rules_reader_fuzz -max_total_time=300 corpus
//
// Any input either reads into an envelope or raises a Failure. A read envelope, written back as
// a gap-rules file by the JSON writer (texts that are not UTF-8 as byte arrays, counts as
// numbers), must read back to the same envelope.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "quality/graph_diagnostics.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace gd = graph_diagnostics;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

void optionalText(json_writer::Writer& w, std::string_view key,
                  const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
        w.string(*value);
    } else {
        w.null();
    }
}

std::string write(const gd::RuleImportEnvelope& envelope) {
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    optionalText(w, "ontology_id", envelope.ontology_id);
    optionalText(w, "workspace_id", envelope.workspace_id);
    w.key("validation_mode");
    w.string(envelope.validation_mode);
    w.key("replace");
    w.boolean(envelope.replace);
    w.key("rules");
    w.beginArray();
    for (const gd::RuleImportRow& row : envelope.rules) {
        w.beginObject();
        w.key("rule_id");
        w.string(row.rule_id);
        optionalText(w, "ontology_id", row.ontology_id);
        optionalText(w, "workspace_id", row.workspace_id);
        w.key("entity_type");
        w.string(row.entity_type);
        w.key("relation_type");
        w.string(row.relation_type);
        w.key("direction");
        w.string(row.direction);
        optionalText(w, "target_entity_type", row.target_entity_type);
        w.key("min_count");
        w.integer(row.min_count);
        w.key("max_count");
        if (row.max_count) {
            w.integer(*row.max_count);
        } else {
            w.null();
        }
        w.key("severity");
        w.string(row.severity);
        w.key("label");
        w.string(row.label);
        w.key("metadata_json");
        w.string(row.metadata_json);
        w.key("enabled");
        w.boolean(row.enabled);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return out;
}

bool same(const gd::RuleImportRow& a, const gd::RuleImportRow& b) {
    return a.rule_id == b.rule_id && a.ontology_id == b.ontology_id &&
           a.workspace_id == b.workspace_id && a.entity_type == b.entity_type &&
           a.relation_type == b.relation_type && a.direction == b.direction &&
           a.target_entity_type == b.target_entity_type && a.min_count == b.min_count &&
           a.max_count == b.max_count && a.severity == b.severity && a.label == b.label &&
           a.metadata_json == b.metadata_json && a.enabled == b.enabled;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    gd::RuleImportEnvelope envelope;
    try {
        envelope = gd::parseRulesJson(input);
    } catch (const Failure&) {
        return 0;
    }
    const gd::RuleImportEnvelope again = gd::parseRulesJson(write(envelope));
    check(again.ontology_id == envelope.ontology_id, "ontology_id");
    check(again.workspace_id == envelope.workspace_id, "workspace_id");
    check(again.validation_mode == envelope.validation_mode, "validation_mode");
    check(again.replace == envelope.replace, "replace");
    check(again.rules.size() == envelope.rules.size(), "row count");
    for (std::size_t i = 0; i < again.rules.size(); ++i) {
        check(same(again.rules[i], envelope.rules[i]), "row");
    }
    return 0;
}
