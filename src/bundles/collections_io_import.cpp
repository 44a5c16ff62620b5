// The bundle importer: one immediate transaction that optionally purges the bundle's workspace,
// then writes the sections in a fixed order, translating raw and graph entity and relation ids
// through id maps. Any error rolls the whole transaction back, so a failed load leaves the
// database as it was. Beside it, the schema preflight a load runs first.
#include "bundles/collections_io.hpp"

#include "base/diagnostics.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/text_hash.hpp"
#include "bundles/collections_io_fields.hpp"
#include "bundles/import_pipeline.hpp"
#include "search/facet_sqlite_facets.hpp"
#include "search/search_sqlite.hpp"
#include "store/collections_sqlite.hpp"
#include "store/schema_column_migrations.hpp"
#include "store/workspace_sqlite.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace collections_io {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;
namespace cs = collections_sqlite;

#define QF_GE "entity_id IN (SELECT entity_id FROM graph_entity WHERE workspace_id = ?1)"
#define QF_GR "relation_id IN (SELECT relation_id FROM graph_relation WHERE workspace_id = ?1)"
#define QF_TS "table_id IN (SELECT table_id FROM table_semantics WHERE workspace_id = ?1)"
#define QF_ON "ontology_id IN (SELECT ontology_id FROM ontologies WHERE workspace_id = ?1)"
#define QF_AA                                                                                      \
    "artifact_id IN (SELECT artifact_id FROM loomcore_answer_artifacts WHERE workspace_id = ?1)"
#define QF_FTS "rowid IN (SELECT fts_rowid FROM search_fts_docs WHERE " QF_TS ")"
#define QF_W "workspace_id = ?1"

// clang-format off
const std::vector<std::string_view> kPurge = {
    "DELETE FROM loomcore_answer_events WHERE " QF_AA,
    "DELETE FROM loomcore_answer_artifacts WHERE " QF_W,
    "DELETE FROM quality_remediation_action WHERE " QF_W,
    "DELETE FROM quality_convergence_run WHERE " QF_W,
    "DELETE FROM graph_rule_events WHERE " QF_W,
    "DELETE FROM graph_rule_evaluations WHERE " QF_W,
    "DELETE FROM graph_gap_rules WHERE " QF_W,
    "DELETE FROM graph_lj_out WHERE " QF_GE,
    "DELETE FROM graph_lj_in WHERE " QF_GE,
    "DELETE FROM graph_entity_document WHERE " QF_GE " OR " QF_TS,
    "DELETE FROM graph_entity_alias WHERE " QF_GE,
    "DELETE FROM graph_relation_property WHERE " QF_GR,
    "DELETE FROM graph_relation WHERE " QF_W,
    "DELETE FROM graph_entity_chunk WHERE " QF_W,
    "DELETE FROM graph_entity_degree WHERE " QF_GE,
    "DELETE FROM graph_entity WHERE " QF_W,
    "DELETE FROM facet_postings WHERE " QF_TS,
    "DELETE FROM facet_deltas WHERE " QF_TS,
    "DELETE FROM facet_value_nodes WHERE " QF_TS,
    "DELETE FROM facet_definitions WHERE " QF_TS,
    "DELETE FROM facet_tables WHERE " QF_TS,
    "DELETE FROM search_embeddings WHERE " QF_TS,
    "DELETE FROM search_fts WHERE " QF_FTS,
    "DELETE FROM search_fts_docs WHERE " QF_TS,
    "DELETE FROM search_documents WHERE " QF_TS,
    "DELETE FROM search_document_stats WHERE " QF_TS,
    "DELETE FROM search_collection_stats WHERE " QF_TS,
    "DELETE FROM search_term_stats WHERE " QF_TS,
    "DELETE FROM search_term_frequencies WHERE " QF_TS,
    "DELETE FROM search_postings WHERE " QF_TS,
    "DELETE FROM bm25_sync_triggers WHERE " QF_TS,
    "DELETE FROM external_links_raw WHERE " QF_W,
    "DELETE FROM document_links_raw WHERE " QF_W,
    "DELETE FROM entity_chunks_raw WHERE " QF_W,
    "DELETE FROM entity_documents_raw WHERE " QF_W,
    "DELETE FROM relation_properties_raw WHERE " QF_W,
    "DELETE FROM relations_raw WHERE " QF_W,
    "DELETE FROM entity_aliases_raw WHERE " QF_W,
    "DELETE FROM entities_raw WHERE " QF_W,
    "DELETE FROM facet_assignments_raw WHERE " QF_W,
    "DELETE FROM chunks_raw_vector WHERE " QF_W,
    "DELETE FROM documents_raw_vector WHERE " QF_W,
    "DELETE FROM chunks_raw WHERE " QF_W,
    "DELETE FROM documents_raw WHERE " QF_W,
    "DELETE FROM agent_facts WHERE " QF_W,
    "DELETE FROM structured_import_provenance WHERE " QF_W,
    "DELETE FROM source_mappings WHERE " QF_W,
    "DELETE FROM relation_semantics WHERE " QF_W,
    "DELETE FROM column_semantics WHERE " QF_W,
    "DELETE FROM collection_ontologies WHERE " QF_W,
    "DELETE FROM workspace_settings WHERE " QF_W,
    "DELETE FROM collections WHERE " QF_W,
    "DELETE FROM ontology_triples_raw WHERE " QF_ON,
    "DELETE FROM ontology_relations_raw WHERE " QF_ON,
    "DELETE FROM ontology_entities_raw WHERE " QF_ON,
    "DELETE FROM ontology_edge_types WHERE " QF_ON,
    "DELETE FROM ontology_entity_types WHERE " QF_ON,
    "DELETE FROM ontology_values WHERE " QF_ON,
    "DELETE FROM ontology_dimensions WHERE " QF_ON,
    "DELETE FROM ontology_namespaces WHERE " QF_ON,
    "DELETE FROM ontologies WHERE " QF_W,
    "DELETE FROM pending_migrations WHERE " QF_W,
    "DELETE FROM table_semantics WHERE " QF_W,
    "DELETE FROM workspaces WHERE " QF_W,
};
// clang-format on

#undef QF_GE
#undef QF_GR
#undef QF_TS
#undef QF_ON
#undef QF_AA
#undef QF_FTS
#undef QF_W

// Integer checks: bundle rows carry signed 64-bit values, the store narrower or unsigned ones.
std::uint64_t unsignedValue(Int value, std::string_view what) {
    if (value < 0) {
        raise(Error::ValueOutOfRange, std::string(what) + " is negative");
    }
    return static_cast<std::uint64_t>(value);
}

std::uint32_t u32(Int value, std::string_view what) {
    if (value < 0 || value > static_cast<Int>(UINT32_MAX)) {
        raise(Error::ValueOutOfRange, std::string(what) + " is not a 32-bit value");
    }
    return static_cast<std::uint32_t>(value);
}

std::uint8_t u8(Int value, std::string_view what) {
    if (value < 0 || value > 255) {
        raise(Error::ValueOutOfRange, std::string(what) + " is not an 8-bit value");
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint64_t> optUnsigned(OptInt value, std::string_view what) {
    if (!value) {
        return std::nullopt;
    }
    return unsignedValue(*value, what);
}

std::optional<std::uint32_t> optU32(OptInt value, std::string_view what) {
    if (!value) {
        return std::nullopt;
    }
    return u32(*value, what);
}

std::optional<std::string_view> view(const OptText& text) {
    if (!text) {
        return std::nullopt;
    }
    return std::string_view(*text);
}

std::optional<cs::RelationPropertyValueType> parseValueType(std::string_view text) {
    using T = cs::RelationPropertyValueType;
    for (const T type :
         {T::text, T::number, T::percentage_bp, T::money_minor, T::date_unix, T::doc_ref, T::uri}) {
        if (cs::label(type) == text) {
            return type;
        }
    }
    return std::nullopt;
}

constexpr std::string_view kOntologyOwnerSql =
    "SELECT workspace_id FROM ontologies WHERE ontology_id = ?1";
constexpr std::string_view kEntityOwnerSql = R"sql(
SELECT workspace_id FROM graph_entity WHERE entity_id = ?1
)sql";
// A projection without a scope answers for the scope "default", as the migration reads it.
constexpr std::string_view kProjectionScopeSql = R"sql(
SELECT COALESCE(scope, 'default') FROM projections WHERE id = ?1
)sql";
constexpr std::string_view kArtifactOwnerSql =
    "SELECT workspace_id FROM loomcore_answer_artifacts WHERE artifact_id = ?1";
constexpr std::string_view kTableOwnerSql = R"sql(
SELECT workspace_id FROM table_semantics WHERE table_id = ?1
)sql";
constexpr std::string_view kFacetTableNameHolderSql =
    "SELECT f.table_id, s.workspace_id FROM facet_tables f "
    "LEFT JOIN table_semantics s ON s.table_id = f.table_id "
    "WHERE f.schema_name = ?1 AND f.table_name = ?2";
