// The bench program: runs every registered comparison and prints one table of
// ratios against the baselines of the same run, then a JSON summary.
//   qvl_bench [--quick] [--work DIR] [--filter TEXT] [--json FILE]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/harness.h"

using namespace qvl::bench;

namespace {

std::string JsonEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

double Ratio(const Figure& f) {
    if (f.ours <= 0 || f.baseline <= 0) return 0;
    return f.higherIsBetter ? f.ours / f.baseline : f.baseline / f.ours;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string jsonPath;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--quick")) {
            options.quick = true;
        } else if (!std::strcmp(argv[i], "--work") && i + 1 < argc) {
            options.workDir = argv[++i];
        } else if (!std::strcmp(argv[i], "--filter") && i + 1 < argc) {
            options.filter = argv[++i];
        } else if (!std::strcmp(argv[i], "--json") && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--work DIR] [--filter TEXT] [--json FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.workDir.empty()) options.workDir = "bench-work";
    std::filesystem::create_directories(options.workDir);

    Report report;
    for (const auto& [name, fn] : Registered()) {
        if (!options.filter.empty() && name.find(options.filter) == std::string::npos) continue;
        std::fprintf(stderr, "running %s\n", name.c_str());
        fn(report, options);
    }

    std::printf("%-58s %14s %14s %-12s %-24s %7s %6s\n", "figure", "ours", "baseline", "unit",
                "baseline is", "ratio", "goal");
    for (const Figure& f : report.figures()) {
        double r = Ratio(f);
        std::printf("%-58s %14.2f %14.2f %-12s %-24s %7.2f %6.2f%s\n", f.name.c_str(), f.ours,
                    f.baseline, f.unit.c_str(), f.baselineName.c_str(), r, f.goal,
                    f.baseline <= 0 || f.ours <= 0 ? "  (not measured)"
                    : r + 1e-9 >= f.goal           ? ""
                                                   : "  (below goal)");
        if (!f.note.empty()) std::printf("    %s\n", f.note.c_str());
    }

    std::string json =
        "{\"quick\": " + std::string(options.quick ? "true" : "false") + ", \"figures\": [";
    bool first = true;
    for (const Figure& f : report.figures()) {
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "%s{\"name\": \"%s\", \"unit\": \"%s\", \"ours\": %.6g, \"baseline\": %.6g, "
                      "\"baseline_name\": \"%s\", \"ratio\": %.4f, \"goal\": %.2f}",
                      first ? "" : ", ", JsonEscape(f.name).c_str(), JsonEscape(f.unit).c_str(),
                      f.ours, f.baseline, JsonEscape(f.baselineName).c_str(), Ratio(f), f.goal);
        json += buf;
        first = false;
    }
    json += "]}\n";
    std::printf("%s", json.c_str());
    if (!jsonPath.empty()) {
        if (FILE* out = std::fopen(jsonPath.c_str(), "w")) {
            std::fputs(json.c_str(), out);
            std::fclose(out);
        }
    }
    return 0;
}
