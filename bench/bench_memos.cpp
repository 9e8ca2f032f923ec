// Memos and BLOBs through the driver's entry against SQLite text and BLOB columns in the same
// run, on the same disk:
//   memos: adds of a record with a 2 KB text memo in one transaction (LOGOUT/COMMIT against one
//     SQLite transaction), the file sizes for the same memos, and random gets by record pointer
//     that load the memo (in one transaction, against selects by rowid in BEGIN/COMMIT), each
//     memo read compared with the one stored on both sides;
//   blobs: 1 MB BLOBs added one by one, each committed by itself (SQLite autocommit inserts),
//     the file sizes, the BLOBs read back whole through BLOB_READ and through the BLOB's memory
//     handle (SQLite's faster of a select and incremental BLOB I/O in each round, ours the
//     faster of two passes of each way), each BLOB read compared with the one stored on both
//     sides, and a put that changes one byte of a 1 MB BLOB (SQLite: incremental BLOB write of
//     that byte, autocommit), after a get of the record each time and, as a program that keeps
//     the record, one put after the other.
// Every figure runs in bench::kRounds rounds on fresh files, the two sides taking turns (which
// side goes first alternates); the table shows the median ratio and its range.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/sqlite_baseline.h"
#include "host/drv_fcb.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "platform/host_services.h"

namespace qvl {
namespace {

constexpr int32_t kReadWriteDenyNone = 0x42;
constexpr uint32_t kMemoSize = 2048;
constexpr uint32_t kBlobSize = 1 << 20;

void LinkDriver() {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
}

// The same bytes as the SQLite side's values.
std::string Value(size_t n, uint32_t seed) {
    std::string v(n, ' ');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return v;
}

std::unique_ptr<orv::Declaration> Table(const std::string& path, bool blob) {
    orv::FileBuilder b(path.c_str());
    b.Attributes(FILE_ATTR_CREATE).Field("R:ID", TYPE_INT32);
    if (blob)
        b.Memo("R:PIC", 0, MEMO_BLOB);
    else
        b.Memo("R:NOTES", kMemoSize, 0);
    return b.Build();
}

std::unique_ptr<orv::Declaration> Fresh(const std::string& path, bool blob) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    auto d = Table(path, blob);
    orv::Call(*d, OP_CREATE);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    if (Orv_ERRORCODE() != 0)
        std::fprintf(stderr, "bench memos: cannot create %s: error %d\n", path.c_str(),
                     Orv_ERRORCODE());
    return d;
}

double Rate(uint64_t n, double seconds) {
    return seconds > 0 ? n / seconds : 0;
}

bool Failed(const char* what) {
    if (Orv_ERRORCODE() == 0) return false;
    std::fprintf(stderr, "bench memos: %s failed: error %d\n", what, Orv_ERRORCODE());
    return true;
}

// One round of our side of the memo rows: seconds of the adds and of the gets, the file size.
struct MemoRound {
    double adds = 0, gets = 0;
    uint64_t bytes = 0;
};

MemoRound OurMemos(const std::string& path, const std::vector<std::string>& texts, uint32_t gets) {
    MemoRound out;
    const uint32_t n = static_cast<uint32_t>(texts.size());
    int32_t first = 0;
    {
        auto d = Fresh(path, false);
        char* buffer = d->decl()->fcb->memos[0].buffer;
        bench::Stopwatch w;
        orv::Call(*d, OP_LOGOUT);
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t id = static_cast<int32_t>(i);
            std::memcpy(d->record(), &id, sizeof id);
            std::memcpy(buffer, texts[i].data(), kMemoSize);
            orv::Call(*d, OP_ADD);
            if (Failed("add")) return {};
            if (i == 0) first = orv::Call(*d, OP_POINTER);
        }
        orv::Call(*d, OP_COMMIT);
        out.adds = w.Seconds();
        orv::Call(*d, OP_CLOSE);
    }
    out.bytes = bench::sqlite::FileSize(path);
    auto d = Table(path, false);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});
    const char* buffer = d->decl()->fcb->memos[0].buffer;
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> pick(0, n - 1);
    uint32_t wrong = 0;
    bench::Stopwatch w;
    orv::Call(*d, OP_LOGOUT);
    for (uint32_t i = 0; i < gets; ++i) {
        const uint32_t k = pick(rng);
        orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(k)});
        wrong += Orv_ERRORCODE() != 0 || std::memcmp(buffer, texts[k].data(), kMemoSize) != 0;
    }
    orv::Call(*d, OP_COMMIT);
    out.gets = w.Seconds();
    orv::Call(*d, OP_CLOSE);
    if (wrong != 0) {
        std::fprintf(stderr, "bench memos: %u gets wrong\n", wrong);
        out.gets = 0;
    }
    return out;
}