constexpr std::string_view kDocumentPresentSql = R"sql(
SELECT 1 FROM documents_raw WHERE workspace_id = ?1 AND collection_id = ?2 AND doc_id = ?3
)sql";
constexpr std::string_view kTableIdOfNameSql =
    "SELECT table_id FROM table_semantics "
    "WHERE workspace_id = ?1 AND table_schema = ?2 AND table_name = ?3";

// The rows a bundle row can name by key that belong to one workspace: a collection, a facet
// table, a convergence run, an ontology (or to none, a shared ontology).
enum class BundleParent : std::uint8_t { collection, facet_table, run, ontology };

constexpr std::array<std::string_view, 4> kParentOwnerSql = {
    "SELECT workspace_id FROM collections WHERE collection_id = ?1",
    kTableOwnerSql,
    "SELECT workspace_id FROM quality_convergence_run WHERE run_id = ?1",
    kOntologyOwnerSql,
};

// The stored owner of every parent key the load's rows name, looked up once per key: the rows of
// a section mostly name the same few collections, ontologies and runs. Only keys found are kept,
// since a parent that is not stored yet may still come with the bundle (a facet table before the
// graph rows that name it). A stored owner never changes during a load: every section that writes
// a parent refuses to move it to another workspace.
class BundleParentOwners {
  public:
    // The owning workspace, or nullopt for a shared parent.
    using Owner = std::optional<std::string>;

    // The owner of `key`, or nullptr when no such parent is stored.
    const Owner* find(const Database& db, cs::StatementCache& cache, BundleParent kind,
                      std::string_view key) {
        return lookup(db, cache, kind, key, [&](Statement& stmt) { stmt.bindText(1, key); });
    }
    const Owner* find(const Database& db, cs::StatementCache& cache, BundleParent kind,
                      std::int64_t key) {
        const std::string text = std::to_string(key);
        return lookup(db, cache, kind, text, [&](Statement& stmt) { stmt.bindInt64(1, key); });
    }

  private:
    struct Known {
        // Parent keys are the bundle's text: keyed hash.
        std::unordered_map<std::string, Owner, text_hash::Hash, std::equal_to<>> owners;
        const std::string* last_key = nullptr;
        const Owner* last = nullptr;
    };

    template <typename Bind>
    const Owner* lookup(const Database& db, cs::StatementCache& cache, BundleParent kind,
                        std::string_view key, Bind&& bind) {
        const auto index = static_cast<std::size_t>(kind);
        Known& known = known_[index];
        if (known.last_key != nullptr && *known.last_key == key) {
            return known.last;
        }
        auto found = known.owners.find(key);
        if (found == known.owners.end()) {
            cs::StmtLease lease(db, &cache, kParentOwnerSql[index]);
            Statement& stmt = lease.stmt();
            bind(stmt);
            if (!stmt.step()) {
                return nullptr;
            }
            found = known.owners.try_emplace(std::string(key), stmt.columnOptionalText(0)).first;
        }
        known.last_key = &found->first;
        known.last = &found->second;
        return known.last;
    }

    std::array<Known, kParentOwnerSql.size()> known_;
};

std::string idKey(std::string_view workspace_id, std::uint64_t old_id) {
    std::string key(workspace_id);
    key += ':';
    key += std::to_string(old_id);
    return key;
}

// A stored JSON member: the text the one checked writer makes of it, which is the text itself
// when it is any JSON value (white space around it dropped) and {} otherwise, with one warning
// naming the section and member. The result is the member's own bytes or "{}", so it lives as
// long as the member.
std::string_view storedJson(const std::string& text, std::string_view section,
                            std::string_view member) {
    if (text == "{}") {
        return text;
    }
    // The common case without the writer's tree: an object or array with nothing around it, too
    // short to nest past the reader's depth limit, that the reader's cursor steps over whole is
    // what the writer would keep.
    constexpr std::size_t kShallow = 1024;
    if (!text.empty() && text.size() <= kShallow && (text.front() == '{' || text.front() == '[') &&
        (text.back() == '}' || text.back() == ']')) {
        try {
            json_reader::Cursor cursor(text);
            cursor.skip();
            cursor.finish();
            return text;
        } catch (const Failure&) {
            // The writer decides, and warns.
        }
    }
    std::string written;
    json_writer::Writer writer(written);
    json_reader::writeStoredJson(
        writer, text, "bundle import " + std::string(section) + "." + std::string(member));
    if (written == "{}") {
        return "{}";
    }
    return std::string_view(text).substr(text.find(written.front()), written.size());
}

// The row as it is stored: every "_json" member through `storedJson`. `copy` holds the row when a
// member had to change; otherwise the row itself is returned.
template <typename Row>
const Row& withStoredJson(const Row& row, std::string_view section, std::optional<Row>& copy) {
    copy.reset();
    fields::forEachField<Row>([&](auto, const auto& field) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(row.*field.member)>, Text>) {
            if (!field.name.ends_with("_json")) {
                return;
            }
            const std::string& text = row.*field.member;
            const std::string_view stored = storedJson(text, section, field.name);
            if (stored.data() != text.data() || stored.size() != text.size()) {
                if (!copy) {
                    copy.emplace(row);
                }
                (*copy).*field.member = std::string(stored);
            }
        }
    });
    return copy ? *copy : row;
}

// Calls fn(row) for every row of a section, as the row is to be stored.
template <typename Row, typename Fn>
void forEachRow(const std::vector<Row>& rows, std::string_view section, Fn&& fn) {
    std::optional<Row> copy;
    for (const Row& row : rows) {
        fn(withStoredJson(row, section, copy));
    }
}

// Adds every workspace the rows name in a "workspace_id" member.
template <typename Row>
void addNamedWorkspaces(const std::vector<Row>& rows, std::set<std::string, std::less<>>& named) {
    fields::forEachField<Row>([&](auto, const auto& field) {
        using T = std::remove_cvref_t<decltype(std::declval<const Row&>().*field.member)>;
        if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, OptText>) {
            if (field.name != "workspace_id") {
                return;
            }
            for (const Row& row : rows) {
                const T& value = row.*field.member;
                if constexpr (std::is_same_v<T, OptText>) {
                    if (value) {
                        named.insert(*value);
                    }
                } else {
                    named.insert(value);
                }
            }
        }
    });
}

// Every workspace the rows of the bundle name, the scope's included.
std::set<std::string, std::less<>> namedWorkspaces(const Bundle& bundle) {
    std::set<std::string, std::less<>> named;
    fields::forEachField<Bundle>([&](auto index, const auto& section) {
        if constexpr (decltype(index)::value >= fields::kHeaderMembers) {
            addNamedWorkspaces(bundle.*section.member, named);
        }
    });
    return named;
}

// A bundle writes the rows of its scope workspace and of workspaces it brings itself; a row that
// names another workspace already in the file would change that workspace's rows. Checked for
// every row before anything is written. Returns the workspaces the bundle may write.
std::set<std::string, std::less<>> writableWorkspaces(const Database& db, const Bundle& bundle) {
    const std::string& scope = bundle.scope.workspace_id;
    std::set<std::string, std::less<>> writable{scope};
    for (const std::string& workspace : namedWorkspaces(bundle)) {
        if (workspace == scope) {
            continue;
        }
        if (cs::workspaceExists(db, workspace)) {
            const std::string message = "bundle import: rows of the bundle name workspace '" +
                                        workspace + "', which exists and is not the bundle's '" +
                                        scope + "'";
            diagnostics::warning(message);
            raise(Error::WorkspaceMismatch, message);
        }
        writable.insert(workspace);
    }
    return writable;
}

// The import's state for one call: the bundle, its scope workspace, the workspaces it may write
// and the four id maps.
class Importer {
  public:
    Importer(const Database& db, const Bundle& bundle, std::set<std::string, std::less<>> writable)
        : db_(db), b_(bundle), scope_(bundle.scope.workspace_id), writable_(std::move(writable)) {
        for (const OntologyRow& row : b_.ontologies) {
            carried_ontologies_.insert(row.ontology_id);
        }
    }

