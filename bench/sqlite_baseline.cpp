/*
 * Runs SQLite workloads through its C API and reports how long they take, as the counterpart to
 * the same work done by "our side". A workload opens a Db on a path, prepares its statements, puts
 * a Stopwatch around the part to measure and returns seconds or a Phase. Workloads that open the
 * Db as fresh delete the file and build their table; the others need the table an earlier one
 * left, so the order of calls matters. Connections go through a counting file system layer that
 * adds flushes to one process-wide total. Without QVL_HAVE_SQLITE, stubs with the same signatures
 * do no work.
 */
#include "bench/sqlite_baseline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench/harness.h"

#if defined(QVL_HAVE_SQLITE)
#include <sqlite3.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qvl::bench::sqlite {

// An error gives 0, so a missing file and an empty one look the same to the caller.
uint64_t FileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
}

namespace {
// Finds the first line that starts with the field name and parses the number after it. The name
// must include its colon; strtoull then skips the padding and stops at the unit, so "VmRSS:   5120
// kB" gives 5120. If the file cannot be opened or has no such line, the result is 0.
uint64_t StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, n, field) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    }
    return 0;
}
}  // namespace

uint64_t PeakMemoryKiB() {
    return StatusKiB("VmHWM:");
}

uint64_t ResidentMemoryKiB() {
    return StatusKiB("VmRSS:");
}

// Returns the baseline that MemoryGrowthKiB later subtracts from the peak. The order matters: trim
// the heap, reset the peak, then read the resident size, so that baseline and peak start out close
// together.
uint64_t StartMemoryWindow() {
#if defined(__GLIBC__)
    // Freed heap pages can stay resident. Left in place, they would raise the baseline, and a
    // workload reusing them would seem to need no memory.
    malloc_trim(0);
#endif
    // Writing 5 to clear_refs resets the peak resident size to the current one.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        // The text sits in the stdio buffer until fclose writes it out, so the reset takes effect
        // there. If the file cannot be opened, the peak remains that of the whole process so far.
        std::fputs("5", f);
        std::fclose(f);
    }
    return ResidentMemoryKiB();
}

uint64_t HeapInUseBytes() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    // mallinfo2 came with glibc 2.33, hence the version test. uordblks covers blocks in use inside
    // the arenas and hblkhd the large blocks malloc maps on their own, so both are needed for the
    // total.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#else
    // Here 0 means that the figure is not available, not that the heap is empty.
    return 0;
#endif
}

// Expects the value StartMemoryWindow returned. A peak at or below it gives 0, where a plain
// unsigned subtraction would wrap to a huge number.
uint64_t MemoryGrowthKiB(uint64_t start) {
    const uint64_t peak = PeakMemoryKiB();
    return peak > start ? peak - start : 0;
}

// Builds record n: its number in the first four bytes, lowest byte first, then letters that shift
// with n. For n = 258 the bytes are 2, 1, 0, 0 and the first letter is 'y', since 258 % 26 is 24.
// A size below four keeps just the low bytes of the number.
std::string RecordImage(size_t recordSize, uint32_t n) {
    std::string v(recordSize, ' ');
    for (size_t i = 0; i < 4 && i < recordSize; ++i) v[i] = static_cast<char>(n >> (8 * i));
    // The test adds 4 to j instead of subtracting it from recordSize, which would wrap for sizes
    // below four.
    for (size_t j = 0; j + 4 < recordSize; ++j) v[4 + j] = static_cast<char>('a' + (n + j) % 26);
    return v;
}

#if defined(QVL_HAVE_SQLITE)

namespace {

// The counting layer: a file system layer that hands every call to the default one and counts
// the flushes of the files it opens.
uint64_t g_syncs = 0;

// SQLite sees just a sqlite3_file pointer, so base has to stay the first member for the cast in
// Real to hold.
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* real;  // lives right after this struct, in the memory SQLite allocated
};
// Valid only for files set up by Open, which fills in the real pointer before anything else uses
// it.
sqlite3_file* Real(sqlite3_file* f) {
    return reinterpret_cast<CountingFile*>(f)->real;
}
int Close(sqlite3_file* f) {
    // A null pMethods means the real open left nothing to close, so that case counts as success.
    const int rc = Real(f)->pMethods ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK;
    return rc;
}
int ReadAt(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int WriteAt(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 n) {
    return Real(f)->pMethods->xTruncate(Real(f), n);
}
// Counts the call before passing it on, so a flush that fails is counted too. The count covers any
// file opened through this layer, journals and logs as well as the database.
int Sync(sqlite3_file* f, int flags) {
    ++g_syncs;
    return Real(f)->pMethods->xSync(Real(f), flags);
}
int Size(sqlite3_file* f, sqlite3_int64* n) {
    return Real(f)->pMethods->xFileSize(Real(f), n);
}
int Lock(sqlite3_file* f, int l) {
    return Real(f)->pMethods->xLock(Real(f), l);
}
int Unlock(sqlite3_file* f, int l) {
    return Real(f)->pMethods->xUnlock(Real(f), l);
}
int CheckLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int Control(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) {
    return Real(f)->pMethods->xSectorSize(Real(f));
}
int Characteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
// This and the next three methods carry the shared memory that WAL mode uses for its log index.
// They belong to version 2 of the method table, so iVersion must not drop below 2 while WAL is to
// work.
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, p);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
    Real(f)->pMethods->xShmBarrier(Real(f));
}
int ShmUnmap(sqlite3_file* f, int drop) {
    return Real(f)->pMethods->xShmUnmap(Real(f), drop);
}
// Memory mapping is left out (iVersion 2): SQLite then reads through xRead, as without mmap.
const sqlite3_io_methods kCountingMethods = {
    2,         &Close,     &ReadAt,  &WriteAt,    &Truncate,        &Sync,   &Size,    &Lock,
    &Unlock,   &CheckLock, &Control, &SectorSize, &Characteristics, &ShmMap, &ShmLock, &ShmBarrier,
    &ShmUnmap, nullptr,    nullptr};

