// The scaling table of the bench program: random exact finds, random gets by record pointer,
// adds in one transaction and durable commits on files of 10^4, 10^5, 10^6 and 10^7 records, ours
// against SQLite in the same interleaved rounds, so that the growth of cost with the size of a file
// shows. It prints the table and writes it as JSON and CSV; scripts/bench_scaling_plot.py draws the
// JSON as an SVG plot.
#pragma once

#include <cstdint>
#include <string>

namespace qvl::bench {

struct ScalingOptions {
    std::string workDir;             // the files of the runs (removed after each size)
    uint32_t maxRecords = 10000000;  // the largest size; the sizes are the powers of ten from
                                     // 10^4 up to it (a smaller maximum is the one size)
    std::string jsonPath, csvPath;   // empty: not written
};

// Runs the table; 0 when it was measured and written, 1 when a file could not be written.
int RunScaling(const ScalingOptions& options);

}  // namespace qvl::bench
