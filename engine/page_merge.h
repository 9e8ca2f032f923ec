// Packing the leaf pages of a file: the tree never merges pages on its own (engine/btree.h),
// so after many deletes its leaves stay as sparse as the deletes left them. A pack moves
// records from each leaf into the leaf before it under the same parent, as many as the
// earlier leaf takes without reaching its split size, where that gives space back: the two
// leaves take fewer 256-byte units afterwards, or as many while the next one empties and the
// earlier keeps room for the leaves after it. Pages are stored in whole units of their own
// size, so two half-full leaves of large records usually take as many units as the full one
// they would make; rewriting them, and the pages the regions move to close their slots, would
// cost writes for nothing. The pack drops the leaves this empties: their
// index entries are removed and their slots released, so the regions shrink at the next
// commit and truncation gives the space back. The records, their order and every key stay as
// they were; only their pages change. Index pages are left as they are (one per about a hundred
// leaves) apart from losing the entries of dropped leaves and taking the new first keys of
// leaves that gave records away.
//
// The work goes parent by parent (the index pages right above the leaves) in key order and
// stops once the file holds `dirtyLimit` dirty pages, so that the caller can commit and go on:
// every stop leaves a sound tree.
//
// Thread-safety: none (one operation at a time per file).
// REQUIRES: writer mode.
#pragma once

#include <cstdint>
#include <vector>

namespace qvl {

struct StoreFile;

// Packs the leaves from the parent whose range holds *resume on (empty: from the first).
// Returns true when it stopped at the dirty limit, with *resume set to where the next call
// continues; false when it has passed the last leaf.
bool MergeSparseLeaves(StoreFile& file, std::vector<uint8_t>* resume, uint32_t dirtyLimit);

}  // namespace qvl
