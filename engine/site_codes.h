// Site codes of the fatal corruption error.
//
// Each code names one consistency check of the storage engine. The codes are
// visible to the program as the file error code text, so the numbers are part
// of the driver's interface and must never change. The list below
// (QVL_SITES) is the only place they are written down, each with its meaning;
// the Site constants, the list of all codes and the texts a check of a file
// prints beside a code are generated from it, and every raiser names its code
// from here.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace qvl {

// X(name, code, meaning, unreadable page)
// meaning: what the check found. unreadable page: how a check of the whole
// file words a page that cannot be read for this reason, or null for the
// general "page does not decode".
#define QVL_SITES(X)                                                                          \
    /* Record tree and cursors. */                                                            \
    X(kCursorInsertReaderMode, 231, "insert at a cursor while in reader mode", nullptr)       \
    X(kCursorInsertRefresh, 232, "insert at a cursor: header refresh failed", nullptr)        \
    X(kCursorReposition, 256, "cursor repositioning: header refresh failed", nullptr)         \
    X(kCursorDeleteParentLink, 300, "delete at a cursor: parent link is broken", nullptr)     \
    X(kCursorDirtyReaderMode, 337, "cursor page marked dirty in reader mode", nullptr)        \
    /* Run-length decompression. */                                                           \
    X(kRleLiteralOverrun, 522, "literal run longer than the output still expected",           \
      "compressed records run past the unabridged size")                                      \
    X(kRleRepeatOverrun, 530, "repeat run longer than the output still expected",             \
      "compressed records run past the unabridged size")                                      \
    /* Record tree. */                                                                        \
    X(kDuplicateKey, 706, "insert of a record whose key is already present", nullptr)         \
    X(kDeleteMissing, 780, "delete of a record that is not in its page", nullptr)             \
    X(kRecordTooLong, 824, "a new record would be 15094 bytes or longer", nullptr)            \
    X(kRootRefresh, 1013, "access to the root page: header refresh failed", nullptr)          \
    /* Header, allocation and transactions. */                                                \
    X(kTruncateRefresh, 1143, "truncation to content: header refresh failed", nullptr)        \
    X(kBeginUpdateReaderMode, 1163, "begin update while in reader mode", nullptr)             \
    X(kBeginUpdateRefresh, 1164, "begin update: header refresh failed", nullptr)              \
    X(kCounterExhausted, 1173, "number counter's top byte reached 0xFE", nullptr)             \
    /* Record tree. */                                                                        \
    X(kInsertReaderMode, 1194, "insert while in reader mode", nullptr)                        \
    X(kDeleteReaderMode, 1203, "delete while in reader mode", nullptr)                        \
    X(kSplitTooFew, 1364, "a page with fewer than two records must split", nullptr)           \
    /* Page cache. */                                                                         \
    X(kPageSizeRegion, 1477, "page read: stored size does not fit its region",                \
      "stored size does not fit the page's slot")                                             \
    X(kPageDecodeEnd, 1602, "page read: records do not end at unabridged size",               \
      "records do not decode to the stored size and count, or keys do not ascend")            \
    X(kPageEncodeEstimate, 1659, "page write: encoding exceeds the size estimate", nullptr)   \
    X(kPageTooLarge, 1678, "page write: stored page would exceed 15104 bytes", nullptr)       \
    /* Page allocation. */                                                                    \
    X(kPageNoRegion, 1735, "a page number lies in no region", nullptr)                        \
    /* Allocating in such a header would move pages over each other. */                       \
    X(kRegionsDisordered, 1736,                                                               \
      "header region bounds overlap, hold part of a page or pass the largest file", nullptr)  \
    X(kRegionRoom, 1781, "region asked for more room than one page", nullptr)                 \
    X(kMovePageEmpty, 1891, "a page to be moved has no records", nullptr)                     \
    X(kMoveParentLeaf, 1894, "parent search for a moved page reached a leaf", nullptr)        \
    X(kChildLevel, 1897, "a child page is not one level below its parent", nullptr)           \
    /* New pages live only in the cache until their commit places them. */                    \
    X(kChildNumber, 1898, "an index entry names a page below 0 that is no new page", nullptr) \
    /* Physical file. */                                                                      \
    X(kShortRead, 2172, "a read returned fewer bytes than required",                          \
      "page lies beyond the end of the file")                                                 \
    X(kTooManyTcf, 2183, "more than 100 transaction control files", nullptr)                  \
    X(kReadLength, 2272, "read length not a multiple of 64", nullptr)                         \
    X(kReadFailed, 2277, "the OS read failed", nullptr)                                       \
    X(kWriteLength, 2286, "write length not a multiple of 64", nullptr)                       \
    X(kLockBoth, 2328, "lock request names an item and a kind at once", nullptr)              \
    X(kReadSeek, 2341, "positioning for a read failed", nullptr)                              \
    X(kUnlockBoth, 2352, "unlock request names an item and a kind at once", nullptr)

#define QVL_SITE_CONSTANT(name, code, ...) name = code,
enum class Site : uint32_t { QVL_SITES(QVL_SITE_CONSTANT) };
#undef QVL_SITE_CONSTANT

// Every site code, in ascending order (for tests and diagnostics).
#define QVL_SITE_ENTRY(name, ...) Site::name,
inline constexpr Site kAllSites[] = {QVL_SITES(QVL_SITE_ENTRY)};
#undef QVL_SITE_ENTRY

constexpr uint32_t SiteCode(Site s) {
    return static_cast<uint32_t>(s);
}

// One row of the list.
struct SiteInfo {
    Site site;
    const char* meaning;
    const char* unreadablePage;  // null: the general wording
};

#define QVL_SITE_ROW(name, code, meaning, page) {Site::name, meaning, page},
inline constexpr SiteInfo kSiteInfo[] = {QVL_SITES(QVL_SITE_ROW)};
#undef QVL_SITE_ROW

// The row of a code, or null for a number that is no site code.
constexpr const SiteInfo* FindSite(uint32_t code) {
    for (const SiteInfo& row : kSiteInfo)
        if (SiteCode(row.site) == code) return &row;
    return nullptr;
}

// How a check of the whole file words a page that cannot be read because of `code`.
constexpr const char* UnreadablePageText(uint32_t code) {
    const SiteInfo* row = FindSite(code);
    return row != nullptr && row->unreadablePage != nullptr ? row->unreadablePage
                                                            : "page does not decode";
}

}  // namespace qvl