    void writeSections() {
        forEachRow(b_.workspaces, "workspaces", [&](const WorkspaceRow& row) {
            cs::ensureWorkspace(db_,
                                {.workspace_id = row.workspace_id,
                                 .label = view(row.label),
                                 .description = view(row.description),
                                 .domain_profile = view(row.domain_profile)},
                                &cache_);
        });
        cs::ensureWorkspace(db_, {.workspace_id = scope_}, &cache_);
        forEachRow(b_.collections, "collections", [&](const CollectionRow& row) {
            // The writer refuses it too, but only the load's refusal names the row in a warning.
            refuseCollectionOfAnotherWorkspace("collections", row.collection_id, row.workspace_id);
            cs::ensureCollection(db_,
                                 {.workspace_id = row.workspace_id,
                                  .collection_id = row.collection_id,
                                  .name = row.name,
                                  .key_kind = row.key_kind,
                                  .default_language = row.default_language,
                                  .metadata_json = row.metadata_json,
                                  .chunk_bits = u8(row.chunk_bits, "chunk_bits")},
                                 &cache_);
        });
        writeOntologies();
        forEachRow(
            b_.workspace_settings, "workspace_settings", [&](const WorkspaceSettingsRow& row) {
                if (row.default_ontology_id) {
                    refuseOntologyOfAnotherWorkspace("workspace_settings", *row.default_ontology_id,
                                                     row.workspace_id, "default_ontology_id");
                    cs::setDefaultOntology(db_, row.workspace_id, *row.default_ontology_id,
                                           &cache_);
                }
            });
        forEachRow(b_.collection_ontologies, "collection_ontologies",
                   [&](const CollectionOntologyRow& row) {
                       refuseCollectionOfAnotherWorkspace("collection_ontologies",
                                                          row.collection_id, row.workspace_id);
                       refuseOntologyOfAnotherWorkspace("collection_ontologies", row.ontology_id,
                                                        row.workspace_id);
                       cs::attachOntologyToCollection(db_, row.workspace_id, row.collection_id,
                                                      row.ontology_id, row.role, &cache_);
                   });
        forEachRow(b_.agent_facts, "agent_facts", [&](const AgentFactRow& row) {
            const std::optional<std::int64_t> held = storedFactDocId(row.id);
            writeAgentFact(row);
            if (held && storedFactDocId(row.id) != held) {
                moved_fact_docs_.push_back(*held);
            }
        });
        writeFacetTables();
        writeDocuments();
        writeRawGraph();
        writeGraph();
        writeLinks();
        forEachRow(b_.loomcore_answer_artifacts, "loomcore_answer_artifacts",
                   [&](const AnswerArtifactRow& row) {
                       const std::string workspace = answerArtifactWorkspace(db_, row);
                       // A scope can name any workspace of the file.
                       if (!writable_.contains(workspace)) {
                           refuseKeyOfAnotherWorkspace("loomcore_answer_artifacts", row.artifact_id,
                                                       workspace, scope_);
                       }
                       upsertAnswerArtifact(db_, row, workspace, legacyRef(row, workspace),
                                            &cache_);
                   });
        if (!cleared_refs_.empty()) {
            import_pipeline::warnClearedLegacyRefs(
                "bundle load", "legacy reference(s) naming a record the bundle does not carry",
                std::move(cleared_refs_));
        }
        forEachRow(b_.loomcore_answer_events, "loomcore_answer_events",
                   [&](const AnswerEventRow& row) {
                       // An event belongs to the workspace of its artifact: the artifact is
                       // what the refusal names.
                       refuseNotWritable("loomcore_answer_events.artifact_id", row.artifact_id,
                                         kArtifactOwnerSql, row.artifact_id);
                       upsertAnswerEvent(db_, row, &cache_);
                   });
        forEachRow(b_.quality_convergence_run, "quality_convergence_run",
                   [&](const QualityConvergenceRunRow& row) {
                       refuseOntologyOfAnotherWorkspace("quality_convergence_run", row.ontology_id,
                                                        row.workspace_id);
                       upsertQualityConvergenceRun(db_, row, &cache_);
                   });
        forEachRow(b_.quality_remediation_action, "quality_remediation_action",
                   [&](const QualityRemediationActionRow& row) {
                       // The action's own key is checked by the writer; its run and ontology
                       // must be of the action's workspace too.
                       refuseParentOfAnotherWorkspace("quality_remediation_action", "run_id",
                                                      BundleParent::run, row.run_id,
                                                      row.workspace_id);
                       refuseOntologyOfAnotherWorkspace("quality_remediation_action",
                                                        row.ontology_id, row.workspace_id);
                       upsertQualityRemediationAction(db_, row, &cache_);
                   });
    }

  private:
    void writeAgentFact(const AgentFactRow& row) {
        // The table's triggers fill facets_json from "facets" whenever facets_json is {}:
        // "facets" then goes through the same check as a "_json" member.
        if (row.facets_json == "{}") {
            const std::string_view facets = storedJson(row.facets, "agent_facts", "facets");
            if (facets.data() != row.facets.data() || facets.size() != row.facets.size()) {
                AgentFactRow checked = row;
                checked.facets = std::string(facets);
                upsertAgentFactBundleRow(db_, checked, &cache_);
                return;
            }
        }
        upsertAgentFactBundleRow(db_, row, &cache_);
    }

    // The fact's document number as stored, if the fact is there and has one.
    std::optional<std::int64_t> storedFactDocId(std::string_view id) {
        cs::StmtLease lease(db_, &cache_, sql::kFactDocIdByIdSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, id);
        if (!stmt.step() || stmt.columnIsNull(0)) {
            return std::nullopt;
        }
        return stmt.columnInt64(0);
    }

    // Whether facts written now get indexed in the facts' search table, after writing its sync
    // trigger where the file lacks one and turning indexing on leaves no fact of the file out of
    // an index it was not in before: the file's facts are all the bundle's. A bundle that
    // registers table 1 without indexing says its facts were not indexed where they came from.
    bool factSearchTriggered(std::size_t loaded_facts) {
        constexpr std::uint64_t kTable = search_sqlite::kFactSearchTableId;
        if (search_sqlite::hasBm25SyncTrigger(db_, kTable)) {
            return true;
        }
        const bool kept_out =
            std::any_of(b_.facet_tables.begin(), b_.facet_tables.end(), [](const FacetTableRow& t) {
                return t.table_id == static_cast<Int>(kTable) && !t.bm25_enabled;
            });
        if (kept_out) {
            return false;
        }
        Statement count(db_, sql::kFactCountSql);
        if (!count.step() || count.columnInt64(0) != static_cast<std::int64_t>(loaded_facts)) {
            return false;
        }
        search_sqlite::bm25CreateSyncTrigger(db_, {.table_id = kTable,
                                                   .id_column = "doc_id",
                                                   .content_column = "content",
                                                   .language = "english"});
        return true;
    }

    // Whether the fact's search document holds `content` already. A sync of the same text leaves
    // the same statistics but rewrites the full-text row, so a load of what the file holds would
    // not leave the file as it was.
    bool indexedAs(std::uint64_t doc_id, std::string_view content) {
        cs::StmtLease lease(db_, &cache_, search_sqlite::sql::kReadDocumentSql);
        Statement& stmt = lease.stmt();
        stmt.bindUint64(1, search_sqlite::kFactSearchTableId).bindUint64(2, doc_id);
        return stmt.step() && !stmt.columnIsNull(0) && stmt.columnTextView(0) == content &&
               !stmt.columnIsNull(1) && stmt.columnTextView(1) == "english";
    }

    // The fact's vector in fact search after the load, as a fact write leaves it: the bundle's
    // vector where the fact carries one (a row holding those very values is left as it is).
    // Where it carries none, a vector under a document the load has just (re)written is another
    // text's, or a removed fact's under a number handed out again, and goes; a fact whose text
    // stayed indexed as it was keeps its vector, as a bundle written before vectors were carried
    // says nothing about it.
    template <typename SyncCache>
    void storeFactVector(std::uint64_t doc_id, const AgentFactRow& row, bool synced,
                         const SyncCache& syncCache) {
        constexpr std::uint64_t kTable = search_sqlite::kFactSearchTableId;
        const FactVector* vector =
            row.embedding ? std::get_if<FactVector>(&*row.embedding) : nullptr;
        if (vector == nullptr) {
            if (synced) {
                search_sqlite::removeSearchEmbedding(db_, syncCache(), kTable, doc_id);
            }
            return;
        }
        cs::StmtLease lease(db_, &cache_, sql::kFactVectorSql);
        Statement& stmt = lease.stmt();
        stmt.bindUint64(1, kTable).bindUint64(2, doc_id);
        const bool same = stmt.step() && stmt.columnType(0) == SQLITE_BLOB &&
                          stmt.columnInt64(1) == static_cast<std::int64_t>(vector->size()) &&
                          stmt.columnBlob(0) == search_sqlite::encodeEmbedding(*vector);
        if (!same) {
            search_sqlite::upsertSearchEmbedding(db_, kTable, doc_id, *vector);
        }
    }

