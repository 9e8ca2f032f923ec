// The bench program: runs every registered comparison and prints one table of
// ratios against the baselines of the same run; the JSON summary goes to a file
// (or, with --json -, to stdout).
//   qvl_bench [--quick] [--work DIR] [--filter TEXT] [--json FILE|-]
//   qvl_bench --scaling [--max N] [--work DIR] [--json FILE] [--csv FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "bench/harness.h"
#include "bench/scaling.h"
#include "bench/sqlite_baseline.h"
#include "interface/host_ports.h"

using namespace qvl::bench;

namespace {

constexpr const char kUsage[] =
    "usage: qvl_bench [--quick] [--work DIR] [--filter TEXT] [--json FILE|-]\n"
    "       qvl_bench --scaling [--max N] [--work DIR] [--json FILE] [--csv FILE]\n"
    "  --quick        small sizes\n"
    "  --work DIR     directory for the files of the benchmarks (default bench-work)\n"
    "  --filter TEXT  only the comparisons whose name holds TEXT\n"
    "  --json FILE    write the JSON summary to FILE; - writes it to stdout\n"
    "  --scaling      the scaling table instead: finds, gets, adds and durable commits at\n"
    "                 10^4 records and every power of ten up to --max (default 10000000)\n"
    "  --csv FILE     with --scaling, write the table as CSV to FILE too\n";

// The units of the figures, by the way their ratio is taken.
std::string Units(const Report& report, bool higherIsBetter) {
    // The set drops repeats and sorts, so figures in records/s, finds/s and records/s again come
    // out as "finds/s, records/s".
    std::set<std::string> units;
    for (const Figure& f : report.figures())
        if (f.higherIsBetter == higherIsBetter) units.insert(f.unit);
    std::string out;
    for (const std::string& u : units) out += (out.empty() ? "" : ", ") + u;
    return out;
}

}  // namespace

