// Site codes of the fatal corruption error.
//
// Each code names one consistency check of the storage engine. The codes are
// visible to the program as the file error code text, so the numbers are part
// of the driver's interface and must never change. This table is the only
// place they are written down; every raiser names its code from here.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace qvl {

enum class Site : uint32_t {
    // Record tree and cursors.
    kCursorInsertReaderMode = 231,  // insert at a cursor while in reader mode
    kCursorInsertRefresh = 232,     // insert at a cursor: header refresh failed
    kCursorReposition = 256,        // cursor repositioning: header refresh failed
    kCursorDeleteParentLink = 300,  // delete at a cursor: parent link is broken
    kCursorDirtyReaderMode = 337,   // cursor page marked dirty in reader mode

    // Run-length decompression.
    kRleLiteralOverrun = 522,  // literal run longer than the output still expected
    kRleRepeatOverrun = 530,   // repeat run longer than the output still expected

    // Record tree.
    kDuplicateKey = 706,   // insert of a record whose key is already present
    kDeleteMissing = 780,  // delete of a record that is not in its page
    kRecordTooLong = 824,  // a new record would be 15094 bytes or longer
    kRootRefresh = 1013,   // access to the root page: header refresh failed

    // Header, allocation and transactions.
    kTruncateRefresh = 1143,        // truncation to content: header refresh failed
    kBeginUpdateReaderMode = 1163,  // begin update while in reader mode
    kBeginUpdateRefresh = 1164,     // begin update: header refresh failed
    kCounterExhausted = 1173,       // number counter's top byte reached 0xFE

    // Record tree.
    kInsertReaderMode = 1194,  // insert while in reader mode
    kDeleteReaderMode = 1203,  // delete while in reader mode
    kSplitTooFew = 1364,       // a page with fewer than two records must split

    // Page cache.
    kPageSizeRegion = 1477,      // page read: stored size does not fit its region
    kPageDecodeEnd = 1602,       // page read: records do not end at unabridged size
    kPageEncodeEstimate = 1659,  // page write: encoding exceeds the size estimate
    kPageTooLarge = 1678,        // page write: stored page would exceed 15104 bytes

    // Page allocation.
    kPageNoRegion = 1735,    // a page number lies in no region
    // A header read from the file (or from its log) has region bounds that
    // overlap, hold part of a page or pass the largest file: allocating in
    // it would move pages over each other. (A check of our own.)
    kRegionsDisordered = 1736,
    kRegionRoom = 1781,      // region asked for more room than one page
    kMovePageEmpty = 1891,   // a page to be moved has no records
    kMoveParentLeaf = 1894,  // parent search for a moved page reached a leaf
    kChildLevel = 1897,      // a child page is not one level below its parent

    // Physical file.
    kShortRead = 2172,    // a read returned fewer bytes than required
    kTooManyTcf = 2183,   // more than 100 transaction control files
    kReadLength = 2272,   // read length not a multiple of 64
    kReadFailed = 2277,   // the OS read failed
    kWriteLength = 2286,  // write length not a multiple of 64
    kLockBoth = 2328,     // lock request names an item and a kind at once
    kReadSeek = 2341,     // positioning for a read failed
    kUnlockBoth = 2352,   // unlock request names an item and a kind at once
};

// Every site code, in ascending order (for tests and diagnostics).
inline constexpr Site kAllSites[] = {
    Site::kCursorInsertReaderMode,
    Site::kCursorInsertRefresh,
    Site::kCursorReposition,
    Site::kCursorDeleteParentLink,
    Site::kCursorDirtyReaderMode,
    Site::kRleLiteralOverrun,
    Site::kRleRepeatOverrun,
    Site::kDuplicateKey,
    Site::kDeleteMissing,
    Site::kRecordTooLong,
    Site::kRootRefresh,
    Site::kTruncateRefresh,
    Site::kBeginUpdateReaderMode,
    Site::kBeginUpdateRefresh,
    Site::kCounterExhausted,
    Site::kInsertReaderMode,
    Site::kDeleteReaderMode,
    Site::kSplitTooFew,
    Site::kPageSizeRegion,
    Site::kPageDecodeEnd,
    Site::kPageEncodeEstimate,
    Site::kPageTooLarge,
    Site::kPageNoRegion,
    Site::kRegionsDisordered,
    Site::kRegionRoom,
    Site::kMovePageEmpty,
    Site::kMoveParentLeaf,
    Site::kChildLevel,
    Site::kShortRead,
    Site::kTooManyTcf,
    Site::kReadLength,
    Site::kReadFailed,
    Site::kWriteLength,
    Site::kLockBoth,
    Site::kReadSeek,
    Site::kUnlockBoth,
};

constexpr uint32_t SiteCode(Site s) {
    return static_cast<uint32_t>(s);
}

}  // namespace qvl
