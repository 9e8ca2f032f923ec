// Small committed updates and read operations on a shared data file against SQLite in the
// same run, on the same disk, both waiting for the device at every commit:
//   - one committed update: insert one 100-byte record (9-byte data-record key, 91 bytes of
//     value) into a file of 1,000 records and commit it, against one autocommit insert into a
//     WITHOUT ROWID table of the same 1,000 rows, once with SQLite's log (journal_mode=WAL,
//     synchronous=FULL: one flush per commit, its best durable mode) and once with its
//     rollback journal (journal_mode=DELETE, synchronous=FULL);
//   - one read operation on an unchanged shared file: presence lock, header check, one exact
//     find, release; against one read transaction (BEGIN, one select, COMMIT);
//   - the flushes each commit issues, ours counted at the platform and SQLite's counted by a
//     thin counting layer under it (every xSync on the database, journal and log), in each
//     journal mode.
// Every figure runs in bench::kRounds rounds or more, the three sides taking turns. Our file
// stays open through all rounds, and so does one connection to each SQLite file, so that its
// log (WAL) lives on between rounds as it does in a program that keeps its database open; and
// before the rounds each side makes kWarmUp commits untimed, so that SQLite's log has passed
// its first checkpoint and is reused from its start, as it is in a program that keeps
// committing.
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "engine/btree.h"
#include "engine/commit.h"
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
// Commits each side makes, untimed, before the rounds: about as many as SQLite's log takes
// before its first checkpoint, after which it is reused from its start, so that the rounds
// meet both sides in the state a program that keeps committing sees.
constexpr uint32_t kWarmUp = 1000;
constexpr uint32_t kWarmUpFirst = 1000000;  // their keys lie after every other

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

std::string TwoPlaces(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

}  // namespace