// Exit codes: 2 for a command line that is refused, 1 when output could not be written, 0
// otherwise. A figure below its goal changes only the text of the table, not the exit code.
int main(int argc, char** argv) {
    // The engine reports and traces through the runtime, as in the loaded driver.
    qvl::InstallRuntimeHostPorts();
    Options options;
    std::string jsonPath;
    bool scaling = false;
    ScalingOptions scalingOptions;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) {
            options.quick = true;
        } else if (!std::strcmp(argv[i], "--work") && i + 1 < argc) {
            // The ++i steps over the value so that the loop doesn't read it as an option. An
            // option that needs a value but stands last fails the i + 1 < argc test and ends in
            // the unknown argument branch.
            options.workDir = argv[++i];
        } else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) {
            options.filter = argv[++i];
        } else if (!std::strcmp(argv[i], "--json") && i + 1 < argc) {
            jsonPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--scaling")) {
            scaling = true;
        } else if (!std::strcmp(argv[i], "--max") && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            // The end check refuses trailing text such as "100k". Text without digits converts to
            // 0 and falls below the lower bound, while "-5" wraps to a huge unsigned value and
            // exceeds the upper one. The upper bound also keeps the cast to uint32_t lossless.
            if (*end != '\0' || n < 100 || n > 10000000) {
                std::fprintf(stderr, "qvl_bench: --max takes 100 to 10000000 records\n");
                return 2;
            }
            scalingOptions.maxRecords = static_cast<uint32_t>(n);
        } else if (!std::strcmp(argv[i], "--csv") && i + 1 < argc) {
            scalingOptions.csvPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "qvl_bench: unknown argument '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }
    if (options.workDir.empty()) options.workDir = "bench-work";
    // Both modes put their files here, so the directory is made before the mode is chosen. A
    // directory that already exists is no error; a failure to create one throws.
    std::filesystem::create_directories(options.workDir);
    // Tested after the loop so that --scaling may come before or after the options that depend on
    // it. A --max is recognised by a value that differs from the default.
    if (!scaling && (scalingOptions.maxRecords != ScalingOptions{}.maxRecords ||
                     !scalingOptions.csvPath.empty())) {
        std::fprintf(stderr, "qvl_bench: --max and --csv belong to --scaling\n%s", kUsage);
        return 2;
    }
    // The scaling table replaces the registered comparisons, and its result becomes the exit code.
    // The quick and filter options are not handed on to it.
    if (scaling) {
        scalingOptions.workDir = options.workDir;
        scalingOptions.jsonPath = jsonPath;
        return RunScaling(scalingOptions);
    }

    Report report;
    for (const auto& [name, fn] : Registered()) {
        // The filter is a case-sensitive substring of the registered name, the argument of
        // QVL_BENCH, not of the figure names in the table. "tree" selects tree_compare with all
        // the figures it reports.
        if (!options.filter.empty() && name.find(options.filter) == std::string::npos) continue;
        // Progress goes to stderr, which keeps it out of a redirected table.
        std::fprintf(stderr, "running %s\n", name.c_str());
        fn(report, options);
    }

    // What the ratio means, said once above the table: higher is better on every line.
    std::printf("ratio: how many times as good as the baseline; higher is better on every line.\n");
    // Split by direction so that each formula is printed only if some figure uses it.
    const std::string faster = Units(report, true), smaller = Units(report, false);
    if (!faster.empty()) std::printf("  ours / baseline for %s\n", faster.c_str());
    if (!smaller.empty())
        std::printf("  baseline / ours for %s (less is better there, so the ratio is inverted)\n",
                    smaller.c_str());
    std::printf(
        "goal: the ratio a figure should reach; - where a figure is shown for\n"
        "information only. range: the lowest and highest ratio of the rounds, the two sides\n"
        "taking turns (the ratio shown is their median; ours and baseline are median figures).\n");
    if (qvl::bench::sqlite::Available())
        std::printf("SQLite: %s\n", qvl::bench::sqlite::BuildDescription().c_str());
    std::printf("\n%-58s %14s %14s %-12s %-24s %7s %-11s %6s\n", "figure", "ours", "baseline",
                "unit", "baseline is", "ratio", "range", "goal");
    for (const Figure& f : report.figures()) {
        double r = RatioOf(f);
        // RatioOf gives 0 when a side has no result, so such a line is marked as not measured
        // before its ratio is held against the goal.
        const bool measured = r > 0;
        char goal[16] = "-";
        if (f.goal > 0) std::snprintf(goal, sizeof goal, "%.2f", f.goal);
        char range[32] = "-";
        // A figure measured once has no rounds, so its range stays a dash.
        if (f.rounds > 0 && measured)
            std::snprintf(range, sizeof range, "%.2f-%.2f", f.low, f.high);
        // The first matching case wins. With a goal of 1.30, a range of 1.10-1.40 straddles it
        // even if the median is 1.20, whereas 1.05-1.25 lies wholly under it and is reported as
        // below. The 1e-9 lets a ratio that equals the goal except for floating-point rounding
        // count as reaching it.
        const char* verdict = "";
        if (!measured)
            verdict = "  (not measured)";
        else if (f.goal > 0 && f.rounds > 0 && f.low + 1e-9 < f.goal && f.high + 1e-9 >= f.goal)
            verdict = "  (range straddles the goal)";
        else if (f.goal > 0 && r + 1e-9 < f.goal)
            verdict = "  (below goal)";
        std::printf("%-58s %14.2f %14.2f %-12s %-24s %7.2f %-11s %6s%s\n", f.name.c_str(), f.ours,
                    f.baseline, f.unit.c_str(), f.baselineName.c_str(), r, range, goal, verdict);
        if (!f.note.empty()) std::printf("    %s\n", f.note.c_str());
    }

    // Built even when no JSON was asked for; jsonPath decides afterwards where the text goes.
    std::string json =
        "{\"quick\": " + std::string(options.quick ? "true" : "false") + ", \"figures\": [";
    bool first = true;
    for (const Figure& f : report.figures()) {
        char buf[512];
        // The ratio comes from RatioOf, as in the table, so both outputs agree. For a figure
        // without rounds, low and high keep their default of 0, and "rounds" tells that case
        // apart.
        std::snprintf(buf, sizeof buf,
                      "%s{\"name\": \"%s\", \"unit\": \"%s\", \"ours\": %.6g, \"baseline\": %.6g, "
                      "\"baseline_name\": \"%s\", \"ratio\": %.4f, \"low\": %.4f, \"high\": %.4f, "
                      "\"rounds\": %u, \"goal\": %.2f}",
                      first ? "" : ", ", JsonEscape(f.name).c_str(), JsonEscape(f.unit).c_str(),
                      f.ours, f.baseline, JsonEscape(f.baselineName).c_str(), RatioOf(f), f.low,
                      f.high, f.rounds, f.goal);
        json += buf;
        // From here on each object is preceded by a comma, which avoids a trailing one that JSON
        // does not allow.
        first = false;
    }
    json += "]}\n";
    if (jsonPath == "-") {
        // The table is already on stdout, so the summary follows it as the last line.
        std::printf("%s", json.c_str());
    } else if (!jsonPath.empty()) {
        FILE* out = std::fopen(jsonPath.c_str(), "w");
        // A failed open skips the write. Otherwise the condition below closes the file whether or
        // not the write succeeded, and checks the close as well, because buffered text may reach
        // the disk only then and a full disk would show up there.
        const bool written = out != nullptr && std::fputs(json.c_str(), out) >= 0;
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            std::fprintf(stderr, "qvl_bench: cannot write the JSON summary to %s\n",
                         jsonPath.c_str());
            return 1;
        }
        std::fprintf(stderr, "JSON summary written to %s\n", jsonPath.c_str());
    }
    // Flushing here turns a failed write of the buffered table, for example to a full disk, into
    // exit code 1; the flush at normal exit would not report it.
    return std::fflush(stdout) == 0 ? 0 : 1;
}
