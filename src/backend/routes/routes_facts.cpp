#include "backend/routes/routes_facts.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "quality/answer_artifacts.hpp"
#include "search/search_sqlite.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace http_app {
namespace {

using json_reader::Kind;
using json_reader::Value;
using search_sqlite::kFactSearchTableId;

// The store's statement errors: a fact write answers them with the SQLite error reply, a full
// disk (NoSpaceLeft) and a statement past its memory budget (OutOfMemory), SQLite's own codes for
// them, among them. The embedding upsert answers all but ExecFailed, which it has no statement to
// raise from.
constexpr std::array<Error, 6> kFactWriteStatementErrors{Error::ExecFailed,  Error::PrepareFailed,
                                                         Error::StepFailed,  Error::BindFailed,
                                                         Error::NoSpaceLeft, Error::OutOfMemory};
constexpr std::array<Error, 5> kEmbeddingStatementErrors{Error::PrepareFailed, Error::StepFailed,
                                                         Error::BindFailed, Error::NoSpaceLeft,
                                                         Error::OutOfMemory};

// An array of numbers kept as their lexemes. UnexpectedToken for anything else (null included).
std::vector<std::string> numberLexemes(const Value& value) {
    if (value.kind != Kind::array) {
        raise(Error::UnexpectedToken);
    }
    std::vector<std::string> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        if (item.kind != Kind::number) {
            raise(Error::UnexpectedToken);
        }
        out.push_back(item.text);
    }
    return out;
}

// Row keys are stored as signed 64-bit integers: a larger id would come back as another,
// negative key.
std::uint64_t requireSignedRange(std::optional<std::uint64_t> id) {
    if (!id || *id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        raise(Error::BadRequest);
    }
    return *id;
}

} // namespace

