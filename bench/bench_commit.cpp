// Sharing and commits: one small committed update (insert one 100-byte
// record into a shared file and commit it, flushes and all) and one read
// operation on a shared file (presence lock, header check, one lookup,
// release). SQLite with its default rollback journal and full synchronous
// mode is the baseline for both. The flushes a commit issues are counted and
// compared with the fewest this commit protocol allows: the log must be on
// the device before offset 0 points to it, that switch before pages are
// overwritten at home, the pages before the log is dropped, and the drop
// before the next commit writes a new log over the old one: four.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/lock_protocol.h"
#include "engine/record.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

constexpr uint32_t kRecordSize = 100;
constexpr uint32_t kKeySize = 12;
constexpr uint32_t kProtocolMinimumFlushes = 4;

Record* MakeRecord(uint32_t i) {
    Record* r = NewRecord(kKeySize, kRecordSize - kKeySize);
    uint8_t* b = r->Bytes();
    std::memset(b, 0, kRecordSize);
    const uint8_t key[kKeySize] = {0,
                                   0,
                                   0,
                                   1,
                                   0xF3,
                                   0,
                                   0,
                                   0,
                                   static_cast<uint8_t>(i >> 24),
                                   static_cast<uint8_t>(i >> 16),
                                   static_cast<uint8_t>(i >> 8),
                                   static_cast<uint8_t>(i)};
    std::memcpy(b, key, kKeySize);
    for (uint32_t j = kKeySize; j < kRecordSize; ++j)
        b[j] = static_cast<uint8_t>('a' + (i + j) % 26);
    return r;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Rate(uint32_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(commit) {
    const uint32_t preload = 1000;
    const uint32_t commits = options.quick ? 50 : 300;
    const uint32_t reads = options.quick ? 5000 : 50000;
    const std::string ours = options.workDir + "/bench_commit.qvl";
    const std::string theirs = options.workDir + "/bench_commit.sqlite";
    std::remove(ours.c_str());

    auto f = CreateStoreFile();
    if (OpenStoreFile(*f, ours.c_str(), 0x142, nullptr) != 0) return;
    Release(*f);
    EnterWriterMode(*f);
    for (uint32_t i = 0; i < preload; ++i) InsertRecord(*f, MakeRecord(i));
    LeaveWriterMode(*f);

    // Small committed updates.
    const uint32_t flushesBefore = GetCommitStats().flushes;
    auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < commits; ++i) {
        EnterWriterMode(*f);
        InsertRecord(*f, MakeRecord(preload + i));
        LeaveWriterMode(*f);
    }
    const double ourCommit = Seconds(start);
    const double flushesPerCommit =
        static_cast<double>(GetCommitStats().flushes - flushesBefore) / commits;

    // Read operations: each takes the reader slot, checks the header, finds
    // one record and gives the slot up again.
    Record* key = MakeRecord(preload / 2);
    start = std::chrono::steady_clock::now();
    uint32_t found = 0;
    for (uint32_t i = 0; i < reads; ++i) {
        found += FindExact(*f, *key) != nullptr;
        Release(*f);
    }
    const double ourRead = Seconds(start);
    FreeRecord(key);
    bench::DoNotOptimize(&found);
    f.reset();

    const bench::sqlite::Settings settings;
    const double theirCommit =
        bench::sqlite::InsertRecords(theirs, commits, kRecordSize, false, settings);
    const double theirRead = bench::sqlite::ReadTransactions(theirs, commits, reads, settings);

    const std::string base = "SQLite";
    report.Add({"committed update of one 100-byte record", "commits/s", Rate(commits, ourCommit),
                Rate(commits, theirCommit), base, true, 1.0,
                std::to_string(commits) + " commits on a shared file of " +
                    std::to_string(preload) + " records"});
    report.Add({"read operation on a shared file", "operations/s", Rate(reads, ourRead),
                Rate(reads, theirRead), base, true, 1.0,
                "presence lock, header check, one lookup, release"});
    report.Add({"flushes per commit", "flushes", flushesPerCommit,
                static_cast<double>(kProtocolMinimumFlushes), "protocol minimum", false, 1.0,
                "log, switch, home, drop"});

    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
