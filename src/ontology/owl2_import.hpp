// N-Triples in and out of a workspace's ontology: the line and term parser of the subset we
// accept, the stable hashed ids of ontology rows, the import that stores every triple and projects
// it onto entity types, edge types, dimensions, ontology entities and relations (and, when asked,
// the workspace's raw graph), and the export that replays the stored source lines.
//
// The accepted subset is deliberately lenient where curators' files are sloppy (IRIs are taken up
// to the first ">" unchecked, blank-node labels end at whitespace or ".", only \t \r \n are
// decoded in literals) and strict where a line could be misread (one triple per line, the dot is
// required, nothing may follow it). Every malformed line is one named error.
//
// The import runs in one transaction of its own on the caller's connection, which must be in
// autocommit mode; any error rolls everything back. Input is streamed through a fixed buffer and
// per-line storage is reused, so memory does not grow with the file. One connection, one thread.
#pragma once

#include "base/errors.hpp"
#include "base/text_hash.hpp"
#include "store/collections_sqlite.hpp"
#include "store/facet_sqlite.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace owl2_import {

// The texts of the statements whose query plans the tests check; the module runs exactly these.
namespace sql {

inline constexpr std::string_view kUpsertTripleSql = collections_sqlite::sql::kUpsertTripleSql;

inline constexpr std::string_view kUpsertEntityTypeSql =
    collections_sqlite::sql::kEnsureEntityTypeSql;

inline constexpr std::string_view kUpsertEdgeTypeSql = R"sql(
INSERT INTO ontology_edge_types(ontology_id, edge_type, directed, source_entity_type,
                                target_entity_type, metadata_json)
VALUES(?1, ?2, 1, NULL, NULL, ?3)
ON CONFLICT(ontology_id, edge_type) DO UPDATE SET
    directed = excluded.directed,
    source_entity_type = excluded.source_entity_type,
    target_entity_type = excluded.target_entity_type,
    metadata_json = excluded.metadata_json
)sql";

inline constexpr std::string_view kUpsertOntologyEntitySql =
    collections_sqlite::sql::kUpsertOntologyEntitySql;

inline constexpr std::string_view kUpsertOntologyRelationSql =
    collections_sqlite::sql::kUpsertOntologyRelationSql;

inline constexpr std::string_view kGraphNamesSql =
    "SELECT entity_id, entity_type, name FROM entities_raw WHERE workspace_id = ?1";

inline constexpr std::string_view kTripleBaseSql =
    "SELECT COALESCE(MAX(triple_index), 0) FROM ontology_triples_raw WHERE ontology_id = ?1";

inline constexpr std::string_view kDeleteTriplesSql =
    "DELETE FROM ontology_triples_raw WHERE ontology_id = ?1";
inline constexpr std::string_view kDeleteOntologyRelationsSql =
    "DELETE FROM ontology_relations_raw WHERE ontology_id = ?1";
inline constexpr std::string_view kDeleteOntologyEntitiesSql =
    "DELETE FROM ontology_entities_raw WHERE ontology_id = ?1";
inline constexpr std::string_view kDeleteRawRelationsSql =
    "DELETE FROM relations_raw WHERE workspace_id = ?1 AND ontology_id = ?2";
inline constexpr std::string_view kDeleteRawEntitiesSql =
    "DELETE FROM entities_raw WHERE workspace_id = ?1 AND ontology_id = ?2";

inline constexpr std::string_view kExportSql = "SELECT source_line\n"
                                               "FROM ontology_triples_raw\n"
                                               "WHERE ontology_id = ?1\n"
                                               "ORDER BY triple_index";

} // namespace sql

// ---------------------------------------------------------------------------------------------
// Terms and lines

enum class TermKind : std::uint8_t { iri = 0, blank = 1, literal = 2 };
// "iri", "blank" or "literal", as stored in the kind columns.
std::string_view label(TermKind kind);

