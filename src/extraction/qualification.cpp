// Document qualification: the vocabulary a model may use, the documents and prompts it is shown,
// the live requests and the merge of their envelopes.
#include "extraction/qualification.hpp"

#include "base/ascii.hpp"
#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "documents/llm/http_client.hpp"
#include "documents/llm/manager.hpp"
#include "extraction/qualification_apply.hpp"
#include "extraction/qualification_normalize.hpp"

#include <algorithm>

namespace tool {
namespace {

using facet_sqlite::Database;
using facet_sqlite::Statement;

// Binds the two parameters that the taxonomy and facet queries share. A missing collection must be
// bound as SQL NULL, not as an empty string: the queries test "?2 IS NULL" to drop the collection
// condition, while an empty string would be compared as a collection id and restrict the result to
// links with that id.
void bindCollection(Statement& statement, std::string_view workspace_id,
                    std::optional<std::string_view> collection_id) {
    statement.bindText(1, workspace_id);
    if (collection_id) {
        statement.bindText(2, *collection_id);
    } else {
        statement.bindNull(2);
    }
}

// The head stops inside an open quotation mark and the next piece begins with the closing one, so
// the ontology id lands between the quotes. The pieces fit together only in the order used by
// buildQualificationSystemPrompt.
constexpr std::string_view kSystemPromptHead =
    "You qualify source documents against a controlled ontology.\n"
    "Return JSON exactly as {\"assignments\":[...]}.\n"
    "Each assignment requires target_kind, doc_id, namespace, dimension, value, weight.\n"
    "Optional field ontology_id (separate from namespace): use \"";
// The accented letter is spelled as its two UTF-8 bytes. A hex escape in C++ runs on for as long
// as hex digits follow, and it ends correctly here because the next letter, "s", is not one; a
// word continuing with a to f would need the literal split at that point.
constexpr std::string_view kSystemPromptAfterOntology =
    "\" when needed.\n"
    "namespace MUST be a facet namespace only: domain, source, or finance. DO NOT put ontology "
    "ids or \"::\" in namespace.\n"
    "dimension MUST be a facet name only: building, document_type, unit, etc. DO NOT put "
    "\"namespace.dimension\" in dimension.\n"
    "Example row: "
    "{\"target_kind\":\"doc\",\"doc_id\":1,\"namespace\":\"domain\",\"dimension\":\"building\","
    "\"value\":\"R\xc3\xa9sidence Les Tilleuls\",\"weight\":1}\n"
    "Allowed target: ";
constexpr std::string_view kSystemPromptAfterTarget = ".\nAllowed facets (namespace.dimension): ";
constexpr std::string_view kSystemPromptTail =
    ".\n"
    "Use the taxonomy and facet vocabulary below when choosing namespace, dimension, and value.\n"
    "Only use values that are directly supported by the text. Do not invent facts.\n"
    "\n"
    "Vocabulary:\n";

// Writes one document entry. The fixed labels and separators here add up to the constant 43 in
// estimateQualificationDocMetadataChars, so a change to any of them must be made there too, or the
// budget is computed for a prompt of another size. `limit` applies to the content alone;
// source_ref and summary go in whole.
void appendUserEntry(std::string& out, const PromptDocumentRow& row, std::size_t limit) {
    out.append("doc_id=").append(std::to_string(row.doc_id));
    out.append("\nsource_ref=").append(row.source_ref);
    out.append("\nsummary=").append(row.summary);
    out.append("\ncontent:\n");
    // A cut inside a multi-byte character would leave the prompt invalid UTF-8, which providers
    // refuse; the cut steps back to the character's start instead.
    out.append(llm_context_budget::limitedContent(row.content, limit));
    out.append("\n---\n");
}

// Pairs rows and limits by position, so `limits` must have at least one element per row, in the
// same order. No row gives just the header.
std::string buildUserPrompt(std::span<const PromptDocumentRow* const> rows,
                            std::span<const std::size_t> limits) {
    std::string user(kQualificationUserHeader);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        appendUserEntry(user, *rows[i], limits[i]);
    }
    return user;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Vocabulary

bool csvContains(std::optional<std::string_view> list, std::string_view value) {
    if (!list) {
        return true;
    }
    // Items are compared whole and case-sensitively: in "a, b" the value "b" is found, while "B"
    // or "a, b" is not.
    return qualification_normalize::anyFacetListItem(
        *list, [value](std::string_view item) { return item == value; });
}

// The query yields the ontologies visible to the workspace, or only those linked to the collection
// when one is given, and the comma list is then applied row by row. Rows come in ontology_id
// order, which keeps the prompt text stable between runs over the same data.
void writeQualificationTaxonomiesJson(json_writer::Writer& w, const Database& db,
                                      std::string_view workspace_id,
                                      std::optional<std::string_view> collection_id,
                                      std::optional<std::string_view> taxonomies) {
    Statement statement(db, qualification_sql::kTaxonomies);
    bindCollection(statement, workspace_id, collection_id);
    while (statement.step()) {
        const std::string id = statement.columnText(0);
        if (!csvContains(taxonomies, id)) {
            continue;
        }
        w.beginObject();
        w.key("id");
        w.string(id);
        w.key("name");
        w.string(statement.columnText(1));
        w.key("version");
        w.string(statement.columnText(2));
        w.key("source_kind");
        w.string(statement.columnText(3));
        w.key("role");
        // The role comes from the link between collection and ontology through a LEFT JOIN, so it
        // is absent when no collection was given; it therefore needs the optional writer call,
        // unlike the columns before it.
        w.optionalString(statement.columnOptionalTextView(4));
        w.endObject();
    }
}

// A facet must pass two filters: its ontology against `taxonomies`, and its namespace and
// dimension together against `facets`. The bound workspace and collection restrict the rows just
// as for the taxonomies, so both lists of the vocabulary cover the same ontologies.
void writeQualificationFacetsJson(json_writer::Writer& w, const Database& db,
                                  std::string_view workspace_id,
                                  std::optional<std::string_view> collection_id,
                                  std::optional<std::string_view> taxonomies,
                                  std::optional<std::string_view> facets) {
    Statement statement(db, qualification_sql::kFacets);
    bindCollection(statement, workspace_id, collection_id);
    while (statement.step()) {
        const std::string ontology_id = statement.columnText(0);
        const std::string namespace_ = statement.columnText(1);
        const std::string dimension = statement.columnText(2);
        if (!csvContains(taxonomies, ontology_id) ||
            !qualification_normalize::facetCsvContains(facets, namespace_, dimension)) {
            continue;
        }
        w.beginObject();
        w.key("id");
        // The joined form, such as "domain.building", identifies the facet in the vocabulary. The
        // two halves are also written separately below, because the system prompt demands them in
        // separate fields and forbids the joined form in "dimension".
        w.string(namespace_ + "." + dimension);
        w.key("taxonomy_id");
        w.string(ontology_id);
        w.key("namespace");
        w.string(namespace_);
        w.key("dimension");
        w.string(dimension);
        w.key("value_type");
        w.string(statement.columnText(3));
        w.key("is_multi");
        w.boolean(statement.columnInt64(4) != 0);
        w.key("hierarchy_kind");
        w.string(statement.columnText(5));
        // The count covers the stored values of the dimension, whereas the preview below is cut by
        // its query at eight. With 20 values the entry says 20 and lists the 8 with the lowest
        // value_id, which shows the model that the list is incomplete. A dimension without values
        // counts 0, since COUNT skips the NULL from the LEFT JOIN.
        w.key("values_count");
        w.integer(statement.columnInt64(6));
        w.key("values_preview");
        w.beginArray();
        // A second statement runs while the outer one is still between steps. It is bound with the
        // copies taken from the outer row, and the value array is closed before the outer query
        // moves on, so the JSON nesting stays balanced.
        Statement preview(db, qualification_sql::kValuesPreview);
        preview.bindText(1, ontology_id).bindText(2, namespace_).bindText(3, dimension);
        while (preview.step()) {
            w.string(preview.columnText(0));
        }
        w.endArray();
        w.endObject();
    }
}

// Builds the object in a string of its own and appends it only once it is closed, so a statement
// that raises halfway leaves `out` without a partial object.
void appendQualificationVocabulary(std::string& out, const Database& db,
                                   std::string_view workspace_id,
                                   std::optional<std::string_view> collection_id,
                                   std::optional<std::string_view> taxonomies,
                                   std::string_view facets) {
    std::string object;
    json_writer::Writer w(object);
    w.beginObject();
    w.key("taxonomies");
    w.beginArray();
    writeQualificationTaxonomiesJson(w, db, workspace_id, collection_id, taxonomies);
    w.endArray();
    w.key("facets");
    w.beginArray();
    // An empty string and an absent list mean different things to the filters: absent lets
    // everything through, while an empty list matches only the empty value. The conversion to
    // nullopt is what turns "no facet filter" into "every facet".
    writeQualificationFacetsJson(w, db, workspace_id, collection_id, taxonomies,
                                 facets.empty() ? std::nullopt
                                                : std::optional<std::string_view>(facets));
    w.endArray();
    // The whole taxonomy text is the ontology id here: callers pass exactly one.
    const std::string_view ontology_id = taxonomies.value_or(std::string_view{});
    w.key("entity_types");
    w.beginArray();
    {
        Statement types(db, qualification_sql::kEntityTypes);
        // With no taxonomy, NULL is bound, and "ontology_id = NULL" is never true in SQL, so the
        // array stays empty instead of listing the types of every ontology. The id is compared
        // whole: a text such as "a,b" would filter taxonomies and facets as two ids but find no
        // entity or edge types.
        if (taxonomies) {
            types.bindText(1, ontology_id);
        } else {
            types.bindNull(1);
        }
        while (types.step()) {
            w.beginObject();
            w.key("entity_type");
            w.string(types.columnText(0));
            w.key("label");
            w.string(types.columnText(1));
            w.endObject();
        }
    }
    w.endArray();
    w.key("edge_types");
    w.beginArray();
    {
        Statement edges(db, qualification_sql::kEdgeTypes);
        if (taxonomies) {
            edges.bindText(1, ontology_id);
        } else {
            edges.bindNull(1);
        }
        while (edges.step()) {
            w.beginObject();
            w.key("edge_type");
            w.string(edges.columnText(0));
            w.key("source_entity_type");
            w.string(edges.columnText(1));
            w.key("target_entity_type");
            w.string(edges.columnText(2));
            w.endObject();
        }
    }
    w.endArray();
    w.endObject();
    out.append(object);
}

// ---------------------------------------------------------------------------------------------
// Prompt documents and prompts

std::vector<PromptDocumentRow>
loadPromptDocuments(const Database& db, std::string_view workspace_id,
                    std::string_view collection_id, std::uint64_t limit,
                    std::optional<std::span<const std::uint64_t>> doc_ids) {
    // The query applies the limit before the `doc_ids` filter below. With a limit of 2 over
    // documents 1, 2 and 3, asking for document 3 returns nothing.
    Statement statement(db, qualification_sql::kPromptDocuments);
    // The limit is capped before the cast because a larger unsigned number would become negative,
    // and SQLite treats a negative LIMIT as no limit at all.
    statement.bindText(1, workspace_id)
        .bindText(2, collection_id)
        .bindInt64(3, static_cast<std::int64_t>(
                          std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(INT64_MAX))));
    std::vector<PromptDocumentRow> rows;
    while (statement.step()) {
        const auto doc_id = static_cast<std::uint64_t>(statement.columnInt64(0));
        // Filtering comes before the NULL check, so a document that was not asked for cannot fail
        // the load through its missing content.
        if (doc_ids && std::find(doc_ids->begin(), doc_ids->end(), doc_id) == doc_ids->end()) {
            continue;
        }
        if (statement.columnIsNull(3)) {
            raise(Error::MissingRow, "document without content");
        }
        rows.push_back(
            {doc_id, statement.columnText(1), statement.columnText(2), statement.columnText(3)});
    }
    return rows;
}

// Two sources feed the same list of pointers. Without preloaded rows the documents are read from
// the database under `limit`; with them the database is not touched and `limit` has no effect, so
// the caller must have applied it already.
PromptDocumentSelection selectPromptDocuments(const Database& db, std::string_view workspace_id,
                                              std::string_view collection_id, std::uint64_t limit,
                                              const PromptBudgetContext& context) {
    PromptDocumentSelection selection;
    if (!context.preloaded_docs) {
        selection.owned_rows =
            loadPromptDocuments(db, workspace_id, collection_id, limit, context.doc_ids);
        // Pointers are taken only after `owned_rows` is complete, because growing the vector would
        // move its elements. For the same reason nothing may be added to it later, and a copied
        // selection would still point into the rows of the original; moving it keeps them valid.
        for (const PromptDocumentRow& row : selection.owned_rows) {
            selection.rows.push_back(&row);
        }
        return selection;
    }
    // Preloaded rows are viewed, never copied: a batch costs no document text.
    for (const PromptDocumentRow& row : *context.preloaded_docs) {
        if (!context.doc_ids || std::find(context.doc_ids->begin(), context.doc_ids->end(),
                                          row.doc_id) != context.doc_ids->end()) {
            selection.rows.push_back(&row);
        }
    }
    return selection;
}

// The 43 is the sum of the fixed texts of appendUserEntry: 7 for "doc_id=", 12 for the source_ref
// label, 9 for the summary label, 10 for the content label and 5 for the separator, line feeds
// included. Document 12 with a 4-byte source_ref and a 4-byte summary costs 43 + 2 + 4 + 4 = 53.
std::size_t estimateQualificationDocMetadataChars(const PromptDocumentRow& row) noexcept {
    return 43 + decimal::digitCount(row.doc_id) + row.source_ref.size() + row.summary.size();
}

// Computes how much content of each document fits. `estimate` is a parameter because the size of
// an entry without its content depends on the prompt layout of the caller; it must match the text
// that is really built. Sizes are bytes, not characters, despite the names.
llm_context_budget::PromptBudgetReport
computePromptDocumentLimits(const PromptBudgetContext& context,
                            std::span<const PromptDocumentRow* const> rows,
                            std::size_t system_chars, std::size_t fixed_user_chars,
                            const std::function<std::size_t(const PromptDocumentRow&)>& estimate) {
    const llm_context_budget::BudgetSpec spec = llm_context_budget::loadBudget(
        context.provider, context.model, context.context_budget_json);
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> sizes;
    std::size_t metadata = 0;
    for (const PromptDocumentRow* row : rows) {
        ids.push_back(row->doc_id);
        sizes.push_back(row->content.size());
        metadata += estimate(*row);
    }
    // Metadata is sent uncut, so it counts with the fixed part of the user prompt and only what is
    // left is shared among the contents. The ids and sizes are filled in row order, the order in
    // which buildUserPrompt reads the limits back.
    llm_context_budget::PromptBudgetReport report = llm_context_budget::computeDocumentCharLimits(
        spec, ids, sizes, system_chars, fixed_user_chars + metadata);
    report.provider = context.provider;
    report.model = context.model;
    return report;
}

// Joins the fixed pieces with the ontology id, target and facet list, then puts the vocabulary
// JSON last. An empty facet list leaves the vocabulary unfiltered.
std::string buildQualificationSystemPrompt(const Database& db, std::string_view workspace_id,
                                           std::string_view collection_id,
                                           std::string_view ontology_id, std::string_view facets,
                                           std::string_view target) {
    std::string prompt;
    prompt.append(kSystemPromptHead)
        .append(ontology_id)
        .append(kSystemPromptAfterOntology)
        .append(target)
        .append(kSystemPromptAfterTarget)
        .append(facets)
        .append(kSystemPromptTail);
    appendQualificationVocabulary(prompt, db, workspace_id, collection_id, ontology_id, facets);
    return prompt;
}

// The order matters: the system prompt is built first because its size enters the budget, the
// budget gives the limits, and only then can the user prompt be cut to them. The selection must
// live until the user prompt is finished, since its pointers may refer to rows it owns.
PromptPair buildQualificationPrompts(const Database& db, std::string_view workspace_id,
                                     std::string_view collection_id, std::string_view ontology_id,
                                     std::string_view facets, std::string_view target,
                                     std::uint64_t limit, const PromptBudgetContext& context) {
    PromptPair pair;
    pair.system = buildQualificationSystemPrompt(db, workspace_id, collection_id, ontology_id,
                                                 facets, target);
    const PromptDocumentSelection selection =
        selectPromptDocuments(db, workspace_id, collection_id, limit, context);
    const llm_context_budget::PromptBudgetReport report = computePromptDocumentLimits(
        context, selection.rows, pair.system.size(), kQualificationUserHeader.size(),
        estimateQualificationDocMetadataChars);
    // A set `doc_ids` marks a single batch, whose figures would describe only part of the
    // collection, so the report is written just for unfiltered prompts.
    if (context.write_budget_report && !context.doc_ids) {
        llm_context_budget::writeContextBudgetReport(report);
    }
    pair.user = buildUserPrompt(selection.rows, report.per_doc_limits);
    return pair;
}

// ---------------------------------------------------------------------------------------------
// Live requests

void validateQualificationEnvelope(std::string_view text) {
    static_cast<void>(qualification_apply::readQualificationEnvelope(text));
}

// Reads each part again and appends its assignments in the order of the parts. Nothing is
// deduplicated, so an assignment present in two parts appears twice. No parts give an envelope
// without assignments, and an unreadable part raises the reader's error.
std::string mergeQualificationEnvelopes(std::span<const std::string> parts) {
    qualification_apply::QualificationEnvelope merged;
    for (const std::string& part : parts) {
        qualification_apply::QualificationEnvelope envelope =
            qualification_apply::readQualificationEnvelope(part);
        for (auto& row : envelope.assignments) {
            merged.assignments.push_back(std::move(row));
        }
    }
    return qualification_apply::envelopeJson(merged);
}

std::string callQualificationLlm(const LiveQualificationOptions& options,
                                 const PromptPair& prompts) {
    // Passing the retry settings makes chatJson repeat transient HTTP failures; a null pointer
    // there would mean a single try. An unusable answer is not asked for again: the checks below
    // run once, after the call has returned.
    const llm::types::ChatResponse reply =
        chatJson(options.provider, llm::types::systemAndUserMessages(prompts.system, prompts.user),
                 options.temperature, options.max_tokens, &options.retry_io);
    // A model that quotes its key would otherwise carry it into the facet rows, the result and
    // the apply step's failure line; a key is never a facet value.
    const std::string content =
        llm::http_client::redactOptionalKey(reply.content, options.provider.api_key);
    // `trimmed` is a view into `content`, which must therefore stay a named local until the copy
    // at the end is made.
    const std::string_view trimmed = ascii::trim(content, ascii::kJsonBlanks);
    if (trimmed.empty()) {
        // The failure line gets the reply as received together with the key, because the writer
        // does its own redaction. It is written before raising, as the exception carries only a
        // short text and the reply would be lost.
        writeLlmQualificationFailure(
            {"empty_content", options.provider.model, reply.content, reply.raw_json, std::nullopt},
            options.provider.api_key);
        raise(Error::InvalidLlmQualificationResponse, "empty reply");
    }
    try {
        validateQualificationEnvelope(trimmed);
    } catch (const Failure& failure) {
        // The reader's own error name goes into the failure line as parse_error, while callers see
        // one error code for both an empty and an unreadable reply. Exceptions other than Failure
        // pass through unchanged.
        writeLlmQualificationFailure({"invalid_json", options.provider.model, reply.content,
                                      reply.raw_json, std::string(errorName(failure.code()))},
                                     options.provider.api_key);
        raise(Error::InvalidLlmQualificationResponse, "reply is not an envelope");
    }
    return std::string(trimmed);
}

// Plans over the whole collection first, then sends either one request or one per batch. Documents
// are read once and viewed by each prompt, so the limits, the batches and the prompts all work on
// the same rows.
std::string runLiveDocumentQualification(const Database& db,
                                         const LiveQualificationOptions& options) {
    const std::vector<PromptDocumentRow> documents = loadPromptDocuments(
        db, options.workspace_id, options.collection_id, options.limit, std::nullopt);
    // Built here only to be measured: the length is needed to plan the batches before a prompt
    // exists. The arguments must be the same as those used in the `prompts` lambda, or the plan
    // would be made for another size.
    const std::size_t system_chars =
        buildQualificationSystemPrompt(db, options.workspace_id, options.collection_id,
                                       options.ontology_id, options.facet_filter, options.target)
            .size();
    const std::string provider_name = budgetProviderName(options.provider);
    const std::string_view model = options.provider.model;
    const llm_context_budget::BudgetSpec spec =
        llm_context_budget::loadBudget(provider_name, model, options.context_budget_json);
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t> sizes;
    std::size_t fixed_user_chars = kQualificationUserHeader.size();
    for (const PromptDocumentRow& row : documents) {
        ids.push_back(row.doc_id);
        sizes.push_back(row.content.size());
        fixed_user_chars += estimateQualificationDocMetadataChars(row);
    }
    llm_context_budget::PromptBudgetReport report = llm_context_budget::computeDocumentCharLimits(
        spec, ids, sizes, system_chars, fixed_user_chars);
    report.provider = provider_name;
    report.model = model;
    llm_context_budget::writeContextBudgetReport(report);

    // The context holds views of `provider_name`, the model name and `documents`, which all
    // outlive it in this function. Its report flag is false because the report for the whole
    // collection has just been written.
    PromptBudgetContext context{provider_name,
                                model,
                                options.context_budget_json,
                                std::nullopt,
                                std::span<const PromptDocumentRow>(documents),
                                false};
    // Captures `context` by reference, so that a change to `doc_ids` in the batch loop takes
    // effect at the next call. The limit passed here no longer selects anything, as the rows are
    // preloaded.
    const auto prompts = [&] {
        return buildQualificationPrompts(db, options.workspace_id, options.collection_id,
                                         options.ontology_id, options.facet_filter, options.target,
                                         options.limit, context);
    };
    if (!report.needs_batch) {
        // `doc_ids` is still unset at this point, so the one prompt covers the loaded documents in
        // full.
        return callQualificationLlm(options, prompts());
    }
    const std::vector<std::vector<std::uint64_t>> batches =
        llm_context_budget::planBudgetBatches(spec, ids, sizes, system_chars, fixed_user_chars);
    llm_context_budget::writeContextBudgetBatchReport(batches);
    std::vector<std::string> parts;
    for (const std::vector<std::uint64_t>& batch : batches) {
        // The span views the current batch, so it is set anew in each round before the prompt is
        // built. Limits are then computed again for these documents alone, which leaves more room
        // for each content than the whole collection would.
        context.doc_ids = std::span<const std::uint64_t>(batch);
        // Requests run one after another, and an exception from one of them discards the replies
        // gathered so far: the caller gets the merged envelope of all batches or none.
        parts.push_back(callQualificationLlm(options, prompts()));
    }
    return mergeQualificationEnvelopes(parts);
}

// ---------------------------------------------------------------------------------------------
// The dry run

std::optional<std::string_view> firstCsvValue(std::string_view text) {
    std::optional<std::string_view> found;
    // Empty items are rejected so that the search goes on: " , a, b" gives "a", and a list of
    // nothing but commas gives nullopt. It relies on the walk ending at the first accepted item,
    // as a later call would overwrite `found`. The result is a view, so the text behind it must
    // stay alive.
    qualification_normalize::anyFacetListItem(text, [&](std::string_view item) {
        if (item.empty()) {
            return false;
        }
        found = item;
        return true;
    });
    return found;
}

// Builds the same prompts as a live request but sends nothing, and returns them beside an empty
// assignment list. There are no preloaded rows, so the documents are read here and `limit`
// applies.
std::string buildQualificationDryRunEnvelope(const Database& db, std::string_view workspace_id,
                                             std::string_view collection_id,
                                             std::string_view ontology_id, std::string_view facets,
                                             std::string_view target, std::uint64_t limit) {
    // The budget is looked up under a fixed provider and model, so the cuts shown may differ from
    // those of a live run configured otherwise. With the last flag true and no `doc_ids`, the
    // budget report is written as well. Batches are not planned: an oversized collection appears
    // as one prompt with shortened contents.
    const PromptBudgetContext context{"openai",     "gpt-5-mini", std::nullopt,
                                      std::nullopt, std::nullopt, true};
    const PromptPair prompts = buildQualificationPrompts(
        db, workspace_id, collection_id, ontology_id, facets, target, limit, context);
    std::string out;
    json_writer::Writer w(out);
    w.beginObject();
    w.key("assignments");
    w.beginArray();
    w.endArray();
    w.key("dry_run_system_prompt");
    w.string(prompts.system);
    w.key("dry_run_user_prompt");
    w.string(prompts.user);
    w.endObject();
    return out;
}

} // namespace tool
