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
#include <sqlite3.h>

namespace http_app {
namespace {

using json_reader::Kind;
using json_reader::Value;
using search_sqlite::kFactSearchTableId;

// The store's statement errors: a fact write answers them with the SQLite error reply, a full
// disk (NoSpaceLeft, SQLite's own code for it) among them. The embedding upsert answers all but
// ExecFailed, which it has no statement to raise from.
constexpr std::array<Error, 5> kFactWriteStatementErrors{Error::ExecFailed, Error::PrepareFailed,
                                                         Error::StepFailed, Error::BindFailed,
                                                         Error::NoSpaceLeft};
constexpr std::array<Error, 4> kEmbeddingStatementErrors{Error::PrepareFailed, Error::StepFailed,
                                                         Error::BindFailed, Error::NoSpaceLeft};

// Whether the document has its search document, which its embedding row must refer to.
bool searchDocumentExists(const facet_sqlite::Database& db, std::uint64_t table_id,
                          std::uint64_t doc_id) {
    facet_sqlite::Statement stmt(db, sql::kSearchDocumentExistsSql);
    stmt.bindInt64(1, static_cast<std::int64_t>(table_id))
        .bindInt64(2, static_cast<std::int64_t>(doc_id));
    return stmt.step();
}

// Takes back what a failed follow-up wrote, leaving the fact's own rows in the transaction.
// A failure here leaves the savepoint open; the COMMIT after the follow-ups commits it with the
// rest, and a transaction SQLite has already ended has nothing left to take back.
void undoFollowUp(const facet_sqlite::Database& db) noexcept {
    if (db.inAutocommit()) {
        return;
    }
    try {
        db.exec("ROLLBACK TO fact_follow_up");
        db.exec("RELEASE fact_follow_up");
    } catch (...) {
    }
}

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
    if (fact.source_ref && fact.source_ref->empty()) {
        fact.source_ref.reset();
    }

    const WriterOperation operation{.name = "facts.write",
                                    .replied_errors = kFactWriteStatementErrors,
                                    .count_raised = false,
                                    .fail_when_left_open = false};
    try {
        return app.runWrite(request, operation, [&](HeldWriter& writer) {
            const facet_sqlite::Database& db = writer.db();
            facts_sqlite::FactWriteCache& cache = writer.factWriteCache();
            // The fact and its follow-ups (its search document, its embedding, the stale marks)
            // are one transaction, the write's own: committed apart, another process writing the
            // file could take the write lock between the two and keep it past the busy timeout,
            // and the fact, acknowledged, would stay out of search for good. On a failure the
            // writer's rollback keeps the failed statement's SQLite code and message for the
            // reply and the status.
            const facts_sqlite::FactRollback rollback = [&]() noexcept {
                writer.rollbackKeepingError();
            };
            const facts_sqlite::FactFollowUp follow_ups =
                [&](const facts_sqlite::FactWriteResult& written) {
                    // Each follow-up runs under a savepoint, so that a failing one takes back only
                    // its own rows: it is counted and recorded, and the reply still reports the
                    // write, whatever the error. A failure that made SQLite end the whole
                    // transaction (a full disk) fails the write, which then left nothing behind;
                    // so does one whose client has hung up (the watch interrupts the follow-up
                    // that would hold the writer for a client that left, a trigger that never
                    // ends, say): nothing was acknowledged, so nothing of the write stays.
                    auto followUp = [&](std::string_view follow_up, auto&& step) {
                        bool saved = false;
                        try {
                            facet_sqlite::execKept(db, cache.follow_up_savepoint,
                                                   "SAVEPOINT fact_follow_up");
                            saved = true;
                            step();
                            facet_sqlite::execKept(db, cache.follow_up_release,
                                                   "RELEASE fact_follow_up");
                        } catch (...) {
                            if (db.inAutocommit() || writer.clientGone()) {
                                throw;
                            }
                            writer.countCurrentFailure(follow_up);
                            if (saved) {
                                undoFollowUp(db);
                            }
                        }
                    };
                    // The full-text sync creates the fact's search document, which the embedding
                    // row refers to (foreign key), so it runs first. Without a sync trigger on the
                    // facts' table there is no search document, and the embedding is skipped like
                    // the text: it stays on the fact's row.
                    followUp("facts.write.fts_sync", [&] {
                        search_sqlite::syncSearchDocumentIfTriggered(
                            db, &writer.searchSyncCache(), kFactSearchTableId, written.doc_id,
                            fact.content, "english");
                    });
                    if (!embedding.empty()) {
                        followUp("facts.write.embedding_sync", [&] {
                            if (searchDocumentExists(db, kFactSearchTableId, written.doc_id)) {
                                search_sqlite::upsertSearchEmbedding(db, kFactSearchTableId,
                                                                     written.doc_id, embedding);
                            }
                        });
                    } else {
                        // A fact written without an embedding has none: an update erases the stored
                        // one, and a vector under a new fact's document number is a removed fact's
                        // (a removal by SQL leaves the search rows behind, and the number is handed
                        // out again). Vector search would otherwise find the fact by an embedding
                        // of another text.
                        followUp("facts.write.embedding_sync", [&] {
                            search_sqlite::removeSearchEmbedding(
                                db, &writer.searchSyncCache(), kFactSearchTableId, written.doc_id);
                        });
                    }
                    followUp("facts.write.artifact_stale", [&] {
                        answer_artifacts::markWorkspaceLiveViewsStale(
                            db, &writer.liveViewStaleCache(), workspace_id);
                    });
                };
            const facts_sqlite::FactWriteResult result =
                facts_sqlite::writeFact(db, &cache, fact, rollback, follow_ups);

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
        try {
            search_sqlite::upsertSearchEmbedding(writer.db(), table_id, doc_id, values);
        } catch (const Failure& failure) {
            // With foreign keys on, an embedding needs its search document: a document that does
            // not exist is the client's mistake, not a failure of the writer.
            if (failure.code() == Error::StepFailed &&
                sqlite3_extended_errcode(writer.db().handle()) == SQLITE_CONSTRAINT_FOREIGNKEY) {
                raise(Error::NotFound, "no search document for the embedding");
            }
            throw;
        }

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
