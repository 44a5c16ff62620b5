#include "backend/writer/client_sql_refusals.hpp"

#include "backend/writer/client_sql_text.hpp"
#include "base/errors.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <sqlite3.h>
#include <string>

namespace http_app {
namespace {

// The functions SQLite finds by name that client SQL may not call. Only the shell defines
// readfile, writefile and edit; a library built with them refuses them here too.
constexpr std::string_view kRefusedFunctions[] = {"fts3_tokenizer", "load_extension", "readfile",
                                                  "writefile",      "edit",           "json_patch",
                                                  "rtreecheck"};

// Each is registered for any number of arguments and for one and two, the counts SQLite's own
// take: among a connection's own functions SQLite picks an exact count first, so FTS3's
// fts3_tokenizer of one and two arguments must be replaced under those counts; the built-ins
// are never looked at once the connection has a function of the name.
constexpr int kArgumentCounts[] = {-1, 1, 2};

// SQLite's own wording for a function its authorizer refuses, and its code.
void refuse(sqlite3_context* ctx, const char* name) {
    char message[96];
    std::snprintf(message, sizeof message, "not authorized to use function: %s", name);
    sqlite3_result_error(ctx, message, -1);
    sqlite3_result_error_code(ctx, SQLITE_AUTH);
}

void refusedFunction(sqlite3_context* ctx, int, sqlite3_value**) {
    refuse(ctx, static_cast<const char*>(sqlite3_user_data(ctx)));
}

void refusedAuxiliary(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int,
                      sqlite3_value**) {
    refuse(ctx, static_cast<const char*>(api->xUserData(fts)));
}

// ---------------------------------------------------------------------------------------------
// bm25

// What bm25 needs of the whole query, found at its first row and kept for the others: the
// average row length and each phrase's inverse document frequency.
struct Bm25Query {
    int phrases = 0;
    double average_length = 0.0;
    double* idf = nullptr; // `phrases` of them, in the same allocation
};

int countRow(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
    ++*static_cast<sqlite3_int64*>(rows);
    return SQLITE_OK;
}

// The query's figures, made at its first row. The arithmetic is SQLite's own, in its order, so
// that every score is the same double: IDF = log((N - n + 0.5) / (n + 0.5)) for a phrase in n of
// the N rows, raised to 1e-6 where it would not be positive.
int bm25Query(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Query** out) {
    *out = static_cast<Bm25Query*>(api->xGetAuxdata(fts, 0));
    if (*out != nullptr) {
        return SQLITE_OK;
    }
    const int phrases = api->xPhraseCount(fts);
    void* block =
        sqlite3_malloc64(sizeof(Bm25Query) + static_cast<sqlite3_uint64>(phrases) * sizeof(double));
    if (block == nullptr) {
        return SQLITE_NOMEM;
    }
    auto* query = new (block) Bm25Query{};
    query->phrases = phrases;
    query->idf = reinterpret_cast<double*>(query + 1);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) {
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    }
    if (rc == SQLITE_OK) {
        query->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
    }
    for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
        sqlite3_int64 hits = 0;
        rc = api->xQueryPhrase(fts, i, &hits, countRow);
        if (rc == SQLITE_OK) {
            double idf = std::log((static_cast<double>(rows - hits) + 0.5) /
                                  (static_cast<double>(hits) + 0.5));
            if (idf <= 0.0) {
                idf = 1e-6;
            }
            query->idf[i] = idf;
        }
    }
    if (rc != SQLITE_OK) {
        sqlite3_free(block);
        return rc;
    }
    // On failure xSetAuxdata frees the block itself.
    rc = api->xSetAuxdata(fts, block, sqlite3_free);
    if (rc == SQLITE_OK) {
        *out = query;
    }
    return rc;
}

// bm25(table [, weight of column 0, weight of column 1, ...]): minus the row's Okapi BM25 score
// with k1 = 1.2 and b = 0.75, where a phrase's frequency in the row is the sum of the weights of
// the columns of its matches (1 for a column without a weight). SQLite's own reads the matches
// from the row's instance list, built by merging every phrase's positions with a scan of all
// the phrases for each match; here each phrase's positions are read on their own, in the order
// the instance list holds them, so that each frequency sums the same weights in the same order.
void bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int weights,
          sqlite3_value** weight) {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    Bm25Query* query = nullptr;
    int rc = bm25Query(api, fts, &query);
    int row_tokens = 0;
    if (rc == SQLITE_OK) {
        rc = api->xColumnSize(fts, -1, &row_tokens);
    }
    const double length = row_tokens;
    const int columns = api->xColumnCount(fts);
    double score = 0.0;
    for (int i = 0; rc == SQLITE_OK && i < query->phrases; ++i) {
        double frequency = 0.0;
        Fts5PhraseIter match;
        int column = 0;
        int offset = 0;
        rc = api->xPhraseFirst(fts, i, &match, &column, &offset);
        for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &match, &column, &offset)) {
            // A column past the table's is a damaged index, which SQLite's own reports so.
            if (column >= columns) {
                rc = SQLITE_CORRUPT_VTAB;
                break;
            }
            frequency += weights > column ? sqlite3_value_double(weight[column]) : 1.0;
        }
        if (rc == SQLITE_OK) {
            score +=
                query->idf[i] * ((frequency * (k1 + 1.0)) /
                                 (frequency + k1 * (1 - b + b * length / query->average_length)));
        }
    }
    if (rc == SQLITE_OK) {
        sqlite3_result_double(ctx, -1.0 * score);
    } else {
        sqlite3_result_error_code(ctx, rc);
    }
}

// ---------------------------------------------------------------------------------------------
// Installation

void check(int rc, std::string_view what) {
    if (rc != SQLITE_OK) {
        raise(Error::ExecFailed,
              "registering " + std::string(what) + ": " + std::string(sqlite3_errstr(rc)));
    }
}

} // namespace

std::span<const std::string_view> functionsRefusedWhereverTheyRun() {
    return kRefusedFunctions;
}

fts5_api* fts5Api(sqlite3* handle) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    fts5_api* api = nullptr;
    if (sqlite3_bind_pointer(raw, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) !=
            SQLITE_OK ||
        sqlite3_step(raw) != SQLITE_ROW) {
        return nullptr;
    }
    return api;
}

void installClientSqlRefusals(const facet_sqlite::Database& db) {
    sqlite3* handle = db.handle();
    for (const std::string_view name : kRefusedFunctions) {
        // The names are literals: their text ends in a NUL.
        void* text = const_cast<char*>(name.data());
        for (const int args : kArgumentCounts) {
            // A generated column or an index that names one still parses, and fails only when it
            // is evaluated.
            client_sql_text::registerStandIn(handle, name.data(), args, text, refusedFunction);
        }
    }
    fts5_api* fts5 = fts5Api(handle);
    if (fts5 == nullptr) {
        raise(Error::ExecFailed, "FTS5's interface is not available");
    }
    // FTS5 looks up auxiliary functions newest first, so these take the built-ins' place for
    // calls and for the rank column alike.
    check(fts5->xCreateFunction(fts5, "bm25", nullptr, bm25, nullptr), "bm25");
    for (const char* name : {"highlight", "snippet"}) {
        check(fts5->xCreateFunction(fts5, name, const_cast<char*>(name), refusedAuxiliary, nullptr),
              name);
    }
}

} // namespace http_app
