#include "backend/writer/client_sql_tokenizers.hpp"

#include "backend/writer/client_sql_refusals.hpp"
#include "base/errors.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <sqlite3.h>
#include <string>

namespace http_app {
namespace {

using facet_sqlite::InterruptWhenGone;
using facet_sqlite::WatchSlot;

// The built-ins wrapped; "porter" finds its base among them.
constexpr const char* kWrapped[] = {"unicode61", "ascii"};

// Tokens relayed between two looks at the watch: a look reads a clock, a token costs tens of
// nanoseconds.
constexpr unsigned kTokensPerLook = 256;

// A text shorter than this is tokenized in some microseconds: the look before it is enough, and
// its tokens go to FTS5 without the relay (which adds a few per cent to the cost of a write).
constexpr int kRelayedBytes = 16 * 1024;

using TokenCallback = int (*)(void* ctx, int flags, const char* token, int bytes, int start,
                              int end);

// What the wrapped tokenizers of one connection share: its watch slot, and the strings of the
// query being parsed.
struct TokenizerConnection {
    std::shared_ptr<WatchSlot> slot;
    // The slot's mark when a string was last counted: a later mark means the statement has made
    // progress since, and a new parse begins.
    std::uint64_t counted_at = 0;
    int strings = 0;
};

// One registration: the built-in it wraps.
struct Wrapped {
    std::shared_ptr<TokenizerConnection> connection;
    fts5_tokenizer original{};
    void* original_data = nullptr;
};

// One table's tokenizer.
struct Instance {
    Wrapped* wrapped = nullptr;
    Fts5Tokenizer* original = nullptr;
};

// The original's callback, with a look at the watch every kTokensPerLook tokens.
struct Relay {
    void* ctx = nullptr;
    TokenCallback token = nullptr;
    const InterruptWhenGone* watch = nullptr;
    unsigned tokens = 0;
};

int relayToken(void* self, int flags, const char* token, int bytes, int start, int end) {
    auto* relay = static_cast<Relay*>(self);
    if (++relay->tokens % kTokensPerLook == 0 && relay->watch->goneByClock()) {
        return SQLITE_INTERRUPT;
    }
    return relay->token(relay->ctx, flags, token, bytes, start, end);
}

int create(void* data, const char** args, int arg_count, Fts5Tokenizer** out) {
    auto* wrapped = static_cast<Wrapped*>(data);
    auto* instance = new (std::nothrow) Instance{wrapped, nullptr};
    if (instance == nullptr) {
        return SQLITE_NOMEM;
    }
    const int rc =
        wrapped->original.xCreate(wrapped->original_data, args, arg_count, &instance->original);
    if (rc != SQLITE_OK) {
        delete instance;
        return rc;
    }
    *out = reinterpret_cast<Fts5Tokenizer*>(instance);
    return SQLITE_OK;
}

void destroy(Fts5Tokenizer* tokenizer) {
    auto* instance = reinterpret_cast<Instance*>(tokenizer);
    instance->wrapped->original.xDelete(instance->original);
    delete instance;
}

// Whether a string of a query may be parsed: counted since the statement last made progress.
bool admitQueryString(TokenizerConnection& connection) {
    const std::uint64_t mark = connection.slot->progress;
    if (mark != connection.counted_at) {
        connection.counted_at = mark;
        connection.strings = 0;
    }
    return ++connection.strings <= kMaxFullTextQueryStrings;
}

int tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int bytes,
             TokenCallback token) {
    auto* instance = reinterpret_cast<Instance*>(tokenizer);
    const Wrapped& wrapped = *instance->wrapped;
    TokenizerConnection& connection = *wrapped.connection;
    const InterruptWhenGone* watch = connection.slot->current;
    if (watch == nullptr) {
        return wrapped.original.xTokenize(instance->original, ctx, flags, text, bytes, token);
    }
    if (watch->goneByClock()) {
        return SQLITE_INTERRUPT;
    }
    if ((flags & FTS5_TOKENIZE_QUERY) != 0 && !admitQueryString(connection)) {
        return SQLITE_ABORT;
    }
    if (bytes < kRelayedBytes) {
        return wrapped.original.xTokenize(instance->original, ctx, flags, text, bytes, token);
    }
    Relay relay{ctx, token, watch, 0};
    return wrapped.original.xTokenize(instance->original, &relay, flags, text, bytes, relayToken);
}

void destroyWrapped(void* data) {
    delete static_cast<Wrapped*>(data);
}

} // namespace

void installFullTextTokenizerBounds(const facet_sqlite::Database& db) {
    fts5_api* fts5 = fts5Api(db.handle());
    if (fts5 == nullptr) {
        raise(Error::ExecFailed, "FTS5's interface is not available");
    }
    const auto connection = std::make_shared<TokenizerConnection>();
    connection->slot = db.watchSlot();
    for (const char* name : kWrapped) {
        auto wrapped = std::make_unique<Wrapped>();
        wrapped->connection = connection;
        // Found before its wrapper is registered under the same name, which FTS5 finds first
        // from then on.
        int rc = fts5->xFindTokenizer(fts5, name, &wrapped->original_data, &wrapped->original);
        if (rc == SQLITE_OK) {
            fts5_tokenizer calls{create, destroy, tokenize};
            // FTS5 owns the registration from here and frees it with the connection. A failed
            // registration (no memory for it) is not freed by every version of FTS5: at worst a
            // few bytes are lost on a failure that ends the connection's set-up.
            rc = fts5->xCreateTokenizer(fts5, name, wrapped.release(), &calls, destroyWrapped);
        }
        if (rc != SQLITE_OK) {
            raise(Error::ExecFailed, "wrapping the tokenizer " + std::string(name) + ": " +
                                         std::string(sqlite3_errstr(rc)));
        }
    }
}

} // namespace http_app
