// Key index operations: keeping a table's key entries in step with its data records, refusing
// duplicates of unique keys, and finding the entries of a record image.
//
// A key's entries are records of the file's record tree (a dynamic index: of its private
// in-memory store), laid out as tables/key_encoding.h describes. Kinds of keys:
//   maintained key   its entries change with the data records;
//   index            a record change only lowers the key's pending-build mark, a build fills in;
//   dynamic index    record changes do not touch it; every build makes it anew.
// Pending-build mark m (the second word of the key's statistics record): 0 when every record
// has its entry; otherwise every record numbered below m has its entry (or is blank) and records
// from m on may lack one. An appended record lowers the mark of every key it leaves out.
//
// A duplicate of a unique key is found before that key changes; the keys changed before it are
// put back by running the same pass backwards (new and old images exchanged), so on 40 every
// entry of every key is as it was. Marks lowered earlier in the pass stay lowered, which only
// makes a later build do more.
//
// Thread-safety: none (inside the entry's locks). REQUIRES: the table is open and, for changes,
// its file is in writer mode.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
struct Drv_KCB;
struct Record;
struct StoreFile;
}  // namespace qvl

namespace qvl::tables {

// Keeps the entries of the first keyCount keys in step for record N (stored order): newImage
// or oldImage may be null (add: no old image; delete: no new image). deferred (append) leaves
// out every entry and lowers the marks instead. Returns 0, or 40 with nothing changed.
int32_t MaintainKeyEntries(Drv_FCB& fcb, const uint8_t* newImage, const uint8_t* oldImage,
                           uint32_t recordStored, bool deferred, uint32_t keyCount);

// What record storage calls: a new record, a changed record, a removed record.
int32_t InsertKeyEntries(Drv_FCB& fcb, const uint8_t* image, uint32_t recordStored, bool deferred);
int32_t UpdateKeyEntries(Drv_FCB& fcb, const uint8_t* newImage, const uint8_t* oldImage,
                         uint32_t recordStored);
void RemoveKeyEntries(Drv_FCB& fcb, const uint8_t* oldImage, uint32_t recordStored);

// The stored entry for the image's value (for a duplicates-allowed key the one with the lowest
// record number), or null. The record belongs to its page.
Record* FindEntryForImage(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* image);

// True when the image's value is already taken in the unique key by a record other than
// ownStored (0: none current). Duplicates-allowed keys and blank values never duplicate.
bool WouldDuplicate(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* image, uint32_t ownStored);

// The store a key's entries live in.
StoreFile& KeyStore(const Drv_KCB& key);

}  // namespace qvl::tables
