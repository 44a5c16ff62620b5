// The fact write route and the search embedding upsert route: strict body parsing and validation
// without locks, then the write through the writer lane.
#pragma once

#include "backend/routes/http_app_context.hpp"
#include "store/facts_sqlite.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_app {

// The fact write body, parsed straight into the store's record. Texts are taken as sent; nothing
// is trimmed. Absent (or null) members take the route's defaults: workspace "default", facets
// "{}". The record borrows its texts from this object, which is therefore neither copied nor
// moved. Strict: UnknownField, DuplicateField, UnexpectedToken, InvalidNumber, ...
class FactWriteBody {
  public:
    explicit FactWriteBody(std::string_view body);
    FactWriteBody(const FactWriteBody&) = delete;
    FactWriteBody& operator=(const FactWriteBody&) = delete;

    facts_sqlite::FactWrite fact;
    // Number lexemes as sent; typed by `copyFiniteEmbeddingF32`.
    std::vector<std::string> embedding;

  private:
    std::optional<std::string_view> keep(std::optional<std::string> text);
    // A deque never moves its elements, so views into them survive later additions.
    std::deque<std::string> texts_;
};

struct SearchEmbeddingUpsertRequest {
    std::optional<std::uint64_t> table_id;
    std::optional<std::uint64_t> doc_id;
    std::vector<std::string> embedding;
};

SearchEmbeddingUpsertRequest parseSearchEmbeddingUpsertBody(std::string_view body);

// Number lexemes to 32-bit floats. Raises BadRequest for a value that is not a finite double or
// that overflows a 32-bit float.
std::vector<float> copyFiniteEmbeddingF32(const std::vector<std::string>& values);

// A fact write is acknowledged once its row is committed; the derived rows written after the
// commit (search document, embedding, live-view staleness) can fail without taking the
// acknowledgement back, and such failures are counted and recorded for the writer status.
Response handleFactWrite(const AppContext& app, RouteRequest& request);
Response handleSearchEmbeddingUpsert(const AppContext& app, RouteRequest& request);

} // namespace http_app
