// quellfin-document's entry: the command table, the usage text, the option conventions every
// command handler shares, and the handlers of the commands built so far.
//
// One process runs one command. `main` matches the command word exactly (no aliases, no case
// folding, no abbreviations) and calls the handler with the arguments after the word; nothing is
// parsed for it beforehand. Handlers read their own options from a table of their own
// (`readOptions`), print one result on standard output and raise `Failure` on any error, after
// which nothing more is printed. The process entry (cmd/document/main.cpp) turns a failure into the
// line "error: <Name>" and exit status 1.
//
// Single-threaded; the argument texts are borrowed from the process's argument vector and live
// until the process ends.
#pragma once

#include "base/errors.hpp"
#include "documents/chunker.hpp"
#include "store/facet_sqlite.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The arguments after the command word.
using Args = std::span<const std::string_view>;
using Handler = void (*)(Args args);

struct Command {
    std::string_view word;
    Handler handler;
    // The options shown by the usage text; absent for the commands it leaves out. An empty
    // synopsis ends the line right after the word.
    std::optional<std::string_view> synopsis;
};

// Every command word, in table order.
std::span<const Command> commands();
// The command with exactly this word.
const Command* findCommand(std::string_view word);

// "usage:" and one line per listed command.
std::string usageText();
// Writes the usage text to standard error, unbuffered. Raises WriteFailed.
void printUsage();

// Runs the command named by `argv[1]` with the arguments after it (`argv[0]`, the program path,
// is ignored). Without a command word, or with a word that is not a command, writes the usage
// text to standard error and raises InvalidArguments (or WriteFailed when the usage text could
// not be written). A handler's failure propagates unchanged.
void main(std::span<const std::string_view> argv);
void main(int argc, const char* const* argv);

// ---------------------------------------------------------------------------------------------
// Option conventions
//
// Each command declares its options as one table (`readOptions`): an entry per option name with
// its kind and where its value goes. The arguments are read left to right in one pass; a valued
// option takes the argument after its name whatever it is, and a later occurrence replaces an
// earlier one (a repeated option keeps them all). A number or parsed entry is read at the option's
// place, so the first bad argument is the one reported; a command that reads only the last of a
// repeated value keeps it as text and parses it afterwards. What the options mean together
// (required ones, options that only go in pairs, words that pick a mode) is checked by the command
// once the table is read.

// The argument right after the option name at `name_index`. Raises InvalidArguments when none
// follows, and for a "--db" value that names no file (empty, ":memory:"; see
// facet_sqlite::sqliteFileName).
std::string_view requireArg(Args args, std::size_t name_index);

// Decimal integers as options take them: an optional leading '+' ('-' only for the signed
// parse), '_' allowed between digits. Raise InvalidCharacter for an empty or malformed text and
// Overflow for a value outside [0, max] (or the signed 64-bit range).
std::uint64_t parseUnsigned(std::string_view text, std::uint64_t max = UINT64_MAX);
std::int64_t parseSigned(std::string_view text);

// The same forms as parseUnsigned, for the options that report any bad number as the user's
// argument at fault: raises InvalidArguments naming the option instead.
std::uint64_t parseUnsignedOption(std::string_view text, std::string_view name,
                                  std::uint64_t max = UINT64_MAX);

// Decimal digits only (no sign, no '_'), for the options of the model-calling commands. Raises
// InvalidArguments naming the option for any other text and for a value above `max`.
std::uint64_t parseDigitsOption(std::string_view text, std::string_view name,
                                std::uint64_t max = UINT64_MAX);

// A float option as every float option takes it: a decimal number (a sign, a fraction and an
// exponent allowed; decimal::parseReal) as the nearest double, so a value below the smallest
// double reads as 0. Raises ValueOutOfRange for a value too large for a double and
// InvalidArguments naming the option for anything else, "inf" and "nan" included.
double parseFloatOption(std::string_view text, std::string_view name);