// One round of our side of the BLOB rows: seconds of the adds, the reads (through BLOB_READ and
// through the memory handle) and the puts.
struct BlobRound {
    double adds = 0, reads = 0, handleReads = 0, puts = 0, keptPuts = 0;
    uint64_t bytes = 0;
};

// The BLOB's memory handle (BLOB property 31894).
platform::MemHandle BlobHandle(orv::Declaration& d) {
    Orv_PushCString("31894");
    orv::Call(d, OP_GET_BLOB_PROPERTY, {1});
    TempStr s = Orv_PopTemp();
    const uintptr_t h = s.text != nullptr ? std::strtoul(s.text, nullptr, 10) : 0;
    Orv_freestr(&s);
    return reinterpret_cast<platform::MemHandle>(h);
}

BlobRound OurBlobs(const std::string& path, const std::vector<std::string>& bodies,
                   uint32_t patches) {
    BlobRound out;
    const uint32_t n = static_cast<uint32_t>(bodies.size());
    auto d = Fresh(path, true);
    // A program writes the BLOB through its operations: one write of the whole contents.
    int32_t first = 0;
    bench::Stopwatch w;
    for (uint32_t i = 0; i < n; ++i) {
        Orv_PushString(bodies[i].data(), static_cast<uint32_t>(bodies[i].size()));
        orv::Call(*d, OP_BLOB_WRITE, {1, 0, static_cast<int32_t>(bodies[i].size() - 1)});
        orv::Call(*d, OP_ADD);
        if (Failed("add")) return {};
        if (i == 0) first = orv::Call(*d, OP_POINTER);
    }
    out.adds = w.Seconds();
    // Measured closed, as SQLite's file is, and read back from a fresh open as SQLite reads
    // through a new connection.
    orv::Call(*d, OP_CLOSE);
    out.bytes = bench::sqlite::FileSize(path);
    d = Table(path, true);
    orv::Call(*d, OP_OPEN, {kReadWriteDenyNone});

    // Each way of reading runs two passes over the BLOBs and counts its faster, as the SQLite
    // side counts the faster of its two ways (a select and incremental BLOB I/O).
    const auto faster = [](const auto& pass) {
        const double a = pass(), b = pass();
        return a > 0 && b > 0 ? std::min(a, b) : 0;
    };
    out.reads = faster([&] {
        uint32_t wrong = 0;
        bench::Stopwatch sw;
        for (uint32_t i = 0; i < n; ++i) {
            orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i)});
            orv::Call(*d, OP_BLOB_READ, {1, 0, static_cast<int32_t>(kBlobSize - 1)});
            TempStr s = Orv_PopTemp();
            wrong += Orv_ERRORCODE() != 0 || s.length != kBlobSize ||
                     std::memcmp(s.text, bodies[i].data(), kBlobSize) != 0;
            Orv_freestr(&s);
        }
        const double seconds = sw.Seconds();
        if (wrong == 0) return seconds;
        std::fprintf(stderr, "bench blobs: %u reads wrong\n", wrong);
        return 0.0;
    });

    // The same reads as a program that takes the contents from the BLOB's memory block, copying
    // them into its own buffer (as blob_read fills the SQLite side's).
    std::vector<char> copy(kBlobSize);
    platform::HostServices& host = platform::Host();
    out.handleReads = faster([&] {
        uint32_t wrong = 0;
        bench::Stopwatch sw;
        for (uint32_t i = 0; i < n; ++i) {
            orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i)});
            const platform::MemHandle h = BlobHandle(*d);
            const void* bytes = h != nullptr ? host.MemLock(h) : nullptr;
            const bool held = bytes != nullptr && host.MemSize(h) == kBlobSize;
            if (held) std::memcpy(copy.data(), bytes, kBlobSize);
            if (bytes != nullptr) host.MemUnlock(h);
            wrong += Orv_ERRORCODE() != 0 || !held ||
                     std::memcmp(copy.data(), bodies[i].data(), kBlobSize) != 0;
        }
        const double seconds = sw.Seconds();
        if (wrong == 0) return seconds;
        std::fprintf(stderr, "bench blobs: %u handle reads wrong\n", wrong);
        return 0.0;
    });

    w = bench::Stopwatch();
    for (uint32_t i = 0; i < patches; ++i) {
        orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i % n)});
        const char byte = static_cast<char>('A' + i % 26);
        const int32_t at = static_cast<int32_t>((i * 7919u) % kBlobSize);
        Orv_PushString(&byte, 1);
        orv::Call(*d, OP_BLOB_WRITE, {1, at, at});
        orv::Call(*d, OP_PUT);
        if (Failed("put")) return {};
    }
    out.puts = w.Seconds();
    // Every patched byte must have reached the file.
    for (uint32_t i = 0; i < patches && out.puts > 0; ++i) {
        orv::Call(*d, OP_GET_POINTER, {first + static_cast<int32_t>(i % n)});
        const int32_t at = static_cast<int32_t>((i * 7919u) % kBlobSize);
        orv::Call(*d, OP_BLOB_READ, {1, at, at});
        TempStr s = Orv_PopTemp();
        // A later patch of the same BLOB at the same offset would win; the offsets differ.
        if (s.length != 1 || s.text[0] != static_cast<char>('A' + i % 26)) {
            std::fprintf(stderr, "bench blobs: patch %u not stored\n", i);
            out.puts = 0;
        }
        Orv_freestr(&s);
    }

    // One record kept: each put follows the one before without a get between.
    const auto whole = [&] {
        orv::Call(*d, OP_BLOB_READ, {1, 0, static_cast<int32_t>(kBlobSize - 1)});
        TempStr s = Orv_PopTemp();
        std::string bytes(s.text != nullptr ? s.text : "", s.length);
        Orv_freestr(&s);
        return bytes;
    };
    orv::Call(*d, OP_GET_POINTER, {first});
    std::string kept = whole();
    w = bench::Stopwatch();
    for (uint32_t i = 0; i < patches; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        const int32_t at = static_cast<int32_t>((i * 7919u + 13) % kBlobSize);
        kept[static_cast<size_t>(at)] = byte;
        Orv_PushString(&byte, 1);
        orv::Call(*d, OP_BLOB_WRITE, {1, at, at});
        orv::Call(*d, OP_PUT);
        if (Failed("put")) return {};
    }
    out.keptPuts = w.Seconds();
    orv::Call(*d, OP_GET_POINTER, {first});
    if (kept.size() != kBlobSize || whole() != kept) {
        std::fprintf(stderr, "bench blobs: the kept record's puts not stored\n");
        out.keptPuts = 0;
    }
    orv::Call(*d, OP_CLOSE);
    return out;
}

}  // namespace

