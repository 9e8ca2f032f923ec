// StoreFile: the storage engine's object for one physical data file (or
// transaction control file) open in the process.
//
// It owns the file's OsFile, its header copy, its cached pages (and through
// them their records), its log map and the empty-tree sentinel that ends
// every page tree. The open-file registry owns the StoreFile itself and
// shares it between the opens of the same file; the transaction set links
// enlisted files through `txnNext` without owning them.
//
// A StoreFile that is never opened is a private in-memory store: its OsFile
// has no handle, so reads return nothing and writes do nothing, its header
// reads as that of a new empty file, and its pages stay dirty in the cache.
//
// Other modules (locks, commit, record tree) use the members directly.
//
// Thread-safety: none. One driver operation runs at a time in the process.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/file_header.h"
#include "engine/log_map.h"
#include "engine/os_file.h"
#include "engine/page_cache.h"
#include "engine/record.h"

namespace qvl {

inline constexpr uint8_t kPresenceWriter = 0;
inline constexpr uint8_t kPresenceReader = 1;

// A log that this process's own commit left pending: its pages are written home (not yet
// flushed) and offset 0 still names the log. It stays this process's to build on while offset
// 0 holds exactly `atZero`; see engine/commit.h.
struct PendingLog {
    bool active = false;
    uint32_t start = 0;  // the log's bounds in the file
    uint32_t end = 0;
    FileHeader atZero{};  // what the switch wrote at offset 0
    FileHeader logged{};  // the log's header image: the committed state
};

struct StoreFile {
    StoreFile();
    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

    uint32_t dirtyCount = 0;        // pages in the dirty ring
    uint32_t mode = 0;              // open-mode word
    StoreFile* txnNext = nullptr;   // next file in the transaction set
    bool enlisted = false;          // in the transaction set
    bool allSlotsLocked = false;    // all-slots lock held
    Record* nil = nullptr;          // empty-tree sentinel (owned)
    OsFile os;                      // the physical file (owned)
    bool shared = false;            // opened deny none or compatibility
    bool denyWrite = false;         // opened deny write
    uint8_t presenceKind = 0;       // kPresenceReader or kPresenceWriter
    bool opened = false;            // the data-file open succeeded
    bool updateInProgress = false;  // a change awaits its commit
    bool presenceLocked = false;    // presence lock held for this operation
    uint32_t oldEndOfPageArea = 0;  // end of page area before the running commit
    bool lazyHome = false;          // commits may leave their log pending
    PendingLog pending;             // a log of this process's still named at offset 0
    uint32_t reservedTo = 0;        // file length a commit's reserve reached (engine/commit.h)
    int32_t nextTemporaryPage = 0;  // decremented before each use
    FileHeader header;              // header copy
    LogMap logMap;                  // logged images of an unfinished commit
    uint32_t clock = 0;             // access clock of the clean rings
    Page* cleanHead = nullptr;      // least recently used clean leaf used again
    Page* indexHead = nullptr;      // least recently used clean index page
    uint32_t cleanCount = 0;        // clean pages of both rings
    uint32_t cleanLeafBytes = 0;    // memory of the clean leaves
    uint32_t cleanIndexBytes = 0;   // memory of the clean index pages
    Page* dirtyHead = nullptr;      // oldest dirty page
    uint32_t dirtyBytes = 0;        // memory of the dirty pages
    uint32_t itemLockDepth = 0;     // item lock nesting count
    int regionHint = 0;             // the region RegionOfPage found last, tried first
    Page* probationHead = nullptr;  // least recently used clean leaf used once
    uint32_t probationBytes = 0;    // memory of the leaves used once (in cleanLeafBytes)
    // Leaves trimmed lately, by page number (engine/page_cache.cpp); empty until the first.
    std::vector<int32_t> trimmedLeaves;
    // The page object and the emptied compact form (with its buffers) of the page destroyed
    // last, kept for the next page read (engine/page_cache.h); owned.
    Page* sparePage = nullptr;
    CompactEntries* spareCompact = nullptr;

    // Page hash chains: kHashBuckets at first, more as the cache grows.
    std::vector<Page*> hash = std::vector<Page*>(kHashBuckets);
    uint32_t hashed = 0;  // pages in the hash
};

// A new StoreFile is all zero but for a new unopened OsFile, a new sentinel
// and header size 512. It is destroyed in one way: by deleting it (through
// its unique_ptr), which discards every page (dirty ones lose their changes),
// frees the sentinel and closes the file, and never writes. An owner whose
// pending update must be kept calls Release (lock_protocol.h) first; when
// Release raises the corruption error, the unique_ptr still deletes the file.
std::unique_ptr<StoreFile> CreateStoreFile();

// A StoreFile on a file that this process alone uses (opened read/write,
// deny all; created when missing, emptied first when `truncate`), in writer
// mode and outside the lock protocol: not shared, so its header is read once
// here and never refreshed. An empty file is taken as new. Returns null with
// *error set to the open's error, or 36 when the file is shorter than a
// header or lacks the signature. Used by tests of the engine below the lock
// protocol and for files no other process may touch.
// The header of an unfinished commit is taken as it stands (no recovery); a
// header whose regions are out of order (RegionsOrdered) raises 1736.
std::unique_ptr<StoreFile> CreatePrivate(const char* path, bool truncate, int* error = nullptr);

// Byte length of the file (0 without a handle).
uint32_t StoreFileLength(StoreFile& file);

// Cuts the file at the end of its page area (dropping a finished log and
// free space at its end), in writer mode for the cut (the mode is given back
// after), once no reader holds a slot; a log this process's commit left
// pending is dropped first (SettlePendingLog, engine/commit.h). Nothing is cut while enlisted in a
// transaction, with an update in progress, on a file not opened for writing or whose open failed,
// when the writer byte is taken by another process, while a log is still pending on disk or read
// through, or where the cut would lengthen the file. The header is refreshed first; a refresh that
// finds no data file raises 1143. Returns 0 or the truncation's OS error.
int TruncateToContent(StoreFile& file);

}  // namespace qvl
