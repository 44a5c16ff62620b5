// The tool's entry: the command table, the usage text and the option helpers every command reads
// its arguments with. The commands themselves live in commands/, one file per area.
#include "tool/tool.hpp"

#include "base/decimal.hpp"
#include "base/errors.hpp"
#include "base/fd_io.hpp"
#include "base/logging.hpp"
#include "documents/llm/http_client.hpp"
#include "store/workspace_slug.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace tool {
namespace {

using facet_sqlite::Database;

// clang-format off
const std::array<Command, 65> kCommands = {{
    {"traverse", runTraverseCommand, "--db <sqlite_path> --start <node_id> [--direction outbound|inbound] [--depth <n>] [--target <node_id>] [--edge-label <label> ...]"},
    {"workspace-export", runWorkspaceExportCommand, "--db <sqlite_path> --workspace-id <id>"},
    {"workspace-create", runWorkspaceCreateCommand, "--db <sqlite_path> --workspace-id <id> [--label <text>] [--description <text>] [--profile <name>]"},
    {"collection-create", runCollectionCreateCommand, "--db <sqlite_path> --workspace-id <id> --collection-id <id> --name <name> [--chunk-bits <n>] [--language <lang>]"},
    {"ontology-register", runOntologyRegisterCommand, "--db <sqlite_path> --workspace-id <id> --ontology-id <id> --name <name> [--version <v>] [--source-kind <kind>]"},
    {"ontology-attach", runOntologyAttachCommand, "--db <sqlite_path> --workspace-id <id> --collection-id <id> --ontology-id <id> [--role <role>]"},
    {"ontology-import", runOntologyImportCommand, "--db <sqlite_path> --workspace-id <id> --ontology-id <id> --input <file.nt> [--name <name>] [--materialize-graph] [--replace | --merge]"},
    {"ontology-export", runOntologyExportCommand, "--db <sqlite_path> --ontology-id <id> [--workspace-id <id> --format ntriples|bundle] [--output <file>]"},
    {"ontology-compile-linkml", runOntologyCompileLinkmlCommand, "--workspace-id <id> --ontology-id <id> --input <schema.yaml> [--output <bundle.json>] [--ntriples <file.nt>] [--db <sqlite_path>] [--name <name>]"},
    {"ontology-export-linkml", runOntologyExportLinkmlCommand, "--ontology-id <id> (--db <sqlite_path> | --input-bundle <bundle.json>) [--output <schema.yaml>]"},
    {"qualification-vocab-list", runQualificationVocabListCommand, "--db <sqlite_path> --workspace-id <id> [--collection-id <id>] [--taxonomies <id,id>] [--facets <namespace.dimension,...>]"},
    {"document-qualify", runDocumentQualifyCommand, "--db <sqlite_path> --workspace-id <id> --collection-id <id> --taxonomies <id,id> --facets <namespace.dimension,...> ([--llm-provider openai|openrouter|anthropic] [--base-url <url>] [--model <name>] [--api-key <key>] | --mock-qualification-json <path> | --dry-run) [--limit <n>] [--target doc|chunk|both]"},
    {"document-business-extract", runDocumentBusinessExtractCommand, std::nullopt},
    {"backup-export", runBackupExportCommand, "--db <sqlite_path> --workspace-id <id> [--scope workspace|taxonomies|collection] [--collection-id <id>] [--output <file>] [--no-vectors]"},
    {"backup-load", runBackupLoadCommand, "--db <sqlite_path> --bundle <file> [--dry-run] [--overwrite --confirm] [--reindex none|graph|all] [--document-table-id N] [--collection-id <id>] [--table-id N]"},
    {"artifact-migrate", runArtifactMigrateCommand, "--db <sqlite_path> (--dry-run | --repair)"},
    {"collection-export", runCollectionExportCommand, "--db <sqlite_path> --workspace-id <id> [--collection-id <id>] [--output <file>]"},
    {"collection-import", runCollectionImportCommand, "--db <sqlite_path> --bundle <file>"},
    {"document-ingest", runDocumentIngestCommand, "--db <sqlite_path> --workspace-id <id> --collection-id <id> --doc-id <n> [--nanoid <id>] [--source-ref <uri>] [--language <lang>] [--ingested-at <iso>] [--ontology-id <id>] [--strategy fixed_token|sentence|paragraph|recursive_character|structure_aware] [--target-tokens <n>] [--overlap-tokens <n>] [--max-chars <n>] [--min-chars <n>] (--content <text> | --content-file <path>)"},
    {"document-by-nanoid", runDocumentByNanoidCommand, "--db <sqlite_path> --nanoid <id>"},
    {"document-normalize", runDocumentNormalizeCommand, "--input <path> --output-dir <dir> [--languages fr,nl] [--split-by-language] [--pdf-backend auto|pdftotext|ocrmypdf|deepseek|none] [--html-backend pandoc|builtin-strip] [--deepseek-command <template>]"},
    {"document-profile", runDocumentProfileCommand, "(--content <text> | --content-file <path> | --content-dir <path>) ([--llm-provider openai|openrouter|anthropic] [--base-url <url>] [--model <name>] [--api-key <key>] | --mock-profile-json <path> | --dry-run) [--source-ref <ref>]"},
    {"document-profile-enqueue", runDocumentProfileEnqueueCommand, "--db <sqlite_path> (--content-file <path> | --content-dir <path>) [--queue <name>] [--include-ext md,txt] [--workspace-id <id> --collection-id <id> (--doc-id <n> | --doc-id-start <n>)] [--language <lang>]"},
    {"document-profile-worker", runDocumentProfileWorkerCommand, "--db <sqlite_path> ([--llm-provider openai|openrouter|anthropic] [--base-url <url>] [--model <name>] [--api-key <key>] | --mock-profile-json <path>) [--queue <name>] [--vt <sec>] [--limit <n>] [--archive-failures] [--contextual-retrieval] [--contextual-doc-chars <n>] [--contextual-max-tokens <n>] [--contextual-search-table-id <n>] [--embedding-base-url <url>] [--embedding-api-key <key>] [--embedding-model <name>]"},
    {"contextual-search", runContextualSearchCommand, "--db <sqlite_path> --table-id <n> --query <text> [--base-url <url> --embedding-model <name> [--api-key <key>]] [--limit <n>] [--vector-weight <0..1>] [--rerank --rerank-base-url <url> --rerank-model <name> [--rerank-api-key <key>] [--rerank-candidates <n>] [--rerank-max-doc-chars <n>]]"},
    {"search-embedding-batch", runSearchEmbeddingBatchCommand, "--db <sqlite_path> --table-id <n> --embedding-base-url <url> --embedding-model <name> [--embedding-api-key <key>] [--limit <n>] [--missing-only]"},
    {"corpus-eval", runCorpusEvalCommand, "[--fixtures <dir>] [--case <name>]"},
    {"external-link-add", runExternalLinkAddCommand, "--db <sqlite_path> --workspace-id <id> --source-collection-id <id> --source-doc-id <n> --target-uri <uri> [--source-chunk-index <n>] [--edge-type <name>] [--weight <float>] [--link-id <n>] [--metadata-json <json>]"},
    {"graph-path", runGraphPathCommand, "--db <sqlite_path> --source <name> --target <name> [--edge-label <label> ...] [--max-depth <n>]"},
    {"graph-diagnostics", runGraphDiagnosticsCommand, "--db <sqlite_path> --workspace-id <id> [--ontology-id <id>] [--limit <n>] [--component-small-max <n>] [--format json|toon]"},
    {"graph-gap-rules-import", runGraphGapRulesImportCommand, "--db <sqlite_path> --input <rules.json>"},
    {"graph-rule-evaluations-run", runGraphRuleEvaluationsRunCommand, "--db <sqlite_path> --workspace-id <id> [--ontology-id <id>] [--limit <n>] [--no-remediation-actions]"},
    {"graph-rule-evaluations", [](Args args) { runGraphRuleEvaluationReadCommand(args, GraphRuleEvaluationReadMode::evaluations); }, "--db <sqlite_path> --workspace-id <id> [--ontology-id <id>] [--limit <n>]"},
    {"graph-rule-events", [](Args args) { runGraphRuleEvaluationReadCommand(args, GraphRuleEvaluationReadMode::events); }, "--db <sqlite_path> --workspace-id <id> [--ontology-id <id>] [--limit <n>]"},
    {"quality-convergence", runQualityConvergenceCommand, "--db <sqlite_path> --workspace-id <id> [--ontology-id <id>] [--no-persist] [--limit <n>]"},
    {"quality-remediation-list", runQualityRemediationListCommand, "--db <sqlite_path> --run-id <id> [--status <status>]"},
    {"quality-remediation-decision", runQualityRemediationDecisionCommand, "--db <sqlite_path> --action-id <id> --decision approved|rejected [--actor <id>] [--note <text>]"},
    {"quality-remediation-status", runQualityRemediationStatusCommand, "--db <sqlite_path> --action-id <id> --status proposed|approved|rejected|applied|failed|skipped [--result-json <json>]"},
    {"search-compact-info", runSearchCompactInfoCommand, "--db <sqlite_path>"},
    {"benchmark-db", runBenchmarkDbCommand, "[--db <sqlite_path>] [--query-iterations <n>] [--mutation-iterations <n>]"},
    {"seed-demo", runSeedDemoCommand, "--db <sqlite_path>"},
    {"bootstrap-from-sql", runBootstrapFromSqlCommand, "--db <sqlite_path> --sql-file <path>"},
    {"workspace-export-by-domain", runWorkspaceExportByDomainCommand, "--db <sqlite_path> --domain-or-workspace <id>"},
    {"coverage", runCoverageByWorkspaceCommand, "--db <sqlite_path> --workspace-id <id> [--entity-type <type> ...]"},
    {"coverage-by-domain", runCoverageByDomainCommand, "--db <sqlite_path> --domain-or-workspace <id> [--entity-type <type> ...]"},
    {"pack", runPackCommand, "--db <sqlite_path> --user-id <id> --query <text> [--scope <scope>] [--limit <n>]"},
    {"queue-send", runQueueSendCommand, "--db <sqlite_path> --queue <name> --message <text>"},
    {"queue-read", runQueueReadCommand, "--db <sqlite_path> --queue <name> [--vt <seconds>] [--limit <n>]"},
    {"queue-archive", runQueueArchiveCommand, "--db <sqlite_path> --queue <name> --msg-id <id>"},
    {"queue-delete", runQueueDeleteCommand, "--db <sqlite_path> --queue <name> --msg-id <id>"},
    {"simulate", runSimulationCommand, ""},
    {"structured-import-validate", runStructuredImportValidateCommand, "[--model <contract.json>] [--mapping <mapping.json>] [--input <dir>]"},
    {"structured-import-dry-run", runStructuredImportDryRunCommand, "[--facets <csv>] [--edges <csv>]"},
    {"structured-import-apply", runStructuredImportApplyCommand, "--db <sqlite> --workspace-id <id> [--ontology-id <id>] [--mode reset|append|ignore-duplicates] --facets <csv> [--edges <csv>]"},
    {"structured-import-project", runStructuredImportProjectCommand, "--db <sqlite> --workspace-id <id> --model <contract.json> --mapping <mapping.json> [--input <dir>] [--mode reset|append|ignore-duplicates]"},
    {"structured-import-reindex", runStructuredImportReindexCommand, "--db <sqlite> --workspace-id <id> [--scope graph|facets|all]"},
    {"structured-import-profile", runStructuredImportProfileCommand, "--input <csv> --output <profile.json>"},
    {"structured-import-infer", runStructuredImportInferCommand, "--model <contract.json> [--mapping <mapping.json>] [--input <csv>] [--output <infer.json>]"},
    {"structured-import-register-semantics", runStructuredImportRegisterSemanticsCommand, "--db <sqlite> --workspace-id <id> (--proposal <infer.json> | --model <contract.json> [--mapping <mapping.json>])"},
    {"structured-import-validate-provenance", runStructuredImportValidateProvenanceCommand, "--db <sqlite> --workspace-id <id> [--source-tag <tag>]"},
    {"structured-import-validate-drift", runStructuredImportValidateDriftCommand, std::nullopt},
    {"structured-import-audit-orphans", runStructuredImportAuditOrphansCommand, std::nullopt},
    {"structured-import-ddl-propose", runStructuredImportDdlProposeCommand, std::nullopt},
    {"structured-import-ddl-execute", runStructuredImportDdlExecuteCommand, std::nullopt},
    {"structured-import-load-ws", runStructuredImportLoadWsCommand, std::nullopt},
}};
// clang-format on

void writeAllStderr(std::string_view bytes) {
    // Descriptor 2 is standard error. A nonzero result means the bytes were not all written, which
    // is raised instead of being ignored.
    if (fd_io::writeAll(2, bytes) != 0) {
        raise(Error::WriteFailed);
    }
}

// Both guards in main rely on this not returning: the code after them indexes argv[1] and
// dereferences the command found. If the usage text itself cannot be written, WriteFailed leaves
// from printUsage and the InvalidArguments below is not reached.
[[noreturn]] void failWithUsage() {
    printUsage();
    raise(Error::InvalidArguments);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Dispatch and usage

std::span<const Command> commands() {
    // The span refers to the static table, so callers may keep it without copying; the table's
    // order is also the order of the usage text.
    return kCommands;
}

// Scans the table for an exact, case-sensitive match and returns a pointer into it, which the
// caller must not free, or nullptr for an unknown word. The first match wins, so a second entry
// with the same word could not be reached. Commands without a synopsis are found like the rest.
const Command* findCommand(std::string_view word) {
    for (const Command& command : kCommands) {
        if (command.word == word) {
            return &command;
        }
    }
    return nullptr;
}

// Builds one line per listed command. The synopsis has three states: nullopt keeps the command out
// of the text though it still runs, an empty string lists the word alone, as for "simulate", and
// any other text follows the word after one space.
std::string usageText() {
    std::string text = "usage:\n";
    for (const Command& command : kCommands) {
        if (!command.synopsis) {
            continue;
        }
        text += "  loomcore-standalone-tool ";
        text += command.word;
        // Tested separately so that a command without options, such as "simulate", gets no
        // trailing space.
        if (!command.synopsis->empty()) {
            text += ' ';
            text += *command.synopsis;
        }
        text += '\n';
    }
    return text;
}

// Goes to standard error, which keeps the help out of the standard output where commands print
// their results.
void printUsage() {
    writeAllStderr(usageText());
}

// Runs one command. argv[0] is the program, argv[1] the command word, and the rest belongs to the
// handler. The cleanup object and the busy timeout are set up before the dispatch because both
// must already hold when the handler opens connections or calls a model. Failures leave as
// exceptions; nothing is caught here.
void main(std::span<const std::string_view> argv) {
    // A failed model call leaves a record for its command to report; it must not outlive the
    // command, whatever way the command ends.
    struct ClearHttpFailure {
        // As a destructor it runs on a normal return and also while an exception unwinds through
        // main, which a call placed after the handler would miss.
        ~ClearHttpFailure() { llm::http_client::clearLastHttpFailure(); }
    } clear_http_failure;
    // The backend may be writing to the same file: every connection of the command waits for a
    // short write lock as the backend's own do, instead of failing at once as busy.
    facet_sqlite::Database::setBusyTimeoutForNewConnections(facet_sqlite::kDefaultBusyTimeoutMs);
    // Must come before argv[1] is read; it covers a bare program name as well as an empty list.
    if (argv.size() < 2) {
        failWithUsage();
    }
    const Command* command = findCommand(argv[1]);
    if (command == nullptr) {
        failWithUsage();
    }
    // Drops the program and the command word: from {"tool", "queue-read", "--queue", "jobs"} the
    // handler gets {"--queue", "jobs"}. With nothing after the word the span is empty, and the
    // command decides through NoArguments whether that is acceptable.
    command->handler(argv.subspan(2));
}

// Adapts the C arguments to the overload above. The SQLite setup comes first because it concerns
// the whole process and has to precede the first connection a command opens. The views point into
// argv and copy no text, so argv must stay valid for the whole call.
void main(int argc, const char* const* argv) {
    facet_sqlite::configureSqliteForProcess();
    std::vector<std::string_view> list;
    // A negative argc cast to size_t would become a huge number and make reserve throw, so it
    // counts as 0; the loop below then does nothing either.
    list.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) {
        list.emplace_back(argv[i]);
    }
    main(std::span<const std::string_view>(list));
}

// ---------------------------------------------------------------------------------------------
// Option conventions

std::string_view requireArg(Args args, std::size_t name_index) {
    // With two arguments and the name at index 1, 1 + 1 >= 2 holds and the option is refused,
    // since reading args[2] would run past the end.
    if (name_index + 1 >= args.size()) {
        raise(Error::InvalidArguments, "option without a value");
    }
    const std::string_view value = args[name_index + 1];
    // Every valued option is fetched here, so an empty or in-memory database path is refused
    // while the options are read, before a command has written a file or opened anything.
    if (args[name_index] == "--db") {
        // Called for its check alone; the file name it returns is not needed here.
        static_cast<void>(facet_sqlite::sqliteFileName(value));
        // Outputs are opened after the options are read, each checked against this.
        fd_io::keepFromOutputs(std::string(value));
    }
    return value;
}

// Reads a number of at most max and lets raiseOnProblem choose the error for each kind of problem.
// That error does not carry the option's name; parseUnsignedOption is the variant that names it.
std::uint64_t parseUnsigned(std::string_view text, std::uint64_t max) {
    const decimal::Unsigned parsed = decimal::parseUnsigned(text, max);
    // Has to come before the value is used, since the value means nothing when a problem was
    // found.
    decimal::raiseOnProblem(parsed.problem);
    return parsed.value;
}

// Reports any problem, malformed or too large, as one usage error that gives the allowed range.
// For "300" with the name "--chunk-bits" and a max of 255 the message is "--chunk-bits must be an
// integer of 0 to 255".
std::uint64_t parseUnsignedOption(std::string_view text, std::string_view name, std::uint64_t max) {
    const decimal::Unsigned parsed = decimal::parseUnsigned(text, max);
    if (!parsed.ok()) {
        raise(Error::InvalidArguments,
              std::string(name) + " must be an integer of 0 to " + std::to_string(max));
    }
    return parsed.value;
}

// The strictest of the three readings. It works in two stages with a message for each: "1_000"
// fails the digit test as no decimal integer, while "300" with a max of 255 passes it and is then
// reported as out of range.
std::uint64_t parseDigitsOption(std::string_view text, std::string_view name, std::uint64_t max) {
    // The shared reader's '+' and '_' forms are no decimal numbers here.
    if (!decimal::isPlainDigits(text)) {
        raise(Error::InvalidArguments, std::string(name) + " must be a decimal integer");
    }
    // The text has passed the digit test by now, so a problem at this point is put down to the
    // size of the number.
    const decimal::Unsigned parsed = decimal::parseUnsigned(text, max);
    if (!parsed.ok()) {
        raise(Error::InvalidArguments, std::string(name) + " is out of range");
    }
    return parsed.value;
}

// Selects one of the three readers above. The rule decides the accepted forms and the error a
// script sees, not the value of a number that all of them accept.
std::uint64_t parseNumberOption(std::string_view text, std::string_view name, NumberRule rule,
                                std::uint64_t max) {
    switch (rule) {
    case NumberRule::number_errors:
        return parseUnsigned(text, max);
    case NumberRule::usage_errors:
        return parseUnsignedOption(text, name, max);
    case NumberRule::digits_only:
        return parseDigitsOption(text, name, max);
    }
    // An enum object can hold a value that no case names; such a rule is read like number_errors
    // instead of running off the end of the function.
    return parseUnsigned(text, max);
}

// Reads an id that is to be matched with one stored in SQLite, whose integers are signed 64-bit.
// The parse allows the full unsigned range, and the second check narrows it to
// 9223372036854775807.
std::uint64_t parseStoredIdOption(std::string_view text, std::string_view name, NumberRule rule) {
    const std::uint64_t id = parseNumberOption(text, name, rule, UINT64_MAX);
    // Called to refuse what does not fit: 9223372036854775808 parses as unsigned but has no signed
    // 64-bit form. The converted value is dropped because callers take the id as unsigned.
    static_cast<void>(facet_sqlite::checkedInt64(id));
    return id;
}

// Gives two different errors: a number too large for a double is ValueOutOfRange, and text that is
// no number is InvalidArguments.
double parseFloatOption(std::string_view text, std::string_view name) {
    const decimal::Real parsed = decimal::parseReal(text);
    // Tested before ok(), because an overflow is not ok either and would otherwise be reported as
    // malformed text.
    if (parsed.problem == decimal::Problem::overflow) {
        raise(Error::ValueOutOfRange, std::string(name) + " is too large for a double");
    }
    if (!parsed.ok()) {
        raise(Error::InvalidArguments, std::string(name) + " is not a decimal number");
    }
    return parsed.value;
}

// Reads a float in plain decimal form. Unlike parseFloatOption it has a single error for
// everything it refuses, so a number too large for a float gets the same message as malformed
// text.
float parseDecimalFloatOption(std::string_view text, std::string_view name) {
    // A general float reader would also take "nan", "inf" and hexadecimal forms; from_chars
    // itself refuses the leading '+' the decimal shape allows, so the sign is stepped over here
    // (the shape has at most one).
    if (decimal::isDecimalText(text)) {
        std::string_view unsigned_text = text;
        // front() must not be called on empty text, so this relies on isDecimalText having refused
        // it. For "+0.5" the sign is dropped and from_chars reads "0.5"; a '-' stays, as
        // from_chars accepts it.
        if (unsigned_text.front() == '+') {
            unsigned_text.remove_prefix(1);
        }
        float value = 0.0F;
        const char* end = unsigned_text.data() + unsigned_text.size();
        const auto [ptr, ec] = std::from_chars(unsigned_text.data(), end, value);
        // All three conditions are needed: no error, the whole text consumed, and a finite result.
        // A 1 followed by 39 zeros exceeds the largest float, about 3.4e38, so from_chars reports
        // an error and control falls through to the raise below.
        if (ec == std::errc() && ptr == end && std::isfinite(value)) {
            return value;
        }
    }
    raise(Error::InvalidArguments, std::string(name) + " must be a decimal number");
}

// Reads a number of the signed 64-bit range, with errors chosen by raiseOnProblem as in
// parseUnsigned. value() is asked for after that check, when the parse is known to have succeeded.
std::int64_t parseSigned(std::string_view text) {
    const decimal::Signed parsed = decimal::parseInt64(text);
    decimal::raiseOnProblem(parsed.problem);
    return parsed.value();
}

// The one place that applies the tool's length limit to workspace ids. Commands that store an id
// and commands that look it up must both pass through here, or the same typed id could end up in
// two forms.
std::string canonicalWorkspaceId(std::string_view raw) {
    return workspace_slug::canonicalize(raw, workspace_slug::kToolMaxCanonicalLength);
}

// Keeps "not given" apart from "given but empty": the first stays nullopt, while an empty text
// goes to the canonicalizer like any other value.
std::optional<std::string> canonicalWorkspaceIdIfGiven(const std::optional<std::string_view>& raw) {
    if (!raw) {
        return std::nullopt;
    }
    return canonicalWorkspaceId(*raw);
}

// The option writes through target when it is read, so the target must outlive readOptions. The
// text it is handed is ignored. Passing false as value makes an option whose presence clears the
// bool.
Option Option::flag(std::string_view name, bool* target, bool value) {
    return {name, Kind::flag, [target, value](std::string_view) { *target = value; }};
}

// Appends a copy of the value for each reading, so the values keep their command-line order and
// anything already in the vector stays in front of them.
Option Option::repeated(std::string_view name, std::vector<std::string>* target) {
    return {name, Kind::repeated,
            [target](std::string_view value) { target->emplace_back(value); }};
}

// For commands that must tell "option not given" from a list. Without the option the target stays
// nullopt; with the values "a" and then "b" it becomes {"a", "b"}.
Option Option::repeated(std::string_view name, std::optional<std::vector<std::string>>* target) {
    return {name, Kind::repeated, [target](std::string_view value) {
                // Created on the first value and kept on later ones; an unconditional emplace
                // would throw away the values read before.
                if (!*target) {
                    target->emplace();
                }
                (*target)->emplace_back(value);
            }};
}

// The general form for values that need their own reading. What read throws passes out through
// readOptions and ends the command while the options are still being read.
Option Option::parsed(std::string_view name, std::function<void(std::string_view)> read) {
    return {name, Kind::parsed, std::move(read)};
}

// The model options as one group, to be passed as the group argument of readOptions next to a
// command's own table. Temperature and token limit are taken as text here, so turning them into
// numbers is left to the command. What the pointers in targets refer to must outlive the reading.
std::array<Option, 6> llmOptions(const LlmOptionTargets& targets) {
    return {
        Option::text("--llm-provider", targets.provider),
        Option::text("--base-url", targets.base_url),
        Option::text("--api-key", targets.api_key),
        Option::text("--model", targets.model),
        Option::text("--temperature", targets.temperature),
        Option::text("--max-tokens", targets.max_tokens),
    };
}

// Lets a command write its table in braces. The list's storage lasts until the call ends, which is
// long enough because the span is not kept.
void readOptions(Args args, std::initializer_list<Option> table, NoArguments none) {
    readOptions(args, std::span<const Option>(table.begin(), table.size()), none);
}

// Joins a command's own options with a shared group. The command's entries come first and the
// lookup stops at the first match, so an own option takes precedence over one of the same name in
// the group.
void readOptions(Args args, std::initializer_list<Option> table, std::span<const Option> group,
                 NoArguments none) {
    // The two sources lie in separate storage, while the reader wants one contiguous span, hence
    // the copy.
    std::vector<Option> all(table);
    all.insert(all.end(), group.begin(), group.end());
    readOptions(args, std::span<const Option>(all), none);
}

// The reader the other two overloads end in. It matches names against the table and lets the
// matching option store its value. It does not know which options are required; commands check
// that afterwards with requiredOption.
void readOptions(Args args, std::span<const Option> table, NoArguments none) {
    // Concerns an entirely empty command line. A command that can run without options passes
    // another NoArguments value to get past it.
    if (args.empty() && none == NoArguments::refused) {
        raise(Error::InvalidArguments, "no options");
    }
    // The callback answers whether the name is known. value is a function, not a text, so that the
    // argument after the name is fetched when an option really takes one.
    readOptionPairs(args, [table](std::string_view name, auto value) {
        for (const Option& option : table) {
            if (option.name == name) {
                // A flag must not call value(): in "--strict --db file" that would take "--db" as
                // the flag's value and leave "file" to be read as an option name.
                option.read(option.kind == Option::Kind::flag ? std::string_view() : value());
                return true;
            }
        }
        // No entry matched; what happens to an unknown name is decided by readOptionPairs.
        return false;
    });
}

// Turns a view of the command line into a string of its own for option structs that hold paths as
// strings. Absent stays absent, and an empty text stays a given, empty string.
std::optional<std::string> owned(std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// For commands that expect a database to be there already. No schema is installed on this path,
// unlike in openWithSchema.
facet_sqlite::Database openExistingDatabase(std::string_view path) {
    return Database::openExisting(path);
}

// Brings an open database to the tool's schema and adds a log line when a trigger's time limit was
// the cause of a failure. The limit is created outside the try so that the handler can still ask
// it what happened.
void installSchema(const facet_sqlite::Database& db) {
    // A trigger planted in the file that the installation fires runs within a time limit, so that
    // one without end fails the command, saying which, rather than holding it (and a script that
    // runs it) for ever.
    // Read-only commands mostly find the file current, and then read no trigger.
    facet_sqlite::PlantedTriggerLimit limit(facet_sqlite::plantedTriggerLimitMs());
    try {
        db.applyStandaloneSchema(&limit);
    } catch (const Failure&) {
        // Null when the installation failed for another reason; then nothing is logged and the
        // failure speaks for itself.
        if (const auto* overrun = limit.overrun()) {
            logging::error(overrun->text());
        }
        // Rethrows the caught failure unchanged, so the log line adds to the error the caller sees
        // and does not replace it.
        throw;
    }
}

// The usual way in for commands that write. The file is opened before the schema is installed, so
// it may already exist when the installation fails; commands therefore check their options and
// inputs before calling this. If installSchema throws, unwinding destroys db.
facet_sqlite::Database openWithSchema(std::string_view path) {
    // Not const, so that the return can move the connection out to the caller.
    Database db = Database::open(path);
    installSchema(db);
    return db;
}

} // namespace tool