  public:
    // The loaded facts' search documents, as the fact writes that made them left them: a bundle
    // carries no search rows, and a fact restored without its document is lost to fact search.
    // Runs after `writeSections`, so a trigger row the bundle's facet tables bring is in place.
    void indexLoadedFacts() {
        if (b_.agent_facts.empty()) {
            return;
        }
        constexpr std::uint64_t kTable = search_sqlite::kFactSearchTableId;
        // Made only when there is something to sync: it holds the connection's hooks while it
        // lives.
        std::optional<search_sqlite::SearchSyncCache> sync;
        const auto syncCache = [&] {
            if (!sync) {
                sync.emplace(db_);
            }
            return &*sync;
        };
        // The old numbers go first: a loaded fact may hold one of them now, and is indexed below.
        for (const std::int64_t doc_id : moved_fact_docs_) {
            if (doc_id >= 0) {
                search_sqlite::removeSearchDocument(db_, syncCache(), kTable,
                                                    static_cast<std::uint64_t>(doc_id));
            }
        }
        std::unordered_set<std::string_view> ids;
        for (const AgentFactRow& row : b_.agent_facts) {
            ids.insert(row.id);
        }
        if (!factSearchTriggered(ids.size())) {
            diagnostics::warning(
                "bundle load: " + std::to_string(ids.size()) +
                " agent fact(s) not indexed for search: search table 1 has no sync "
                "trigger in this file");
            return;
        }
        // A fact named twice is stored as its last row, vector included.
        std::unordered_map<std::string_view, const AgentFactRow*> last_rows;
        for (const AgentFactRow& row : b_.agent_facts) {
            last_rows[row.id] = &row;
        }
        ids.clear();
        std::size_t unposted = 0;
        for (const AgentFactRow& row : b_.agent_facts) {
            if (!ids.insert(row.id).second) {
                continue;
            }
            cs::StmtLease lease(db_, &cache_, sql::kFactSearchTextByIdSql);
            Statement& stmt = lease.stmt();
            stmt.bindText(1, row.id);
            if (!stmt.step() || stmt.columnIsNull(0)) {
                continue;
            }
            const std::int64_t doc_id = stmt.columnInt64(0);
            if (doc_id < 0 || doc_id > std::numeric_limits<std::uint32_t>::max()) {
                ++unposted;
                continue;
            }
            const auto doc = static_cast<std::uint64_t>(doc_id);
            const bool synced = !indexedAs(doc, stmt.columnTextView(1));
            if (synced) {
                search_sqlite::syncSearchDocument(db_, syncCache(), kTable, doc,
                                                  stmt.columnTextView(1), "english");
            }
            storeFactVector(doc, *last_rows.at(row.id), synced, syncCache);
        }
        if (unposted > 0) {
            diagnostics::warning(
                "bundle load: " + std::to_string(unposted) +
                " agent fact(s) not indexed for search: doc_id outside 0..4294967295");
        }
    }

  private:
    // Refuses a row whose key `key` belongs, by `owner_sql` (?1 = `owner_key`), to a workspace the
    // bundle may not write. A key with no stored owner passes.
    template <typename Key>
    void refuseNotWritable(std::string_view table, std::string_view key, std::string_view owner_sql,
                           const Key& owner_key) {
        cs::StmtLease lease(db_, &cache_, owner_sql);
        Statement& stmt = lease.stmt();
        if constexpr (std::is_integral_v<Key>) {
            stmt.bindInt64(1, owner_key);
        } else {
            stmt.bindText(1, owner_key);
        }
        if (!stmt.step() || stmt.columnIsNull(0)) {
            return;
        }
        const std::string owner = stmt.columnText(0);
        if (!writable_.contains(owner)) {
            refuseKeyOfAnotherWorkspace(table, key, owner, scope_);
        }
    }

