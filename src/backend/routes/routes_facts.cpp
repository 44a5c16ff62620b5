// The fact write route and the search embedding upsert route: strict body parsing and validation
// without locks, then the write on the writer connection behind the writer gate. A fact write is
// acknowledged once its row is committed; the derived rows written after the commit (search
// document, embedding, live-view staleness) can fail without taking the acknowledgement back,
// and such failures are counted and recorded for the writer status.
#include "backend/http_app.hpp"

#include "quality/answer_artifacts.hpp"
#include "base/errors.hpp"
#include "store/facts_sqlite.hpp"
#include "base/json_writer.hpp"
#include "search/search_sqlite.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace http_app {
namespace {

using json_reader::Kind;
using json_reader::Value;

constexpr std::uint64_t kFactSearchTableId = 1;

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

bool isStoreStatementError(Error code) {
    return code == Error::ExecFailed || code == Error::PrepareFailed || code == Error::StepFailed ||
           code == Error::BindFailed;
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

FactWriteRequest parseFactWriteBody(std::string_view body) {
    const Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(root);
    FactWriteRequest out;
    out.id = reader.optionalText("id");
    out.workspace_id = reader.optionalText("workspace_id");
    out.schema_id = reader.optionalText("schema_id");
    out.content = reader.optionalText("content");
    out.facets_json = reader.optionalText("facets_json");
    out.embedding_blob = reader.optionalText("embedding_blob");
    if (reader.has("embedding")) {
        out.embedding = numberLexemes(reader.value("embedding"));
    }
    out.created_by = reader.optionalText("created_by");
    out.valid_from_unix = reader.optionalInt64("valid_from_unix");
    out.valid_until_unix = reader.optionalInt64("valid_until_unix");
    out.source_ref = reader.optionalText("source_ref");
    reader.finish();
    return out;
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

Response LoomcoreHttpApp::handleFactWrite(RouteRequest& request) {
    const FactWriteRequest req = parseFactWriteBody(readPostBody(request));
    if (!req.schema_id || !req.content || req.schema_id->empty() || req.content->empty()) {
        raise(Error::BadRequest);
    }
    const std::string workspace_id =
        canonicalizeRequiredWorkspaceId(req.workspace_id.value_or("default"));
    const std::string facets_json = req.facets_json.value_or("{}");
    try {
        facts_sqlite::validateFacetsJsonObject(facets_json);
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

    facts_sqlite::FactWrite fact;
    if (req.id) {
        fact.id = *req.id;
    }
    fact.workspace_id = workspace_id;
    fact.schema_id = *req.schema_id;
    fact.content = *req.content;
    fact.facets_json = facets_json;
    if (req.embedding_blob) {
        fact.embedding_blob = *req.embedding_blob;
    }
    if (req.created_by) {
        fact.created_by = *req.created_by;
    }
    fact.valid_from_unix = req.valid_from_unix;
    fact.valid_until_unix = req.valid_until_unix;
    if (req.source_ref && !req.source_ref->empty()) {
        fact.source_ref = *req.source_ref;
    }

    std::lock_guard lock(writer_mutex);
    if (writerSessionBlocking()) {
        return writerSessionBusyResponse();
    }

    facts_sqlite::FactWriteResult result;
    try {
        result = facts_sqlite::writeFactWithOptions(writer_db, fact, true);
    } catch (const Failure& failure) {
        const Error code = failure.code();
        if (isStoreStatementError(code)) {
            ++writer_failed;
            recordWriterError("facts.write", code);
            Response reply = sqliteErrorResponse(writer_db, 500, "facts.write", code);
            restoreWriterAutocommit("facts.write");
            return reply;
        }
        restoreWriterAutocommit("facts.write");
        if (code == Error::InvalidFacetsJson || code == Error::InvalidFactWrite) {
            raise(Error::BadRequest);
        }
        throw;
    } catch (...) {
        restoreWriterAutocommit("facts.write");
        throw;
    }
    ++writer_completed;

    // The fact is committed from here on: a failing follow-up is counted and recorded, and the
    // reply still reports the write, whatever the error (an exception escaping now would tell the
    // client that a committed fact was not written).
    auto followUp = [&](std::string_view operation, auto&& step) {
        try {
            step();
        } catch (...) {
            const Error code = currentErrorCode();
            ++writer_failed;
            recordWriterError(operation, code);
            restoreWriterAutocommit(operation);
        }
    };
    // The full-text sync creates the fact's search document, which the embedding row refers to
    // (foreign key), so it runs first.
    followUp("facts.write.fts_sync", [&] {
        search_sqlite::syncSearchDocumentIfTriggered(writer_db, kFactSearchTableId, result.doc_id,
                                                     *req.content, "english");
    });
    if (!embedding.empty()) {
        followUp("facts.write.embedding_sync", [&] {
            search_sqlite::upsertSearchEmbedding(writer_db, kFactSearchTableId, result.doc_id,
                                                 embedding);
        });
    }
    followUp("facts.write.artifact_stale",
             [&] { answer_artifacts::markWorkspaceLiveViewsStale(writer_db, workspace_id); });
    if (restoreWriterAutocommit("facts.write")) {
        ++writer_failed;
    }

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
}

// ---------------------------------------------------------------------------------------------
// Search embedding upsert

Response LoomcoreHttpApp::handleSearchEmbeddingUpsert(RouteRequest& request) {
    const SearchEmbeddingUpsertRequest req = parseSearchEmbeddingUpsertBody(readPostBody(request));
    const std::uint64_t table_id = requireSignedRange(req.table_id);
    const std::uint64_t doc_id = requireSignedRange(req.doc_id);
    if (req.embedding.empty()) {
        raise(Error::BadRequest);
    }
    const std::vector<float> values = copyFiniteEmbeddingF32(req.embedding);

    std::lock_guard lock(writer_mutex);
    if (writerSessionBlocking()) {
        return writerSessionBusyResponse();
    }
    try {
        search_sqlite::upsertSearchEmbedding(writer_db, table_id, doc_id, values);
    } catch (const Failure& failure) {
        const Error code = failure.code();
        if (code == Error::PrepareFailed || code == Error::StepFailed ||
            code == Error::BindFailed) {
            ++writer_failed;
            recordWriterError("search_embedding.upsert", code);
            Response reply = sqliteErrorResponse(writer_db, 500, "search_embedding.upsert", code);
            restoreWriterAutocommit("search_embedding.upsert");
            return reply;
        }
        restoreWriterAutocommit("search_embedding.upsert");
        throw;
    } catch (...) {
        restoreWriterAutocommit("search_embedding.upsert");
        throw;
    }
    if (restoreWriterAutocommit("search_embedding.upsert")) {
        ++writer_failed;
        raise(Error::ExecFailed, "writer left inside a transaction");
    }
    ++writer_completed;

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
}

} // namespace http_app