struct Term {
    // IRI: the bytes between the brackets; blank node: the whole token with its "_:"; literal:
    // the unescaped lexical form.
    std::string value{};
    // Only for a literal with "^^<...>"; present and empty differs from absent.
    std::optional<std::string> datatype{};
    // Only for a literal with "@"; the tag without the at sign, possibly empty.
    std::optional<std::string> language{};
    TermKind kind = TermKind::iri;
};

struct Triple {
    Term subject{};
    // The predicate's IRI text.
    std::string predicate{};
    Term object{};
    // The trimmed line as read, final dot included.
    std::string source_line{};
};

// Moves `index` past the parser's whitespace (TAB, LF, VT, FF, CR and space: ascii::isSpace),
// stopping at the end of `line`.
void skipSpaces(std::string_view line, std::size_t& index) noexcept;

// Reads one term of `line` starting at `index` (after whitespace) into `out`, reusing its
// storage, and leaves `index` on the first byte after it. Raises UnexpectedEnd, UnclosedIri,
// InvalidTerm, InvalidDatatype, InvalidEscape or UnclosedLiteral.
void parseTerm(std::string_view line, std::size_t& index, Term& out);
Term parseTerm(std::string_view line, std::size_t& index);

// Parses one whole trimmed, non-blank, non-comment line into `out`, reusing its storage. Raises
// the errors of parseTerm and InvalidSubject, InvalidPredicate, ExpectedDot, TrailingContent.
void parseNTripleLine(std::string_view line, Triple& out);
Triple parseNTripleLine(std::string_view line);

// The line with space, TAB and CR removed from both ends (VT and FF stay).
std::string_view trimLine(std::string_view line) noexcept;

// Whether a trimmed line carries no triple: empty, or a comment starting with "#".
bool isSkippedLine(std::string_view trimmed) noexcept;

// Where the bytes of an N-Triples stream come from.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes into `dst`: the count, 0 at the end of the stream. Raises ReadFailed.
    virtual std::size_t read(char* dst, std::size_t size) = 0;
};

// Reads a file descriptor it does not own.
class FdSource final : public ByteSource {
  public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    std::size_t read(char* dst, std::size_t size) override;

  private:
    int fd_;
};

// Reads a text held by the caller, which must outlive the source.
class StringSource final : public ByteSource {
  public:
    explicit StringSource(std::string_view text) noexcept : text_(text) {}
    std::size_t read(char* dst, std::size_t size) override;

  private:
    std::string_view text_;
};

// The reader buffer of the command-line import: a line and its LF must fit in it.
inline constexpr std::size_t kLineBufferSize = 65536;

// Splits a stream into lines through one fixed buffer: a line is the bytes up to the next LF
// (excluded); bytes after the last LF form a final line. Nothing is copied: the line returned
// stays valid until the next call.
class LineReader {
  public:
    // `source` must outlive the reader.
    explicit LineReader(ByteSource& source, std::size_t buffer_size = kLineBufferSize);
    // The next line, or absent at the end. Raises StreamTooLong when a line with its LF would not
    // fit in the buffer (a final line without LF is held to the same bound), and the source's
    // errors.
    std::optional<std::string_view> next();

