// Page decode and encode: a typical leaf page of about 4 KB of 100-byte
// records, once with incompressible data and once with records whose data
// are mostly blank fill. Figures are MB/s of unabridged page bytes; the goal
// for decoding is 300 MB/s, given as the baseline.
#include <cstring>
#include <random>
#include <vector>

#include "bench/harness.h"
#include "engine/page_cache.h"
#include "engine/record_tree.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

constexpr double kDecodeGoal = 300.0;  // MB/s

// 40 records of 100 bytes: a 12-byte key (table, kind, record number) and 88
// data bytes, random or mostly blank.
void FillLeaf(StoreFile& f, Page& page, bool compressible) {
    std::mt19937 rng(7);
    page.tree = f.nil;
    for (uint32_t i = 0; i < 40; ++i) {
        Record* r = NewRecord(12, 88);
        uint8_t* b = r->Bytes();
        const uint8_t key[12] = {
            0, 0, 0, 1, 0xF3, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        std::memcpy(b, key, 12);
        for (uint32_t j = 12; j < 100; ++j)
            b[j] = compressible && j > 30 ? ' ' : static_cast<uint8_t>(rng());
        TreeInsert(page.tree, r, f.nil);
    }
    page.sizeEstimate = TreeSizeEstimate(page.tree, 0);
}

void Measure(bench::Report& report, const bench::Options& options, const char* kind,
             bool compressible) {
    auto f = CreateStoreFile();
    Page page;
    page.file = f.get();
    FillLeaf(*f, page, compressible);
    BuildBlock(page);
    const Block& block = page.block;
    const uint32_t unabridged = block.header().unabridgedSize;
    const double megabytes = unabridged / 1e6;
    const double seconds = options.quick ? 0.05 : 0.3;

    const double encode = bench::MeasureRate(
        megabytes,
        [&] {
            Page copy;
            copy.file = f.get();
            copy.tree = page.tree;
            copy.sizeEstimate = page.sizeEstimate;
            BuildBlock(copy);
            bench::DoNotOptimize(copy.block.bytes.get());
            copy.tree = nullptr;
        },
        seconds);

    const double decode = bench::MeasureRate(
        megabytes,
        [&] {
            Block raw;
            raw.length = block.length;
            raw.bytes.reset(new uint8_t[block.length]);
            std::memcpy(raw.bytes.get(), block.bytes.get(), block.length);
            const Block full = UnpackBlock(std::move(raw), block.length / kUnitSize);
            Page loaded;
            loaded.file = f.get();
            DecodeIntoPage(loaded, full);
            bench::DoNotOptimize(loaded.tree);
            TreeFreeAll(loaded.tree);
            loaded.tree = nullptr;
        },
        seconds);

    const std::string note = std::to_string(unabridged) + " bytes, stored in " +
                             std::to_string(block.length) + "-byte block";
    report.Add({std::string("page decode, ") + kind, "MB/s", decode, kDecodeGoal, "goal 300 MB/s",
                true, 1.0, note});
    report.Add({std::string("page encode, ") + kind, "MB/s", encode, kDecodeGoal, "goal 300 MB/s",
                true, 0.0, note});

    TreeFreeAll(page.tree);
    page.tree = nullptr;
}

}  // namespace
}  // namespace qvl

QVL_BENCH(pages) {
    qvl::Measure(report, options, "leaf of 100-byte records", false);
    qvl::Measure(report, options, "compressible leaf", true);
}