std::vector<float> copyFiniteEmbeddingF32(const std::vector<std::string>& values) {
    std::vector<float> out;
    out.reserve(values.size());
    for (const auto& lexeme : values) {
        char* end = nullptr;
        // Beyond the finite doubles strtod gives an infinity, refused below; numbers too small
        // for a double underflow to zero like any other rounding.
        const double value = std::strtod(lexeme.c_str(), &end);
        if (lexeme.empty() || end != lexeme.c_str() + lexeme.size() || !std::isfinite(value)) {
            raise(Error::BadRequest);
        }
        // Doubles from here up round to infinity as a float (the halfway point rounds to even,
        // which is infinity); the check comes before the cast, which would be undefined.
        static const double kFloatOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
        if (std::fabs(value) >= kFloatOverflow) {
            raise(Error::BadRequest);
        }
        out.push_back(static_cast<float>(value));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Bodies

std::optional<std::string_view> FactWriteBody::keep(std::optional<std::string> text) {
    if (!text) {
        return std::nullopt;
    }
    return texts_.emplace_back(std::move(*text));
}

FactWriteBody::FactWriteBody(std::string_view body) {
    const Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root);
    fact.id = keep(reader.optionalText("id"));
    fact.workspace_id = keep(reader.optionalText("workspace_id")).value_or("default");
    fact.schema_id = keep(reader.optionalText("schema_id")).value_or("");
    fact.content = keep(reader.optionalText("content")).value_or("");
    fact.facets_json = keep(reader.optionalText("facets_json")).value_or("{}");
    fact.embedding_blob = keep(reader.optionalText("embedding_blob"));
    if (reader.has("embedding")) {
        embedding = numberLexemes(reader.value("embedding"));
    }
    fact.created_by = keep(reader.optionalText("created_by"));
    fact.valid_from_unix = reader.optionalInt64("valid_from_unix");
    fact.valid_until_unix = reader.optionalInt64("valid_until_unix");
    fact.source_ref = keep(reader.optionalText("source_ref"));
    reader.finish();
}

SearchEmbeddingUpsertRequest parseSearchEmbeddingUpsertBody(std::string_view body) {
    const Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root);
    SearchEmbeddingUpsertRequest out;
    out.table_id = reader.optionalUint64("table_id");
    out.doc_id = reader.optionalUint64("doc_id");
    if (reader.has("embedding")) {
        out.embedding = numberLexemes(reader.value("embedding"));
    }
    reader.finish();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Fact write

Response handleFactWrite(const AppContext& app, RouteRequest& request) {
    FactWriteBody req(app.readPostBody(request));
    facts_sqlite::FactWrite& fact = req.fact;
    if (fact.schema_id.empty() || fact.content.empty()) {
        raise(Error::BadRequest);
    }
    const std::string workspace_id = canonicalizeRequiredWorkspaceId(fact.workspace_id);
    fact.workspace_id = workspace_id;
    try {
        facts_sqlite::validateFacetsJsonObject(fact.facets_json);
    } catch (const Failure&) {
        raise(Error::BadRequest);
    }
    std::vector<float> embedding;
    if (!req.embedding.empty()) {
        try {
            embedding = copyFiniteEmbeddingF32(req.embedding);
        } catch (...) {
            raise(Error::BadRequest);
        }
    }
    // An empty source_ref is no upsert key: the fact is written as a new one.
    fact.source_ref = normalizeOptionalText(fact.source_ref);

    const WriterOperation operation{.name = "facts.write",
                                    .replied_errors = kFactWriteStatementErrors,
                                    .count_raised = false,
                                    .fail_when_left_open = false};
    try {
        return app.runWrite(request, operation, [&](HeldWriter& writer) {
            const facet_sqlite::Database& db = writer.db();
            // The fact and its follow-ups (its search document, its embedding, the stale marks)
            // are one transaction, the write's own: committed apart, another process writing the
            // file could take the write lock between the two and keep it past the busy timeout,
            // and the fact, acknowledged, would stay out of search for good. On a failure the
            // writer's rollback keeps the failed statement's SQLite code and message for the
            // reply and the status.
            const facts_sqlite::FactRollback rollback = [&]() noexcept {
                writer.rollbackKeepingError();
            };
            // A failing follow-up is counted and recorded, and the reply still reports the write;
            // one that fails after the client hung up fails the write (see
            // `facts_sqlite::writeFactWithFollowUps`).
            const facts_sqlite::FactFollowUpWatch watch{
                .client_gone = [&] { return writer.clientGone(); },
                .count_failure =
                    [&](std::string_view follow_up) { writer.countCurrentFailure(follow_up); },
            };
            // The full-text sync creates the fact's search document, which the embedding row
            // refers to (foreign key), so it runs first. Without a sync trigger on the facts'
            // table there is no search document, and the embedding is skipped like the text: it
            // stays on the fact's row.
            const facts_sqlite::FactFollowUpStep follow_ups[] = {
                {"facts.write.fts_sync",
                 [&](const facts_sqlite::FactWriteResult& written) {
                     search_sqlite::syncSearchDocumentIfTriggered(
                         db, &writer.searchSyncCache(), kFactSearchTableId, written.doc_id,
                         fact.content, "english");
                 }},
                {"facts.write.embedding_sync",
                 [&](const facts_sqlite::FactWriteResult& written) {
                     if (embedding.empty()) {
                         // A fact written without an embedding has none: an update erases the
                         // stored one, and a vector under a new fact's document number is a
                         // removed fact's (a removal by SQL leaves the search rows behind, and the
                         // number is handed out again). Vector search would otherwise find the
                         // fact by an embedding of another text.
                         search_sqlite::removeSearchEmbedding(db, &writer.searchSyncCache(),
                                                              kFactSearchTableId, written.doc_id);
                     } else if (search_sqlite::searchDocumentExists(db, kFactSearchTableId,
                                                                    written.doc_id)) {
                         search_sqlite::upsertSearchEmbedding(db, kFactSearchTableId,
                                                              written.doc_id, embedding);
                     }
                 }},
                {"facts.write.artifact_stale",
                 [&](const facts_sqlite::FactWriteResult&) {
                     answer_artifacts::markWorkspaceLiveViewsStale(db, &writer.liveViewStaleCache(),
                                                                   workspace_id);
                 }},
            };
            const facts_sqlite::FactWriteResult result = facts_sqlite::writeFactWithFollowUps(
                db, writer.factWriteCache(), fact, rollback, follow_ups, watch);

            std::string body;
            json_writer::Writer w(body);
            w.beginObject();
            w.key("ok");
            w.boolean(true);
            w.key("id");
            w.string(result.id);
            w.key("doc_id");
            w.integer(result.doc_id);
            w.key("created");
            w.boolean(result.created);
            w.key("updated");
            w.boolean(result.updated);
            w.endObject();
            return jsonResponse(200, std::move(body));
        });
    } catch (const Failure& failure) {
        // Validated above; the store's own verdict on the record still answers as a bad request.
        if (failure.code() == Error::InvalidFacetsJson ||
            failure.code() == Error::InvalidFactWrite) {
            raise(Error::BadRequest);
        }
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Search embedding upsert

Response handleSearchEmbeddingUpsert(const AppContext& app, RouteRequest& request) {
    const SearchEmbeddingUpsertRequest req =
        parseSearchEmbeddingUpsertBody(app.readPostBody(request));
    const std::uint64_t table_id = requireSignedRange(req.table_id);
    const std::uint64_t doc_id = requireSignedRange(req.doc_id);
    if (req.embedding.empty()) {
        raise(Error::BadRequest);
    }
    const std::vector<float> values = copyFiniteEmbeddingF32(req.embedding);

    const WriterOperation operation{.name = "search_embedding.upsert",
                                    .replied_errors = kEmbeddingStatementErrors,
                                    .count_raised = false};
    return app.runWrite(request, operation, [&](HeldWriter& writer) {
        // A document without its search document is the client's mistake (NotFound), not a
        // failure of the writer.
        search_sqlite::upsertSearchEmbeddingOfDocument(writer.db(), table_id, doc_id, values);

        std::string body;
        json_writer::Writer w(body);
        w.beginObject();
        w.key("ok");
        w.boolean(true);
        w.key("table_id");
        w.integer(table_id);
        w.key("doc_id");
        w.integer(doc_id);
        w.key("dimensions");
        w.integer(values.size());
        w.key("bytes");
        w.integer(values.size() * 4);
        w.endObject();
        return jsonResponse(200, std::move(body));
    });
}

} // namespace http_app
