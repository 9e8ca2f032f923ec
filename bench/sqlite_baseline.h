// SQLite baselines for the comparisons of the bench program, measured in the
// same run and on the same disk as our side. Every function creates its own
// database file at `path` (removing an old one) unless it says it reuses one.
// Durability settings are the caller's choice, given as pragma text.
// When the program is built without SQLite, Available() is false and every
// measurement returns 0 (the table then shows no ratio for that figure).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvl::bench::sqlite {

bool Available();
// Which SQLite is compared: its version, that it is the library the distribution packages (as
// built there, hardened, not a plain optimised build) and its compile options.
std::string BuildDescription();
// Flushes (xSync calls on the database, its journal and its log) of every connection the
// baseline opened so far: every connection goes through a thin counting layer over the
// default file system layer.
uint64_t Syncs();

// Pragmas of a comparison: "journal_mode=DELETE; synchronous=FULL" and so on.
struct Settings {
    std::string pragmas = "journal_mode=DELETE; synchronous=FULL";
    int cacheKiB = 2048;  // page-cache memory, as SQLite's cache_size=-N
};

// Keys made on the fly from a number, so that a million keys need no million strings:
// `order` lists the numbers in the order of the operations and `makeKey` writes the
// keyLength bytes of number n's key.
using MakeKeyFn = void (*)(uint32_t n, uint8_t* key);
struct KeyOrder {
    const std::vector<uint32_t>* order = nullptr;
    MakeKeyFn makeKey = nullptr;
    uint32_t keyLength = 0;
};

// What one measured phase cost: seconds, and the growth of the process's resident memory
// from just before the phase (connection opened inside it) to its peak.
struct Phase {
    double seconds = 0;
    uint64_t peakKiB = 0;
    uint64_t rows = 0;     // rows found or walked
    uint64_t heapKiB = 0;  // peak growth of the heap in use (HeapPeak), sampled
};

// A WITHOUT ROWID table of key -> value, created afresh: inserts every key with a value of
// valueSize bytes inside one transaction; returns seconds.
// With heapKiB, the peak growth of the heap in use during the inserts is stored there.
double InsertKeyValues(const std::string& path, const KeyOrder& keys, size_t valueSize,
                       const Settings& settings, uint64_t* heapKiB = nullptr);
// Reuses the file of InsertKeyValues: walks every row in key order; returns seconds and
// stores the number of rows walked.
double WalkAll(const std::string& path, const Settings& settings, uint64_t* rows);
// Reuses the file: looks every key of `keys` up in order inside one read transaction,
// measuring time and peak memory (Phase::rows = keys found).
Phase FindKeys(const std::string& path, const KeyOrder& keys, const Settings& settings);

// A WITHOUT ROWID table made afresh and filled with `preload` in one transaction; then every
// key of `commits` is inserted by itself (autocommit). Returns the seconds of the autocommit
// inserts alone.
double InsertEachCommitted(const std::string& path, const KeyOrder& preload,
                           const KeyOrder& commits, size_t valueSize, const Settings& settings);
// Reuses that file: every key of `commits` inserted by itself (autocommit); seconds. Lets a
// comparison alternate rounds of both sides, so that both meet the same disk weather.
double AppendEachCommitted(const std::string& path, const KeyOrder& commits, size_t valueSize,
                           const Settings& settings);
// Reuses a key-value file: one read transaction per key of `lookups` (BEGIN, one prepared
// select, COMMIT) on an otherwise unchanged file; seconds (Phase::rows = keys found).
Phase ReadEachInTransaction(const std::string& path, const KeyOrder& lookups,
                            const Settings& settings);

// Keeps a connection to an existing database open for its lifetime, as a program that keeps
// its database open does. A comparison that opens a connection per round then never closes the
// last one: in journal_mode=WAL the log stays between rounds and is reused from its start after
// each checkpoint, instead of being checkpointed, deleted and grown from nothing again at every
// round (whose flushes then also carry the log file's growth).
class OpenConnection {
  public:
    OpenConnection(const std::string& path, const Settings& settings);
    ~OpenConnection();
    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

  private:
    void* db_ = nullptr;
};

// The bytes of record n of the record comparisons, the same on both sides: n as a 4-byte
// little-endian number, then recordSize - 4 letters 'a' + (n + j) % 26 (no byte equals its
// neighbour, so nothing of it compresses).
std::string RecordImage(size_t recordSize, uint32_t n);

// A rowid table rec(id INTEGER PRIMARY KEY, body BLOB) of the given record images, inserted in
// one transaction. With keyLength > 0 an index on the keyLength bytes of the body from keyAt
// (on substr(body, keyAt + 1, keyLength)) exists before the inserts. Seconds.
double InsertImages(const std::string& path, const std::vector<std::string>& images, uint32_t keyAt,
                    uint32_t keyLength, const Settings& settings);

// A rowid table of fixed-size records (RecordImage): n inserts, each its own transaction
// (autocommit) when oneTransaction is false; seconds. With heapKiB, the peak growth of the
// heap in use during the inserts (sampled every kHeapSampleEvery rows and before each commit)
// is stored there.
double InsertRecords(const std::string& path, uint32_t n, size_t recordSize, bool oneTransaction,
                     const Settings& settings, uint64_t* heapKiB = nullptr);
// The same inserts committed every `perCommit` rows (the last transaction holds the rest), to
// compare with a side that commits at those points; seconds.
double InsertRecordsGrouped(const std::string& path, uint32_t n, size_t recordSize,
                            uint32_t perCommit, const Settings& settings,
                            uint64_t* heapKiB = nullptr);