// A float option of the model-calling commands (a temperature): a decimal number (one leading
// '+' or '-', digits with an optional '.', an optional exponent) read as the nearest float, which
// must be finite. Raises InvalidArguments naming the option otherwise ("nan", "inf", hexadecimal
// forms and a value too large for a float included).
float parseDecimalFloatOption(std::string_view text, std::string_view name);

// The workspace id an option names, in canonical form, bounded as the tool's handlers bound it.
// Raises InvalidWorkspaceId or OutOfMemory.
std::string canonicalWorkspaceId(std::string_view raw);
// The same for an option that may be absent: absent stays absent.
std::optional<std::string> canonicalWorkspaceIdIfGiven(const std::optional<std::string_view>& raw);

// The low-level walk under `readOptions`, for a caller that recognises names itself. Reads `args`
// left to right: `on(name, value)` handles one option and returns false for a name the command
// does not have, which fails at once with InvalidArguments; `value()` fetches the argument after
// the name through `requireArg` (so a valued option in last position fails the same way) and
// makes the walk step over it, while a name whose handler fetches no value stands alone.
// Anything `on` raises (a malformed number) propagates at the option where it occurs.
template <typename OnOption> void readOptionPairs(Args args, OnOption&& on) {
    for (std::size_t i = 0; i < args.size();) {
        bool took_value = false;
        const auto value = [args, i, &took_value] {
            took_value = true;
            return requireArg(args, i);
        };
        if (!on(args[i], value)) {
            raise(Error::InvalidArguments, "unrecognised option " + std::string(args[i]));
        }
        i += took_value ? 2 : 1;
    }
}

// How a number option's text is read, and how a bad one is reported.
enum class NumberRule : std::uint8_t {
    // parseUnsigned: InvalidCharacter or Overflow.
    number_errors,
    // parseUnsignedOption: InvalidArguments.
    usage_errors,
    // parseDigitsOption: digits only, InvalidArguments.
    digits_only,
};

// A number option's text read by `rule`, at most `max`.
std::uint64_t parseNumberOption(std::string_view text, std::string_view name, NumberRule rule,
                                std::uint64_t max);

// An id the store keeps as a signed 64-bit integer (a table id, a doc id), read by `rule`: what
// the rule raises for a malformed text, and ValueOutOfRange above 2^63 - 1, as the store's binds
// refuse it, here while the options are read, before any file is opened.
std::uint64_t parseStoredIdOption(std::string_view text, std::string_view name, NumberRule rule);

// The type an option target holds a value of: T for std::optional<T>, else the target's own.
template <typename T> struct OptionValue { using type = T; };
template <typename T> struct OptionValue<std::optional<T>> { using type = T; };

// One entry of a command's option table: the option's name, its kind, and what reading it does
// to the command's variables. Entries are made by the functions below and borrow their targets,
// which must outlive the `readOptions` call.
struct Option {
    enum class Kind : std::uint8_t {
        // Stands alone and sets a bool.
        flag,
        // Takes the next argument as it is; the last occurrence wins.
        text,
        // Takes the next argument as it is; every occurrence is kept, in order.
        repeated,
        // Takes the next argument and parses it as a number at once.
        number,
        // Takes the next argument and hands it to the command's own check at once.
        parsed,
    };

    std::string_view name;
    Kind kind = Kind::text;
    // Called at the option's place with its value (nothing for a flag).
    std::function<void(std::string_view)> read;

    // Sets `*target` to `value`.
    static Option flag(std::string_view name, bool* target, bool value = true);

    // `Target` is std::optional<std::string_view>, std::string_view (a value with a default),
    // std::string or std::optional<std::string>.
    template <typename Target> static Option text(std::string_view name, Target* target) {
        return {name, Kind::text, [target](std::string_view value) { *target = Target(value); }};
    }

    static Option repeated(std::string_view name, std::vector<std::string>* target);
    // Absent until the first occurrence.
    static Option repeated(std::string_view name, std::optional<std::vector<std::string>>* target);

