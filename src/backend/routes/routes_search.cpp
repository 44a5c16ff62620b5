/*
 * Answers four search routes by turning a request into typed arguments, running the search on a
 * read connection and writing the reply as JSON, or as plain text for the index counts. The hybrid
 * search parses and checks its body, resolves the table, lets the text and vector channels fill
 * one candidate map, and fuses that map into the ranking. Its body is settled before a connection
 * is taken, so a malformed one occupies none; the query-string routes take the connection first.
 * Errors leave by raise, and a JSON body is begun only once its results are complete.
 */
#include "backend/routes/routes_search.hpp"

#include "backend/routes/http_app_helpers.hpp"
#include "base/errors.hpp"
#include "base/growth_watch.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "bundles/reindex_http.hpp"
#include "search/hybrid_search.hpp"
#include "search/search_sqlite.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace http_app {
namespace {

using facet_sqlite::Database;

// The one table id accepted without an ownership lookup. Searches on it must therefore use the
// calls that take the workspace id.
constexpr std::uint64_t kFactsTableId = 1;
// Signed like the request's limit, so a limit of -5 compares as negative and is refused instead of
// wrapping to a huge unsigned number.
constexpr std::int64_t kMaxSearchLimit = 1000;
// Cap on the hits asked of each channel. It must not fall below kMaxSearchLimit, or a single
// channel could no longer fill the largest reply allowed.
constexpr std::uint64_t kMaxCandidateLimit = 1000;
constexpr std::uint64_t kDefaultFacetLimit = 25;
constexpr std::uint64_t kMaxFacetLimit = 100;
constexpr std::uint64_t kDefaultGraphLimit = 20;
constexpr std::uint64_t kMaxGraphLimit = 100;

// Names the channels that ran, from the same emptiness tests the handler uses to start them. An
// empty query with a three-number embedding gives "vector"; with neither, no channel ran and the
// label is "empty".
std::string_view retrievalMode(bool has_query, bool has_embedding) {
    if (has_query && has_embedding) {
        return "hybrid_bm25_vector";
    }
    if (has_query) {
        return "bm25";
    }
    return has_embedding ? "vector" : "empty";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Hybrid search

float roundToFloat32(double value) {
    // Halfway between FLT_MAX and 2^128: from here on, round-to-nearest gives an infinity, and the
    // conversion itself would leave the float's range.
    constexpr double kOverflow = 0x1.ffffffp127;
    // A NaN compares false with any bound, so the range test below cannot sort it out; it is
    // settled first.
    if (std::isnan(value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    // The bound itself is included because a tie goes to the even neighbour, here 2^128:
    // 0x1.ffffffp127 becomes an infinity, while 0x1.fffffe8p127 passes on to the conversion and
    // comes back as FLT_MAX.
    if (std::fabs(value) >= kOverflow) {
        return value < 0 ? -std::numeric_limits<float>::infinity()
                         : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// Settles presence and types only. Ranges are left to checkQuellfinSearchRequest, so a limit of
// 5000 parses without an error here.
QuellfinSearchRequest parseQuellfinSearchRequest(std::string_view body) {
    const json_reader::Value root = json_reader::parse(body);
    json_reader::ObjectReader reader(
        root,
        json_reader::ObjectReaderOptions{.ignore_unknown = true, .integers_from_strings = true});
    QuellfinSearchRequest out;
    out.workspace_id = reader.text("workspace_id");
    // An absent query and an empty one become the same thing: both leave the text channel off.
    out.query = reader.optionalText("query").value_or("");
    if (const json_reader::Value* embedding = reader.optionalValue("embedding")) {
        if (embedding->kind != json_reader::Kind::array) {
            raise(Error::UnexpectedToken, "embedding must be an array of numbers");
        }
        out.embedding.reserve(embedding->items.size());
        // Order is kept, as each position is one coordinate of the vector. A number such as 1e39
        // is stored as an infinity, not refused here.
        for (const json_reader::Value& item : embedding->items) {
            out.embedding.push_back(roundToFloat32(json_reader::asDouble(item)));
        }
    }
    out.vector_weight = reader.optionalNumber("vector_weight").value_or(0.5);
    out.limit = reader.optionalInt64("limit").value_or(50);
    out.table_id = reader.optionalUint64("table_id");
    out.collection_id = reader.optionalText("collection_id");
    reader.finish();
    return out;
}

// Callers must go on with the returned id, since the request keeps the one it was sent. The
// handler also relies on the limit check: it makes the cast to unsigned harmless and keeps four
// times the limit at 4000 or less.
std::string checkQuellfinSearchRequest(const QuellfinSearchRequest& request) {
    std::string workspace = canonicalizeRequiredWorkspaceId(request.workspace_id);
    if (request.limit < 1 || request.limit > kMaxSearchLimit) {
        raise(Error::BadRequest, "limit must lie in [1, 1000]");
    }
    // Ordered comparisons only: the reader never yields a NaN, and one would not be refused here.
    if (request.vector_weight < 0.0 || request.vector_weight > 1.0) {
        raise(Error::BadRequest, "vector_weight must lie in [0, 1]");
    }
    return workspace;
}

std::uint64_t resolveSearchTable(const Database& db, std::string_view workspace_id,
                                 std::optional<std::uint64_t> table_id,
                                 const std::optional<std::string>& collection_id) {
    // A table_id wins over a collection_id, which is then not looked at, not even to refuse an
    // empty one.
    if (table_id) {
        if (*table_id == kFactsTableId) {
            return kFactsTableId;
        }
        // Tables other than the facts table are later searched whole, with no workspace argument,
        // so this test is what keeps the answer within the workspace.
        if (!search_sqlite::isWorkspaceSearchTable(db, workspace_id, *table_id)) {
            raise(Error::BadRequest, "table_id is not a search table of the workspace");
        }
        return *table_id;
    }
    if (!collection_id) {
        return kFactsTableId;
    }
    // An empty name is refused rather than taken as absent; otherwise the request would silently
    // be answered from the facts table.
    if (collection_id->empty()) {
        raise(Error::BadRequest, "empty collection_id");
    }
    const std::optional<std::int64_t> found =
        search_sqlite::workspaceSearchTableByName(db, workspace_id, *collection_id);
    if (!found) {
        raise(Error::BadRequest, "no search table of that name in the workspace");
    }
    // Ids come back signed. Without this test the cast would turn -1 into 18446744073709551615, an
    // id no caller asked for.
    if (*found < 0) {
        raise(Error::ValueOutOfRange, "negative table id");
    }
    return static_cast<std::uint64_t>(*found);
}

Response handleQuellfinSearch(const AppContext& app, RouteRequest& request) {
    const QuellfinSearchRequest req = parseQuellfinSearchRequest(app.readPostBody(request));
    const std::string workspace = checkQuellfinSearchRequest(req);
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::uint64_t table_id =
        resolveSearchTable(db, workspace, req.table_id, req.collection_id);
    const auto limit = static_cast<std::uint64_t>(req.limit);
    // Each channel fetches more than the reply holds, so a document just past the limit in one
    // ranking can still rise through the other. A limit of 50 asks for 200 candidates; 400 would
    // ask for 1600 and is capped at 1000.
    const std::uint64_t candidate_limit = std::min(4 * limit, kMaxCandidateLimit);

    // Both channels add to this one map before anything is ranked. Either may be skipped, and with
    // both skipped it stays empty.
    hybrid_search::CandidateMap candidates;
    // Only the empty text skips this channel; a query of blanks still runs it and is still
    // reported as a text search.
    if (!req.query.empty()) {
        // For the facts table the workspace narrows the search itself. Any other table was already
        // tied to the workspace by resolveSearchTable.
        const std::vector<interfaces::DocScore> hits =
            table_id == kFactsTableId
                ? search_sqlite::searchFts5Bm25Workspace(db, table_id, workspace, req.query,
                                                         candidate_limit)
                : search_sqlite::searchFts5Bm25(db, table_id, req.query, candidate_limit);
        hybrid_search::addBm25Hits(candidates, hits);
    }
    if (!req.embedding.empty()) {
        constexpr auto kCosine = interfaces::VectorDistanceMetric::cosine;
        // A matrix build runs on the cache's own connection, which the lease's watch does not
        // reach: it is stopped through the same look at the client's socket.
        vector_matrix::StopCheck client_gone;
        // A negative descriptor means there is no socket to look at; client_gone then stays empty.
        // The descriptor is captured by value, so the check holds no reference to the request.
        if (const int fd = clientSocket(request); fd >= 0) {
            client_gone = [fd] { return clientHungUp(fd); };
        }
        const std::vector<interfaces::VectorSearchMatch> hits =
            table_id == kFactsTableId
                ? search_sqlite::searchEmbeddingExactTopKWorkspace(
                      db, app.vectors, table_id, workspace, req.embedding, candidate_limit, kCosine,
                      client_gone)
                : search_sqlite::searchEmbeddingExactTopK(db, app.vectors, table_id, req.embedding,
                                                          candidate_limit, kCosine, client_gone);
        hybrid_search::addVectorHits(candidates, hits);
    }
    // The reply's limit is applied only here, after both channels are in: with a limit of 50, up
    // to 400 hits go in and at most 50 matches come out.
    const std::vector<interfaces::HybridSearchMatch> matches =
        hybrid_search::fuseCandidatesRrf(candidates, limit, req.vector_weight);

    // The writer fills this string in place, so it is moved into the response only after the
    // outermost object is closed.
    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("collection_id");
    w.optionalString(view(req.collection_id));
    // The resolved table, unlike collection_id, which is echoed as sent. A request that named
    // neither sees 1 here.
    w.key("table_id");
    w.integer(table_id);
    w.key("query");
    w.string(req.query);
    w.key("retrieval_mode");
    w.string(retrievalMode(!req.query.empty(), !req.embedding.empty()));
    w.key("candidate_limit");
    w.integer(candidate_limit);
    // Counts the matches in this reply, not all documents that matched.
    w.key("returned");
    w.integer(matches.size());
    w.key("matches");
    w.beginArray();
    for (const interfaces::HybridSearchMatch& match : matches) {
        w.beginObject();
        w.key("doc_id");
        w.integer(match.doc_id);
        w.key("bm25_score");
        w.floating(match.bm25_score);
        w.key("vector_score");
        w.floating(match.vector_score);
        w.key("combined_score");
        w.floating(match.combined_score);
        w.endObject();
    }
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Search index counts

Response handleSearchCompactInfo(const AppContext& app, RouteRequest& request) {
    // No query key is read: the counts cover the whole database, not one workspace.
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    return Response{"text/plain; charset=utf-8", search_sqlite::compactSearchSnapshotToon(db), 200};
}

// ---------------------------------------------------------------------------------------------
// Collection facet search

Response handleCollectionFacetSearch(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string_view query = request.query;
    const std::string workspace = requiredQueryWorkspace(query);
    const std::optional<std::string> collection = queryValue(query, "collection_id");
    // Only absence is refused here; an empty value goes on to the search as it is.
    if (!collection) {
        raise(Error::BadRequest, "missing collection_id");
    }
    // These strings own the text that the query structure below merely views, so they must live
    // until the search has returned.
    const std::optional<std::string> namespace_name = queryValue(query, "namespace");
    const std::optional<std::string> dimension = queryValue(query, "dimension");
    const std::optional<std::string> value = queryValue(query, "value");
    std::optional<std::uint64_t> table_id;
    if (const auto given = queryValue(query, "table_id")) {
        table_id = parseQueryInt<std::uint64_t>(*given);
    }
    std::uint64_t limit = kDefaultFacetLimit;
    if (const auto given = queryValue(query, "limit")) {
        limit = parseQueryInt<std::uint64_t>(*given);
    }
    // A limit that is too large is lowered, not refused as in the hybrid search: 500 becomes 100,
    // and 0 stays 0.
    limit = std::min(limit, kMaxFacetLimit);

    const reindex_http::SearchCollectionFacetsResult result = reindex_http::searchCollectionFacets(
        db,
        reindex_http::CollectionFacetQuery{workspace, *collection, table_id, view(namespace_name),
                                           view(dimension), view(value), limit});

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("collection_id");
    w.string(*collection);
    w.key("returned");
    w.integer(result.matches.size());
    w.key("matches");
    w.beginArray();
    for (const reindex_http::CollectionFacetMatch& match : result.matches) {
        w.beginObject();
        w.key("doc_id");
        w.integer(match.doc_id);
        w.key("chunk_index");
        w.optionalInteger(match.chunk_index);
        w.key("namespace");
        w.string(match.namespace_name);
        w.key("dimension");
        w.string(match.dimension);
        w.key("value");
        w.string(match.value);
        w.key("weight");
        w.floating(static_cast<double>(match.weight));
        w.endObject();
    }
    w.endArray();
    w.key("source");
    w.string(result.source);
    w.endObject();
    return jsonResponse(200, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Graph keyword search

std::vector<std::string> splitSimpleTerms(std::string_view text) {
    // All four separators are ASCII bytes, which never occur inside a multi-byte UTF-8 character,
    // so no character is cut in two. Other Unicode spaces stay part of a term.
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::string> terms;
    std::size_t i = 0;
    while (i < text.size()) {
        if (separator(text[i])) {
            ++i;
            continue;
        }
        // The inner loop stops at the next separator or the end of the text, so a term is never
        // empty: " foo  bar" gives "foo" and "bar". Repeats and letter case are kept.
        const std::size_t start = i;
        while (i < text.size() && !separator(text[i])) {
            ++i;
        }
        terms.emplace_back(text.substr(start, i - start));
    }
    return terms;
}

std::vector<QuellfinGraphSearchRow> loadQuellfinGraphSearchEntities(
    const Database& db, std::string_view workspace_id,
    std::optional<std::string_view> collection_id, std::optional<std::string_view> metadata_filters,
    const std::vector<std::string>& entity_types, std::string_view query, std::uint64_t limit) {
    // A blank query gives no terms, passes the bound and still reaches the search with an empty
    // list.
    const std::vector<std::string> terms = splitSimpleTerms(query);
    // Every term is matched against every candidate: the bound keeps terms x entities in reach.
    search_sqlite::requireQueryTermsWithinBound(terms.size());
    return graph_sqlite::searchEntitiesByKeywords(db, workspace_id, collection_id, metadata_filters,
                                                  entity_types, terms, limit);
}

Response handleQuellfinGraphSearch(const AppContext& app, RouteRequest& request) {
    const auto read = app.readConnection(request);
    const Database& db = read.db();
    const std::string_view query = request.query;
    const std::string workspace = requiredQueryWorkspace(query);
    const std::string text = queryValue(query, "query").value_or("");
    // The raw strings are kept as named variables because the normalised values are views of their
    // text, used until the reply is written.
    const std::optional<std::string> collection_raw = queryValue(query, "collection_id");
    const std::optional<std::string_view> collection =
        normalizeOptionalQueryValue(view(collection_raw));
    const std::optional<std::string> filters_raw = queryValue(query, "metadata_filters");
    const std::optional<std::string_view> filters = normalizeOptionalQueryValue(view(filters_raw));
    const std::vector<std::string> entity_types = queryValues(query, "entity_type");
    std::uint64_t limit = kDefaultGraphLimit;
    if (const auto given = queryValue(query, "limit")) {
        limit = parseQueryInt<std::uint64_t>(*given);
    }

    // The entities ranked among the best count as the reply is built from them; the others,
    // scored on SQLite's copy and passed over, do not.
    const growth_watch::Gathering gathering(growth_watch::Gathering::Rows::kept);
    std::vector<QuellfinGraphSearchRow> rows;
    // A limit of 0 answers with no rows and skips the search, and with it the bound on the number
    // of terms. Above 100 the limit is lowered to 100.
    if (limit != 0) {
        rows = loadQuellfinGraphSearchEntities(db, workspace, collection, filters, entity_types,
                                               text, std::min(limit, kMaxGraphLimit));
    }

    std::string body;
    json_writer::Writer w(body);
    w.beginObject();
    w.key("workspace_id");
    w.string(workspace);
    w.key("collection_id");
    w.optionalString(collection);
    w.key("query");
    w.string(text);
    w.key("entity_types");
    w.beginArray();
    for (const std::string& type : entity_types) {
        w.string(type);
    }
    w.endArray();
    w.key("returned");
    w.integer(rows.size());
    w.key("rows");
    w.beginArray();
    for (const QuellfinGraphSearchRow& row : rows) {
        w.beginObject();
        w.key("entity_id");
        w.integer(row.entity_id);
        w.key("entity_type");
        w.string(row.entity_type);
        w.key("name");
        w.string(row.name);
        w.key("confidence");
        w.floating(static_cast<double>(row.confidence));
        w.key("metadata_json");
        w.string(row.metadata_json);
        w.key("score");
        w.floating(static_cast<double>(row.score));
        w.endObject();
    }
    w.endArray();
    // A fixed list: this route searches graph entities alone, and says so even when a limit of 0
    // skipped the search.
    w.key("searched_layers");
    w.beginArray();
    w.string("graph_entity");
    w.endArray();
    w.endObject();
    return jsonResponse(200, std::move(body));
}

} // namespace http_app