// Static storage is needed because SQLite keeps the pointer once it is registered. It starts
// zeroed, and CountingVfs takes a null zName to mean that registration is still to be done.
sqlite3_vfs g_counting;
// SQLite passes a block of szOsFile bytes. The front holds the CountingFile, and the default
// layer's own file object is built in the space behind it.
int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* own = reinterpret_cast<CountingFile*>(f);
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    auto* inner = static_cast<sqlite3_vfs*>(vfs->pAppData);
    const int rc = inner->xOpen(inner, name, own->real, flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Copying the null or
    // non-null state of the real file therefore makes the close happen exactly when the real file
    // needs one.
    own->base.pMethods = own->real->pMethods ? &kCountingMethods : nullptr;
    return rc;
}

// Registers the layer on the first call and from then on just returns its name. It starts as a
// copy of the default layer, so whatever is not replaced below, such as deleting files, behaves as
// the default does.
const char* CountingVfs() {
    if (g_counting.zName == nullptr) {
        sqlite3_vfs* inner = sqlite3_vfs_find(nullptr);
        g_counting = *inner;
        g_counting.iVersion = std::min(inner->iVersion, 3);
        // SQLite allocates this much for each file, so it must hold both structs. With a
        // CountingFile of 16 bytes and an inner size of 120, it asks for 136; anything less would
        // let the inner layer write past the block.
        g_counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + inner->szOsFile;
        g_counting.zName = "qvl-bench-counting";
        // Open reads the default layer back from here, as it has to call that layer with its own
        // sqlite3_vfs and not with this one.
        g_counting.pAppData = inner;
        g_counting.xOpen = &Open;
        g_counting.pNext = nullptr;
        // The 0 keeps the default layer as the default. A connection gets the counting one only by
        // naming it, as Db does.
        sqlite3_vfs_register(&g_counting, 0);
    }
    return g_counting.zName;
}

