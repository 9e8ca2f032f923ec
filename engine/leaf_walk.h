// A forward walk over a file's records in key order, leaf by leaf, for readers that take each
// record once: a build's scan of the data records, the load of a record's memo and BLOB chunks.
//
// Leaves are read as searches read them (engine/page_cache.h): a leaf that is not cached stays
// in its compact form and the walk takes each record's key and data from there, so it makes no
// record tree and no record objects, and the leaf costs little when it leaves the cache again.
// A cached leaf that is a tree (a dirty one too) is walked through its tree. The walk descends
// once and goes on to the next leaf through the index pages above, which it holds by number
// between page reads.
//
// A walk may keep to a range, the records whose keys begin with a prefix: it ends at the first
// record outside it, and without reading the next leaf when that leaf's index entry already
// lies beyond it (an index entry is at or below every key of its subtree). And a walk may let
// the leaves it read from the file itself leave the cache as soon as it has passed them, so
// that a scan neither fills the cache with pages it will not read again nor pushes out the
// pages already there; leaves that were cached before stay.
//
// The current record is valid until the next call on the walk. The walk holds page numbers and
// its current leaf between calls: nothing else may use the file meanwhile (after something did,
// Pause before and Seek again after).
//
// Failures are the fatal corruption errors of the page reads: a damaged entry raises 1602 when
// the walk reaches it, 1898 a child number no page can have, 1897 a child not one level below
// its parent.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvl {

struct Page;
struct Record;
struct StoreFile;

class LeafWalk {
  public:
    // What becomes of a leaf the walk read from the file itself once the walk has passed it.
    enum class Passed { kStay, kLeave };

    explicit LeafWalk(StoreFile& file, Passed passed = Passed::kStay);
    ~LeafWalk();
    LeafWalk(const LeafWalk&) = delete;
    LeafWalk& operator=(const LeafWalk&) = delete;

    // Goes to the first record whose key is above `key` (or equal to it, with `orEqual`); with
    // a prefixLength, the walk keeps to the records whose keys begin with the first
    // prefixLength bytes of `key`. False when there is none. The record with the empty key,
    // which every file holds first, is no record to a walk. REQUIRES: prefixLength <= keyLength.
    bool Seek(const uint8_t* key, uint32_t keyLength, bool orEqual = false,
              uint32_t prefixLength = 0);
    // Goes to the next record; false when there is none (the walk then has no record).
    bool Next();
    // Gives up the walk's place and its leaf, before something else uses the file (Seek
    // starts again). The destructor does the same.
    void Pause();

    // The current record. REQUIRES: the last Seek or Next returned true.
    const uint8_t* Key() const { return key_; }
    uint32_t KeyLength() const { return keyLength_; }
    const uint8_t* Data() const { return data_; }
    uint32_t DataLength() const { return dataLength_; }

  private:
    // An index page on the way from the root to the leaf and the position of the entry taken.
    struct Step {
        int32_t page;
        uint32_t at;
    };

    // Child `at` of the index page; fresh: a leaf that was not cached before.
    Page* Child(Page& parent, uint32_t at, bool* fresh);
    // Makes the leaf the walk's, at its first entry.
    void Enter(Page* leaf, bool fresh);
    // From entry at_ of the leaf on: the first record in the range there or in the leaves
    // after it; false when the walk ends.
    bool Settle();
    // Takes entry at_ of the leaf as the current record.
    void Load();
    // The same straight from the block of a leaf the walk reads itself; false when the entry
    // is anything the page's decoding is to judge (damage among it).
    bool ScanEntry();
    // Whether the current record lies past `key` (above it, or equal with orEqual), compared
    // from byte *match on (the bytes before are equal); *match: the bytes the two share.
    bool Past(const uint8_t* key, uint32_t keyLength, bool orEqual, uint32_t* match) const;
    // Enters the leaf after the current one, down from the next entry of the lowest index page
    // that has one; false at the end of the file or of the range.
    bool NextLeaf();
    bool InRange(const uint8_t* key, uint32_t keyLength) const;
    // Ends the walk: no leaf, no path.
    bool End();
    void LeaveLeaf();

    StoreFile& file_;
    const Passed passed_;
    std::string prefix_;  // the range's prefix; empty: no range
    // Levels are below 128 (a block's level byte above 127 is damage), and each step down
    // goes one level lower.
    std::array<Step, 128> path_;
    uint32_t depth_ = 0;  // index pages on the path
    Page* leaf_ = nullptr;
    int32_t leafNumber_ = 0;
    bool ownLeaf_ = false;  // read by the walk itself, and to leave the cache once passed
    uint32_t at_ = 0;
    uint32_t count_ = 0;
    Record* treeRecord_ = nullptr;  // entry at_ of a leaf cached as a tree
    // The entries of a compact leaf none of whose entries was decoded are read straight from
    // its block, one after the other, keeping only the key at hand: the leaf stays as it was
    // read. Anything unusual goes to the page's decoding, which raises what is to be raised.
    struct Scan {
        const uint8_t* next = nullptr;  // the next entry
        const uint8_t* end = nullptr;   // the block's end
        uint32_t length = 0;            // of the entry at hand
        uint32_t keyLength = 0;
        uint32_t shared = 0;                      // the bytes it shares with the entry before
        uint32_t diverges = 0;                    // where its key first differs from the key before
        static constexpr uint32_t kKeyMax = 256;  // longer keys go to the decoding
        uint8_t key[kKeyMax + 16];                // its key (16 bytes of room for short copies)
    };
    bool scanning_ = false;
    bool loaded_ = false;       // entry at_ is the current record already
    bool lastInRange_ = false;  // the entry before at_ was a record of the range
    Scan scan_;
    std::vector<uint8_t> scratch_;  // a record's data that lies in two pieces
    const uint8_t* key_ = nullptr;
    uint32_t keyLength_ = 0;
    const uint8_t* data_ = nullptr;
    uint32_t dataLength_ = 0;
};

}  // namespace qvl