    // A legacy reference names its record by id. One to a graph entity the bundle carries follows
    // the entity through the load's map. Any other stays as it is, unless it would name a record
    // it never named: an entity the bundle does not carry whose id an entity of the file holds (of
    // another workspace, or one this load has just numbered), or a projection that answers for
    // another workspace. Such a reference is cleared, as the graph rebuild clears one that cannot
    // follow its entity: kept, it would claim another workspace's record, whose own migration
    // would then skip it for good.
    OptText legacyRef(const AnswerArtifactRow& row, std::string_view workspace) {
        const OptText& ref = row.legacy_ref;
        if (!ref) {
            return ref;
        }
        constexpr std::string_view kEntity = "graph_entity:";
        constexpr std::string_view kProjection = "projection:";
        bool names_another = false;
        if (ref->starts_with(kEntity)) {
            const std::string_view digits = std::string_view(*ref).substr(kEntity.size());
            std::uint64_t old_id = 0;
            const auto [end, ec] =
                std::from_chars(digits.data(), digits.data() + digits.size(), old_id);
            if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
                return ref;
            }
            if (const std::uint64_t* found = graph_entities_.find(workspace, old_id)) {
                return std::string(kEntity) + std::to_string(*found);
            }
            // An id past the largest integer SQLite stores names no entity.
            if (old_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return ref;
            }
            cs::StmtLease lease(db_, &cache_, kEntityOwnerSql);
            lease.stmt().bindUint64(1, old_id);
            names_another = lease.stmt().step();
        } else if (ref->starts_with(kProjection)) {
            cs::StmtLease lease(db_, &cache_, kProjectionScopeSql);
            lease.stmt().bindText(1, std::string_view(*ref).substr(kProjection.size()));
            if (lease.stmt().step()) {
                const std::optional<std::string> owner =
                    workspaceOfScope(lease.stmt().columnTextView(0));
                names_another = owner && *owner != workspace;
            }
        }
        if (!names_another) {
            return ref;
        }
        cleared_refs_.push_back({row.artifact_id, *ref});
        return std::nullopt;
    }

    // The workspace a projection's scope answers for, or none when no workspace matches it.
    std::optional<std::string> workspaceOfScope(std::string_view scope) const {
        try {
            return workspace_sqlite::workspaceForScope(db_, scope);
        } catch (const Failure& failure) {
            if (failure.code() != Error::MissingWorkspace) {
                throw;
            }
            return std::nullopt;
        }
    }

    // The ontology row upsert keeps the stored workspace and rewrites the rest, so a row whose
    // id is stored for another workspace (or for none, or shared where the bundle's is not)
    // would rename another owner's ontology.
    void refuseOntologyOwnedElsewhere(const OntologyRow& row) {
        cs::StmtLease lease(db_, &cache_, kOntologyOwnerSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, row.ontology_id);
        if (!stmt.step()) {
            return;
        }
        const OptText stored = stmt.columnOptionalText(0);
        if (stored != row.workspace_id) {
            refuseKeyOfAnotherWorkspace("ontologies", row.ontology_id, stored.value_or("<null>"),
                                        row.workspace_id.value_or("<null>"));
        }
    }

    // A child row of an ontology the bundle does not carry may only touch the scope workspace's
    // ontologies or shared ones.
    void checkOntologyChild(std::string_view table, const Text& ontology_id) {
        if (!carried_ontologies_.contains(ontology_id)) {
            refuseOntologyOfAnotherWorkspace(table, ontology_id, scope_);
        }
    }

    // A row names its parents (collection, facet table, run, ontology) by keys that are unique
    // in the whole file. A parent stored for another workspace than the row's would tie the two
    // workspaces together: the other workspace's next overwrite load would leave this row
    // dangling, and this workspace's backup would no longer load on its own. A parent not stored
    // is left to the foreign keys; a shared one (no workspace) may be named by any workspace.
    template <typename Key>
    void refuseParentOfAnotherWorkspace(std::string_view section, std::string_view member,
                                        BundleParent kind, const Key& key,
                                        std::string_view workspace) {
        const BundleParentOwners::Owner* owner = parents_.find(db_, cache_, kind, key);
        if (owner == nullptr || !*owner || **owner == workspace) {
            return;
        }
        const std::string table = std::string(section) + "." + std::string(member);
        if constexpr (std::is_integral_v<Key>) {
            refuseKeyOfAnotherWorkspace(table, std::to_string(key), **owner, workspace);
        } else {
            refuseKeyOfAnotherWorkspace(table, key, **owner, workspace);
        }
    }

    void refuseCollectionOfAnotherWorkspace(std::string_view section, const Text& collection_id,
                                            std::string_view workspace,
                                            std::string_view member = "collection_id") {
        refuseParentOfAnotherWorkspace(section, member, BundleParent::collection, collection_id,
                                       workspace);
    }

    void refuseOntologyOfAnotherWorkspace(std::string_view section, const Text& ontology_id,
                                          std::string_view workspace,
                                          std::string_view member = "ontology_id") {
        refuseParentOfAnotherWorkspace(section, member, BundleParent::ontology, ontology_id,
                                       workspace);
    }

    void refuseOntologyOfAnotherWorkspace(std::string_view section, const OptText& ontology_id,
                                          std::string_view workspace) {
        if (ontology_id) {
            refuseOntologyOfAnotherWorkspace(section, *ontology_id, workspace);
        }
    }

    // A nanoid is unique over all documents; one held by another document of the same workspace
    // is the table's to refuse.
    void refuseNanoidOfAnotherWorkspace(const DocumentRow& row) {
        if (!row.doc_nanoid.empty()) {
            refuseKeyHeldByAnotherWorkspace(db_, "documents_raw.doc_nanoid", sql::kNanoidHolderSql,
                                            row.doc_nanoid, row.workspace_id, &cache_);
        }
    }

    void writeOntologies() {
        forEachRow(b_.ontologies, "ontologies", [&](const OntologyRow& row) {
            refuseOntologyOwnedElsewhere(row);
            cs::ensureOntology(db_,
                               {.ontology_id = row.ontology_id,
                                .workspace_id = view(row.workspace_id),
                                .name = row.name,
                                .version = row.version,
                                .source_kind = row.source_kind,
                                .metadata_json = row.metadata_json,
                                .frozen = row.frozen},
                               &cache_);
        });
        forEachRow(b_.ontology_namespaces, "ontology_namespaces",
                   [&](const OntologyNamespaceRow& row) {
                       checkOntologyChild("ontology_namespaces", row.ontology_id);
                       cs::ensureNamespace(db_,
                                           {.ontology_id = row.ontology_id,
                                            .namespace_ = row.namespace_,
                                            .label = view(row.label),
                                            .parent_namespace = view(row.parent_namespace),
                                            .metadata_json = row.metadata_json},
                                           &cache_);
                   });
        forEachRow(b_.ontology_dimensions, "ontology_dimensions",
                   [&](const OntologyDimensionRow& row) {
                       checkOntologyChild("ontology_dimensions", row.ontology_id);
                       cs::ensureDimension(db_,
                                           {.ontology_id = row.ontology_id,
                                            .namespace_ = row.namespace_,
                                            .dimension = row.dimension,
                                            .value_type = row.value_type,
                                            .hierarchy_kind = row.hierarchy_kind,
                                            .metadata_json = row.metadata_json,
                                            .is_multi = row.is_multi},
                                           &cache_);
                   });
        forEachRow(b_.ontology_values, "ontology_values", [&](const OntologyValueRow& row) {
            checkOntologyChild("ontology_values", row.ontology_id);
            cs::ensureValue(db_,
                            {.ontology_id = row.ontology_id,
                             .namespace_ = row.namespace_,
                             .dimension = row.dimension,
                             .value = row.value,
                             .label = view(row.label),
                             .metadata_json = row.metadata_json,
                             .value_id = u32(row.value_id, "value_id"),
                             .parent_value_id = optU32(row.parent_value_id, "parent_value_id")},
                            &cache_);
        });
        forEachRow(b_.ontology_entity_types, "ontology_entity_types",
                   [&](const OntologyEntityTypeRow& row) {
                       checkOntologyChild("ontology_entity_types", row.ontology_id);
                       cs::ensureEntityType(db_,
                                            {.ontology_id = row.ontology_id,
                                             .entity_type = row.entity_type,
                                             .label = view(row.label),
                                             .metadata_json = row.metadata_json},
                                            &cache_);
                   });
        forEachRow(b_.ontology_edge_types, "ontology_edge_types",
                   [&](const OntologyEdgeTypeRow& row) {
                       checkOntologyChild("ontology_edge_types", row.ontology_id);
                       cs::ensureEdgeType(db_,
                                          {.ontology_id = row.ontology_id,
                                           .edge_type = row.edge_type,
                                           .source_entity_type = view(row.source_entity_type),
                                           .target_entity_type = view(row.target_entity_type),
                                           .metadata_json = row.metadata_json,
                                           .directed = row.directed},
                                          &cache_);
                   });
        forEachRow(b_.ontology_entities, "ontology_entities", [&](const OntologyEntityRow& row) {
            checkOntologyChild("ontology_entities_raw", row.ontology_id);
            cs::upsertOntologyEntity(db_,
                                     {.ontology_id = row.ontology_id,
                                      .entity_id = unsignedValue(row.entity_id, "entity_id"),
                                      .entity_type = row.entity_type,
                                      .name = row.label,
                                      .metadata_json = row.metadata_json},
                                     &cache_);
        });
        forEachRow(
            b_.ontology_relations, "ontology_relations", [&](const OntologyRelationRow& row) {
                checkOntologyChild("ontology_relations_raw", row.ontology_id);
                cs::upsertOntologyRelation(
                    db_,
                    {.ontology_id = row.ontology_id,
                     .relation_id = unsignedValue(row.relation_id, "relation_id"),
                     .edge_type = row.edge_type,
                     .source_entity_id = unsignedValue(row.source_entity_id, "source_entity_id"),
                     .target_entity_id = unsignedValue(row.target_entity_id, "target_entity_id"),
                     .metadata_json = row.metadata_json},
                    &cache_);
            });
        forEachRow(b_.ontology_triples, "ontology_triples", [&](const OntologyTripleRow& row) {
            checkOntologyChild("ontology_triples_raw", row.ontology_id);
            cs::upsertOntologyTriple(
                db_,
                {.ontology_id = row.ontology_id,
                 .triple_index = unsignedValue(row.triple_index, "triple_index"),
                 .subject_kind = row.subject_kind,
                 .subject = row.subject,
                 .predicate = row.predicate,
                 .object_kind = row.object_kind,
                 .object_value = row.object_value,
                 .object_datatype = view(row.object_datatype),
                 .object_language = view(row.object_language),
                 .source_line = row.source_line,
                 .metadata_json = row.metadata_json},
                &cache_);
        });
    }

    // A facet table's name is unique in the whole file, and registering it under another id would
    // replace the table that holds it: refused, as WorkspaceMismatch when that table is another
    // workspace's and TableIdConflict when it is one of the row's own workspace under another id.
    // A name the row's workspace registered under another id without a facet table is refused the
    // same way, since the facet table would then be registered for no workspace at all.
    void refuseTableNameHeldElsewhere(const FacetTableRow& row, std::uint64_t table_id) {
        // The id itself registered for another workspace, under any name.
        refuseParentOfAnotherWorkspace("facet_tables", "table_id", BundleParent::facet_table,
                                       row.table_id, row.workspace_id);
        {
            cs::StmtLease lease(db_, &cache_, kFacetTableNameHolderSql);
            Statement& stmt = lease.stmt();
            stmt.bindText(1, row.schema_name).bindText(2, row.table_name);
            if (stmt.step() && static_cast<std::uint64_t>(stmt.columnInt64(0)) != table_id) {
                const std::string holder = std::to_string(stmt.columnInt64(0));
                const OptText owner = stmt.columnOptionalText(1);
                if (owner != row.workspace_id) {
                    refuseKeyOfAnotherWorkspace("facet_tables",
                                                row.schema_name + "." + row.table_name,
                                                owner.value_or("<null>"), row.workspace_id);
                }
                raise(Error::TableIdConflict, "facet table " + row.schema_name + "." +
                                                  row.table_name + " is registered as table " +
                                                  holder);
            }
        }
        cs::StmtLease lease(db_, &cache_, kTableIdOfNameSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, row.workspace_id).bindText(2, row.schema_name).bindText(3, row.table_name);
        if (stmt.step() && static_cast<std::uint64_t>(stmt.columnInt64(0)) != table_id) {
            raise(Error::TableIdConflict, "table " + row.schema_name + "." + row.table_name +
                                              " of workspace " + row.workspace_id +
                                              " is registered as table " +
                                              std::to_string(stmt.columnInt64(0)));
        }
    }

    // The facts' search table's trigger row turns on the indexing of every workspace's fact
    // writes. While other workspaces' facts are indexed under it, a trigger row that is there
    // stays as it is: its presence is all a table's bm25_enabled asks for.
    bool keepsFactSearchTrigger(std::uint64_t table_id, std::string_view workspace_id) const {
        return table_id == search_sqlite::kFactSearchTableId &&
               search_sqlite::hasBm25SyncTrigger(db_, table_id) &&
               search_sqlite::holdsFactsOfOtherWorkspaces(db_, workspace_id);
    }

    void writeFacetTables() {
        forEachRow(b_.facet_tables, "facet_tables", [&](const FacetTableRow& row) {
            const std::uint64_t table_id = unsignedValue(row.table_id, "table_id");
            const std::uint8_t chunk_bits = u8(row.chunk_bits, "chunk_bits");
            refuseTableNameHeldElsewhere(row, table_id);
            search_sqlite::setupSearchTable(db_, {.table_id = table_id,
                                                  .workspace_id = row.workspace_id,
                                                  .schema_name = row.schema_name,
                                                  .table_name = row.table_name,
                                                  .key_column = row.key_column,
                                                  .content_column = row.content_column,
                                                  .metadata_column = row.metadata_column,
                                                  .language = row.language,
                                                  .populate = false});
            facet_sqlite::setupFacetTable(db_, table_id, row.schema_name, row.table_name,
                                          chunk_bits, {});
            if (row.bm25_enabled && !keepsFactSearchTrigger(table_id, row.workspace_id)) {
                search_sqlite::bm25CreateSyncTrigger(db_, {.table_id = table_id,
                                                           .id_column = row.key_column,
                                                           .content_column = row.content_column,
                                                           .language = row.language});
            }
        });
        forEachRow(b_.facet_definitions, "facet_definitions", [&](const FacetDefinitionRow& row) {
            // A definition row names no workspace: it belongs to the workspace of its table.
            refuseNotWritable("facet_definitions",
                              std::to_string(row.table_id) + ":" + std::to_string(row.facet_id),
                              kTableOwnerSql, row.table_id);
            facet_sqlite::upsertFacetDefinition(db_, unsignedValue(row.table_id, "table_id"),
                                                u32(row.facet_id, "facet_id"), row.facet_name);
        });
    }

    void writeDocuments() {
        forEachRow(b_.documents_raw, "documents_raw", [&](const DocumentRow& row) {
            refuseCollectionOfAnotherWorkspace("documents_raw", row.collection_id,
                                               row.workspace_id);
            refuseNanoidOfAnotherWorkspace(row);
            cs::upsertDocumentRaw(db_,
                                  {.workspace_id = row.workspace_id,
                                   .collection_id = row.collection_id,
                                   .doc_id = unsignedValue(row.doc_id, "doc_id"),
                                   .doc_nanoid = row.doc_nanoid,
                                   .content = row.content,
                                   .language = view(row.language),
                                   .source_ref = view(row.source_ref),
                                   .summary = view(row.summary),
                                   .metadata_json = row.metadata_json},
                                  &cache_);
        });
        forEachRow(b_.chunks_raw, "chunks_raw", [&](const ChunkRow& row) {
            refuseCollectionOfAnotherWorkspace("chunks_raw", row.collection_id, row.workspace_id);
            cs::upsertChunkRaw(
                db_,
                {.workspace_id = row.workspace_id,
                 .collection_id = row.collection_id,
                 .doc_id = unsignedValue(row.doc_id, "doc_id"),
                 .chunk_index = u32(row.chunk_index, "chunk_index"),
                 .content = row.content,
                 .language = view(row.language),
                 .offset_start = optUnsigned(row.offset_start, "offset_start"),
                 .offset_end = optUnsigned(row.offset_end, "offset_end"),
                 .strategy = view(row.strategy),
                 .token_count = optUnsigned(row.token_count, "token_count"),
                 .parent_chunk_index = optU32(row.parent_chunk_index, "parent_chunk_index"),
                 .metadata_json = row.metadata_json},
                &cache_);
        });
        forEachRow(b_.documents_raw_vector, "documents_raw_vector", [&](const VectorRow& row) {
            refuseCollectionOfAnotherWorkspace("documents_raw_vector", row.collection_id,
                                               row.workspace_id);
            cs::upsertDocumentVector(db_,
                                     {.workspace_id = row.workspace_id,
                                      .collection_id = row.collection_id,
                                      .doc_id = unsignedValue(row.doc_id, "doc_id"),
                                      .chunk_index = std::nullopt,
                                      .dim = u32(row.dim, "dim"),
                                      .embedding_blob = row.embedding_blob},
                                     &cache_);
        });
        forEachRow(b_.chunks_raw_vector, "chunks_raw_vector", [&](const VectorRow& row) {
            if (!row.chunk_index) {
                raise(Error::ValueOutOfRange, "chunk vector without chunk_index");
            }
            refuseCollectionOfAnotherWorkspace("chunks_raw_vector", row.collection_id,
                                               row.workspace_id);
            cs::upsertChunkVector(db_,
                                  {.workspace_id = row.workspace_id,
                                   .collection_id = row.collection_id,
                                   .doc_id = unsignedValue(row.doc_id, "doc_id"),
                                   .chunk_index = u32(*row.chunk_index, "chunk_index"),
                                   .dim = u32(row.dim, "dim"),
                                   .embedding_blob = row.embedding_blob},
                                  &cache_);
        });
        forEachRow(b_.facet_assignments_raw, "facet_assignments_raw",
                   [&](const FacetAssignmentRow& row) {
                       refuseCollectionOfAnotherWorkspace("facet_assignments_raw",
                                                          row.collection_id, row.workspace_id);
                       refuseOntologyOfAnotherWorkspace("facet_assignments_raw", row.ontology_id,
                                                        row.workspace_id);
                       // Only the exact word "doc" is document level; a negative chunk index is the
                       // document-level marker of the stored rows.
                       cs::upsertFacetAssignmentRaw(
                           db_,
                           {.workspace_id = row.workspace_id,
                            .collection_id = row.collection_id,
                            .target_kind = row.target_kind == "doc" ? cs::TargetKind::doc
                                                                    : cs::TargetKind::chunk,
                            .doc_id = unsignedValue(row.doc_id, "doc_id"),
                            .chunk_index = row.chunk_index < 0
                                               ? std::nullopt
                                               : std::optional(u32(row.chunk_index, "chunk_index")),
                            .ontology_id = row.ontology_id,
                            .namespace_ = row.namespace_,
                            .dimension = row.dimension,
                            .value = row.value,
                            .value_id = optU32(row.value_id, "value_id"),
                            .weight = row.weight,
                            .source = view(row.source)},
                           &cache_);
                   });
    }

    void writeRawGraph() {
        forEachRow(b_.entities_raw, "entities_raw", [&](const EntityRow& row) {
            const std::uint64_t old_id = unsignedValue(row.entity_id, "entity_id");
            refuseOntologyOfAnotherWorkspace("entities_raw", row.ontology_id, row.workspace_id);
            const std::string external_id = row.external_id
                                                ? *row.external_id
                                                : bundleEntityExternalId(row.workspace_id, old_id);
            const cs::EntityRawAutoSpec spec{.workspace_id = row.workspace_id,
                                             .ontology_id = row.ontology_id,
                                             .external_id = external_id,
                                             .entity_type = row.entity_type,
                                             .name = row.name,
                                             .confidence = row.confidence,
                                             .metadata_json = row.metadata_json};
            const std::uint64_t new_id =
                row.external_id ? cs::upsertEntityRawByExternalIdStrict(db_, spec, &rawCache())
                                : cs::upsertEntityRawAutoWith(db_, &rawCache(), spec);
            putRawIdMapping(entities_, row.workspace_id, old_id, new_id);
        });
        forEachRow(b_.entity_aliases_raw, "entity_aliases_raw", [&](const EntityAliasRow& row) {
            cs::upsertEntityAliasRaw(
                db_,
                {.workspace_id = row.workspace_id,
                 .entity_id = lookupRawId(entities_, row.workspace_id, row.entity_id),
                 .term = row.term,
                 .confidence = row.confidence},
                &cache_);
        });
        forEachRow(b_.relations_raw, "relations_raw", [&](const RelationRow& row) {
            const std::uint64_t old_id = unsignedValue(row.relation_id, "relation_id");
            const std::string external_id =
                row.external_id ? *row.external_id
                                : bundleRelationExternalId(row.workspace_id, old_id);
            const std::uint64_t source =
                lookupRawId(entities_, row.workspace_id, row.source_entity_id);
            const std::uint64_t target =
                lookupRawId(entities_, row.workspace_id, row.target_entity_id);
            refuseOntologyOfAnotherWorkspace("relations_raw", row.ontology_id, row.workspace_id);
            const std::uint64_t new_id =
                cs::upsertRelationRawAutoWith(db_, &rawCache(),
                                              {.workspace_id = row.workspace_id,
                                               .ontology_id = row.ontology_id,
                                               .external_id = external_id,
                                               .edge_type = row.edge_type,
                                               .source_entity_id = source,
                                               .target_entity_id = target,
                                               .valid_from = view(row.valid_from),
                                               .valid_to = view(row.valid_to),
                                               .confidence = row.confidence,
                                               .metadata_json = row.metadata_json});
            putRawIdMapping(relations_, row.workspace_id, old_id, new_id);
        });
        forEachRow(b_.relation_properties_raw, "relation_properties_raw",
                   [&](const RelationPropertyRow& row) {
                       const std::uint64_t relation_id =
                           lookupRawId(relations_, row.workspace_id, row.relation_id);
                       const auto type = parseValueType(row.value_type);
                       if (!type) {
                           raise(Error::ValueOutOfRange, "unknown relation property value type");
                       }
                       cs::upsertRelationPropertyRaw(
                           db_,
                           {.workspace_id = row.workspace_id,
                            .relation_id = relation_id,
                            .property_key = row.property_key,
                            .value_type = *type,
                            .value_text = view(row.value_text),
                            .value_number = row.value_number,
                            .value_integer = row.value_integer,
                            .ref_doc_id = optUnsigned(row.ref_doc_id, "ref_doc_id"),
                            .currency = view(row.currency)},
                           &cache_);
                   });
        forEachRow(b_.entity_documents_raw, "entity_documents_raw",
                   [&](const EntityDocumentRow& row) {
                       refuseCollectionOfAnotherWorkspace("entity_documents_raw", row.collection_id,
                                                          row.workspace_id);
                       cs::linkEntityDocumentRaw(
                           db_,
                           {.workspace_id = row.workspace_id,
                            .entity_id = lookupRawId(entities_, row.workspace_id, row.entity_id),
                            .collection_id = row.collection_id,
                            .doc_id = unsignedValue(row.doc_id, "doc_id"),
                            .role = view(row.role),
                            .confidence = row.confidence},
                           &cache_);
                   });
        forEachRow(b_.entity_chunks_raw, "entity_chunks_raw", [&](const EntityChunkRow& row) {
            refuseCollectionOfAnotherWorkspace("entity_chunks_raw", row.collection_id,
                                               row.workspace_id);
            cs::linkEntityChunkRaw(
                db_,
                {.workspace_id = row.workspace_id,
                 .entity_id = lookupRawId(entities_, row.workspace_id, row.entity_id),
                 .collection_id = row.collection_id,
                 .doc_id = unsignedValue(row.doc_id, "doc_id"),
                 .role = view(row.role),
                 .confidence = row.confidence,
                 .chunk_index = u32(row.chunk_index, "chunk_index")},
                &cache_);
        });
    }

    void writeGraph() {
        forEachRow(b_.graph_entity, "graph_entity", [&](const GraphEntityRow& row) {
            const std::uint64_t old_id = unsignedValue(row.entity_id, "entity_id");
            putRawIdMapping(graph_entities_, row.workspace_id, old_id,
                            upsertGraphEntityBundleRow(db_, row, graph_ids_, &cache_));
        });
        // Alias, property and document rows carry no workspace: their ids are read under the
        // scope's, so they can only reach entities and relations of the scope workspace.
        forEachRow(b_.graph_entity_alias, "graph_entity_alias",
                   [&](const GraphEntityAliasRow& row) {
                       upsertGraphEntityAliasBundleRow(
                           db_, row, lookupRawId(graph_entities_, scope_, row.entity_id), &cache_);
                   });
        forEachRow(b_.graph_relation, "graph_relation", [&](const GraphRelationRow& row) {
            const std::uint64_t old_id = unsignedValue(row.relation_id, "relation_id");
            const std::uint64_t source =
                lookupRawId(graph_entities_, row.workspace_id, row.source_id);
            const std::uint64_t target =
                lookupRawId(graph_entities_, row.workspace_id, row.target_id);
            putRawIdMapping(
                graph_relations_, row.workspace_id, old_id,
                upsertGraphRelationBundleRow(db_, row, source, target, graph_ids_, &cache_));
        });
        forEachRow(b_.graph_relation_property, "graph_relation_property",
                   [&](const GraphRelationPropertyRow& row) {
                       upsertGraphRelationPropertyBundleRow(
                           db_, row, lookupRawId(graph_relations_, scope_, row.relation_id),
                           &cache_);
                   });
        forEachRow(b_.graph_entity_document, "graph_entity_document",
                   [&](const GraphEntityDocumentRow& row) {
                       refuseParentOfAnotherWorkspace("graph_entity_document", "table_id",
                                                      BundleParent::facet_table, row.table_id,
                                                      scope_);
                       upsertGraphEntityDocumentBundleRow(
                           db_, row, lookupRawId(graph_entities_, scope_, row.entity_id), &cache_);
                   });
        forEachRow(b_.graph_entity_chunk, "graph_entity_chunk",
                   [&](const GraphEntityChunkRow& row) {
                       refuseCollectionOfAnotherWorkspace("graph_entity_chunk", row.collection_id,
                                                          row.workspace_id);
                       upsertGraphEntityChunkBundleRow(
                           db_, row, lookupRawId(graph_entities_, row.workspace_id, row.entity_id),
                           &cache_);
                   });
        graph_ids_.reserveRawIds(db_);
    }

    // Whether the file holds the document, the documents this load wrote included.
    bool documentPresent(std::string_view workspace_id, std::string_view collection_id,
                         std::uint64_t doc_id) {
        cs::StmtLease lease(db_, &cache_, kDocumentPresentSql);
        Statement& stmt = lease.stmt();
        stmt.bindText(1, workspace_id).bindText(2, collection_id).bindUint64(3, doc_id);
        return stmt.step();
    }

    bool foreignKeysEnforced() {
        Statement stmt(db_, "PRAGMA foreign_keys");
        stmt.stepRow();
        return stmt.columnInt64(0) != 0;
    }

    void writeLinks() {
        // A collection's bundle carries the links that cross into its workspace's other
        // collections, but not their documents. Such a link cannot be stored while its document
        // is missing, and failing the load over it would keep the whole collection out of a new
        // file; with foreign keys off it is stored as the bundle has it.
        std::optional<bool> enforced;
        std::size_t left_out = 0;
        forEachRow(b_.document_links_raw, "document_links_raw", [&](const DocumentLinkRow& row) {
            refuseOntologyOfAnotherWorkspace("document_links_raw", row.ontology_id,
                                             row.workspace_id);
            refuseCollectionOfAnotherWorkspace("document_links_raw", row.source_collection_id,
                                               row.workspace_id, "source_collection_id");
            refuseCollectionOfAnotherWorkspace("document_links_raw", row.target_collection_id,
                                               row.workspace_id, "target_collection_id");
            const cs::DocumentLinkRawSpec link{
                .workspace_id = row.workspace_id,
                .link_id = unsignedValue(row.link_id, "link_id"),
                .ontology_id = row.ontology_id,
                .edge_type = row.edge_type,
                .source_collection_id = row.source_collection_id,
                .source_doc_id = unsignedValue(row.source_doc_id, "source_doc_id"),
                .source_chunk_index = optU32(row.source_chunk_index, "source_chunk_index"),
                .target_collection_id = row.target_collection_id,
                .target_doc_id = unsignedValue(row.target_doc_id, "target_doc_id"),
                .target_chunk_index = optU32(row.target_chunk_index, "target_chunk_index"),
                .weight = row.weight,
                .metadata_json = row.metadata_json,
                .source = view(row.source)};
            if (!(documentPresent(link.workspace_id, link.source_collection_id,
                                  link.source_doc_id) &&
                  documentPresent(link.workspace_id, link.target_collection_id,
                                  link.target_doc_id))) {
                if (!enforced) {
                    enforced = foreignKeysEnforced();
                }
                if (*enforced) {
                    ++left_out;
                    return;
                }
            }
            cs::upsertDocumentLinkRaw(db_, link, &cache_);
        });
        if (left_out > 0) {
            diagnostics::warning(
                "bundle load: " + std::to_string(left_out) +
                " document link(s) left out: their source or target document is in "
                "neither the bundle nor this file");
        }
        forEachRow(b_.external_links_raw, "external_links_raw", [&](const ExternalLinkRow& row) {
            refuseCollectionOfAnotherWorkspace("external_links_raw", row.source_collection_id,
                                               row.workspace_id, "source_collection_id");
            cs::upsertExternalLinkRaw(
                db_,
                {.workspace_id = row.workspace_id,
                 .link_id = unsignedValue(row.link_id, "link_id"),
                 .source_collection_id = row.source_collection_id,
                 .source_doc_id = unsignedValue(row.source_doc_id, "source_doc_id"),
                 .source_chunk_index = optU32(row.source_chunk_index, "source_chunk_index"),
                 .target_uri = row.target_uri,
                 .edge_type = row.edge_type,
                 .weight = row.weight,
                 .metadata_json = row.metadata_json},
                &cache_);
        });
    }

    // The raw-graph resolution statements, prepared when the first raw row needs them.
    cs::RawGraphUpsertCache& rawCache() {
        if (!raw_cache_) {
            raw_cache_.emplace(db_);
        }
        return *raw_cache_;
    }

    const Database& db_;
    const Bundle& b_;
    const std::string& scope_;
    // Every statement is prepared once per load, at its first row, and finalised with the
    // importer.
    cs::StatementCache cache_;
    std::optional<cs::RawGraphUpsertCache> raw_cache_;
    const std::set<std::string, std::less<>> writable_;
    // Each legacy reference the load cleared, with its artifact.
    std::vector<import_pipeline::ClearedLegacyRef> cleared_refs_;
    // The search document numbers facts held before the load gave them others.
    std::vector<std::int64_t> moved_fact_docs_;
    std::unordered_set<std::string, text_hash::Hash, std::equal_to<>> carried_ontologies_;
    BundleParentOwners parents_;
    IdMap entities_;
    IdMap relations_;
    IdMap graph_entities_;
    IdMap graph_relations_;
    GraphIdAllocator graph_ids_;
};

