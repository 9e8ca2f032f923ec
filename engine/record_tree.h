// The balanced record tree inside one page.
//
// Every page keeps its records in a size-balanced binary search tree ordered by
// key (CompareKeys). Each node carries the number of records in its subtree
// (`count`) and a link to its parent; empty subtrees are the file's empty-tree
// sentinel, a record with count 0 whose left and right refer to itself. The
// sentinel is never written to, so a node with count 0 is always "empty here".
//
// Balance: insertion rebalances each node on the way back up with one rotation
// when one side's outer grandchild subtree holds at least as many records as
// the other side; removal replaces a node by its in-order neighbour from its
// larger subtree and never rotates. This keeps the tree root close to the
// median, which is what a page split takes as its dividing record.
//
// A page owns the records of its tree: TreeFreeAll frees them. Record memory
// comes from the records' chunks (engine/record.h); a page decoding a block
// allocates from a RecordArena and builds its tree with TreeBuild.
//
// Thread-safety: none (one operation at a time per file).
// REQUIRES (all functions): `root` is the root of a well-formed page tree or
// the sentinel; `nil` is that tree's sentinel.
#pragma once

#include <cstdint>

#include "engine/record.h"

namespace qvl {

// Page size estimate: 13 header bytes plus L + 5 per record, plus 4 per record
// in an index page (level above 0) for its child number.
inline constexpr uint32_t kPageHeaderSize = 13;
inline constexpr uint32_t RecordEstimate(uint32_t length, int level) {
    return length + 5 + (level != 0 ? 4 : 0);
}

// The empty-tree sentinel of a StoreFile.
Record* NewSentinel();
void FreeSentinel(Record* nil);

inline bool TreeEmpty(const Record* root) {
    return root->count == 0;
}
inline uint32_t TreeCount(const Record* root) {
    return root->count;
}

// Lookups by key; each returns null when there is no such record.
// floor: greatest key <= key; below: greatest key < key; above: smallest key > key.
Record* TreeFind(Record* root, const uint8_t* key, uint32_t keyLength);
Record* TreeFloor(Record* root, const uint8_t* key, uint32_t keyLength);
Record* TreeBelow(Record* root, const uint8_t* key, uint32_t keyLength);
Record* TreeAbove(Record* root, const uint8_t* key, uint32_t keyLength);
inline Record* TreeFind(Record* root, const Record& key) {
    return TreeFind(root, key.Bytes(), key.keyLength);
}
inline Record* TreeFloor(Record* root, const Record& key) {
    return TreeFloor(root, key.Bytes(), key.keyLength);
}
inline Record* TreeBelow(Record* root, const Record& key) {
    return TreeBelow(root, key.Bytes(), key.keyLength);
}
inline Record* TreeAbove(Record* root, const Record& key) {
    return TreeAbove(root, key.Bytes(), key.keyLength);
}

// Smallest / greatest record of the tree, null when empty.
Record* TreeFirst(Record* root);
Record* TreeLast(Record* root);
// In-order neighbours by the parent links, null at either end.
// REQUIRES: r is in a tree (count > 0).
Record* TreeSuccessor(Record* r);
Record* TreePredecessor(Record* r);

// Inserts r (count 0) into the tree. An equal key already present raises the
// fatal corruption error 706 before anything is changed.
void TreeInsert(Record*& root, Record* r, Record* nil);
// The same, refusing instead of raising: false (nothing changed, r still the
// caller's) when an equal key is present, found by the insertion's own descent.
bool TreeInsertIfAbsent(Record*& root, Record* r, Record* nil);

// Removes the very record object r, located by descending by its key; when the
// descent does not reach r, fatal corruption error 780. r ends with count 0
// and is not freed.
void TreeRemove(Record*& root, Record* r, Record* nil);

// Removes the greatest record from a non-empty tree and returns it (count 0,
// not freed).
Record* TreeTakeLast(Record*& root, Record* nil);

// Removes r located through its parent links; a parent link that does not lead
// back to `root` raises the fatal corruption error 300. r is not freed.
void TreeRemoveLinked(Record*& root, Record* r, Record* nil);

// Builds a balanced tree from n records in ascending key order: the root is
// the record at n / 2, its subtrees are built the same way from the records
// before and after it. Returns the root (nil when n is 0).
// REQUIRES: the records are in no tree and strictly ascending.
Record* TreeBuild(Record* const* records, uint32_t n, Record* nil);

// Frees every record of the tree (FreeRecord). The caller resets its root.
void TreeFreeAll(Record* root);

// Frees every record but the smallest, which stays as the tree's only record.
// Nothing happens to an empty tree.
void TreeKeepFirst(Record*& root, Record* nil);

// 13 + sum of RecordEstimate over the tree's records.
uint32_t TreeSizeEstimate(const Record* root, int level);

// Calls f(Record*) for each record in ascending key order. f must not change
// the tree. The walk keeps the path it descended on a stack of its own
// instead of climbing the parent links; a tree deeper than that stack (a
// balanced page tree never is) goes on by the parent links.
template <typename F>
void TreeForEach(Record* root, F&& f) {
    constexpr int kDepth = 48;
    Record* path[kDepth];
    int top = 0;
    Record* n = root;
    for (;;) {
        while (n->count != 0) {
            if (top == kDepth) {
                // Everything left lies in order from the smallest record under n on.
                for (Record* r = TreeFirst(n); r != nullptr; r = TreeSuccessor(r)) f(r);
                return;
            }
            path[top++] = n;
            n = n->left;
        }
        if (top == 0) return;
        n = path[--top];
        f(n);
        n = n->right;
    }
}

// Verifies counts, parent links, sentinel links and key order; on a fault
// returns false and, when why is given, a short description. For tests and
// diagnostics.
bool TreeCheck(const Record* root, const Record* nil, const char** why = nullptr);

}  // namespace qvl
