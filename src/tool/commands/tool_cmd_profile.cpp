// The profiling commands: "document-profile" (one text, one file or every file below a
// directory, classified by the model, mocked or dry-run), "document-profile-enqueue" (one queued
// job per file) and "document-profile-worker" (one batch of queued jobs profiled and stored).
//
// Every option is read, and every option error raised, before a file or database is touched.
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "documents/document_normalize.hpp"
#include "documents/llm/llm_provider.hpp"
#include "profiling/profile.hpp"
#include "search/search_sqlite.hpp"
#include "store/facet_sqlite.hpp"
#include "store/queue_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <cstdint>
#include <optional>

namespace tool {
namespace {

using facet_sqlite::Database;

// The value may carry one leading minus. Only the part after it goes through the digit check,
// while the whole text goes to the parser, so "-5" is checked as "5" and read as minus five. A
// second minus, as in "--5", stays in the checked part and is refused. The option name is passed
// in only to build the error text.
std::int64_t decimalSigned(std::string_view text, std::string_view name) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (!decimal::isPlainDigits(digits)) {
        raise(Error::InvalidArguments, std::string(name) + " must be a decimal integer");
    }
    try {
        // The text is already known to be digits with an optional sign, so a Failure here is
        // reported as a number that does not fit, such as 9223372036854775808, one above the
        // largest signed 64-bit value.
        return parseSigned(text);
    } catch (const Failure&) {
        raise(Error::InvalidArguments, std::string(name) + " is out of range");
    }
}

// "<prefix>/<path>" with one separator; an empty part is left out.
std::string joinSourceRef(std::string_view prefix, std::string_view path) {
    // The empty cases return before the slashes are trimmed, so the other part comes back exactly
    // as given, its own slashes included. Two empty parts give an empty string.
    if (prefix.empty()) {
        return std::string(path);
    }
    if (path.empty()) {
        return std::string(prefix);
    }
    // Slashes are trimmed on both sides of the join and one is put back: "docs//" and "/a/b.txt"
    // give "docs/a/b.txt". A prefix of "/" alone is trimmed to nothing and still yields "/a" for
    // the path "a". Slashes inside either part are kept.
    while (!prefix.empty() && prefix.back() == '/') {
        prefix.remove_suffix(1);
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return std::string(prefix) + "/" + std::string(path);
}

// Writes one complete array element for a file that could not be read or profiled. It has the same
// "source_ref" and "ok" keys as a success element, with "error" in place of "profile", so a reader
// can branch on "ok".
void writeElementFailure(json_writer::Writer& writer, std::string_view source_ref, Error error) {
    writer.beginObject();
    writer.key("source_ref");
    writer.string(source_ref);
    writer.key("ok");
    writer.boolean(false);
    writer.key("error");
    writer.string(errorName(error));
    writer.endObject();
}

// Profiles the files one after another and prints a single JSON array. One file's Failure becomes
// an element of that array and the loop goes on. The options are taken by value because the text
// and source reference are overwritten for each file while the rest stays as the caller set it.
void runDocumentProfileDirectory(const std::string& dir, DocumentProfileOptions options,
                                 const std::optional<std::string_view>& source_ref) {
    std::vector<std::string> paths;
    collectRegularFilesRecursive(dir, paths);
    // Sorting makes the order of the printed elements depend on the paths alone, not on the order
    // in which the directory was walked.
    sortStringsAscending(paths);

    std::string out;
    json_writer::Writer writer(out);
    writer.beginArray();
    for (const std::string& path : paths) {
        std::string text;
        try {
            text = fd_io::readWholeFile(path, fd_io::kFileErrors,
                                        document_normalize::kMaxDocumentTextBytes);
        } catch (const Failure& failure) {
            // Running out of memory is not a property of this one file, so it ends the whole
            // command instead of being recorded as an element. The same rule guards the profiling
            // call below.
            if (failure.code() == Error::OutOfMemory) {
                throw;
            }
            writeElementFailure(writer, path, failure.code());
            continue;
        }
        // With --source-ref given, its value is a prefix for each file's path, so the elements
        // keep distinct references. Without it the path itself is the reference.
        const std::string reference = source_ref ? joinSourceRef(*source_ref, path) : path;
        options.text = text;
        options.source_ref = reference;
        std::string profile;
        try {
            profile = profileDocumentContent(options);
        } catch (const Failure& failure) {
            if (failure.code() == Error::OutOfMemory) {
                throw;
            }
            writeElementFailure(writer, reference, failure.code());
            continue;
        }
        // In a dry run the returned text goes into the array as it stands, without the
        // "source_ref", "ok" and "profile" wrapper, so dry-run elements have a different shape
        // from those of a real or mocked run.
        if (options.dry_run) {
            writer.raw(profile);
            continue;
        }
        // The profile is parsed and written again through the same writer, which nests it as a
        // JSON value under "profile" rather than as a quoted string.
        const json_reader::Value value = json_reader::parse(profile);
        writer.beginObject();
        writer.key("source_ref");
        writer.string(reference);
        writer.key("ok");
        writer.boolean(true);
        writer.key("profile");
        json_reader::write(writer, value);
        writer.endObject();
    }
    writer.endArray();
    // The array is printed only once it is closed, so a failure that leaves the loop prints no
    // partial JSON.
    writeStdout(out);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// document-profile

void runDocumentProfileCommand(Args args) {
    std::optional<std::string_view> content, content_file, content_dir, source_ref, provider,
        base_url, api_key, model, temperature, max_tokens, sample_chars, mock;
    bool dry_run = false;
    // The numbers are read once all options are, so only the last of a repeated one counts.
    readOptions(args,
                {
                    Option::text("--content", &content),
                    Option::text("--content-file", &content_file),
                    Option::text("--content-dir", &content_dir),
                    Option::text("--source-ref", &source_ref),
                    Option::text("--sample-chars", &sample_chars),
                    Option::text("--mock-profile-json", &mock),
                    Option::flag("--dry-run", &dry_run),
                },
                llmOptions({&provider, &base_url, &api_key, &model, &temperature, &max_tokens}));
    DocumentProfileOptions options;
    options.llm_provider_arg = owned(provider);
    options.base_url = owned(base_url);
    options.api_key = owned(api_key);
    options.model = owned(model);
    options.mock_profile_file = owned(mock);
    options.dry_run = dry_run;
    // Without the option the default held by DocumentProfileOptions stays in force. The same goes
    // for the token and sample limits below.
    if (temperature) {
        options.temperature = parseDecimalFloatOption(*temperature, "--temperature");
    }
    if (max_tokens) {
        // The bound passed to the parser is the largest 32-bit value, and the narrowing cast
        // relies on it.
        options.max_tokens =
            static_cast<std::uint32_t>(parseDigitsOption(*max_tokens, "--max-tokens", UINT32_MAX));
    }
    if (sample_chars) {
        options.sample_chars = parseDigitsOption(*sample_chars, "--sample-chars", SIZE_MAX);
    }
    // Each option given counts as one, so the sum is 0 when none is present and 2 or 3 when they
    // are combined, and both cases are refused. An option given with an empty value still counts.
    const int sources = static_cast<int>(content.has_value()) +
                        static_cast<int>(content_file.has_value()) +
                        static_cast<int>(content_dir.has_value());
    if (sources != 1) {
        raise(Error::InvalidArguments,
              "exactly one of --content, --content-file and --content-dir is required");
    }
    // ".env" is read only when a model is called: a dry run or a mock profile needs no provider,
    // and a ".env" it cannot read must not fail it.
    const bool calls_model = !dry_run && !mock;
    if (content_dir) {
        const llm_provider::LoadedEnvValues env = llm_provider::processEnvValues(calls_model);
        // The options hold a pointer into env, so env has to stay alive until the profiling call
        // returns. That is why it is a local of the same block and not a temporary.
        options.env_values = &env.values;
        runDocumentProfileDirectory(std::string(*content_dir), options, source_ref);
        return;
    }
    std::string text;
    if (content_file) {
        text = fd_io::readWholeFile(std::string(*content_file), fd_io::kFileErrors,
                                    document_normalize::kMaxDocumentTextBytes);
    } else {
        text = std::string(*content);
    }
    const llm_provider::LoadedEnvValues env = llm_provider::processEnvValues(calls_model);
    options.env_values = &env.values;
    options.text = text;
    // An explicit reference wins, then the file's path. Inline --content without --source-ref
    // leaves the field at its default.
    if (source_ref) {
        options.source_ref = std::string(*source_ref);
    } else if (content_file) {
        options.source_ref = std::string(*content_file);
    }
    writeStdout(profileDocumentContent(options));
}

// ---------------------------------------------------------------------------------------------
// document-profile-enqueue

void runDocumentProfileEnqueueCommand(Args args) {
    std::optional<std::string_view> db_path, content_file, content_dir, queue_name, include_ext,
        source_ref, workspace, collection_id, language;
    std::optional<std::uint64_t> sample_chars, doc_id, doc_id_start;
    constexpr NumberRule kDigits = NumberRule::digits_only;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--content-file", &content_file),
                          Option::text("--content-dir", &content_dir),
                          Option::text("--queue", &queue_name),
                          Option::text("--include-ext", &include_ext),
                          Option::text("--source-ref", &source_ref),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--language", &language),
                          Option::number("--sample-chars", &sample_chars, kDigits),
                          Option::number("--doc-id", &doc_id, kDigits),
                          Option::number("--doc-id-start", &doc_id_start, kDigits),
                      });
    const std::optional<std::string> workspace_id = canonicalWorkspaceIdIfGiven(workspace);
    const std::string_view path = requiredOption(db_path, "--db");
    if (content_file.has_value() == content_dir.has_value()) {
        raise(Error::InvalidArguments, "exactly one of --content-file and --content-dir");
    }
    // Giving one of these four options demands a full target: workspace, collection, and the id
    // option that matches the source. A single file takes --doc-id and a directory takes
    // --doc-id-start; the wrong one of the two is refused even when the rest is complete. With
    // none of the four, the jobs are queued without a target.
    if (workspace || collection_id || doc_id || doc_id_start) {
        const bool complete =
            workspace && collection_id &&
            (content_file ? (doc_id && !doc_id_start) : (doc_id_start && !doc_id));
        if (!complete) {
            raise(Error::InvalidArguments, "incomplete persistence target");
        }
    }

    const std::vector<std::string> extensions = parseLanguageList(include_ext);
    std::vector<std::string> paths;
    if (content_dir) {
        collectRegularFilesRecursive(std::string(*content_dir), paths);
        // The extension filter applies to files found below a directory. A path named by
        // --content-file is queued without being matched against it.
        std::erase_if(paths, [&](const std::string& path) {
            return !matchesIncludedExtension(path, extensions);
        });
        // Ids are handed out in list order below, so sorting ties each id to the file's place
        // among the sorted paths.
        sortStringsAscending(paths);
    }
    // Ids are stored as signed 64-bit integers: one above 2^63 - 1 would be stored as another id
    // (or make every run of the worker fail on the job), so the whole range is refused up front
    // with ValueOutOfRange, as ingest refuses it, before anything is queued.
    if (doc_id) {
        static_cast<void>(facet_sqlite::checkedInt64(*doc_id));
    }
    // The empty list is excluded because size() - 1 would wrap around to a huge offset.
    if (doc_id_start && !paths.empty()) {
        const std::uint64_t last_offset = paths.size() - 1;
        // The offset is subtracted from the limit instead of added to the start, since the sum
        // could wrap in 64 bits and pass. With three files the offset is 2, so the highest
        // accepted start is 2^63 - 3, which gives the last file 2^63 - 1.
        if (*doc_id_start > static_cast<std::uint64_t>(INT64_MAX) - last_offset) {
            raise(Error::ValueOutOfRange, "--doc-id-start leaves ids above 2^63 - 1");
        }
    }

    const Database db = openWithSchema(path);
    const queue_sqlite::QueueStore queue(db);
    const std::string_view name = queue_name.value_or(kDefaultProfileQueue);

    // One options object serves all jobs. Sample size, workspace, collection and language are set
    // once here; the directory loop changes only the path and the id.
    EnqueueProfilePathOptions options;
    options.sample_chars = sample_chars.value_or(kDefaultSampleChars);
    options.workspace_id = workspace_id;
    options.collection_id = owned(collection_id);
    options.language = std::string(language.value_or("english"));
    std::uint64_t count = 0;
    if (content_file) {
        options.path = std::string(*content_file);
        options.source_ref = owned(source_ref);
        options.doc_id = doc_id;
        enqueueProfilePath(queue, name, options);
        count = 1;
    } else {
        // Without --doc-id-start this stays empty and the jobs carry no id. With a start of 10 and
        // three files the jobs get 10, 11 and 12, and the counter ends at 13, which is not used.
        // Being unsigned, it can step past 2^63 - 1 after the last file without overflow.
        std::optional<std::uint64_t> next_doc_id = doc_id_start;
        for (std::string& path : paths) {
            // The string is moved out of the list, so paths must not be read for its contents
            // after this loop.
            options.path = std::move(path);
            options.doc_id = next_doc_id;
            enqueueProfilePath(queue, name, options);
            ++count;
            if (next_doc_id) {
                ++*next_doc_id;
            }
        }
    }

    std::string out;
    json_writer::Writer writer(out);
    writer.beginObject();
    writer.key("queue");
    writer.string(name);
    writer.key("enqueued");
    writer.integer(count);
    writer.endObject();
    writeStdout(out);
}

// ---------------------------------------------------------------------------------------------
// document-profile-worker

void runDocumentProfileWorkerCommand(Args args) {
    std::optional<std::string_view> db_path, queue_name, vt, limit, provider, base_url, api_key,
        model, temperature, max_tokens, mock, doc_chars, contextual_max_tokens, table_id,
        chunk_bits, embedding_base_url, embedding_api_key, embedding_model;
    bool archive_failures = false;
    bool contextual = false;
    // The numbers are read once all options are, so only the last of a repeated one counts.
    readOptions(args,
                {
                    Option::text("--db", &db_path),
                    Option::text("--queue", &queue_name),
                    Option::text("--vt", &vt),
                    Option::text("--limit", &limit),
                    Option::text("--mock-profile-json", &mock),
                    Option::text("--contextual-doc-chars", &doc_chars),
                    Option::text("--contextual-max-tokens", &contextual_max_tokens),
                    Option::text("--contextual-search-table-id", &table_id),
                    Option::text("--contextual-chunk-bits", &chunk_bits),
                    Option::text("--embedding-base-url", &embedding_base_url),
                    Option::text("--embedding-api-key", &embedding_api_key),
                    Option::text("--embedding-model", &embedding_model),
                    Option::flag("--archive-failures", &archive_failures),
                    Option::flag("--contextual-retrieval", &contextual),
                },
                llmOptions({&provider, &base_url, &api_key, &model, &temperature, &max_tokens}));
    ProfileWorkerOptions options;
    options.queue = std::string(queue_name.value_or(kDefaultProfileQueue));
    // The value may be negative as far as this parser is concerned, unlike --limit, which accepts
    // digits only. It is passed unchanged to the queue read below.
    const std::int64_t visibility = vt ? decimalSigned(*vt, "--vt") : 300;
    const std::uint64_t batch = limit ? parseDigitsOption(*limit, "--limit", SIZE_MAX) : 1;
    options.llm_provider_arg = owned(provider);
    options.base_url = owned(base_url);
    options.api_key = owned(api_key);
    options.model = owned(model);
    options.mock_profile_file = owned(mock);
    options.archive_failures = archive_failures;
    if (temperature) {
        options.temperature = parseDecimalFloatOption(*temperature, "--temperature");
    }
    if (max_tokens) {
        options.max_tokens =
            static_cast<std::uint32_t>(parseDigitsOption(*max_tokens, "--max-tokens", UINT32_MAX));
    }
    // This is a reference into options, so what is set here reaches the job processing with it.
    // The contextual step shares the profile's endpoint, key and model, which must therefore be
    // assigned before these copies. The contextual options are parsed even without
    // --contextual-retrieval, so a malformed one fails the command either way.
    ContextualRetrievalOptions& ctx = options.contextual;
    ctx.base_url = options.base_url;
    ctx.api_key = options.api_key;
    ctx.model = options.model;
    ctx.max_doc_chars =
        doc_chars ? parseDigitsOption(*doc_chars, "--contextual-doc-chars", SIZE_MAX) : 60000;
    if (table_id) {
        ctx.search_table_id =
            parseStoredIdOption(*table_id, "--contextual-search-table-id", NumberRule::digits_only);
    }
    // The embedding endpoint and key each fall back, independently, to the values used for the
    // profile model. The embedding model has no fallback, which is why it is required further
    // down.
    ctx.embedding_base_url = embedding_base_url ? owned(embedding_base_url) : ctx.base_url;
    ctx.embedding_api_key = embedding_api_key ? owned(embedding_api_key) : ctx.api_key;
    ctx.embedding_model = owned(embedding_model);
    // --temperature and --max-tokens apply to the profile request only. The contextual step has a
    // fixed temperature of 0 and its own token option.
    ctx.temperature = 0.0F;
    ctx.max_tokens = contextual_max_tokens
                         ? static_cast<std::uint32_t>(parseDigitsOption(
                               *contextual_max_tokens, "--contextual-max-tokens", UINT32_MAX))
                         : 180;
    ctx.enabled = contextual;
    // The bound of 63 keeps the value well inside the 8-bit field it is cast to.
    ctx.chunk_bits = chunk_bits ? static_cast<std::uint8_t>(
                                      parseDigitsOption(*chunk_bits, "--contextual-chunk-bits", 63))
                                : 8;
    const std::string_view path = requiredOption(db_path, "--db");
    // A mock profile calls no model: ".env" is then not read.
    const llm_provider::LoadedEnvValues env = llm_provider::processEnvValues(!mock);
    options.env_values = &env.values;
    if (contextual && (!ctx.search_table_id || !ctx.embedding_model)) {
        raise(Error::InvalidArguments, "--contextual-retrieval needs "
                                       "--contextual-search-table-id and --embedding-model");
    }

    const Database db = openWithSchema(path);
    const queue_sqlite::QueueStore queue(db);
    const std::vector<queue_sqlite::Message> messages =
        queue.read(options.queue, visibility, batch);
    // One sync cache for the run: the contextual chunks' search rows of every job are written
    // with statements prepared once and stopwords read once per language. Only contextual
    // retrieval writes search rows.
    std::optional<search_sqlite::SearchSyncCache> search_cache;
    // The cache is declared after db, so it is destroyed first, while the connection it was built
    // on is still open.
    if (contextual) {
        search_cache.emplace(db);
    }
    // The array brackets and commas are written by hand because each processing call is handed the
    // output string itself. This relies on a call adding exactly one JSON value. An empty batch
    // prints "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // A null cache pointer stands for a run without contextual retrieval.
        processProfileQueueMessage(db, queue, messages[i], options, out,
                                   search_cache ? &*search_cache : nullptr);
    }
    out += ']';
    writeStdout(out);
}

} // namespace tool