    // An unsigned number of at most `max` (the largest value of the target's type by default) into
    // an unsigned integer or an optional one.
    template <typename Target>
    static Option
    number(std::string_view name, Target* target, NumberRule rule = NumberRule::number_errors,
           std::uint64_t max = std::numeric_limits<typename OptionValue<Target>::type>::max()) {
        return {name, Kind::number, [name, target, rule, max](std::string_view value) {
                    *target = static_cast<typename OptionValue<Target>::type>(
                        parseNumberOption(value, name, rule, max));
                }};
    }
    // A signed 64-bit number (parseSigned) into an integer or an optional one.
    template <typename Target> static Option signedNumber(std::string_view name, Target* target) {
        return {name, Kind::number,
                [target](std::string_view value) { *target = parseSigned(value); }};
    }
    // A float (parseFloatOption) into a double or an optional one.
    template <typename Target> static Option real(std::string_view name, Target* target) {
        return {name, Kind::number, [name, target](std::string_view value) {
                    *target = parseFloatOption(value, name);
                }};
    }

    // A value read by the command's own `parse` (a word that picks a mode, a number read its own
    // way), which raises for a bad one, into `*target`.
    template <typename Target, typename Parse>
    static Option parsed(std::string_view name, Target* target, Parse parse) {
        return {name, Kind::parsed,
                [target, parse](std::string_view value) { *target = parse(value); }};
    }
    // Any other reading of a value, such as a check of the text as it is stored.
    static Option parsed(std::string_view name, std::function<void(std::string_view)> read);
};

// Where the options of every command that calls a model go: "--llm-provider", "--base-url",
// "--api-key", "--model", "--temperature" and "--max-tokens", each kept as its text. The command
// reads the two numbers itself once all options are read, so only the last of a repeated one
// counts. The targets must outlive the `readOptions` call.
struct LlmOptionTargets {
    std::optional<std::string_view>* provider = nullptr;
    std::optional<std::string_view>* base_url = nullptr;
    std::optional<std::string_view>* api_key = nullptr;
    std::optional<std::string_view>* model = nullptr;
    std::optional<std::string_view>* temperature = nullptr;
    std::optional<std::string_view>* max_tokens = nullptr;
};
// The table entries of that option group, to be read with a command's own table.
std::array<Option, 6> llmOptions(const LlmOptionTargets& targets);

// Whether a command runs without any argument at all.
enum class NoArguments : std::uint8_t { refused, allowed };

// Reads `args` as the options of `table` (through readOptionPairs). No arguments at all is
// InvalidArguments unless `none` allows it; so is a name that is not in the table and a valued
// option in last position. Whatever an entry's reading raises propagates at its place.
void readOptions(Args args, std::initializer_list<Option> table,
                 NoArguments none = NoArguments::refused);
// The same for a command's table and an option group shared with other commands (llmOptions).
void readOptions(Args args, std::initializer_list<Option> table, std::span<const Option> group,
                 NoArguments none = NoArguments::refused);
// The same for a table put together at run time.
void readOptions(Args args, std::span<const Option> table, NoArguments none = NoArguments::refused);

// The value of a required option. Raises InvalidArguments naming the option when absent.
template <typename T>
const T& requiredOption(const std::optional<T>& value, std::string_view name) {
    if (!value) {
        raise(Error::InvalidArguments, "missing option " + std::string(name));
    }
    return *value;
}
// A temporary would leave the result dangling.
template <typename T>
const T& requiredOption(const std::optional<T>&& value, std::string_view name) = delete;

// An option's text as a string of its own (option texts are borrowed from the argument vector).
std::optional<std::string> owned(std::optional<std::string_view> value);

// Opens a database that must already exist, read-write, without creating it: commands that do
// not install the schema must not leave an empty file behind a mistyped path. Raises OpenFailed.
facet_sqlite::Database openExistingDatabase(std::string_view path);