// How often the inserts above sample the heap.
inline constexpr uint32_t kHeapSampleEvery = 512;
// Autocommit inserts as InsertRecords, stopping early once maxSeconds have passed; *done
// receives the number of inserts made. Seconds.
double InsertRecordsFor(const std::string& path, uint32_t n, size_t recordSize, double maxSeconds,
                        const Settings& settings, uint32_t* done);
// Reuses the file of InsertRecords or InsertRecordsFor: n more autocommit inserts (bodies
// numbered from `first`), or all n in one BEGIN/COMMIT with oneTransaction; seconds.
double AppendRecords(const std::string& path, uint32_t first, uint32_t n, size_t recordSize,
                     const Settings& settings, bool oneTransaction = false);
// Reuses the file of InsertRecords: n random reads by rowid (1..records); seconds.
// With oneTransaction the reads run inside one BEGIN/COMMIT, else each select is its own
// (autocommit) read transaction.
double GetRecordsByRowid(const std::string& path, uint32_t records, uint32_t n,
                         const Settings& settings, bool oneTransaction = true);

// A rowid table of records with three indexed columns, as a table with three keys: a (unique
// integer), b (integer with duplicates), c (text with duplicates) and a body of bodySize bytes.
// Row i of `order` has a = order[i], b = order[i] % 100, c = the text of (order[i] % 1000).
// Inserts every row inside one transaction; seconds.
double InsertIndexed(const std::string& path, const std::vector<uint32_t>& order, size_t bodySize,
                     const Settings& settings);
// Reuses that file: one select of the whole row by a for each value of `lookups`, inside one
// read transaction (Phase::rows = rows found).
Phase GetIndexed(const std::string& path, const std::vector<uint32_t>& lookups,
                 const Settings& settings);
// Reuses that file: every row in the order of a, through a's index (Phase::rows = rows read).
Phase WalkIndexed(const std::string& path, const Settings& settings);
// Reuses that file: every step-th row in the order of a, each found from the one before
// (WHERE a > last ORDER BY a LIMIT 1 OFFSET step - 1) (Phase::rows = rows read).
Phase SkipIndexed(const std::string& path, uint32_t step, const Settings& settings);

// A rowid table of texts (id INTEGER PRIMARY KEY, body TEXT): n inserts of textSize bytes in
// one transaction; seconds.
double InsertTexts(const std::string& path, uint32_t n, size_t textSize, const Settings& settings);
// Reuses the file of InsertTexts: n random reads of a text by rowid in one BEGIN/COMMIT, each
// copied out and compared with what was stored (texts[rowid - 1]), as our side compares its
// memos; seconds, 0 when a text read differs.
double GetTextsByRowid(const std::string& path, const std::vector<std::string>& texts, uint32_t n,
                       const Settings& settings);
// A rowid table of BLOBs: n inserts of blobSize bytes, each its own transaction; seconds.
double InsertBlobs(const std::string& path, uint32_t n, size_t blobSize, const Settings& settings);
// Reuses the file of InsertBlobs: reads every BLOB whole into a buffer of the program, by a
// select or (incremental) by sqlite3_blob_read, each its own read transaction, and compares it
// with the one stored (`bodies`, as InsertBlobs made them); seconds, 0 when one differs.
double ReadBlobs(const std::string& path, const std::vector<std::string>& bodies,
                 const Settings& settings, bool incremental);
// Reuses the file of InsertBlobs: `patches` one-byte changes, each an incremental BLOB write in
// its own transaction; seconds.
double PatchBlobs(const std::string& path, uint32_t n, uint32_t patches, size_t blobSize,
                  const Settings& settings);
// A rowid table t(a INTEGER, body BLOB) of the rows of `order` (a = the value, a body of
// bodySize bytes) inserted in one transaction, then CREATE UNIQUE INDEX on a: the seconds of
// the index alone; *growthKiB the peak memory grown during it.
double IndexAfterInsert(const std::string& path, const std::vector<uint32_t>& order,
                        size_t bodySize, const Settings& settings, uint64_t* growthKiB);
// The same table with a second integer b (the value modulo 1,000) and a text c (the first 20
// bytes of the body), then three indexes: UNIQUE on a, on b and on c; the seconds of the three.
double ThreeIndexesAfterInsert(const std::string& path, const std::vector<uint32_t>& order,
                               size_t bodySize, const Settings& settings);
// A rowid table of n rows of recordSize bytes, every second row deleted, then VACUUM: the
// seconds of the VACUUM alone; *bytes the file's size after it.
double VacuumAfterDeletes(const std::string& path, uint32_t n, size_t recordSize,
                          const Settings& settings, uint64_t* bytes);

// Peak resident memory of this process in KiB so far (0 when unknown).
uint64_t PeakMemoryKiB();
// Resident memory now, in KiB (0 when unknown).
uint64_t ResidentMemoryKiB();
// Starts a peak-memory window: gives freed heap memory back to the system (so that later
// allocations show up as growth) and resets the peak to the current resident size. Returns
// the resident size in KiB at the start; MemoryGrowthKiB(start) is the peak above it since.
uint64_t StartMemoryWindow();
uint64_t MemoryGrowthKiB(uint64_t start);

// Heap bytes in use by the allocator (0 when unknown), and its peak above a start taken at
// construction, kept by calling Sample now and then (every few thousand operations). Unlike
// the resident size it leaves out freed memory the allocator keeps.
uint64_t HeapInUseBytes();
class HeapPeak {
  public:
    HeapPeak() : start_(HeapInUseBytes()), peak_(start_) {}
    void Sample() {
        const uint64_t now = HeapInUseBytes();
        if (now > peak_) peak_ = now;
    }
    uint64_t GrowthKiB() const { return (peak_ - start_) / 1024; }

  private:
    uint64_t start_;
    uint64_t peak_;
};
uint64_t FileSize(const std::string& path);

}  // namespace qvl::bench::sqlite
