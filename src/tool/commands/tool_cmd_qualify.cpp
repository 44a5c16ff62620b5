// "qualification-vocab-list" and "document-qualify": option reading, the road of each command
// and its printed result. The vocabulary, prompt and live request steps are extraction's.
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/llm_provider.hpp"
#include "extraction/qualification.hpp"
#include "extraction/qualification_apply.hpp"
#include "store/collections_sqlite.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <algorithm>
#include <cstdlib>

namespace tool {
namespace {

using facet_sqlite::Database;

} // namespace

void runQualificationVocabListCommand(Args args) {
    std::optional<std::string_view> db_path;
    std::optional<std::string_view> workspace;
    std::optional<std::string_view> collection_id;
    std::optional<std::string_view> taxonomies;
    std::optional<std::string_view> facets;
    readOptions(args, {
                          Option::text("--db", &db_path),
                          Option::text("--workspace-id", &workspace),
                          Option::text("--collection-id", &collection_id),
                          Option::text("--taxonomies", &taxonomies),
                          Option::text("--facets", &facets),
                      });
    const std::string workspace_id =
        canonicalWorkspaceId(requiredOption(workspace, "--workspace-id"));
    const Database db = openExistingDatabase(requiredOption(db_path, "--db"));
    std::string out;
    {
        json_writer::Writer w(out);
        w.beginObject();
        w.key("workspace_id");
        w.string(workspace_id);
        w.key("collection_id");
        w.optionalString(collection_id);
        w.key("taxonomies");
        w.beginArray();
        writeQualificationTaxonomiesJson(w, db, workspace_id, collection_id, taxonomies);
        w.endArray();
        w.key("facets");
        w.beginArray();
        writeQualificationFacetsJson(w, db, workspace_id, collection_id, taxonomies, facets);
        w.endArray();
        w.endObject();
    }
    writeStdout(out);
}

// ---------------------------------------------------------------------------------------------
// The command

void runDocumentQualifyCommand(Args args) {
    std::optional<std::string_view> db_path, workspace, collection_id, taxonomies, facets, target,
        limit_text, provider, base_url, api_key, model, temperature_text, max_tokens_text,
        budget_path, mock_path;
    bool dry_run = false;
    // The numbers are read once all options are, so only the last of a repeated one counts.
    readOptions(
        args,
        {
            Option::text("--db", &db_path),
            Option::text("--workspace-id", &workspace),
            Option::text("--collection-id", &collection_id),
            Option::text("--taxonomies", &taxonomies),
            Option::text("--facets", &facets),
            Option::text("--target", &target),
            Option::text("--limit", &limit_text),
            Option::text("--context-budget-json", &budget_path),
            Option::text("--mock-qualification-json", &mock_path),
            Option::flag("--dry-run", &dry_run),
        },
        llmOptions({&provider, &base_url, &api_key, &model, &temperature_text, &max_tokens_text}));
    const std::uint64_t limit =
        limit_text ? parseDigitsOption(*limit_text, "--limit") : std::uint64_t{20};
    const float temperature =
        temperature_text ? parseDecimalFloatOption(*temperature_text, "--temperature") : 0.0F;
    std::optional<std::uint32_t> max_tokens;
    if (max_tokens_text) {
        max_tokens = static_cast<std::uint32_t>(
            parseDigitsOption(*max_tokens_text, "--max-tokens", UINT32_MAX));
    }
    std::string workspace_id;
    if (workspace) {
        workspace_id = canonicalWorkspaceId(*workspace);
    }
    const std::string_view target_word = target.value_or("doc");
    if (!db_path || !workspace || !collection_id || !taxonomies || !facets ||
        (target_word != "doc" && target_word != "chunk" && target_word != "both")) {
        raise(Error::InvalidArguments, "missing option or bad --target");
    }
    // Resolved on every road (a bad provider name fails a dry run too), but ".env" is read only
    // when the model will be called.
    const llm_provider::LoadedEnvValues env =
        llm_provider::processEnvValues(!mock_path && !dry_run);
    const llm_provider::Resolved resolved = llm_provider::resolve(
        {owned(provider), owned(base_url), owned(api_key), owned(model)}, env.values);

    // Refused before the open, which would create a missing database file.
    const std::optional<std::string_view> ontology_id = firstCsvValue(*taxonomies);
    if (!ontology_id) {
        raise(Error::InvalidArguments, "--taxonomies holds no id");
    }
    std::string envelope;
    if (mock_path) {
        envelope = fd_io::readWholeFile(std::string(*mock_path), fd_io::kFileErrors,
                                        llm_provider::kMaxResponseBytes);
    }

    Database db = openWithSchema(*db_path);
    // Before any model is asked: the collection's documents are another workspace's, which
    // every assignment would otherwise fail to find with a bare InvalidArguments.
    collections_sqlite::refuseCollectionOfAnotherWorkspace(db, *collection_id, workspace_id);
    // Here as well as for each assignment: a dry run or an empty reply has no assignment to
    // refuse, and the model must not be sent another workspace's taxonomy.
    collections_sqlite::refuseOntologyOfAnotherWorkspace(db, *ontology_id, workspace_id);
    std::string_view source;
    if (mock_path) {
        source = "mock-qualification-json";
    } else if (dry_run) {
        envelope = buildQualificationDryRunEnvelope(db, workspace_id, *collection_id, *ontology_id,
                                                    *facets, target_word, limit);
        source = "dry-run";
    } else {
        LiveQualificationOptions live;
        live.workspace_id = workspace_id;
        live.collection_id = *collection_id;
        live.ontology_id = *ontology_id;
        live.facet_filter = *facets;
        live.target = target_word;
        live.limit = limit;
        live.provider = resolved.config;
        live.context_budget_json = owned(budget_path);
        live.temperature = temperature;
        live.max_tokens = max_tokens;
        envelope = runLiveDocumentQualification(db, live);
        source = "llm-document-qualify";
    }
    const std::uint64_t accepted = qualification_apply::applyQualificationEnvelope(
        db, {workspace_id, *collection_id, *ontology_id, *facets, source, envelope, dry_run});

    std::string line;
    {
        json_writer::Writer w(line);
        w.beginObject();
        w.key("ok");
        w.boolean(true);
        w.key("workspace_id");
        w.string(workspace_id);
        w.key("collection_id");
        w.string(*collection_id);
        w.key("dry_run");
        w.boolean(dry_run);
        w.key("accepted");
        w.integer(accepted);
        if (dry_run) {
            w.key("payload");
            // The payload is the envelope's own text (the mock file's bytes included), not a
            // re-serialisation of it.
            w.raw(envelope);
        }
        w.endObject();
    }
    writeStdout(line);
}

} // namespace tool