// Connection settings for the length of a load, restored afterwards.
//
// The page cache: with SQLite's default of 2 MiB a large load spills dirty pages to the file long
// before COMMIT and reads its own index pages back again and again; a quarter of the bundle's text
// holds the indexes the load keeps revisiting while the table pages it only appends to may spill.
// Bounded below by that default and above by 256 MiB.
//
// The temporary store: the upserts need a statement journal (a row may fail halfway through its
// index updates), and once one statement's journal outgrew SQLite's in-memory threshold every
// later statement of the transaction wrote its journal to a temporary file, millions of small
// writes for a large load. In memory, each journal only lives as long as its statement.
class LoadSettings {
  public:
    LoadSettings(const Database& db, std::size_t bundle_bytes) : db_(db) {
        constexpr std::size_t kFloorKib = 2 * 1024;
        constexpr std::size_t kCeilingKib = 256 * 1024;
        const std::size_t kib = std::clamp(bundle_bytes / 4 / 1024, kFloorKib, kCeilingKib);
        cache_size_ = pragma("cache_size");
        if (kib > kFloorKib) {
            db.exec("PRAGMA cache_size = -" + std::to_string(kib));
        }
        // SQLite changes where statement journals go only between transactions; a load joined to
        // a caller's transaction keeps the connection's setting.
        if (db.inAutocommit()) {
            temp_store_ = pragma("temp_store");
            db.exec("PRAGMA temp_store = MEMORY");
        }
    }
    ~LoadSettings() {
        try {
            db_.exec("PRAGMA cache_size = " + std::to_string(cache_size_));
            if (temp_store_) {
                db_.exec("PRAGMA temp_store = " + std::to_string(*temp_store_));
            }
        } catch (const Failure&) {
            // Only a setting of the connection is left over; the load's own outcome stands.
        }
    }
    LoadSettings(const LoadSettings&) = delete;
    LoadSettings& operator=(const LoadSettings&) = delete;

