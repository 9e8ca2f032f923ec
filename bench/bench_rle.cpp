// Run-length compression of page bodies against memcpy of the same bytes,
// measured in the same run, the two taking turns in bench::kRounds rounds.
// Pages are full-size (15104 bytes), 64 of them per pass (8 with --quick), so
// the figures are per page as the cache uses them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "bench/harness.h"
#include "engine/rle.h"

namespace qvl {
namespace {

constexpr size_t kPage = 15104;

// Pages of records that are mostly zero fill (fixed-size text fields left
// empty): long runs between short literals.
std::vector<uint8_t> RunsPage(std::mt19937& rng) {
    std::vector<uint8_t> p(kPage, 0);
    for (size_t at = 0; at + 600 <= kPage; at += 600)
        for (size_t i = 0; i < 40; ++i) p[at + i] = static_cast<uint8_t>(rng());
    return p;
}

// Pages of varied records: mostly literal text with a short run now and then.
std::vector<uint8_t> MixedPage(std::mt19937& rng) {
    std::vector<uint8_t> p(kPage);
    size_t i = 0;
    while (i < kPage) {
        if (rng() % 32 == 0) {
            const size_t run = std::min<size_t>(4 + rng() % 40, kPage - i);
            std::memset(p.data() + i, ' ', run);
            i += run;
        } else {
            p[i++] = static_cast<uint8_t>('a' + rng() % 26);
        }
    }
    return p;
}

void Measure(bench::Report& report, const bench::Options& options, const char* kind,
             std::vector<uint8_t> (*makePage)(std::mt19937&)) {
    const size_t pages = options.quick ? 8 : 64;
    std::mt19937 rng(1);
    std::vector<std::vector<uint8_t>> plain, packed;
    for (size_t i = 0; i < pages; ++i) {
        plain.push_back(makePage(rng));
        std::vector<uint8_t> out(RleCompressBound(kPage));
        out.resize(RleCompress(out.data(), plain.back().data(), kPage));
        packed.push_back(std::move(out));
    }
    std::vector<uint8_t> scratch(RleCompressBound(kPage));
    const double megabytes = static_cast<double>(pages * kPage) / 1e6;
    const double seconds = options.quick ? 0.05 : 0.1;

    // Both sides write the same pages into the same buffer: memcpy copies each page's bytes,
    // the decoder makes them from the page's compressed form. Within a round the three take
    // turns pass by pass, so that all meet the same state of the machine; each keeps its best
    // pass.
    const std::function<void()> passes[3] = {
        [&] {
            for (size_t i = 0; i < pages; ++i) {
                std::memcpy(scratch.data(), plain[i].data(), kPage);
                bench::DoNotOptimize(scratch.data());
            }
        },
        [&] {
            for (size_t i = 0; i < pages; ++i) {
                RleCompress(scratch.data(), plain[i].data(), kPage);
                bench::DoNotOptimize(scratch.data());
            }
        },
        [&] {
            for (size_t i = 0; i < pages; ++i) {
                RleDecompress(scratch.data(), kPage, packed[i].data(), packed[i].size());
                bench::DoNotOptimize(scratch.data());
            }
        }};
    bench::Rounds compress, decompress;
    for (uint32_t r = 0; r < bench::kRounds; ++r) {
        double best[3] = {};
        bench::Stopwatch round;
        for (int turn = 0; turn < 3 || round.Seconds() < seconds; ++turn) {
            for (int k = 0; k < 3; ++k) {
                bench::Stopwatch one;
                passes[k]();
                const double s = one.Seconds();
                if (s > 0) best[k] = std::max(best[k], megabytes / s);
            }
        }
        compress.Add(best[1], best[0]);
        decompress.Add(best[2], best[0]);
    }

    size_t stored = 0;
    for (const auto& p : packed) stored += p.size();
    const std::string note = std::to_string(pages) + " pages of " + std::to_string(kPage) +
                             " bytes, stored " + std::to_string(100 * stored / (pages * kPage)) +
                             "% of the page; MB/s of page bytes made, memcpy copying the same";
    report.Add(bench::Summarise(
        {std::string("rle compress, ") + kind, "MB/s", 0, 0, "memcpy", true, 0.0, note}, compress));
    report.Add(bench::Summarise({std::string("rle decompress, ") + kind, "MB/s", 0, 0, "memcpy",
                                 true, std::string(kind) == "runs" ? 0.6 : 0.0, note},
                                decompress));
}

}  // namespace
}  // namespace qvl

QVL_BENCH(rle) {
    qvl::Measure(report, options, "runs", qvl::RunsPage);
    qvl::Measure(report, options, "mixed", qvl::MixedPage);
}
