// Keys through the driver's entry against SQLite's indexes in the same run, with SQLite's page
// cache held to our cache's memory:
//   keys_adds: adds to a table with three keys (unique integer, integer with duplicates, text
//     with duplicates) inside one transaction, against inserts into a table with three indexes
//     inside one transaction; both files made afresh in every round;
//   keys_reads: random gets by the unique key against selects by the uniquely indexed column;
//     a walk of the whole table in the unique key's order (SET_KEY, NEXT) against a scan
//     through the index, with the memory each side grows by during it; every thousandth record
//     in key order (SKIP 999, NEXT) against selects that step 999 rows on through the index.
//     Each of the three runs in one transaction on both sides (LOGOUT/COMMIT; BEGIN/COMMIT or
//     the one statement of the scan).
// Every figure runs in bench::kRounds rounds, the two sides taking turns (which one goes first
// alternates), and each side opens its file afresh for each phase, so that both start with an
// empty cache. Both sides read every field of every record they reach.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/page_cache.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "platform/platform.h"

namespace qvl {
namespace {

constexpr int32_t kReadWriteDenyNone = 0x42;
constexpr uint32_t kBodySize = 172;  // a 200-byte record with the three key fields
constexpr uint32_t kSkipStep = 1000;

struct Fields {
    uint32_t a, b, c, body;
};

std::unique_ptr<orv::Declaration> Table(const std::string& path) {
    return orv::FileBuilder(path.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("T:A", TYPE_INT32)
        .Field("T:B", TYPE_INT32)
        .Text("T:C", 20)
        .Text("T:BODY", kBodySize)
        .Key("T:KA", 0, {1})
        .Key("T:KB", KEY_DUP, {2})
        .Key("T:KC", KEY_DUP, {3})
        .Build();
}

Fields Offsets(orv::Declaration& d) {
    return {d.field("T:A")->offset, d.field("T:B")->offset, d.field("T:C")->offset,
            d.field("T:BODY")->offset};
}

// The record of value v, written straight into the buffer as a compiled program does; the
// same values as the SQLite side's row.
void Fill(orv::Declaration& d, const Fields& f, uint32_t v) {
    uint8_t* r = d.record();
    const int32_t a = static_cast<int32_t>(v), b = static_cast<int32_t>(v % 100);
    std::memcpy(r + f.a, &a, 4);
    std::memcpy(r + f.b, &b, 4);
    char text[20];
    std::memset(text, 'a', sizeof text);
    uint32_t t = v % 1000;
    for (int i = 0; i < 6; ++i, t /= 26) text[5 - i] = static_cast<char>('a' + t % 26);
    std::memcpy(r + f.c, text, sizeof text);
    for (uint32_t j = 0; j < kBodySize; ++j)
        r[f.body + j] = static_cast<uint8_t>('a' + (3 + j * 7) % 26);
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

bench::sqlite::Settings SameCache() {
    bench::sqlite::Settings s;
    s.cacheKiB = static_cast<int>(kCleanBudget / 1024);
    return s;
}

uint32_t RecordCount(const bench::Options& options) {
    return options.quick ? 5000 : 100000;
}

// The values in the random order the records are added in.
std::vector<uint32_t> AddOrder(uint32_t n) {
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    return order;
}

// Our file made afresh with the records of `order` added in one transaction: the seconds of
// the adds, 0 when one failed.
double AddAll(const std::string& path, const std::vector<uint32_t>& order) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto d = Table(path);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const Fields f = Offsets(*d);
    uint32_t failed = 0;
    bench::Stopwatch w;
    orv::Call(*d, OP_LOGOUT);
    for (uint32_t v : order) {
        Fill(*d, f, v);
        orv::Call(*d, OP_ADD);
        failed += Orv_ERRORCODE() != 0;
    }
    orv::Call(*d, OP_COMMIT);
    const double s = w.Seconds();
    orv::Call(*d, OP_CLOSE);
    if (failed != 0) std::fprintf(stderr, "bench keys: %u adds failed\n", failed);
    return failed == 0 ? s : 0;
}

// One measured phase of our side on a file opened for it (and closed after): the seconds, the
// rows reached, and the peak memory grown from before the open.
struct OurPhase {
    double seconds = 0;
    uint64_t rows = 0;
    uint64_t grownKiB = 0;
    uint64_t reads = 0;  // block reads from the file
    bool right = true;
};

template <typename Body>
OurPhase Measure(const std::string& path, Body body) {
    OurPhase p;
    bench::FlushPlatform counting(false);
    platform::ScopedInstall install(counting);
    const uint64_t start = bench::sqlite::StartMemoryWindow();
    auto d = Table(path);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    bench::Stopwatch w;
    // One transaction, as SQLite's side runs in one.
    orv::Call(*d, OP_LOGOUT);
    body(*d, Offsets(*d), p);
    orv::Call(*d, OP_COMMIT);
    p.seconds = w.Seconds();
    p.grownKiB = bench::sqlite::MemoryGrowthKiB(start);
    p.reads = counting.reads();
    orv::Call(*d, OP_CLOSE);
    return p;
}

OurPhase GetAll(const std::string& path, const std::vector<uint32_t>& lookups) {
    return Measure(path, [&](orv::Declaration& d, const Fields& f, OurPhase& p) {
        KeyDecl* ka = d.key(0u);
        for (uint32_t v : lookups) {
            const int32_t a = static_cast<int32_t>(v);
            std::memcpy(d.record() + f.a, &a, 4);
            orv::Call(d, OP_GET_KEY, {orv::Slot(ka)});
            int32_t got = -1;
            std::memcpy(&got, d.record() + f.a, 4);
            if (Orv_ERRORCODE() != 0 || got != a) p.right = false;
            ++p.rows;
        }
    });
}

OurPhase WalkAll(const std::string& path) {
    return Measure(path, [&](orv::Declaration& d, const Fields& f, OurPhase& p) {
        int32_t last = -1;
        orv::Call(d, OP_SET_KEY, {orv::Slot(d.key(0u))});
        for (;;) {
            orv::Call(d, OP_NEXT);
            if (Orv_ERRORCODE() != 0) break;
            int32_t a;
            std::memcpy(&a, d.record() + f.a, 4);
            if (a <= last) p.right = false;
            last = a;
            ++p.rows;
        }
    });
}

OurPhase SkipAll(const std::string& path) {
    return Measure(path, [&](orv::Declaration& d, const Fields&, OurPhase& p) {
        orv::Call(d, OP_SET_KEY, {orv::Slot(d.key(0u))});
        orv::Call(d, OP_NEXT);
        while (Orv_ERRORCODE() == 0) {
            ++p.rows;
            orv::Call(d, OP_SKIP, {static_cast<int32_t>(kSkipStep - 1)});
            orv::Call(d, OP_NEXT);
        }
    });
}

}  // namespace

QVL_BENCH(keys_adds) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = RecordCount(options);
    const std::vector<uint32_t> order = AddOrder(n);
    const std::string ours = options.workDir + "/bench_keys.qvl";
    const std::string theirs = options.workDir + "/bench_keys.sqlite";
    bench::Rounds adds;
    bool right = true;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        double mine = 0, base = 0;
        if (round % 2 == 0) {
            base = bench::sqlite::InsertIndexed(theirs, order, kBodySize, SameCache());
            mine = AddAll(ours, order);
        } else {
            mine = AddAll(ours, order);
            base = bench::sqlite::InsertIndexed(theirs, order, kBodySize, SameCache());
        }
        right = right && mine > 0;
        adds.Add(Rate(n, mine), Rate(n, base));
    }
    report.Add(bench::Summarise({"adds to a table with three keys in one transaction", "adds/s", 0,
                                 0, "SQLite, three indexes", true, 1.0,
                                 std::to_string(n) + " records of 200 bytes, LOGOUT/COMMIT"},
                                right ? adds : bench::Rounds{}));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(keys_reads) {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    const uint32_t n = RecordCount(options);
    const std::vector<uint32_t> order = AddOrder(n);
    const std::string ours = options.workDir + "/bench_keys.qvl";
    const std::string theirs = options.workDir + "/bench_keys.sqlite";
    const bench::sqlite::Settings settings = SameCache();
    bench::sqlite::InsertIndexed(theirs, order, kBodySize, settings);
    bool right = AddAll(ours, order) > 0;
    std::vector<uint32_t> lookups(order);
    std::shuffle(lookups.begin(), lookups.end(), std::mt19937(5));

    bench::Rounds gets, walks, memory, skips;
    OurPhase get, walk, skip;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        const bool theirsFirst = round % 2 == 0;
        bench::sqlite::Phase baseGet, baseWalk, baseSkip;
        // Each phase in turn: both sides, the first side alternating by round.
        const auto both = [&](auto mine, auto base) {
            if (theirsFirst) base();
            mine();
            if (!theirsFirst) base();
        };
        both([&] { get = GetAll(ours, lookups); },
             [&] { baseGet = bench::sqlite::GetIndexed(theirs, lookups, settings); });
        both([&] { walk = WalkAll(ours); },
             [&] { baseWalk = bench::sqlite::WalkIndexed(theirs, settings); });
        both([&] { skip = SkipAll(ours); },
             [&] { baseSkip = bench::sqlite::SkipIndexed(theirs, kSkipStep, settings); });
        if (!get.right || get.rows != n) {
            std::fprintf(stderr, "bench keys: gets by key failed\n");
            right = false;
        }
        if (!walk.right || walk.rows != n) {
            std::fprintf(stderr, "bench keys: the walk read %llu records%s\n",
                         static_cast<unsigned long long>(walk.rows),
                         walk.right ? "" : " out of order");
            right = false;
        }
        if (skip.rows != baseSkip.rows) {
            std::fprintf(stderr, "bench keys: skips read %llu records, SQLite %llu\n",
                         static_cast<unsigned long long>(skip.rows),
                         static_cast<unsigned long long>(baseSkip.rows));
            right = false;
        }
        gets.Add(Rate(get.rows, get.seconds), Rate(baseGet.rows, baseGet.seconds));
        walks.Add(Rate(walk.rows, walk.seconds), Rate(baseWalk.rows, baseWalk.seconds));
        // A growth below 1 KiB counts as 1 KiB, so that the ratio stays finite.
        memory.Add(static_cast<double>(std::max<uint64_t>(walk.grownKiB, 1)),
                   static_cast<double>(std::max<uint64_t>(baseWalk.peakKiB, 1)));
        skips.Add(Rate(skip.rows * kSkipStep, skip.seconds),
                  Rate(baseSkip.rows * kSkipStep, baseSkip.seconds));
    }
    const std::string over = std::to_string(n) + " records";
    // Our block reads per record reached, in the last round.
    const auto reads = [](const OurPhase& p) {
        char text[48];
        std::snprintf(text, sizeof text, ", ours %.2f reads each",
                      p.rows != 0 ? static_cast<double>(p.reads) / p.rows : 0.0);
        return std::string(text);
    };
    const auto checked = [&](const bench::Rounds& r) { return right ? r : bench::Rounds{}; };
    report.Add(bench::Summarise(
        {"random get by a unique key", "gets/s", 0, 0, "SQLite select by index", true, 1.0,
         std::to_string(n) + " gets over " + over + ", one transaction, same cache" + reads(get)},
        checked(gets)));
    report.Add(
        bench::Summarise({"walk in key order (NEXT)", "records/s", 0, 0, "SQLite scan by index",
                          true, 1.0, over + ", one transaction, same cache" + reads(walk)},
                         checked(walks)));
    report.Add(
        bench::Summarise({"memory grown during the walk", "KiB", 0, 0, "SQLite", false, 0.5,
                          "peak resident growth from the open; goal: at most twice SQLite's"},
                         checked(memory)));
    report.Add(bench::Summarise({"skip by 1,000 in key order (SKIP 999, NEXT)", "records passed/s",
                                 0, 0, "SQLite OFFSET 999 by index", true, 1.0,
                                 over + ", one transaction, same cache" + reads(skip)},
                                checked(skips)));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