  private:
    std::int64_t pragma(std::string_view name) const {
        Statement stmt(db_, "PRAGMA " + std::string(name));
        stmt.stepRow();
        return stmt.columnInt64(0);
    }

    const Database& db_;
    std::int64_t cache_size_ = 0;
    std::optional<std::int64_t> temp_store_;
};

// A failed undo of the load is only reported: the error that started it is the one the caller
// needs.
constexpr facet_sqlite::UndoWarning kLoadUndoWarning{.text = "collections import rollback failed"};

// The purge clears the search rows of every table the workspace registered. Search table 1 is
// the facts' table of every workspace even when one workspace registered it as its facet table
// (the demo fixture does): while it holds another workspace's facts, clearing it would take their
// documents, embeddings, statistics and postings, and its sync trigger, with it.
void refuseFactSearchPurge(const Database& db, std::string_view workspace_id) {
    Statement owner(db, kTableOwnerSql);
    owner.bindUint64(1, search_sqlite::kFactSearchTableId);
    if (!owner.step() || owner.columnIsNull(0) || owner.columnTextView(0) != workspace_id ||
        !search_sqlite::holdsFactsOfOtherWorkspaces(db, workspace_id)) {
        return;
    }
    const std::string message = "bundle import: search table 1 of workspace '" +
                                std::string(workspace_id) +
                                "' holds agent facts of other workspaces, which an overwrite "
                                "would remove from the search index";
    diagnostics::warning(message);
    raise(Error::WorkspaceMismatch, message);
}

