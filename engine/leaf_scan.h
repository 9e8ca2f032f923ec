// A forward walk over a file's records for scans that read each record once (a build's scan of
// the data records). Leaves are read in compact form and their entries copied out one at a
// time, so no record objects are made for them; a leaf the walk read from the file itself
// leaves the cache as soon as the walk has passed it, so that a scan neither fills the cache
// with pages it will not read again nor pushes out the pages already there. Pages already
// cached (dirty ones included) are read as they are and stay.
//
// A record handed out is valid until the next call on the walk. The walk holds page numbers
// and its current leaf between calls: nothing else may use the file meanwhile (after something
// did, start again with Seek).
//
// Failures are the fatal corruption errors of the page reads, and 1897 for a child page not
// one level below its parent.
//
// Thread-safety: none (one operation at a time per file).
#pragma once

#include <cstdint>
#include <vector>

namespace qvl {

struct Page;
struct Record;
struct StoreFile;

class LeafScan {
  public:
    explicit LeafScan(StoreFile& file);
    ~LeafScan();
    LeafScan(const LeafScan&) = delete;
    LeafScan& operator=(const LeafScan&) = delete;

    // Goes to the first record whose key is above `key`; false when there is none.
    bool Seek(const uint8_t* key, uint32_t keyLength);
    // Goes to the next record; false when there is none (the walk then has no record).
    bool Next();
    // Gives up the walk's place and its leaf, before something else uses the file (Seek
    // starts again). The destructor does the same.
    void Pause();

    // The current record. REQUIRES: the last Seek or Next returned true.
    const uint8_t* Bytes() const { return bytes_; }
    uint32_t Length() const { return length_; }
    uint32_t KeyLength() const { return keyLength_; }

  private:
    struct Step {
        int32_t page;
        uint32_t at;
    };
    // Makes entry `at` of the leaf current, going on to the following leaves while it has
    // none there; fresh: the walk read the leaf itself.
    bool Settle(Page* leaf, bool fresh, uint32_t at);
    // The leaf after the current one, down from the next entry of the lowest index page that
    // has one; false at the end.
    bool NextLeaf();
    // Child `at` of the index page, checked to lie one level below it; fresh: it was not cached.
    Page* Child(Page& parent, uint32_t at, bool* fresh);
    bool Load();
    void LeaveLeaf();

    StoreFile& file_;
    std::vector<Step> path_;  // the index pages from the root down to the leaf's parent
    Page* leaf_ = nullptr;
    int32_t leafNumber_ = 0;
    bool ownLeaf_ = false;  // read by the walk itself: it leaves the cache after the walk
    uint32_t at_ = 0;
    uint32_t count_ = 0;
    Record* treeRecord_ = nullptr;  // the current record of a leaf cached as a tree
    std::vector<uint8_t> copy_;     // the current record of a compact leaf
    const uint8_t* bytes_ = nullptr;
    uint32_t length_ = 0;
    uint32_t keyLength_ = 0;
};

}  // namespace qvl