// Installs the schema (creating what is missing, upgrading what is old). A trigger planted in the
// file that the installation fires and that runs past facet_sqlite::kPlantedTriggerLimitMs is
// stopped: the command fails after one line that names it. Raises the installer's errors.
void installSchema(const facet_sqlite::Database& db);

// Opens the database, creating the file when it is missing, and installs the schema with
// `installSchema`. Raises the open's and the installer's errors.
facet_sqlite::Database openWithSchema(std::string_view path);

// ---------------------------------------------------------------------------------------------
// Handlers built so far. Each reads the arguments after its command word.

void runTraverseCommand(Args args);
void runWorkspaceExportCommand(Args args);
void runWorkspaceCreateCommand(Args args);
void runCollectionCreateCommand(Args args);
void runOntologyAttachCommand(Args args);
void runOntologyRegisterCommand(Args args);
void runOntologyImportCommand(Args args);
void runOntologyExportCommand(Args args);
void runWorkspaceExportByDomainCommand(Args args);

void runQueueSendCommand(Args args);
void runQueueReadCommand(Args args);
// `action` "archive" archives; any other word deletes.
void runQueueMutationCommand(Args args, std::string_view action);
void runQueueArchiveCommand(Args args);
void runQueueDeleteCommand(Args args);

// `by_domain` false reads "--workspace-id" (canonicalised); true reads "--domain-or-workspace",
// resolved against the stored workspaces as given.
void runCoverageCommand(Args args, bool by_domain);
void runCoverageByWorkspaceCommand(Args args);
void runCoverageByDomainCommand(Args args);
void runOntologyCompileLinkmlCommand(Args args);
void runOntologyExportLinkmlCommand(Args args);

void runGraphPathCommand(Args args);

void runPackCommand(Args args);
void runSearchCompactInfoCommand(Args args);
void runExternalLinkAddCommand(Args args);
void runGraphDiagnosticsCommand(Args args);
void runGraphGapRulesImportCommand(Args args);
// "graph-rule-evaluations-run": evaluates the workspace's gap rules and prints the run document.
void runGraphRuleEvaluationsRunCommand(Args args);
// Which table "graph-rule-evaluations" (evaluations) and "graph-rule-events" (events) list.
enum class GraphRuleEvaluationReadMode : std::uint8_t { evaluations = 0, events = 1 };
void runGraphRuleEvaluationReadCommand(Args args, GraphRuleEvaluationReadMode mode);
void runQualityConvergenceCommand(Args args);
void runQualityRemediationListCommand(Args args);
void runQualityRemediationDecisionCommand(Args args);
void runQualityRemediationStatusCommand(Args args);
void runArtifactMigrateCommand(Args args);
void runBootstrapFromSqlCommand(Args args);
// "benchmark-db": times facet and graph reads and writes on a fixture that is rolled back, and
// prints the latencies as one JSON line. Creates the database file when it is missing.
void runBenchmarkDbCommand(Args args);
// Writes the demo fixture (workspace "default": table semantics, two taxonomy nodes with their
// facets and projections, a memory item, two entities and one relation) into the open database,
// in one transaction (the caller's when one is open), so a failure leaves none of it. Raises
// WorkspaceMismatch before the first write when a row the fixture would write by one of its fixed
// keys belongs to another workspace than "default".
void seedStandaloneSimulation(const facet_sqlite::Database& db);
// "seed-demo --db <path>": seeds a file that holds no graph entity yet, else skips, and prints
// {"seeded":true} or {"seeded":false,"skipped":true}.
void runSeedDemoCommand(Args args);

// What one simulation run produced, by size.
struct SimulationSummary {
    std::int64_t queue_msg_id = 0;
    std::uint64_t query_docs = 0;
    std::uint64_t query_reachable_nodes = 0;
    std::uint64_t query_projections = 0;
    std::uint64_t workspace_tables = 0;
    std::uint64_t pack_rows = 0;
    std::uint64_t traverse_rows = 0;
    std::uint64_t export_tables = 0;
};
// Installs the schema and the demo fixture in `db` (meant to be a new in-memory database), then
// runs the queue, workspace model, pack, traversal, composite query and export steps on it.
SimulationSummary runStandaloneSimulation(const facet_sqlite::Database& db);
// The summary as one compact JSON object, members in the order of the struct.
std::string simulationSummaryJson(const SimulationSummary& summary);
// "simulate": takes no arguments; runs the simulation in memory and prints its summary line.
void runSimulationCommand(Args args);

