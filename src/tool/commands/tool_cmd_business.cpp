// "document-business-extract": applies a business graph to the raw graph tables of a workspace,
// from a ready envelope file (offline) or from the model (live).
#include "tool/commands/tool_cmd_business.hpp"
#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "bundles/reindex_http.hpp"
#include "documents/llm/llm_provider.hpp"
#include "extraction/business_live.hpp"
#include "extraction/llm_lines.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

namespace tool {

namespace {

using facet_sqlite::Database;

void progress(std::string_view step, std::string_view detail) {
    writeBusinessExtractProgress(step, 0, 1, 0, "", 0, detail);
}

} // namespace

BusinessExtractCommandOptions readBusinessExtractCommandOptions(Args args) {
    std::optional<std::string_view> db_path, workspace, collection_id, ontology_id, reindex, limit,
        batch_size, llm_parallel, temperature, max_tokens;
    BusinessExtractCommandOptions out;
    // The numbers are read once all options are, so only the last of a repeated one counts.
    readOptions(args,
                {
                    Option::text("--db", &db_path),
                    Option::text("--workspace-id", &workspace),
                    Option::text("--collection-id", &collection_id),
                    Option::text("--ontology-id", &ontology_id),
                    Option::text("--expected-coverage-json", &out.expected_coverage_path),
                    Option::text("--input-json", &out.input_json_path),
                    Option::text("--output", &out.output_path),
                    Option::text("--reindex", &reindex),
                    Option::text("--limit", &limit),
                    Option::text("--batch-size", &batch_size),
                    Option::text("--llm-parallel", &llm_parallel),
                    Option::text("--context-budget-json", &out.context_budget_path),
                    Option::text("--request-output", &out.request_output_path),
                    Option::text("--raw-output", &out.raw_output_path),
                },
                llmOptions({&out.llm_provider, &out.base_url, &out.api_key, &out.model,
                            &temperature, &max_tokens}));
    if (reindex) {
        if (*reindex == "none") {
            out.reindex = BusinessReindexMode::none;
        } else if (*reindex == "graph") {
            out.reindex = BusinessReindexMode::graph;
        } else {
            raise(Error::InvalidArguments, "--reindex takes none or graph");
        }
    }
    if (limit) {
        out.limit = parseDigitsOption(*limit, "--limit");
    }
    if (batch_size) {
        out.batch_size = parseDigitsOption(*batch_size, "--batch-size");
    }
    if (llm_parallel) {
        out.llm_parallel = parseDigitsOption(*llm_parallel, "--llm-parallel");
        if (out.llm_parallel == 0) {
            raise(Error::InvalidArguments, "--llm-parallel must be at least 1");
        }
    }
    if (temperature) {
        out.temperature = parseDecimalFloatOption(*temperature, "--temperature");
    }
    if (max_tokens) {
        out.max_tokens =
            static_cast<std::uint32_t>(parseDigitsOption(*max_tokens, "--max-tokens", UINT32_MAX));
    }
    if (workspace) {
        out.workspace_id = canonicalWorkspaceId(*workspace);
    }
    if (!db_path || !workspace || !collection_id || !ontology_id ||
        (!out.input_json_path && !out.expected_coverage_path)) {
        raise(Error::InvalidArguments,
              "--db, --workspace-id, --collection-id, --ontology-id and one of --input-json or "
              "--expected-coverage-json are required");
    }
    out.db_path = *db_path;
    out.collection_id = *collection_id;
    out.ontology_id = *ontology_id;
    return out;
}

// ---------------------------------------------------------------------------------------------
// The last stage and the live road

void applyAndWriteBusinessExtraction(const Database& db, const BusinessExtractionApplyOptions& opts,
                                     DocumentOutput& output, BusinessReindexMode reindex_mode) {
    // The output's bytes go out once the apply has passed its checks and before its commit: a
    // file that cannot take them (a full disk) rolls the apply back. A file is renamed into place
    // at the end; a device or FIFO has them already, as they cannot be held back.
    applyBusinessExtractionEnvelope(db, opts,
                                    [&] { output.prepare(opts.json, StdoutEnding::line_feed); });
    progress("apply_done", "entities_committed");
    if (reindex_mode == BusinessReindexMode::graph) {
        progress("reindex_start", "graph");
        reindex_http::reindexGraph(db, opts.workspace_id, std::nullopt);
        progress("reindex_done", "graph");
    }
    if (opts.expected_json) {
        writeCoverageGapReport(db, opts.workspace_id, *opts.expected_json);
    }
    output.commit();
}

void runBusinessExtractLiveRoad(const facet_sqlite::Database& db,
                                const BusinessExtractCommandOptions& options,
                                const llm::types::ProviderConfig& provider,
                                const std::string& contract, DocumentOutput& output) {
    progress("command_start", "live_extract");
    LiveBusinessExtractOptions live;
    live.workspace_id = options.workspace_id;
    live.collection_id = options.collection_id;
    live.ontology_id = options.ontology_id;
    live.expected_json = contract;
    live.limit = options.limit;
    live.batch_size = options.batch_size;
    live.llm_parallel = options.llm_parallel;
    live.provider = provider;
    live.context_budget_json = owned(options.context_budget_path);
    live.request_output_path = owned(options.request_output_path);
    live.raw_output_path = owned(options.raw_output_path);
    live.temperature = options.temperature;
    live.max_tokens = options.max_tokens;
    const std::string envelope = runLiveBusinessExtraction(db, live);
    progress("apply_start", "db_apply");
    applyAndWriteBusinessExtraction(db,
                                    {options.workspace_id, options.collection_id,
                                     options.ontology_id, envelope, std::string_view(contract)},
                                    output, options.reindex);
    progress("command_done", "ok");
}

// ---------------------------------------------------------------------------------------------
// The command

void runDocumentBusinessExtractCommand(Args args) {
    const BusinessExtractCommandOptions options = readBusinessExtractCommandOptions(args);
    // The provider is resolved on both roads, before the database is opened, so that a bad
    // provider name fails an offline run too; ".env" is read only on the road that calls the
    // model.
    const llm_provider::LoadedEnvValues env =
        llm_provider::processEnvValues(!options.input_json_path.has_value());
    const llm_provider::Resolved resolved =
        llm_provider::resolve({owned(options.llm_provider), owned(options.base_url),
                               owned(options.api_key), owned(options.model)},
                              env.values);

    // The files are read before the open, which would create a missing database file, so a
    // command refused for one of them leaves the path as it was.
    std::string envelope;
    if (options.input_json_path) {
        envelope = fd_io::readWholeFile(std::string(*options.input_json_path), fd_io::kFileErrors,
                                        kBusinessEnvelopeFileLimit);
    }
    std::optional<std::string> contract;
    if (options.expected_coverage_path) {
        contract = fd_io::readWholeFile(std::string(*options.expected_coverage_path),
                                        fd_io::kFileErrors, kBusinessContractFileLimit);
    }

    // Opened before anything is applied: an output that cannot be written must fail the command
    // while the database is still as it was.
    DocumentOutput output(options.output_path);
    const Database db = openWithSchema(options.db_path);
    // Before any model is asked or any row written: the entities would be this workspace's, but
    // their document links would point into the other workspace's collection.
    collections_sqlite::refuseCollectionOfAnotherWorkspace(db, options.collection_id,
                                                           options.workspace_id);
    // Entities and relations filed under another workspace's ontology would make this
    // workspace's backup impossible to load.
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, options.ontology_id,
                                                         options.workspace_id);
    if (!options.input_json_path) {
        // The option checks make the contract required on this road.
        runBusinessExtractLiveRoad(db, options, resolved.config, contract.value_or(""), output);
        return;
    }
    BusinessExtractionApplyOptions apply{.workspace_id = options.workspace_id,
                                         .collection_id = options.collection_id,
                                         .ontology_id = options.ontology_id,
                                         .json = ascii::trim(envelope, ascii::kJsonBlanks),
                                         .expected_json = std::nullopt};
    if (contract) {
        apply.expected_json = *contract;
    }
    applyAndWriteBusinessExtraction(db, apply, output, options.reindex);
}

} // namespace tool