// Owns one connection and closes it on destruction, which is why copying is ruled out. Statements
// from Prepare belong to the caller and must be finalized before the Db goes, because
// sqlite3_close refuses to close a connection that still has some.
class Db {
  public:
    // A fresh open also removes the side files: a journal or log left from an earlier database
    // could otherwise be taken as belonging to the new one. Without fresh, an existing file is
    // kept with its content.
    Db(const std::string& path, const Settings& settings, bool fresh) {
        if (fresh) {
            std::remove(path.c_str());
            std::remove((path + "-journal").c_str());
            std::remove((path + "-wal").c_str());
            std::remove((path + "-shm").c_str());
        }
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, CountingVfs()) != SQLITE_OK) Fail("open");
        ApplyPragmas(settings.pragmas);
        Exec("PRAGMA cache_size=-" + std::to_string(settings.cacheKiB));
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // An error is printed and the run goes on, in contrast to Fail, which ends the process. SQLite
    // allocates the message, so it has to go back through sqlite3_free.
    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite: %s: %s\n", sql.c_str(), err ? err : "?");
            sqlite3_free(err);
        }
    }
    // Settings give pragmas as "a=b; c=d": each becomes its own statement.
    void ApplyPragmas(const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(';', start);
            if (end == std::string::npos) end = text.size();
            std::string one = text.substr(start, end - start);
            if (one.find_first_not_of(' ') != std::string::npos) Exec("PRAGMA " + one);
            start = end + 1;
        }
    }
    // Never returns after an error, so callers use the statement without a check. The tables it
    // names must already exist, as SQLite resolves them while preparing.
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) Fail(sql);
        return st;
    }
    // Ends the process at once, with no destructors run. The handle can be null if SQLite could
    // not even allocate the connection, hence the test before asking for its message.
    void Fail(const char* what) {
        std::fprintf(stderr, "sqlite: %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : "?");
        std::abort();
    }
    sqlite3* Handle() { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Makes n letters that step by 7 through the alphabet: seed 1 starts "bipwd". As 7 and 26 share no
// factor, all 26 letters come up before the pattern repeats. Seeds that are equal modulo 26 give
// the same text.
std::string Value(size_t n, uint32_t seed) {
    std::string v(n, ' ');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>('a' + (seed + i * 7) % 26);
    return v;
}

}  // namespace

bool Available() {
    return true;
}

// A running total for the whole process that is not reset between workloads. To get the flushes of
// one run, take the difference of two calls.
uint64_t Syncs() {
    return g_syncs;
}

std::string BuildDescription() {
    std::string out = std::string("version ") + sqlite3_libversion() +
                      ", the library the distribution packages, as built there (hardened: stack "
                      "protector, FORTIFY), not a plain optimised build; compile options:";
    // sqlite3_compileoption_get returns null past the last option, which ends the loop.
    for (int i = 0; const char* o = sqlite3_compileoption_get(i); ++i) out += std::string(" ") + o;
    return out;
}

double WalkAll(const std::string& path, const Settings& settings, uint64_t* rows) {
    Db db(path, settings, false);
    // In a WITHOUT ROWID table the rows themselves are stored in key order, so ORDER BY k walks
    // the tree and needs no sort.
    sqlite3_stmt* st = db.Prepare("SELECT k, v FROM kv ORDER BY k");
    uint64_t n = 0, bytes = 0;
    Stopwatch sw;
    while (sqlite3_step(st) == SQLITE_ROW) {
        ++n;
        bytes += sqlite3_column_bytes(st, 1);
    }
    double s = sw.Seconds();
    // The sum has no other use, and handing it over keeps the reads from counting as dead work.
    // The same call serves this end in the other read workloads.
    DoNotOptimize(&bytes);
    sqlite3_finalize(st);
    if (rows) *rows = n;
    return s;
}

// Loads all keys in one transaction, with BEGIN and COMMIT inside the measured time but table
// creation outside it. Passing a null heapKiB turns off the heap sampling, which otherwise runs
// within the measured time.
double InsertKeyValues(const std::string& path, const KeyOrder& keys, size_t valueSize,
                       const Settings& settings, uint64_t* heapKiB) {
    HeapPeak heap;
    Db db(path, settings, true);
    // WITHOUT ROWID keeps each row in the primary key's own tree, so there is no second index to
    // fill. A key that comes twice in the order makes the insert fail and ends the process.
    db.Exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_stmt* st = db.Prepare("INSERT INTO kv VALUES(?, ?)");
    std::string value = Value(valueSize, 1);
    std::vector<uint8_t> key(keys.keyLength);
    uint32_t i = 0;
    Stopwatch sw;
    db.Exec("BEGIN");
    for (uint32_t n : *keys.order) {
        // The counter moves only when sampling is on. With 10000 keys, samples fall at key 4096
        // and 8192, and a last one comes before COMMIT.
        if (heapKiB != nullptr && ++i % 4096 == 0) heap.Sample();
        keys.makeKey(n, key.data());
        // SQLITE_STATIC makes SQLite keep the pointer without copying, which works because key and
        // value outlive the step and change only between steps. The reset at the end of each turn
        // is needed too: binding to a statement still in progress is an error.
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    if (heapKiB != nullptr) heap.Sample();
    db.Exec("COMMIT");
    double s = sw.Seconds();
    sqlite3_finalize(st);
    if (heapKiB != nullptr) *heapKiB = heap.GrowthKiB();
    return s;
}

// Looks up each key in turn and counts those found in rows; a key that is absent is simply not
// counted. The memory window opens before the Db does, so the connection and its page cache are
// part of the growth.
Phase FindKeys(const std::string& path, const KeyOrder& keys, const Settings& settings) {
    Phase phase;
    std::vector<uint8_t> key(keys.keyLength);
    const uint64_t memory = StartMemoryWindow();
    HeapPeak heap;
    {
        Db db(path, settings, false);
        sqlite3_stmt* st = db.Prepare("SELECT v FROM kv WHERE k = ?");
        uint64_t bytes = 0;
        uint32_t i = 0;
        Stopwatch sw;
        // One transaction around all lookups saves taking and dropping the file lock for each
        // SELECT. ReadEachInTransaction measures the opposite case.
        db.Exec("BEGIN");
        for (uint32_t n : *keys.order) {
            if (++i % 4096 == 0) heap.Sample();
            keys.makeKey(n, key.data());
            sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
            if (sqlite3_step(st) == SQLITE_ROW) {
                ++phase.rows;
                bytes += sqlite3_column_bytes(st, 0);
            }
            sqlite3_reset(st);
        }
        db.Exec("COMMIT");
        phase.seconds = sw.Seconds();
        DoNotOptimize(&bytes);
        heap.Sample();
        sqlite3_finalize(st);
        phase.peakKiB = MemoryGrowthKiB(memory);
        phase.heapKiB = heap.GrowthKiB();
    }
    return phase;
}

// Fills the table with preload in one transaction, untimed, then times the commits, each in a
// transaction of its own. The two key sets must not overlap, since a repeated key fails the
// insert.
double InsertEachCommitted(const std::string& path, const KeyOrder& preload,
                           const KeyOrder& commits, size_t valueSize, const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    sqlite3_stmt* st = db.Prepare("INSERT INTO kv VALUES(?, ?)");
    std::string value = Value(valueSize, 1);
    // One buffer serves both key sets, so it takes the longer length. The insert binds
    // keys.keyLength and not the buffer's size: with lengths 16 and 8, the shorter keys would
    // otherwise carry eight stale bytes.
    std::vector<uint8_t> key(std::max(preload.keyLength, commits.keyLength));
    const auto insert = [&](uint32_t n, const KeyOrder& keys) {
        keys.makeKey(n, key.data());
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(keys.keyLength), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    };
    db.Exec("BEGIN");
    for (uint32_t n : *preload.order) insert(n, preload);
    db.Exec("COMMIT");
    Stopwatch sw;
    // With no BEGIN in force, SQLite commits after each statement, and that commit is what this
    // loop measures.
    for (uint32_t n : *commits.order) insert(n, commits);
    double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

OpenConnection::OpenConnection(const std::string& path, const Settings& settings)
    : db_(new Db(path, settings, false)) {
    // A read takes the connection into the database's journal mode: in WAL mode it holds its
    // share of the database from then on, which keeps the log when the others close.
    static_cast<Db*>(db_)->Exec("SELECT count(*) FROM sqlite_master");
}

OpenConnection::~OpenConnection() {
    // The cast back to Db is needed for its destructor to run and close the connection.
    delete static_cast<Db*>(db_);
}

// Works on the kv table already in the file and times inserts that commit one by one. The keys
// must be new to the table. It can run while an OpenConnection holds the same database.
double AppendEachCommitted(const std::string& path, const KeyOrder& commits, size_t valueSize,
                           const Settings& settings) {
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("INSERT INTO kv VALUES(?, ?)");
    std::string value = Value(valueSize, 1);
    std::vector<uint8_t> key(commits.keyLength);
    Stopwatch sw;
    for (uint32_t n : *commits.order) {
        commits.makeKey(n, key.data());
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

Phase ReadEachInTransaction(const std::string& path, const KeyOrder& lookups,
                            const Settings& settings) {
    Phase phase;
    Db db(path, settings, false);
    // BEGIN and COMMIT are prepared once and rerun, so the loop does not pay for parsing them at
    // each lookup, as Exec would.
    sqlite3_stmt* begin = db.Prepare("BEGIN");
    sqlite3_stmt* commit = db.Prepare("COMMIT");
    sqlite3_stmt* st = db.Prepare("SELECT v FROM kv WHERE k = ?");
    std::vector<uint8_t> key(lookups.keyLength);
    uint64_t bytes = 0;
    Stopwatch sw;
    for (uint32_t n : *lookups.order) {
        sqlite3_step(begin);
        sqlite3_reset(begin);
        lookups.makeKey(n, key.data());
        sqlite3_bind_blob(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        if (sqlite3_step(st) == SQLITE_ROW) {
            ++phase.rows;
            bytes += sqlite3_column_bytes(st, 0);
        }
        // The SELECT is reset before COMMIT because a read still in progress would hold its lock
        // beyond the commit.
        sqlite3_reset(st);
        sqlite3_step(commit);
        sqlite3_reset(commit);
    }
    phase.seconds = sw.Seconds();
    DoNotOptimize(&bytes);
    sqlite3_finalize(st);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    return phase;
}

double InsertImages(const std::string& path, const std::vector<std::string>& images, uint32_t keyAt,
                    uint32_t keyLength, const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, body BLOB)");
    // keyAt counts from 0 but SQL's substr from 1, so keyAt 4 and keyLength 8 give substr(body, 5,
    // 8). A keyLength of 0 means a table without this index.
    if (keyLength > 0)
        db.Exec("CREATE INDEX rec_key ON rec(substr(body, " + std::to_string(keyAt + 1) + ", " +
                std::to_string(keyLength) + "))");
    sqlite3_stmt* st = db.Prepare("INSERT INTO rec(body) VALUES(?)");
    Stopwatch sw;
    db.Exec("BEGIN");
    for (const std::string& body : images) {
        // The images belong to the caller and stay put for the whole loop, so SQLite can read them
        // in place.
        sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    const double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

double InsertRecords(const std::string& path, uint32_t n, size_t recordSize, bool oneTransaction,
                     const Settings& settings, uint64_t* heapKiB) {
    // A group of n rows is one transaction and a group of 1 is autocommit. With n = 0 the group
    // size is 0 as well, which is harmless because the loop it would divide in never runs.
    return InsertRecordsGrouped(path, n, recordSize, oneTransaction ? n : 1, settings, heapKiB);
}

// Opens a transaction at the start of each group and commits at its end, or at the last row if the
// group is short. For n = 10 and perCommit = 4, transactions begin at i = 0, 4 and 8 and commit
// after i = 3, 7 and 9.
double InsertRecordsGrouped(const std::string& path, uint32_t n, size_t recordSize,
                            uint32_t perCommit, const Settings& settings, uint64_t* heapKiB) {
    HeapPeak heap;
    Db db(path, settings, true);
    db.Exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO rec(body) VALUES(?)");
    sqlite3_stmt* begin = db.Prepare("BEGIN");
    sqlite3_stmt* commit = db.Prepare("COMMIT");
    const bool grouped = perCommit > 1;  // one row per commit is autocommit
    Stopwatch sw;
    for (uint32_t i = 0; i < n; ++i) {
        if (grouped && i % perCommit == 0) {
            sqlite3_step(begin);
            sqlite3_reset(begin);
        }
        std::string body = RecordImage(recordSize, i);
        // The body is destroyed at the end of each turn while the binding stays on the statement,
        // so SQLite is told to make its own copy.
        sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
        if (grouped && ((i + 1) % perCommit == 0 || i + 1 == n)) {
            // The heap is at its largest just before a commit.
            if (heapKiB != nullptr) heap.Sample();
            // The commit is checked like an insert, because a write error such as a full disk may
            // show only here.
            if (sqlite3_step(commit) != SQLITE_DONE) db.Fail("commit");
            sqlite3_reset(commit);
        }
        // Autocommit runs never enter the branch above, so this is the only place where their heap
        // is sampled.
        if (heapKiB != nullptr && (i + 1) % kHeapSampleEvery == 0) heap.Sample();
    }
    double s = sw.Seconds();
    sqlite3_finalize(st);
    sqlite3_finalize(begin);
    sqlite3_finalize(commit);
    if (heapKiB != nullptr) *heapKiB = heap.GrowthKiB();
    return s;
}

// Fills the table without an index and then measures only the building of one. The values in order
// must be distinct, or the unique index cannot be built.
double IndexAfterInsert(const std::string& path, const std::vector<uint32_t>& order,
                        size_t bodySize, const Settings& settings, uint64_t* growthKiB) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE t(a INTEGER, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO t(a, body) VALUES(?, ?)");
    db.Exec("BEGIN");
    for (const uint32_t v : order) {
        std::string body = Value(bodySize, v);
        sqlite3_bind_int64(st, 1, v);
        sqlite3_bind_blob(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(st);
    // The window opens after the fill, so pages already cached by the inserts are in the baseline
    // and the growth is what the index build adds.
    const uint64_t start = StartMemoryWindow();
    Stopwatch sw;
    db.Exec("CREATE UNIQUE INDEX ia ON t(a)");
    const double s = sw.Seconds();
    if (growthKiB != nullptr) *growthKiB = MemoryGrowthKiB(start);
    return s;
}

// Like IndexAfterInsert but with three indexes built one after another over the finished table,
// timed together. InsertIndexed is the counterpart that keeps its indexes up to date during the
// inserts.
double ThreeIndexesAfterInsert(const std::string& path, const std::vector<uint32_t>& order,
                               size_t bodySize, const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE t(a INTEGER, b INTEGER, c TEXT, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO t(a, b, c, body) VALUES(?, ?, ?, ?)");
    db.Exec("BEGIN");
    for (const uint32_t v : order) {
        std::string body = Value(bodySize, v);
        sqlite3_bind_int64(st, 1, v);
        sqlite3_bind_int64(st, 2, v % 1000);
        // Always takes 20 bytes from the body, so bodySize must be at least 20. Value depends on
        // its seed modulo 26, so this column has no more than 26 distinct texts.
        sqlite3_bind_text(st, 3, body.data(), 20, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 4, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(st);
    Stopwatch sw;
    db.Exec("CREATE UNIQUE INDEX ia ON t(a)");
    db.Exec("CREATE INDEX ib ON t(b)");
    db.Exec("CREATE INDEX ic ON t(c)");
    return sw.Seconds();
}

// Inserts n rows, deletes those with even ids and times the VACUUM that rebuilds the file. Ids run
// from 1, so n = 5 loses rows 2 and 4 and keeps three. The size is taken after the VACUUM, and
// bytes must not be null.
double VacuumAfterDeletes(const std::string& path, uint32_t n, size_t recordSize,
                          const Settings& settings, uint64_t* bytes) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO rec(body) VALUES(?)");
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
        std::string body = Value(recordSize, i);
        sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    sqlite3_finalize(st);
    db.Exec("DELETE FROM rec WHERE id % 2 = 0");
    Stopwatch sw;
    db.Exec("VACUUM");
    const double s = sw.Seconds();
    *bytes = FileSize(path);
    return s;
}

// Inserts rows that commit one by one until n are in or the time is up, and reports through done
// how many it managed. The caller needs that count to turn the time into a rate.
double InsertRecordsFor(const std::string& path, uint32_t n, size_t recordSize, double maxSeconds,
                        const Settings& settings, uint32_t* done) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO rec(body) VALUES(?)");
    uint32_t i = 0;
    Stopwatch sw;
    // The clock is read only at every 64th row to keep its cost low. Up to 64 more rows may follow
    // a passed check, so done is either n or a multiple of 64. A limit of 0 stops before the first
    // row.
    for (; i < n && (i % 64 != 0 || sw.Seconds() < maxSeconds); ++i) {
        std::string body = RecordImage(recordSize, i);
        sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    double s = sw.Seconds();
    sqlite3_finalize(st);
    *done = i;
    return s;
}

// Adds to an existing rec table. SQLite assigns the ids, so first affects only the record numbers
// written into the bodies.
double AppendRecords(const std::string& path, uint32_t first, uint32_t n, size_t recordSize,
                     const Settings& settings, bool oneTransaction) {
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("INSERT INTO rec(body) VALUES(?)");
    Stopwatch sw;
    if (oneTransaction) db.Exec("BEGIN");
    // The bound is a 32-bit sum, so first + n must stay within that range or the loop would end
    // too early.
    for (uint32_t i = first; i < first + n; ++i) {
        std::string body = RecordImage(recordSize, i);
        sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    if (oneTransaction) db.Exec("COMMIT");
    double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

double GetRecordsByRowid(const std::string& path, uint32_t records, uint32_t n,
                         const Settings& settings, bool oneTransaction) {
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("SELECT body FROM rec WHERE id = ?");
    // The fixed seed gives the same sequence of ids on each run, so runs can be compared.
    std::mt19937 rng(7);
    uint64_t bytes = 0;
    Stopwatch sw;
    if (oneTransaction) db.Exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
        // Ids start at 1, so the remainder is shifted up by one: with 100 records, a draw of 250
        // reads id 51. records must not be 0.
        sqlite3_bind_int64(st, 1, 1 + rng() % records);
        if (sqlite3_step(st) == SQLITE_ROW) bytes += sqlite3_column_bytes(st, 0);
        sqlite3_reset(st);
    }
    if (oneTransaction) db.Exec("COMMIT");
    double s = sw.Seconds();
    DoNotOptimize(&bytes);
    sqlite3_finalize(st);
    return s;
}

namespace {
// The text of column c for a value: 20 letters.
std::string IndexedText(uint32_t v) {
    std::string t(20, 'a');
    // Writes v in base 26 into the first six letters, the highest digit first, so that text order
    // follows number order: 27 gives "aaaabb" and then fourteen more 'a'. Values from 26 to the
    // sixth power on would repeat earlier texts.
    for (int i = 0; i < 6; ++i, v /= 26)
        t[static_cast<size_t>(5 - i)] = static_cast<char>('a' + v % 26);
    return t;
}
}  // namespace

// The three indexes exist before the first row, so each insert has to update the table and three
// more trees. The values in order must be distinct because of the unique index on a.
double InsertIndexed(const std::string& path, const std::vector<uint32_t>& order, size_t bodySize,
                     const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE t(a INTEGER, b INTEGER, c TEXT, body BLOB)");
    db.Exec("CREATE UNIQUE INDEX ta ON t(a)");
    db.Exec("CREATE INDEX tb ON t(b)");
    db.Exec("CREATE INDEX tc ON t(c)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO t VALUES(?, ?, ?, ?)");
    const std::string body = Value(bodySize, 3);
    Stopwatch sw;
    db.Exec("BEGIN");
    for (uint32_t v : order) {
        // Column a stays unique while b and c repeat, with at most 100 and 1000 distinct values.
        // For v = 1234 the row gets a = 1234, b = 34 and a text for 234 that starts "aaaaja".
        const std::string text = IndexedText(v % 1000);
        sqlite3_bind_int64(st, 1, v);
        sqlite3_bind_int64(st, 2, v % 100);
        sqlite3_bind_text(st, 3, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    const double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

namespace {
// Reads every column of the current row, as a program's read fills its whole record.
uint64_t ReadRow(sqlite3_stmt* st) {
    // Columns are read by position, so a SELECT whose rows come here must list a, b, c, body in
    // that order. For the last two only the length goes into the sum.
    uint64_t sum = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    sum += static_cast<uint64_t>(sqlite3_column_int64(st, 1));
    sum += static_cast<uint64_t>(sqlite3_column_bytes(st, 2));
    sum += static_cast<uint64_t>(sqlite3_column_bytes(st, 3));
    return sum;
}
}  // namespace

// Looks rows up by the unique column a in one transaction. The memory window opens before the Db,
// so the connection's cache counts towards the peak.
Phase GetIndexed(const std::string& path, const std::vector<uint32_t>& lookups,
                 const Settings& settings) {
    const uint64_t start = StartMemoryWindow();
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("SELECT a, b, c, body FROM t WHERE a = ?");
    Phase p;
    uint64_t sum = 0;
    Stopwatch sw;
    db.Exec("BEGIN");
    for (uint32_t v : lookups) {
        sqlite3_bind_int64(st, 1, v);
        // The index on a is unique, so a value has at most one row and a single step is enough.
        if (sqlite3_step(st) == SQLITE_ROW) {
            sum += ReadRow(st);
            ++p.rows;
        }
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    p.seconds = sw.Seconds();
    DoNotOptimize(&sum);
    sqlite3_finalize(st);
    p.peakKiB = MemoryGrowthKiB(start);
    return p;
}

Phase WalkIndexed(const std::string& path, const Settings& settings) {
    const uint64_t start = StartMemoryWindow();
    Db db(path, settings, false);
    // INDEXED BY makes SQLite use this index or refuse to prepare the statement. Without it the
    // planner could choose to scan the table and sort, which would be a different walk from the
    // one measured.
    sqlite3_stmt* st = db.Prepare("SELECT a, b, c, body FROM t INDEXED BY ta ORDER BY a");
    Phase p;
    uint64_t sum = 0;
    Stopwatch sw;
    while (sqlite3_step(st) == SQLITE_ROW) {
        sum += ReadRow(st);
        ++p.rows;
    }
    p.seconds = sw.Seconds();
    DoNotOptimize(&sum);
    sqlite3_finalize(st);
    p.peakKiB = MemoryGrowthKiB(start);
    return p;
}

// Visits the first row and then every step-th one in the order of a. With step 3 over the values 0
// to 9 it reads 0, 3, 6 and 9, so rows is 4. step must be at least 1.
Phase SkipIndexed(const std::string& path, uint32_t step, const Settings& settings) {
    Db db(path, settings, false);
    sqlite3_stmt* first =
        db.Prepare("SELECT a, b, c, body FROM t INDEXED BY ta ORDER BY a LIMIT 1");
    sqlite3_stmt* st = db.Prepare(
        "SELECT a, b, c, body FROM t INDEXED BY ta WHERE a > ? ORDER BY a LIMIT 1 OFFSET ?");
    Phase p;
    uint64_t sum = 0;
    Stopwatch sw;
    db.Exec("BEGIN");
    int64_t last = -1;
    if (sqlite3_step(first) == SQLITE_ROW) {
        last = sqlite3_column_int64(first, 0);
        sum += ReadRow(first);
        ++p.rows;
        for (;;) {
            sqlite3_bind_int64(st, 1, last);
            // The condition a > last already moves on by one entry, so the offset skips the other
            // step - 1. SQLite still walks over the skipped index entries.
            sqlite3_bind_int64(st, 2, step - 1);
            if (sqlite3_step(st) != SQLITE_ROW) break;
            last = sqlite3_column_int64(st, 0);
            sum += ReadRow(st);
            ++p.rows;
            sqlite3_reset(st);
        }
    }
    db.Exec("COMMIT");
    p.seconds = sw.Seconds();
    DoNotOptimize(&sum);
    sqlite3_finalize(st);
    sqlite3_finalize(first);
    return p;
}

// Ids run from 1 and row id holds Value(textSize, id - 1). The texts given to GetTextsByRowid must
// follow the same rule for its comparison to succeed.
double InsertTexts(const std::string& path, uint32_t n, size_t textSize, const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO notes(body) VALUES(?)");
    Stopwatch sw;
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
        const std::string body = Value(textSize, i);
        sqlite3_bind_text(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

double GetTextsByRowid(const std::string& path, const std::vector<std::string>& texts, uint32_t n,
                       const Settings& settings) {
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("SELECT body FROM notes WHERE id = ?");
    std::mt19937 rng(7);
    // Both bounds are included, so the ids run from 1 to the number of texts. An empty list would
    // give an invalid range.
    std::uniform_int_distribution<uint32_t> pick(1, static_cast<uint32_t>(texts.size()));
    std::vector<char> copy;
    uint32_t wrong = 0;
    Stopwatch sw;
    db.Exec("BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = pick(rng);
        sqlite3_bind_int64(st, 1, id);
        bool right = false;
        if (sqlite3_step(st) == SQLITE_ROW) {
            // The program gets its own copy, as our side fills the memo's buffer.
            const int len = sqlite3_column_bytes(st, 0);
            const unsigned char* text = sqlite3_column_text(st, 0);
            // The pointer from SQLite is valid only until the statement is stepped or reset, so
            // the copy has to come before the reset below.
            copy.assign(text, text + len);
            const std::string& want = texts[id - 1];
            right = copy.size() == want.size() &&
                    std::memcmp(copy.data(), want.data(), want.size()) == 0;
        }
        // A row that was not found counts as wrong too, since right starts out false.
        wrong += !right;
        sqlite3_reset(st);
    }
    db.Exec("COMMIT");
    double s = sw.Seconds();
    sqlite3_finalize(st);
    if (wrong != 0) {
        std::fprintf(stderr, "bench memos: %u SQLite reads wrong\n", wrong);
        // A result of 0 stands for a failed comparison, so callers must not take it for a time.
        return 0;
    }
    return s;
}

// Stores blobs that each commit on their own. Row id i + 1 holds Value(blobSize, i), which is what
// ReadBlobs has to be given to compare with.
double InsertBlobs(const std::string& path, uint32_t n, size_t blobSize, const Settings& settings) {
    Db db(path, settings, true);
    db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, body BLOB)");
    sqlite3_stmt* st = db.Prepare("INSERT INTO blobs(body) VALUES(?)");
    std::vector<std::string> bodies;
    // All bodies are made before the clock starts, so only SQLite's work is timed. They also stay
    // unchanged through the loop, as SQLITE_STATIC requires.
    for (uint32_t i = 0; i < n; ++i) bodies.push_back(Value(blobSize, i));
    Stopwatch sw;
    for (uint32_t i = 0; i < n; ++i) {
        sqlite3_bind_blob(st, 1, bodies[i].data(), static_cast<int>(blobSize), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) db.Fail("insert");
        sqlite3_reset(st);
    }
    double s = sw.Seconds();
    sqlite3_finalize(st);
    return s;
}

// Reads rows 1 to n in order, either through SQLite's incremental blob handles or through a
// SELECT, and checks row i against bodies[i - 1]. As in GetTextsByRowid, 0 is returned if any
// comparison fails.
double ReadBlobs(const std::string& path, const std::vector<std::string>& bodies,
                 const Settings& settings, bool incremental) {
    Db db(path, settings, false);
    sqlite3_stmt* st = db.Prepare("SELECT body FROM blobs WHERE id = ?");
    const uint32_t n = static_cast<uint32_t>(bodies.size());
    std::vector<char> copy;
    uint32_t wrong = 0;
    Stopwatch sw;
    for (uint32_t i = 1; i <= n; ++i) {
        if (incremental) {
            sqlite3_blob* b = nullptr;
            // The 0 after the row id opens the blob for reading only. A missing row makes the open
            // fail and ends the process, while the SELECT way counts it in the comparison below.
            if (sqlite3_blob_open(db.Handle(), "main", "blobs", "body", i, 0, &b) != SQLITE_OK)
                db.Fail("blob_open");
            copy.resize(static_cast<size_t>(sqlite3_blob_bytes(b)));
            if (sqlite3_blob_read(b, copy.data(), static_cast<int>(copy.size()), 0) != SQLITE_OK)
                db.Fail("blob_read");
            sqlite3_blob_close(b);
        } else {
            sqlite3_bind_int64(st, 1, i);
            // Clearing first keeps the blob of the previous turn from being compared again when no
            // row is found.
            copy.clear();
            if (sqlite3_step(st) == SQLITE_ROW) {
                const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
                copy.assign(p, p + sqlite3_column_bytes(st, 0));
            }
            sqlite3_reset(st);
        }
        // Each BLOB read is compared with the one stored, as our side compares each it reads.
        const std::string& want = bodies[i - 1];
        // Sizes are compared first, so memcmp runs only when both buffers have the full length.
        wrong +=
            copy.size() != want.size() || std::memcmp(copy.data(), want.data(), want.size()) != 0;
    }
    double s = sw.Seconds();
    sqlite3_finalize(st);
    if (wrong != 0) {
        std::fprintf(stderr, "bench blobs: %u SQLite reads wrong\n", wrong);
        return 0;
    }
    return s;
}

// Overwrites single bytes in blobs that are already stored, without rewriting the whole value.
// With no BEGIN in force, a patch commits when its handle is closed. Both n and blobSize must be
// above 0, and blobSize no larger than the stored blobs.
double PatchBlobs(const std::string& path, uint32_t n, uint32_t patches, size_t blobSize,
                  const Settings& settings) {
    Db db(path, settings, false);
    Stopwatch sw;
    for (uint32_t i = 0; i < patches; ++i) {
        sqlite3_blob* b = nullptr;
        // Goes round the rows: for n = 3 the ids are 1, 2, 3, 1 and so on. The 1 after the id
        // opens the blob for writing.
        if (sqlite3_blob_open(db.Handle(), "main", "blobs", "body", 1 + i % n, 1, &b) != SQLITE_OK)
            db.Fail("blob_open");
        const char byte = static_cast<char>('A' + i % 26);
        // Spreads the patched positions over the blob: i = 2 with a size of 1000 gives 15838 %
        // 1000 = 838. The product may wrap at 32 bits, but the remainder still falls inside
        // blobSize.
        const int at = static_cast<int>((i * 7919u) % blobSize);
        if (sqlite3_blob_write(b, &byte, 1, at) != SQLITE_OK) db.Fail("blob_write");
        sqlite3_blob_close(b);
    }
    return sw.Seconds();
}

#else

// Callers should ask this first: the stubs below return 0 or an empty Phase, which would otherwise
// read as very fast runs.
bool Available() {
    return false;
}
std::string BuildDescription() {
    return "not available in this build";
}
uint64_t Syncs() {
    return 0;
}
double WalkAll(const std::string&, const Settings&, uint64_t* rows) {
    if (rows) *rows = 0;
    return 0;
}
double InsertKeyValues(const std::string&, const KeyOrder&, size_t, const Settings&, uint64_t*) {
    return 0;
}
Phase FindKeys(const std::string&, const KeyOrder&, const Settings&) {
    return {};
}
double InsertEachCommitted(const std::string&, const KeyOrder&, const KeyOrder&, size_t,
                           const Settings&) {
    return 0;
}
Phase ReadEachInTransaction(const std::string&, const KeyOrder&, const Settings&) {
    return {};
}
// No Db is created here, so the destructor has nothing to delete.
OpenConnection::OpenConnection(const std::string&, const Settings&) {}
OpenConnection::~OpenConnection() = default;
double AppendEachCommitted(const std::string&, const KeyOrder&, size_t, const Settings&) {
    return 0;
}
double AppendRecords(const std::string&, uint32_t, uint32_t, size_t, const Settings&, bool) {
    return 0;
}
double InsertRecordsGrouped(const std::string&, uint32_t, size_t, uint32_t, const Settings&,
                            uint64_t* heapKiB) {
    // The output is set even though nothing ran, so the caller does not read a variable it left
    // uninitialised.
    if (heapKiB != nullptr) *heapKiB = 0;
    return 0;
}
double InsertImages(const std::string&, const std::vector<std::string>&, uint32_t, uint32_t,
                    const Settings&) {
    return 0;
}
double InsertRecords(const std::string&, uint32_t, size_t, bool, const Settings&,
                     uint64_t* heapKiB) {
    if (heapKiB != nullptr) *heapKiB = 0;
    return 0;
}
double InsertRecordsFor(const std::string&, uint32_t, size_t, double, const Settings&,
                        uint32_t* done) {
    *done = 0;
    return 0;
}
double GetRecordsByRowid(const std::string&, uint32_t, uint32_t, const Settings&, bool) {
    return 0;
}
double IndexAfterInsert(const std::string&, const std::vector<uint32_t>&, size_t, const Settings&,
                        uint64_t* growthKiB) {
    if (growthKiB != nullptr) *growthKiB = 0;
    return 0;
}
double ThreeIndexesAfterInsert(const std::string&, const std::vector<uint32_t>&, size_t,
                               const Settings&) {
    return 0;
}
double VacuumAfterDeletes(const std::string&, uint32_t, size_t, const Settings&, uint64_t* bytes) {
    *bytes = 0;
    return 0;
}
double InsertIndexed(const std::string&, const std::vector<uint32_t>&, size_t, const Settings&) {
    return 0;
}
Phase GetIndexed(const std::string&, const std::vector<uint32_t>&, const Settings&) {
    return {};
}
Phase WalkIndexed(const std::string&, const Settings&) {
    return {};
}
Phase SkipIndexed(const std::string&, uint32_t, const Settings&) {
    return {};
}

double InsertTexts(const std::string&, uint32_t, size_t, const Settings&) {
    return 0;
}
// Here 0 means that nothing ran, whereas the SQLite build uses the same value for a failed
// comparison; Available tells the two apart.
double GetTextsByRowid(const std::string&, const std::vector<std::string>&, uint32_t,
                       const Settings&) {
    return 0;
}
double InsertBlobs(const std::string&, uint32_t, size_t, const Settings&) {
    return 0;
}
double ReadBlobs(const std::string&, const std::vector<std::string>&, const Settings&, bool) {
    return 0;
}
double PatchBlobs(const std::string&, uint32_t, uint32_t, size_t, const Settings&) {
    return 0;
}

#endif

}  // namespace qvl::bench::sqlite
