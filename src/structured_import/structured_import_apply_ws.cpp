// The "ws" plane of the apply: the rows of the workspace tables ("ws_<entity>") instead of CSV
// files, each row described by its registered table and column semantics.
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "structured_import/structured_import_apply.hpp"

#include <sqlite3.h>

#include <unordered_map>

namespace structured_import {

namespace {

// What one entity's rows are read and labelled by. It is filled once per run of `wsEntityTables`,
// before any row is read, and stays constant for the whole table: `applyWsTable` finds the key and
// content cells by the two column names and stamps `table_id`, `schema_id` and `ontology` on each
// record.
struct TableSemanticsRow {
    std::uint64_t table_id = 0;
    std::string table_name;
    std::string key_column;
    std::string content_column;
    std::string schema_id;
    std::string ontology;
};

TableSemanticsRow loadTableSemanticsForEntity(const facet_sqlite::Database& db,
                                              std::string_view workspace_id,
                                              std::string_view entity_name,
                                              const json_reader::Value& entry) {
    facet_sqlite::Statement stmt(db, sql::kTableSemanticsForEntity);
    stmt.bindText(1, workspace_id).bindText(2, entity_name);
    if (!stmt.step()) {
        raise(Error::MissingTableSemantics,
              "no table semantics for entity " + std::string(entity_name));
    }
    // Checked while still signed: the cast below would turn -1 into 18446744073709551615.
    const std::int64_t table_id = stmt.columnInt64(0);
    if (table_id < 0) {
        raise(Error::ValueOutOfRange, "negative table id");
    }
    if (stmt.columnIsNull(1) || stmt.columnIsNull(2) || stmt.columnIsNull(3)) {
        raise(Error::MissingRow, "incomplete table semantics for " + std::string(entity_name));
    }
    TableSemanticsRow row;
    row.table_id = static_cast<std::uint64_t>(table_id);
    row.table_name = stmt.columnText(1);
    row.key_column = stmt.columnText(2);
    row.content_column = stmt.columnText(3);
    const std::string notes = stmt.columnText(4);
    // The registered notes win over the mapping; the mapping entry's own "schema_id" counts only
    // when it is a string. With neither, the entity is refused, whereas a missing "entity_family"
    // merely falls back to "core".
    if (std::optional<std::string> schema_id = parseNotesJsonField(notes, "schema_id")) {
        row.schema_id = std::move(*schema_id);
    } else if (const json_reader::Value* own = entry.find("schema_id");
               own != nullptr && own->kind == json_reader::Kind::string) {
        row.schema_id = own->text;
    } else {
        raise(Error::MissingTableSemantics, "no schema_id for entity " + std::string(entity_name));
    }
    row.ontology = parseNotesJsonField(notes, "entity_family").value_or("core");
    return row;
}

void applyWsTable(const ApplyOptions& effective, std::string_view entity_name,
                  const TableSemanticsRow& semantics,
                  const std::vector<ContractRelation>& relations, ApplyReport& report,
                  ApplyBatch& batch) {
    // A table name cannot be a bound parameter, so it goes into the SQL text. This relies on
    // `wsEntityTables` having passed the name through `isPlainIdentifier`.
    facet_sqlite::Statement stmt(batch.db(), "SELECT * FROM " + wsTableName(entity_name));
    const int column_count = stmt.columnCount();
    if (column_count <= 0) {
        raise(Error::WsTableMissing, wsTableName(entity_name));
    }
    std::vector<std::string> names;
    std::unordered_map<std::string, std::size_t> index;
    for (int i = 0; i < column_count; ++i) {
        const char* name = sqlite3_column_name(stmt.raw(), i);
        names.emplace_back(name == nullptr ? "" : name);
        // `emplace` keeps the first position if a name comes twice.
        index.emplace(names.back(), static_cast<std::size_t>(i));
    }
    // Matched byte for byte, so a description saying "ID" does not find a column "id". A missing
    // content column makes the key serve as content; a missing key column is refused, but only
    // once a row turns up, so an empty table passes.
    const auto key_at = index.find(semantics.key_column);
    const auto content_at = index.find(semantics.content_column);
    // One buffer reused for every row; `key` below refers into it and holds only until the next
    // row is read.
    std::vector<std::string> values(names.size());
    for (;;) {
        bool has_row = false;
        try {
            has_row = stmt.step();
        } catch (const Failure& failure) {
            raise(Error::WsTableMissing, failure.detail());
        }
        if (!has_row) {
            return;
        }
        for (int i = 0; i < column_count; ++i) {
            values[static_cast<std::size_t>(i)] = stmt.columnText(i);
        }
        if (key_at == index.end()) {
            raise(Error::InvalidWsRow, "no key column " + semantics.key_column);
        }
        const std::string& key = values[key_at->second];
        FacetRecord record;
        // For entity "person", key "42" becomes "person:person:42", while key "a:1" becomes
        // "a:a:1" and a key with two colons stays as it is.
        record.source_ref = expandEntityExternalId(entity_name, key);
        record.schema_id = semantics.schema_id;
        record.content = content_at == index.end() ? key : values[content_at->second];
        // `record_id` carries the key as the table holds it, not the expanded reference.
        record.facets_json_raw = buildFacetsJsonFromWsRow(names, values,
                                                          {{"entity_type", entity_name},
                                                           {"ontology", semantics.ontology},
                                                           {"record_id", key},
                                                           {"source", effective.source_tag}});
        record.table_id = semantics.table_id;
        try {
            applyFacetRecord(effective, record, relations, report, batch);
        } catch (const Failure& failure) {
            // A failed step while writing a row is reported under the same name as a failed read
            // of the table, with its detail kept; other failures pass through unchanged.
            if (failure.code() == Error::StepFailed) {
                raise(Error::WsTableMissing, failure.detail());
            }
            throw;
        }
    }
}

} // namespace

// Columns "id" and "source" with values "7" and "crm", and injected pairs source=structured_import
// and record_id=7, give {"id":"7","source":"crm","record_id":"7"}. The shorter of the two lists
// ends the column part.
std::string buildFacetsJsonFromWsRow(
    const std::vector<std::string>& column_names, const std::vector<std::string>& values,
    const std::vector<std::pair<std::string_view, std::string_view>>& injected) {
    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    for (std::size_t i = 0; i < column_names.size() && i < values.size(); ++i) {
        writer.key(column_names[i]);
        writer.string(values[i]);
    }
    for (const auto& [name, value] : injected) {
        bool present = false;
        // A column beats an injected pair of the same name. Writing both would name a member
        // twice, and `mergeImportMetadata` treats such text as not JSON, losing the row's cells.
        for (const std::string& column : column_names) {
            present = present || column == name;
        }
        if (!present) {
            writer.key(name);
            writer.string(value);
        }
    }
    writer.endObject();
    return out;
}

namespace {

// `name` views the member name inside the mapping, so the mapping must outlive the list.
struct WsEntityTable {
    std::string_view name;
    TableSemanticsRow semantics;
};

// The mapping's entities with their table descriptions, in mapping order; reads only.
std::vector<WsEntityTable> wsEntityTables(const facet_sqlite::Database& db,
                                          std::string_view workspace_id,
                                          const json_reader::Value& mapping) {
    const json_reader::Value* entities =
        mapping.kind == json_reader::Kind::object ? mapping.find("entities") : nullptr;
    if (entities == nullptr || entities->kind != json_reader::Kind::object) {
        raise(Error::InvalidMapping, "the ws plane needs an \"entities\" object");
    }
    if (entities->members.empty()) {
        raise(Error::WsTableEmpty, "no entities");
    }
    std::vector<WsEntityTable> tables;
    for (const auto& [name, entry] : entities->members) {
        // Entries that are not objects are passed over without an error, so the list can come back
        // empty although "entities" has members.
        if (entry.kind != json_reader::Kind::object) {
            continue;
        }
        TableSemanticsRow semantics = loadTableSemanticsForEntity(db, workspace_id, name, entry);
        // The description lookup binds the name as a parameter, so it may run before this check;
        // an unregistered bad name is therefore reported as MissingTableSemantics.
        if (!isPlainIdentifier(name)) {
            raise(Error::InvalidTableName, "entity name " + name);
        }
        // "ws_" and the entity name carry no workspace, and the later SELECT reads the table
        // unfiltered, so a table registered elsewhere has to be refused here.
        refuseTableOfAnotherWorkspace(db, workspace_id, name);
        tables.push_back({name, std::move(semantics)});
    }
    return tables;
}

} // namespace

void checkWsTables(const facet_sqlite::Database& db, const ApplyOptions& effective,
                   const json_reader::Value& mapping) {
    // Run only for the errors it raises; the list is built anew inside the transaction.
    wsEntityTables(db, effective.workspace_id, mapping);
}

ApplyReport applyFromWsTables(const ApplyOptions& effective, const json_reader::Value& mapping,
                              const std::vector<ContractRelation>& contract_relations,
                              ApplyBatch& batch) {
    ApplyReport report;
    // The whole list is built before the loop starts, so a bad description of the last entity
    // stops the run before the first entity's rows are written.
    for (const WsEntityTable& table : wsEntityTables(batch.db(), effective.workspace_id, mapping)) {
        applyWsTable(effective, table.name, table.semantics, contract_relations, report, batch);
    }
    // Skipped facets and edges do not count here: a run that raised only those counters ends in
    // this error.
    if (report.facets_inserted == 0 && report.facets_updated == 0 &&
        report.entities_upserted == 0) {
        raise(Error::WsTableEmpty, "no workspace table row was applied");
    }
    return report;
}

} // namespace structured_import