// The facts' search table is every workspace's, so the statements below do not clear it unless
// the workspace registered it; the workspace's facts still leave it with the facts. Deleting their
// rows outright would leave the table's totals, document frequencies and postings counting them,
// and so the scores of every later fact search; a new fact given a freed number would even be
// found by the old fact's words.
void removeFactSearchDocuments(const Database& db, std::string_view workspace_id) {
    std::vector<std::uint64_t> doc_ids;
    {
        Statement stmt(db, sql::kFactSearchDocumentsOfWorkspaceSql);
        stmt.bindText(1, workspace_id).bindUint64(2, search_sqlite::kFactSearchTableId);
        while (stmt.step()) {
            doc_ids.push_back(static_cast<std::uint64_t>(stmt.columnInt64(0)));
        }
    }
    if (doc_ids.empty()) {
        return;
    }
    search_sqlite::SearchSyncCache cache(db);
    for (const std::uint64_t doc_id : doc_ids) {
        search_sqlite::removeSearchDocument(db, &cache, search_sqlite::kFactSearchTableId, doc_id);
    }
}

} // namespace

namespace sql {

const std::vector<std::string_view>& purgeStatements() {
    return kPurge;
}

} // namespace sql

IdMap::Ids& IdMap::ids(std::string_view workspace_id) {
    if (last_ == nullptr || last_workspace_ != workspace_id) {
        auto found = workspaces_.find(workspace_id);
        if (found == workspaces_.end()) {
            found = workspaces_.try_emplace(std::string(workspace_id)).first;
        }
        last_workspace_ = workspace_id;
        last_ = &found->second;
    }
    return *last_;
}

void IdMap::put(std::string_view workspace_id, std::uint64_t old_id, std::uint64_t new_id) {
    ids(workspace_id).insert_or_assign(old_id, new_id);
}

const std::uint64_t* IdMap::find(std::string_view workspace_id, std::uint64_t old_id) const {
    const Ids* ids = nullptr;
    if (last_ != nullptr && last_workspace_ == workspace_id) {
        ids = last_;
    } else if (const auto found = workspaces_.find(workspace_id); found != workspaces_.end()) {
        ids = &found->second;
    }
    if (ids == nullptr) {
        return nullptr;
    }
    const auto found = ids->find(old_id);
    return found == ids->end() ? nullptr : &found->second;
}

void putRawIdMapping(IdMap& map, std::string_view workspace_id, std::uint64_t old_id,
                     std::uint64_t new_id) {
    map.put(workspace_id, old_id, new_id);
}

std::uint64_t lookupRawId(const IdMap& map, std::string_view workspace_id, std::int64_t old_id) {
    if (old_id < 0) {
        raise(Error::ValueOutOfRange, "negative id reference");
    }
    // The key "<workspace>:<old id>" must fit the lookup's fixed capacity, whether or not the
    // mapping is there.
    char digits[24];
    const std::to_chars_result printed = std::to_chars(digits, digits + sizeof digits, old_id);
    if (workspace_id.size() + 1 + static_cast<std::size_t>(printed.ptr - digits) > kIdKeyCapacity) {
        raise(Error::ValueOutOfRange, "id key too long");
    }
    const std::uint64_t* found = map.find(workspace_id, static_cast<std::uint64_t>(old_id));
    if (found == nullptr) {
        raise(Error::MissingRow, "reference to an id the bundle does not define: " +
                                     std::string(workspace_id) + ":" + std::to_string(old_id));
    }
    return *found;
}

std::string bundleEntityExternalId(std::string_view workspace_id, std::uint64_t old_id) {
    return "legacy:entity:" + idKey(workspace_id, old_id);
}

std::string bundleRelationExternalId(std::string_view workspace_id, std::uint64_t old_id) {
    return "legacy:relation:" + idKey(workspace_id, old_id);
}

void purgeBundleWorkspaceInOpenTransaction(const Database& db, std::string_view workspace_id) {
    refuseFactSearchPurge(db, workspace_id);
    removeFactSearchDocuments(db, workspace_id);
    for (const std::string_view text : kPurge) {
        Statement stmt(db, text);
        stmt.bindText(1, workspace_id);
        stmt.stepDone();
    }
}

void logForeignKeyViolations(const Database& db) {
    try {
        Statement stmt(db, "PRAGMA foreign_key_check");
        for (int shown = 0; shown < 10 && stmt.step(); ++shown) {
            const std::string child = stmt.columnIsNull(0) ? "?" : stmt.columnText(0);
            const std::string parent = stmt.columnIsNull(2) ? "?" : stmt.columnText(2);
            diagnostics::warning("bundle import FK violation: " + child + " -> " + parent +
                                 " (rowid " + std::to_string(stmt.columnInt64(1)) + ")");
        }
    } catch (const Failure&) {
        // Best effort: the report never replaces the commit's own error.
    }
}

void ensureBundleSchemaReady(const Database& db) {
    const std::vector<schema_column_migrations::MissingColumn> missing =
        schema_column_migrations::findMissingColumns(db);
    if (missing.empty()) {
        return;
    }
    // Plain lines the system defines, each handed over whole; the refusal is the same whether
    // or not they reach anyone.
    const auto line = [](const std::string& text) { diagnostics::plainLine(text + "\n"); };
    line("backup-load schema preflight failed: missing columns after upgrade:");
    for (const auto& column : missing) {
        line("  - " + column.table + "." + column.column);
    }
    line("Run loomcore schema apply / qfd brain upgrade --db <path> on the target database "
         "first.");
    raise(Error::SchemaColumnsMissing);
}

void importBundle(const Database& db, const Bundle& bundle, const ImportOptions& options) {
    const LoadSettings settings(db, options.bundle_bytes);
    facet_sqlite::NestedTransaction load(
        db, "bundle_load",
        {.join = options.join_open_transaction,
         .transaction = {.rollback_warning = kLoadUndoWarning},
         .savepoint = {.rollback_warning = kLoadUndoWarning, .release_warning = kLoadUndoWarning}});
    db.exec("PRAGMA defer_foreign_keys = ON");
    std::set<std::string, std::less<>> writable = writableWorkspaces(db, bundle);
    if (options.overwrite) {
        purgeBundleWorkspaceInOpenTransaction(db, bundle.scope.workspace_id);
    }
    Importer importer(db, bundle, std::move(writable));
    importer.writeSections();
    if (options.index_facts) {
        importer.indexLoadedFacts();
    }
    try {
        load.commit();
    } catch (const Failure&) {
        // Listed while the load's rows are still there; the guard then takes them back.
        logForeignKeyViolations(db);
        throw;
    }
}

void importBundleJsonWithOptions(const Database& db, std::string_view text,
                                 const ImportOptions& options) {
    ImportOptions sized = options;
    if (sized.bundle_bytes == 0) {
        sized.bundle_bytes = text.size();
    }
    importBundle(db, parseBundleJson(text).value, sized);
}

void importBundleJson(const Database& db, std::string_view text) {
    importBundleJsonWithOptions(db, text, {.overwrite = false});
}

} // namespace collections_io