QVL_BENCH(commit_compare) {
    const uint32_t rounds = options.quick ? bench::kRounds : 10;
    const uint32_t perRound = options.quick ? 20 : 100;
    const uint32_t commits = rounds * perRound;
    const uint32_t reads = options.quick ? 10000 : 100000;
    const uint32_t readsPerRound = reads / rounds;
    const std::string ours = options.workDir + "/bench_commit_compare.qvl";
    const std::string oursFull = options.workDir + "/bench_commit_compare-full.qvl";
    const std::string base = options.workDir + "/bench_commit_compare";
    std::remove(ours.c_str());
    std::remove(oursFull.c_str());

    std::vector<uint32_t> preload(kPreload), added(commits), lookups(reads), warmUp(kWarmUp);
    for (uint32_t i = 0; i < kWarmUp; ++i) warmUp[i] = kWarmUpFirst + i;
    for (uint32_t i = 0; i < kPreload; ++i) preload[i] = 1 + 2 * i;  // odd numbers
    for (uint32_t i = 0; i < commits; ++i) added[i] = 2 + 2 * i;     // even: between the others
    std::mt19937 rng(5);
    for (uint32_t& n : lookups) n = preload[rng() % kPreload];

    // SQLite's two durable modes, each with its own file of the same 1,000 rows.
    struct Mode {
        const char* name;
        bench::sqlite::Settings settings;
        std::string path;
        bench::Rounds commit, read;
        uint64_t syncs = 0;
    };
    Mode modes[2] = {
        {"WAL/FULL", {"journal_mode=WAL; synchronous=FULL"}, base + "-wal.sqlite", {}, {}},
        {"DELETE/FULL",
         {"journal_mode=DELETE; synchronous=FULL"},
         base + "-delete.sqlite",
         {},
         {}}};
    const bench::sqlite::KeyOrder preloadKeys{&preload, &bench::MakeDataKey, kKeyLength};
    const std::vector<uint32_t> none;
    for (Mode& m : modes)
        bench::sqlite::InsertEachCommitted(m.path, preloadKeys,
                                           {&none, &bench::MakeDataKey, kKeyLength}, kValueLength,
                                           m.settings);
    // Our file stays open through the rounds; so does a connection to each of SQLite's.
    std::vector<std::unique_ptr<bench::sqlite::OpenConnection>> kept;
    for (Mode& m : modes)
        kept.push_back(std::make_unique<bench::sqlite::OpenConnection>(m.path, m.settings));
    for (Mode& m : modes)
        bench::sqlite::AppendEachCommitted(m.path, {&warmUp, &bench::MakeDataKey, kKeyLength},
                                           kValueLength, m.settings);

    bench::FlushPlatform counting(false);
    std::vector<double> ourCommit, ourRead;
    bench::Rounds fullSequence;
    uint64_t flushes = 0, fullFlushes = 0, found = 0, theirFound = 0;
    {
        platform::ScopedInstall install(counting);
        SharedFile f = OpenShared(ours);
        SharedFile full = OpenShared(oursFull);
        if (!f || !full) return;
        int error = 0;
        for (StoreFile* s : {f.get(), full.get()}) {
            EnterWriterMode(*s);
            for (uint32_t n : preload) InsertRecord(*s, MakeRecord(n));
            error |= LeaveWriterMode(*s);
            for (uint32_t n : warmUp) {
                EnterWriterMode(*s);
                InsertRecord(*s, MakeRecord(n));
                error |= LeaveWriterMode(*s);
            }
        }

        Record* probe = NewRecord(kKeyLength, 0);
        for (uint32_t r = 0; r < rounds && error == 0; ++r) {
            // Each update is what an add on a shared file costs the engine: writer byte, header
            // check, one insert in the cached tree, the commit, the writer byte given up.
            const std::vector<uint32_t> chunk(added.begin() + r * perRound,
                                              added.begin() + (r + 1) * perRound);
            const uint64_t flushesBefore = counting.flushes();
            bench::Stopwatch sw;
            for (uint32_t n : chunk) {
                EnterWriterMode(*f);
                InsertRecord(*f, MakeRecord(n));
                error = LeaveWriterMode(*f);
                if (error != 0) break;
            }
            ourCommit.push_back(error == 0 ? Rate(perRound, sw.Seconds()) : 0);
            flushes += counting.flushes() - flushesBefore;

            {
                // The same updates on a file of the same records, each commit copying its log
                // home and dropping it before it returns.
                const bool lazy = LazyHome();
                SetLazyHome(false);
                const uint64_t fullBefore = counting.flushes();
                bench::Stopwatch fw;
                for (uint32_t n : chunk) {
                    EnterWriterMode(*full);
                    InsertRecord(*full, MakeRecord(n));
                    error |= LeaveWriterMode(*full);
                }
                fullSequence.Add(ourCommit.back(), error == 0 ? Rate(perRound, fw.Seconds()) : 0);
                fullFlushes += counting.flushes() - fullBefore;
                SetLazyHome(lazy);
            }

            const std::vector<uint32_t> someLookups(lookups.begin() + r * readsPerRound,
                                                    lookups.begin() + (r + 1) * readsPerRound);
            bench::Stopwatch rw;
            for (uint32_t n : someLookups) {
                bench::MakeDataKey(n, probe->Bytes());
                found += FindExact(*f, *probe) != nullptr;
                Release(*f);
            }
            ourRead.push_back(Rate(readsPerRound, rw.Seconds()));

            for (Mode& m : modes) {
                const uint64_t syncsBefore = bench::sqlite::Syncs();
                const double s = bench::sqlite::AppendEachCommitted(
                    m.path, {&chunk, &bench::MakeDataKey, kKeyLength}, kValueLength, m.settings);
                m.syncs += bench::sqlite::Syncs() - syncsBefore;
                m.commit.Add(ourCommit.back(), Rate(perRound, s));
                const bench::sqlite::Phase p = bench::sqlite::ReadEachInTransaction(
                    m.path, {&someLookups, &bench::MakeDataKey, kKeyLength}, m.settings);
                theirFound += p.rows;
                m.read.Add(ourRead.back(), Rate(readsPerRound, p.seconds));
            }
        }
        FreeRecord(probe);
        if (error != 0)
            std::fprintf(stderr, "bench commit_compare: commit failed with %d\n", error);
    }
    const uint64_t lookedUp = static_cast<uint64_t>(readsPerRound) * rounds;
    if (found != lookedUp || (bench::sqlite::Available() && theirFound != 2 * lookedUp))
        std::fprintf(stderr, "bench commit_compare: %llu and %llu of %llu found\n",
                     static_cast<unsigned long long>(found),
                     static_cast<unsigned long long>(theirFound),
                     static_cast<unsigned long long>(lookedUp));

    const double ourFlushes = commits ? static_cast<double>(flushes) / commits : 0;
    const std::string turns = std::to_string(rounds) + " rounds of " + std::to_string(perRound);
    for (Mode& m : modes) {
        const std::string sqlite = std::string("SQLite ") + m.name;
        report.Add(bench::Summarise(
            {std::string("commit compare: insert one record and commit, vs ") + m.name, "commits/s",
             0, 0, sqlite + " autocommit", true, &m == &modes[0] ? 1.0 : 2.0,
             std::to_string(commits) + " commits into a shared file of " +
                 std::to_string(kPreload + kWarmUp) + " records, after " +
                 std::to_string(kWarmUp) + " untimed, " + turns},
            m.commit));
        // Flushes are counted over all rounds: one ratio, no range.
        const double theirFlushes = commits ? static_cast<double>(m.syncs) / commits : 0;
        report.Add({std::string("commit compare: flushes per commit, vs ") + m.name, "flushes",
                    ourFlushes, theirFlushes, sqlite, false, 1.0,
                    "ours counted at the platform, SQLite's as xSync calls of a counting layer "
                    "over its default file layer (database, journal and log files)"});
    }
    report.Add(
        bench::Summarise({"commit compare: insert one record and commit, vs our full sequence",
                          "commits/s", 0, 0, "ours, log copied home at each commit", true, 0,
                          std::to_string(commits) + " commits, " + turns + "; flushes per commit " +
                              TwoPlaces(ourFlushes) + " against " +
                              TwoPlaces(commits ? static_cast<double>(fullFlushes) / commits : 0)},
                         fullSequence));
    report.Add(bench::Summarise({"commit compare: read operation on a shared file", "operations/s",
                                 0, 0, "SQLite read transaction, WAL", true, 1.0,
                                 "presence lock, header check, one find, release; file "
                                 "unchanged between commits; " +
                                     std::to_string(readsPerRound) + " per round"},
                                modes[0].read));
    report.Add(bench::Summarise({"commit compare: read operation on a shared file, vs DELETE",
                                 "operations/s", 0, 0, "SQLite read transaction, DELETE", true, 1.0,
                                 "as above, SQLite with its rollback journal"},
                                modes[1].read));

    kept.clear();
    std::remove(ours.c_str());
    std::remove(oursFull.c_str());
    for (Mode& m : modes) {
        std::remove(m.path.c_str());
        std::remove((m.path + "-wal").c_str());
        std::remove((m.path + "-shm").c_str());
    }
}

}  // namespace qvl
