// Loading the workspace tables from the tabular files a mapping names, and registering them as
// search tables afterwards.
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/text_hash.hpp"
#include "search/search_sqlite.hpp"
#include "store/workspace_sqlite.hpp"
#include "structured_import/structured_import_ddl.hpp"
#include "structured_import/structured_import_semantics.hpp"

#include <functional>
#include <unordered_set>

namespace structured_import_ddl {

std::optional<LoadMode> parseLoadMode(std::string_view text) {
    if (text == "reset") {
        return LoadMode::reset;
    }
    if (text == "append" || text == "ignore-duplicates" || text == "ignore_duplicates") {
        return LoadMode::append;
    }
    return std::nullopt;
}

structured_import::TabularBundle
readTabularBundleFromMappingBase(const std::string& mapping_path,
                                 const std::optional<std::string>& base_dir) {
    using json_reader::Kind;
    const json_reader::Value mapping = structured_import::readJsonValue(mapping_path);
    const std::string base =
        base_dir ? *base_dir : structured_import_semantics::directoryOf(mapping_path).value_or(".");
    const json_reader::Value* entities =
        mapping.kind == Kind::object ? mapping.find("entities") : nullptr;
    if (!entities || entities->kind != Kind::object || entities->members.empty()) {
        raise(Error::InvalidMapping, "the mapping has no non-empty entities object");
    }
    structured_import::TabularBundle bundle;
    for (const auto& [name, entity] : entities->members) {
        const json_reader::Value* csv = entity.kind == Kind::object ? entity.find("csv") : nullptr;
        if (!csv || csv->kind != Kind::string) {
            continue;
        }
        // Always below the base directory, even for a path that starts with "/".
        const std::string path = structured_import_semantics::joinPath(base, csv->text);
        bundle.tables.push_back({name, structured_import::readTableFile(path)});
    }
    if (bundle.tables.empty()) {
        raise(Error::InvalidMapping, "no entity of the mapping names a csv file");
    }
    return bundle;
}

std::string lookupKeyColumn(const facet_sqlite::Database& db, std::string_view workspace_id,
                            std::string_view table_name) {
    facet_sqlite::Statement stmt(db, sql::kKeyColumn);
    stmt.bindText(1, workspace_id).bindText(2, table_name);
    // A failed step raises: reading it as "no row" would load under the wrong key.
    if (!stmt.step()) {
        return "record_id";
    }
    if (stmt.columnIsNull(0)) {
        raise(Error::MissingRow, "NULL key column for " + std::string(table_name));
    }
    return stmt.columnText(0);
}

namespace {

// The insert of one table, prepared once and reused for every row.
class WsUpsertBatch {
  public:
    WsUpsertBatch(const facet_sqlite::Database& db, const std::string& ws_table,
                  const std::vector<std::string>& headers, std::string_view key_column)
        : headers_(headers) {
        bool found = false;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (headers[i] == key_column) {
                key_idx_ = i;
                found = true;
                break;
            }
        }
        if (!found) {
            raise(Error::MissingPrimaryKey, ws_table + " has no header " + std::string(key_column));
        }
        std::string columns;
        std::string marks;
        // SQLite names columns without regard to ASCII case and, given one column twice, binds
        // the first cell and drops the others without a word; so a repeated header would lose
        // its values, and a key header spelt twice could store another cell as the key.
        std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> seen;
        seen.reserve(headers.size());
        for (const std::string& header : headers) {
            if (!isPlainIdentifier(header)) {
                raise(Error::InvalidColumnName, header);
            }
            if (!seen.insert(ascii::toLower(header)).second) {
                raise(Error::InvalidColumnName, "header " + header + " repeats an earlier one");
            }
            columns += (columns.empty() ? "" : ",") + header;
            marks += marks.empty() ? "?" : ",?";
        }
        stmt_.emplace(db, "INSERT OR REPLACE INTO " + ws_table + "(" + columns + ") VALUES (" +
                              marks + ")");
    }

    void upsertRow(const structured_import::Row& row) {
        if (row.size() != headers_.size()) {
            raise(Error::WsRowShapeMismatch, std::to_string(row.size()) + " cells for " +
                                                 std::to_string(headers_.size()) + " headers");
        }
        if (row[key_idx_].empty()) {
            raise(Error::MissingPrimaryKey, "empty key cell");
        }
        stmt_->reset();
        for (std::size_t i = 0; i < row.size(); ++i) {
            stmt_->bindText(static_cast<int>(i + 1), row[i]);
        }
        stmt_->stepDone();
    }

  private:
    const std::vector<std::string>& headers_;
    std::size_t key_idx_ = 0;
    std::optional<facet_sqlite::Statement> stmt_;
};

// A missing table is left alone here: the insert's prepare then fails with PrepareFailed. Any
// other failure of the delete ends the load.
void resetTable(const facet_sqlite::Database& db, const std::string& ws_table) {
    facet_sqlite::Statement exists(db, sql::kTableExists);
    exists.bindText(1, ws_table);
    if (!exists.step()) {
        return;
    }
    facet_sqlite::Statement del(db, "DELETE FROM \"" + ws_table + "\"");
    del.stepDone();
}

} // namespace

void refuseTableOfAnotherWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                   std::string_view table_name) {
    facet_sqlite::Statement stmt(db, sql::kOtherWorkspaceTable);
    stmt.bindText(1, workspace_id).bindText(2, table_name);
    if (stmt.step()) {
        raise(Error::WorkspaceMismatch, "workspace '" + stmt.columnText(0) +
                                            "' also registered table " + std::string(table_name));
    }
}

LoadWsReport loadWsFromBundle(const facet_sqlite::Database& db, std::string_view workspace_id,
                              const structured_import::TabularBundle& bundle, LoadMode mode) {
    LoadWsReport report;
    facet_sqlite::Transaction tx(db);
    for (const structured_import::NamedTable& named : bundle.tables) {
        if (!isPlainIdentifier(named.name)) {
            raise(Error::InvalidTableName, named.name);
        }
        refuseTableOfAnotherWorkspace(db, workspace_id, named.name);
        const std::string ws_table = wsTableName(named.name);
        if (mode == LoadMode::reset) {
            resetTable(db, ws_table);
        }
        const std::string key = lookupKeyColumn(db, workspace_id, named.name);
        WsUpsertBatch batch(db, ws_table, named.table.headers, key);
        report.rows_loaded += named.table.rows.size();
        for (const structured_import::Row& row : named.table.rows) {
            batch.upsertRow(row);
        }
    }
    tx.commit();
    report.tables_loaded = bundle.tables.size();
    return report;
}

namespace {

struct WsFacetTable {
    std::string name;
    std::string key;
    std::string content;
    std::string metadata;
    std::string language;
};

// Reads only, so a refusal comes before any write. A facet table whose workspace table another
// workspace also registered is refused: its search table would index that workspace's rows.
std::vector<WsFacetTable> readWsFacetTables(const facet_sqlite::Database& db,
                                            std::string_view workspace_id) {
    std::vector<WsFacetTable> tables;
    facet_sqlite::Statement stmt(db, sql::kFacetTables);
    stmt.bindText(1, workspace_id);
    while (stmt.step()) {
        if (stmt.columnInt64(0) < 0) {
            raise(Error::ValueOutOfRange, "negative table id");
        }
        for (int column = 1; column <= 5; ++column) {
            if (stmt.columnIsNull(column)) {
                raise(Error::MissingRow, "NULL text in a facet table row");
            }
        }
        WsFacetTable table{stmt.columnText(1), stmt.columnText(2), stmt.columnText(3),
                           stmt.columnText(4), stmt.columnText(5)};
        if (!isPlainIdentifier(table.name)) {
            raise(Error::InvalidTableName, table.name);
        }
        tables.push_back(std::move(table));
    }
    for (const WsFacetTable& table : tables) {
        refuseTableOfAnotherWorkspace(db, workspace_id, table.name);
    }
    return tables;
}

void registerWsSearchTables(const facet_sqlite::Database& db, std::string_view workspace_id,
                            const std::vector<WsFacetTable>& tables) {
    for (const WsFacetTable& table : tables) {
        const std::string ws_table = wsTableName(table.name);
        // The structured row's own id is taken, so the "ws" row keeps the id it already has or
        // takes a free one, allocated and written in one transaction so no other writer takes it
        // in between.
        facet_sqlite::Transaction tx(db);
        const std::optional<std::uint64_t> known =
            workspace_sqlite::lookupTableId(db, workspace_id, "ws", ws_table);
        const std::uint64_t id = known ? *known : workspace_sqlite::nextTableId(db);
        search_sqlite::setupSearchTable(db, {.table_id = id,
                                             .workspace_id = workspace_id,
                                             .schema_name = "ws",
                                             .table_name = ws_table,
                                             .key_column = table.key,
                                             .content_column = table.content,
                                             .metadata_column = table.metadata,
                                             .language = table.language,
                                             .populate = false});
        tx.commit();
    }
}

} // namespace

void setupWsSearchTables(const facet_sqlite::Database& db, std::string_view workspace_id) {
    // Read whole before writing: the writes go to the table being read.
    registerWsSearchTables(db, workspace_id, readWsFacetTables(db, workspace_id));
}

LoadWsReport loadWsTables(const facet_sqlite::Database& db, std::string_view workspace_id,
                          const structured_import::TabularBundle& bundle, LoadMode mode) {
    const std::vector<WsFacetTable> facet_tables = readWsFacetTables(db, workspace_id);
    const LoadWsReport report = loadWsFromBundle(db, workspace_id, bundle, mode);
    registerWsSearchTables(db, workspace_id, facet_tables);
    return report;
}

} // namespace structured_import_ddl