  private:
    ByteSource& source_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// ---------------------------------------------------------------------------------------------
// Stable ids, names and metadata

// Wyhash (seed 0) over `kind`, 0x00, then each part followed by 0x00, top bit cleared; 0 becomes
// 1. Independent of workspace, ontology, order and time.
std::uint64_t stableId(std::string_view kind, std::initializer_list<std::string_view> parts);

// The bytes after the last "#", "/" or ":" of the IRI (whichever is furthest); the whole IRI when
// none occurs or the separator is the last byte.
std::string localNameAlloc(std::string_view iri);
std::string_view localName(std::string_view iri) noexcept;

// {"iri":<iri>} compact; an IRI that is not well-formed UTF-8 becomes an array of its bytes.
std::string iriMetadata(std::string_view iri);
// {"line":N}.
std::string lineMetadata(std::uint64_t line);

// Name claims of one entity map: key = entity type, 0x00, name; value = the holder's id. The names
// are the imported file's text, hence the keyed hash.
using NameMap = std::unordered_map<std::string, std::uint64_t, text_hash::Hash, std::equal_to<>>;
using NameSet = std::unordered_set<std::string, text_hash::Hash, std::equal_to<>>;

// What a claim decided: the name, and the key it newly claimed or took over (empty when the name
// was already held by this id).
struct Claim {
    std::string name;
    std::string claimed_key;
};

// The entity's name unique per type in `names`: its local name; else the local name, "__" and
// `suffix_id` in lowercase hex; else the IRI itself (taking that key over from any holder).
// `entity_id` is the identity compared with the holders.
Claim claimName(NameMap& names, std::string_view entity_type, std::string_view iri,
                std::uint64_t entity_id, std::uint64_t suffix_id);

// ---------------------------------------------------------------------------------------------
// Import

struct ImportOptions {
    // Absent: the ontology is named after its id.
    std::optional<std::string_view> ontology_name{};
    bool materialize_graph = false;
    // False replaces the ontology's earlier rows.
    bool merge = false;
};

struct ImportSummary {
    std::string ontology_id{};
    std::size_t triples = 0;
    std::size_t classes = 0;
    std::size_t object_properties = 0;
    std::size_t datatype_properties = 0;
    std::size_t ontology_relations = 0;
    std::size_t graph_relations = 0;
};

// The prepared statements and the per-import sets and name registries of one import. Lives inside
// the import's transaction; never outlives the connection.
class ImportSession {
  public:
    // Prepares the statements (the raw-graph ones only with `materialize_graph`) and, with it,
    // preloads the names the workspace's raw entities already hold. Raises PrepareFailed,
    // BindFailed, StepFailed.
    ImportSession(const facet_sqlite::Database& db, std::string_view workspace_id,
                  std::string_view ontology_id, bool materialize_graph);
    ImportSession(const ImportSession&) = delete;
    ImportSession& operator=(const ImportSession&) = delete;

    // Written at most once per import: the first call's label and metadata win.
    void ensureEntityType(std::string_view entity_type, std::optional<std::string_view> label,
                          std::string_view metadata_json);
    void ensureEdgeType(std::string_view edge_type, std::string_view metadata_json);

    void upsertTriple(std::uint64_t triple_index, const Triple& triple,
                      std::string_view metadata_json);
    // The IRI's (or blank token's) ontology entity with this type; returns its stable id.
    std::uint64_t upsertOntologyNode(std::string_view iri, std::string_view entity_type);
    // The IRI's raw entity in the workspace with this type, found by its IRI as external id or
    // inserted; returns the store's id. Only with graph materialisation.
    std::uint64_t upsertGraphNode(std::string_view iri, std::string_view entity_type);
    void upsertOntologyRelation(std::uint64_t relation_id, std::string_view edge_type,
                                std::uint64_t source_entity_id, std::uint64_t target_entity_id,
                                std::string_view metadata_json);
    // The raw relation with `external_id` in the workspace, updated or inserted; returns its id.
    std::uint64_t upsertRelationRaw(std::string_view external_id, std::string_view edge_type,
                                    std::uint64_t source_entity_id, std::uint64_t target_entity_id,
                                    std::string_view metadata_json);

    bool materializeGraph() const { return raw_cache_ != nullptr; }

