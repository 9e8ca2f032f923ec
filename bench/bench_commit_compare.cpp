// Small committed updates and read operations on a shared data file against SQLite in the
// same run, on the same disk, both waiting for the device at every commit (SQLite:
// journal_mode=DELETE, synchronous=FULL):
//   - one committed update: insert one 100-byte record (9-byte data-record key, 91 bytes of
//     value) into a file of 1,000 records and commit it, against one autocommit insert into a
//     WITHOUT ROWID table of the same 1,000 rows;
//   - one read operation on an unchanged shared file: presence lock, header check, one exact
//     find, release; against one read transaction (BEGIN, one select, COMMIT);
//   - the flushes each commit issues, counted at the platform, against the fewest the commit
//     protocol allows (kProtocolFlushes below).
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/lock_protocol.h"
#include "engine/record.h"
#include "engine/store_file.h"

namespace qvl {
namespace {

constexpr uint32_t kKeyLength = 9;
constexpr uint32_t kRecordLength = 100;
constexpr uint32_t kValueLength = kRecordLength - kKeyLength;
constexpr uint32_t kSharedReadWriteCreate = 0x142;  // read/write, deny none, create
constexpr uint32_t kPreload = 1000;

// A commit cannot do with fewer flushes, because each one orders two sets of writes that a
// crash must never see the wrong way round:
//   1. the log (and the pages in fresh space) reach the device before offset 0 names the log;
//   2. offset 0 naming the log reaches the device before logged pages overwrite committed
//      ones at home;
//   3. the pages at home reach the device before offset 0 drops the log;
//   4. the drop reaches the device before the next commit writes a new log over the old one
//      (else a crash could roll a half-written log forward).
constexpr uint32_t kProtocolFlushes = 4;

Record* MakeRecord(uint32_t n) {
    Record* r = NewRecord(kKeyLength, kValueLength);
    bench::MakeDataKey(n, r->Bytes());
    for (uint32_t i = 0; i < kValueLength; ++i)
        r->Data()[i] = static_cast<uint8_t>('a' + (1 + i * 7) % 26);
    return r;
}

struct FileCloser {
    void operator()(StoreFile* f) const {
        Release(*f);
        delete f;
    }
};
using SharedFile = std::unique_ptr<StoreFile, FileCloser>;

SharedFile OpenShared(const std::string& path) {
    std::unique_ptr<StoreFile> f = CreateStoreFile();
    if (OpenStoreFile(*f, path.c_str(), kSharedReadWriteCreate, nullptr) != 0) {
        std::fprintf(stderr, "bench commit_compare: cannot open %s\n", path.c_str());
        return nullptr;
    }
    return SharedFile(f.release());
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(commit_compare) {
    const uint32_t commits = options.quick ? 100 : 1000;
    const uint32_t reads = options.quick ? 10000 : 100000;
    const std::string ours = options.workDir + "/bench_commit_compare.qvl";
    const std::string theirs = options.workDir + "/bench_commit_compare.sqlite";
    std::remove(ours.c_str());

    std::vector<uint32_t> preload(kPreload), added(commits), lookups(reads);
    for (uint32_t i = 0; i < kPreload; ++i) preload[i] = 1 + 2 * i;  // odd numbers
    for (uint32_t i = 0; i < commits; ++i) added[i] = 2 + 2 * i;     // even: between the others
    std::mt19937 rng(5);
    for (uint32_t& n : lookups) n = preload[rng() % kPreload];

    const bench::sqlite::Settings full;  // journal_mode=DELETE, synchronous=FULL
    const bench::sqlite::KeyOrder preloadKeys{&preload, &bench::MakeDataKey, kKeyLength};
    const bench::sqlite::KeyOrder lookupKeys{&lookups, &bench::MakeDataKey, kKeyLength};
    const std::vector<uint32_t> none;
    bench::sqlite::InsertEachCommitted(
        theirs, preloadKeys, {&none, &bench::MakeDataKey, kKeyLength}, kValueLength, full);

    // Durable commits wait for the device, whose speed changes with other work on the disk:
    // the two sides take turns in rounds so that both meet the same conditions.
    const uint32_t rounds = 10;
    const uint32_t perRound = commits / rounds;
    bench::FlushPlatform counting(false);
    double ourCommit = 0, theirCommit = 0, ourRead = 0;
    uint64_t flushes = 0, found = 0;
    {
        platform::ScopedInstall install(counting);
        SharedFile f = OpenShared(ours);
        if (!f) return;
        EnterWriterMode(*f);
        for (uint32_t n : preload) InsertRecord(*f, MakeRecord(n));
        int error = LeaveWriterMode(*f);

        // Each update is what an add on a shared file costs the engine: writer byte, header
        // check, one insert in the cached tree, the commit, the writer byte given up.
        const uint64_t flushesBefore = counting.flushes();
        for (uint32_t r = 0; r < rounds && error == 0; ++r) {
            const std::vector<uint32_t> chunk(added.begin() + r * perRound,
                                              added.begin() + (r + 1) * perRound);
            bench::Stopwatch sw;
            for (uint32_t n : chunk) {
                EnterWriterMode(*f);
                InsertRecord(*f, MakeRecord(n));
                error = LeaveWriterMode(*f);
                if (error != 0) break;
            }
            ourCommit += sw.Seconds();
            theirCommit += bench::sqlite::AppendEachCommitted(
                theirs, {&chunk, &bench::MakeDataKey, kKeyLength}, kValueLength, full);
        }
        flushes = counting.flushes() - flushesBefore;
        if (error != 0) {
            std::fprintf(stderr, "bench commit_compare: commit failed with %d\n", error);
            ourCommit = 0;
        }

        Record* probe = NewRecord(kKeyLength, 0);
        bench::Stopwatch rw;
        for (uint32_t n : lookups) {
            bench::MakeDataKey(n, probe->Bytes());
            found += FindExact(*f, *probe) != nullptr;
            Release(*f);
        }
        ourRead = rw.Seconds();
        FreeRecord(probe);
    }
    if (found != reads)
        std::fprintf(stderr, "bench commit_compare: %llu of %u found\n",
                     static_cast<unsigned long long>(found), reads);
    const bench::sqlite::Phase theirRead =
        bench::sqlite::ReadEachInTransaction(theirs, lookupKeys, full);

    const std::string base = "SQLite";
    report.Add({"commit compare: insert one 100-byte record and commit", "commits/s",
                Rate(commits, ourCommit), Rate(commits, theirCommit), base + " autocommit", true,
                1.0,
                std::to_string(commits) + " commits into a shared file of " +
                    std::to_string(kPreload) + " records"});
    report.Add({"commit compare: read operation on a shared file", "operations/s",
                Rate(reads, ourRead), Rate(reads, theirRead.seconds), base + " read transaction",
                true, 1.0, "presence lock, header check, one find, release; file unchanged"});
    const double perCommit = commits ? static_cast<double>(flushes) / commits : 0;
    char note[160];
    std::snprintf(note, sizeof note,
                  "%.2f flushes per commit counted at the platform; the protocol needs at least %u "
                  "(log, switch, home, drop)",
                  perCommit, kProtocolFlushes);
    report.Add({"commit compare: flushes per commit", "flushes", perCommit,
                static_cast<double>(kProtocolFlushes), "protocol minimum", false, 1.0, note});

    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