QVL_BENCH(memos) {
    LinkDriver();
    const uint32_t n = options.quick ? 1000 : 10000;
    const uint32_t gets = n;
    const std::string ours = options.workDir + "/bench_memos.qvl";
    const std::string theirs = options.workDir + "/bench_memos.sqlite";
    const bench::sqlite::Settings full;
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < n; ++i) texts.push_back(Value(kMemoSize, i));

    bench::Rounds adds, sizes, reads;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        MemoRound o;
        double theirAdds = 0, theirGets = 0;
        const auto theirSide = [&] {
            theirAdds = bench::sqlite::InsertTexts(theirs, n, kMemoSize, full);
            theirGets = bench::sqlite::GetTextsByRowid(theirs, texts, gets, full);
        };
        if (round % 2 == 0) {
            o = OurMemos(ours, texts, gets);
            theirSide();
        } else {
            theirSide();
            o = OurMemos(ours, texts, gets);
        }
        adds.Add(Rate(n, o.adds), Rate(n, theirAdds));
        reads.Add(Rate(gets, o.gets), Rate(gets, theirGets));
        sizes.Add(o.bytes / 1024.0, bench::sqlite::FileSize(theirs) / 1024.0);
    }
    const std::string count = std::to_string(n) + " records with a 2 KB text memo";
    report.Add(bench::Summarise({"adds with a 2 KB memo in one transaction", "adds/s", 0, 0,
                                 "SQLite one transaction", true, 1.0, count + ", LOGOUT/COMMIT"},
                                adds));
    report.Add(bench::Summarise(
        {"file size for the same memos", "KiB", 0, 0, "SQLite file", false, 1.0, count}, sizes));
    report.Add(bench::Summarise(
        {"random get by pointer with a 2 KB memo", "gets/s", 0, 0, "SQLite in BEGIN/COMMIT", true,
         1.0, std::to_string(gets) + " gets over " + count + ", LOGOUT/COMMIT"},
        reads));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