  private:
    const facet_sqlite::Database& db_;
    std::string_view workspace_id_;
    std::string_view ontology_id_;
    facet_sqlite::Statement stmt_triple_;
    facet_sqlite::Statement stmt_entity_type_;
    facet_sqlite::Statement stmt_edge_type_;
    facet_sqlite::Statement stmt_ont_entity_;
    facet_sqlite::Statement stmt_ont_relation_;
    std::unique_ptr<collections_sqlite::RawGraphUpsertCache> raw_cache_;
    NameSet seen_entity_types_;
    NameSet seen_edge_types_;
    NameMap ontology_names_;
    NameMap graph_names_;
    // The row this import last wrote for each ontology entity id. An IRI comes back once per
    // triple it is part of; writing the same type, name and metadata again would change nothing
    // but would cost the upsert's key look-ups, so such a write is skipped. The IRI is held by a
    // hash independent of the id's.
    struct WrittenOntologyEntity {
        std::string entity_type;
        std::string name;
        std::size_t iri_hash = 0;
    };
    std::unordered_map<std::uint64_t, WrittenOntologyEntity> written_ontology_entities_;
    // The raw entity of each IRI this import has looked up or written, with the type and name it
    // last wrote (empty until then): only this import writes the workspace's raw entities while
    // its transaction lasts, so the store's id stays that of the IRI, and an update to the same
    // type and name (the other columns are the IRI's and the import's own) is skipped.
    struct KnownGraphEntity {
        std::uint64_t id = 0;
        bool written = false;
        std::string entity_type;
        std::string name;
    };
    std::unordered_map<std::string, KnownGraphEntity, text_hash::Hash, std::equal_to<>>
        known_graph_entities_;
};

// The external id of a materialised raw relation: "<s><p><o>". IRIs of the accepted subset never
// hold ">", so the text names exactly one statement.
std::string rawRelationExternalId(std::string_view subject, std::string_view predicate,
                                  std::string_view object);

// Loads the stream into the ontology of the workspace in one transaction ("BEGIN IMMEDIATE" ...
// "COMMIT", "ROLLBACK" on any error, nothing left of a failed import); the connection must be in
// autocommit mode (ExecFailed otherwise). The write lock is taken at the start, so a lock another
// connection holds is waited for as long as the connection's busy timeout allows. The workspace id
// is used as given (callers canonicalise it). Refuses through `refuseImportOfAnotherWorkspace`,
// inside the transaction, before writing anything. Raises the parser's and reader's errors,
// ExecFailed, PrepareFailed, BindFailed, StepFailed.
// The refusals an import makes before its first write, from reads alone: WorkspaceMismatch for an
// ontology stored for another workspace, or for the workspace's "::default" id held by another
// workspace. The import runs them inside its transaction, where they count; a caller runs them
// first too, before the import asks for the write lock, so that a lock another process holds does
// not turn the refusal into "database is locked".
void refuseImportOfAnotherWorkspace(const facet_sqlite::Database& db, std::string_view workspace_id,
                                    std::string_view ontology_id);

ImportSummary importNTriplesReader(const facet_sqlite::Database& db, std::string_view workspace_id,
                                   std::string_view ontology_id, LineReader& reader,
                                   const ImportOptions& options);

// ---------------------------------------------------------------------------------------------
// Export

// Where the export goes.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    // Raises WriteFailed.
    virtual void write(std::string_view bytes) = 0;
};

// Buffers writes to a file descriptor it does not own; only `flush` hands the rest on, so an
// export that fails half-way leaves no partial buffer to be written behind the caller's back.
class BufferedFdSink final : public ByteSink {
  public:
    explicit BufferedFdSink(int fd, std::size_t buffer_size = kLineBufferSize);
    BufferedFdSink(const BufferedFdSink&) = delete;
    BufferedFdSink& operator=(const BufferedFdSink&) = delete;
    void write(std::string_view bytes) override;
    // Raises WriteFailed.
    void flush();

  private:
    int fd_;
    std::size_t capacity_;
    std::string buffer_;
};

// Appends to a string held by the caller.
class StringSink final : public ByteSink {
  public:
    explicit StringSink(std::string& out) noexcept : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }

  private:
    std::string& out_;
};

// Writes each stored source line of the ontology, in triple order, followed by LF (a NULL line
// writes just the LF). No rows, or no such ontology, writes nothing. Raises PrepareFailed,
// BindFailed, StepFailed and the sink's errors.
void exportNTriplesWriter(const facet_sqlite::Database& db, std::string_view ontology_id,
                          ByteSink& sink);

} // namespace owl2_import
