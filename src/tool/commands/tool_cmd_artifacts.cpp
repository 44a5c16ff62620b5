// The migration of legacy answer records into answer artifacts ("artifact-migrate").
#include "base/errors.hpp"
#include "base/json_writer.hpp"
#include "quality/answer_artifacts.hpp"
#include "tool/tool.hpp"
#include "tool/tool_output.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tool {

// Both modes share one path: check the options, open the database, run the chosen pass, then print
// its counters as a single JSON object.
void runArtifactMigrateCommand(Args args) {
    bool dry_run = false;
    bool repair = false;
    std::optional<std::string_view> db_path;
    readOptions(args, {
                          Option::flag("--dry-run", &dry_run),
                          Option::flag("--repair", &repair),
                          Option::text("--db", &db_path),
                      });
    // Comparing the two flags for equality rejects both bad cases at once: neither given (false ==
    // false) and both given (true == true). Past this check, dry_run alone decides the mode.
    if (!db_path || dry_run == repair) {
        raise(Error::InvalidArguments, "--db and exactly one of --dry-run and --repair");
    }
    // The migration installs no schema, so a mistyped path must not leave an empty file behind.
    const facet_sqlite::Database db = openExistingDatabase(*db_path);
    const answer_artifacts::RepairStats stats =
        dry_run ? answer_artifacts::dryRunLegacyRepair(db) : answer_artifacts::repairFromLegacy(db);
    // The report is built whole in this string and written once at the end, so the string must
    // outlive the writer.
    std::string line;
    json_writer::Writer out(line);
    out.beginObject();
    // The value is a constant, reached only once the chosen pass has returned normally.
    out.key("ok");
    out.boolean(true);
    out.key("dry_run");
    out.boolean(dry_run);
    out.key("repair");
    out.boolean(repair);
    out.key("projection_rows");
    out.integer(stats.projection_rows);
    out.key("projection_result_rows");
    out.integer(stats.projection_result_rows);
    out.key("inserted_or_updated");
    out.integer(stats.inserted_or_updated);
    out.key("skipped");
    out.integer(stats.skipped);
    out.endObject();
    writeStdout(line);
}

} // namespace tool