QVL_BENCH(blobs) {
    LinkDriver();
    const uint32_t n = options.quick ? 10 : 100;
    const uint32_t patches = options.quick ? 10 : 50;
    const std::string ours = options.workDir + "/bench_blobs.qvl";
    const std::string theirs = options.workDir + "/bench_blobs.sqlite";
    const bench::sqlite::Settings full;
    std::vector<std::string> bodies;
    for (uint32_t i = 0; i < n; ++i) bodies.push_back(Value(kBlobSize, i));

    bench::Rounds adds, sizes, reads, handleReads, puts, keptPuts;
    for (uint32_t round = 0; round < bench::kRounds; ++round) {
        BlobRound o;
        double theirAdds = 0, theirReads = 0, theirPuts = 0, theirKeptPuts = 0;
        const auto theirSide = [&] {
            theirAdds = bench::sqlite::InsertBlobs(theirs, n, kBlobSize, full);
            theirReads = std::min(bench::sqlite::ReadBlobs(theirs, bodies, full, false),
                                  bench::sqlite::ReadBlobs(theirs, bodies, full, true));
            theirPuts = bench::sqlite::PatchBlobs(theirs, n, patches, kBlobSize, full);
            theirKeptPuts = bench::sqlite::PatchBlobs(theirs, 1, patches, kBlobSize, full);
        };
        if (round % 2 == 0) {
            o = OurBlobs(ours, bodies, patches);
            theirSide();
        } else {
            theirSide();
            o = OurBlobs(ours, bodies, patches);
        }
        adds.Add(Rate(n, o.adds), Rate(n, theirAdds));
        sizes.Add(o.bytes / 1024.0, bench::sqlite::FileSize(theirs) / 1024.0);
        reads.Add(Rate(n, o.reads), Rate(n, theirReads));
        handleReads.Add(Rate(n, o.handleReads), Rate(n, theirReads));
        puts.Add(Rate(patches, o.puts), Rate(patches, theirPuts));
        keptPuts.Add(Rate(patches, o.keptPuts), Rate(patches, theirKeptPuts));
    }
    const std::string count = std::to_string(n) + " BLOBs of 1 MB";
    report.Add(bench::Summarise(
        {"1 MB BLOBs added, each committed", "MB/s", 0, 0, "SQLite autocommit", true, 1.0, count},
        adds));
    report.Add(bench::Summarise(
        {"file size for the same BLOBs", "KiB", 0, 0, "SQLite file", false, 1.0, count}, sizes));
    report.Add(bench::Summarise(
        {"1 MB BLOBs read back whole", "MB/s", 0, 0, "SQLite select or blob_read", true, 1.0,
         count + ", each read its own operation; BLOB_READ hands over a new string of the runtime"},
        reads));
    report.Add(bench::Summarise(
        {"1 MB BLOBs read through the memory handle", "MB/s", 0, 0, "SQLite select or blob_read",
         true, 1.0, count + ", GET, then the block copied into the program's buffer"},
        handleReads));
    report.Add(bench::Summarise(
        {"put changing one byte of a 1 MB BLOB", "puts/s", 0, 0, "SQLite blob_write", true, 1.0,
         std::to_string(patches) + " puts, each committed; ours reads the record first"},
        puts));
    report.Add(bench::Summarise(
        {"put changing one byte of a 1 MB BLOB, one put after the other", "puts/s", 0, 0,
         "SQLite blob_write", true, 1.0,
         std::to_string(patches) + " puts of one record, each committed; ours got it once before"},
        keptPuts));
    std::remove(ours.c_str());
    std::remove(theirs.c_str());
}

}  // namespace qvl