void runStructuredImportProfileCommand(Args args);
void runStructuredImportInferCommand(Args args);
// The validations print their report first and then fail with InvalidArguments when it is not
// ok; bundle validation logs every finding and fails once.
void runStructuredImportValidateDriftCommand(Args args);
void runStructuredImportValidateProvenanceCommand(Args args);
void runStructuredImportValidateCommand(Args args);
void runStructuredImportDryRunCommand(Args args);
// Apply and project write an import in one transaction and print its counts; reindex rebuilds
// what is derived from it; the orphan audit only reads and reports.
void runStructuredImportApplyCommand(Args args);
void runStructuredImportProjectCommand(Args args);
void runStructuredImportReindexCommand(Args args);
void runStructuredImportAuditOrphansCommand(Args args);
// The workspace semantic model and the workspace tables: registration, the DDL script and its
// guarded execution, and the load of the tables.
void runStructuredImportRegisterSemanticsCommand(Args args);
void runStructuredImportDdlProposeCommand(Args args);
void runStructuredImportDdlExecuteCommand(Args args);
void runStructuredImportLoadWsCommand(Args args);
// Bundle commands. backup-load reads its options and runs the dry run; a load without
// "--dry-run" raises UnsupportedCapability for now.
void runBackupExportCommand(Args args);
void runCollectionExportCommand(Args args);
void runBackupLoadCommand(Args args);
void runCollectionImportCommand(Args args);

// ---------------------------------------------------------------------------------------------
// Documents: ingest, lookup by nanoid, normalisation

// "document-ingest": stores one document, its chunks and their source facets in one transaction
// and prints "ingested doc_id=<n> nanoid=<id> chunks=<n>".
void runDocumentIngestCommand(Args args);
// "document-by-nanoid": prints where the document with that nanoid is stored, or "not found".
// Never creates the database file.
void runDocumentByNanoidCommand(Args args);
// "document-normalize": runs the normaliser once and prints its result as one JSON object.
void runDocumentNormalizeCommand(Args args);

// "fixed_token", "sentence", "paragraph", "recursive_character" or "structure_aware", matched
// exactly; any other word (semantic and late included) gives nothing.
std::optional<chunker::Strategy> parseChunkerStrategy(std::string_view word);

// A comma list such as " fr , ,nl": the items trimmed of spaces, tabs, line feeds and carriage
// returns, empty ones dropped, order, case and repeats kept. Absent or empty gives no items.
std::vector<std::string> parseLanguageList(std::optional<std::string_view> text);

// ---------------------------------------------------------------------------------------------
// Handlers of the pipeline commands (the pipelines live in extraction/, contextual_search/ and
// profiling/)

// "qualification-vocab-list": the vocabulary a model may use, as one JSON object.
void runQualificationVocabListCommand(Args args);
// "document-qualify": qualifies a collection's documents (live, dry run or from a mock file) and
// applies the envelope.
void runDocumentQualifyCommand(Args args);
// "document-business-extract": applies a business graph to the raw graph tables of a workspace,
// from a ready envelope file (offline) or from the model (live).
void runDocumentBusinessExtractCommand(Args args);
// "contextual-search", "search-embedding-batch" and "corpus-eval".
void runContextualSearchCommand(Args args);
void runSearchEmbeddingBatchCommand(Args args);
void runCorpusEvalCommand(Args args);
// "document-profile", "document-profile-enqueue" and "document-profile-worker".
void runDocumentProfileCommand(Args args);
void runDocumentProfileEnqueueCommand(Args args);
void runDocumentProfileWorkerCommand(Args args);

} // namespace tool
