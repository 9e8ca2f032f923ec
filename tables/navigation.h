// Navigation: sequential reading in record order or in the order of one key.
//
// The control block holds a navigation state s, a navigation key K (none for record order; the
// control block's current key is the same) and a position record P: in record order a data
// record's 9-byte key (table number, 0xF3, record number), in key order an entry of K
// (tables/key_encoding.h). A set or reset operation chooses K, fills P and leaves one of the
// starting states 2..8; the first step that finds a record turns it into one of the positioned
// states 0 (record order) and 1 (key order), with P the key of what was reached.
//
//   s  meaning                              the next step finds (forward / backward)
//   0  record order, on record P            the record with the next higher / lower number
//   1  key order, on entry P                the entry after / before P
//   2  record order, at an end              the first / last record
//   3  record order, at record number P     that record; else the next higher / lower one;
//                                           else the table's last record
//   4  first by K's value, then records     as 7, then record order from the record found
//   5  key order, at an end                 the first / last entry of K
//   6  key order, at P's value and number   the entry P; else the one after / before it
//   7  key order, at P's value              P's number becomes 0 (forward) or 0xFFFFFFFF
//                                           (backward); a unique key's exact entry, else (and
//                                           for duplicates) the entry after / before P
//   8  key order, at the record numbered    that record; else the last entry of K
//      in P's record number
//
// A step that finds nothing returns 33 and leaves state and position as they were, so reading
// on in the other direction goes on from the last record reached. An entry whose data record is
// gone is passed over. A step without a position record (no set or reset since the table was
// opened) finds nothing: 33, and the end and start tests answer 1.
//
// Position texts: record order, the 4-byte record number (stored order); key order, that number
// followed by the key's encoded value.
//
// Thread-safety: none (inside the entry's locks). REQUIRES for steps: the table is open.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
struct Drv_KCB;
}  // namespace qvl

namespace qvl::tables {

enum NavState : int32_t {
    kNavOnRecord = 0,
    kNavOnEntry = 1,
    kNavRecordEnd = 2,
    kNavAtRecord = 3,
    kNavByKeyThenRecords = 4,
    kNavKeyEnd = 5,
    kNavAtEntry = 6,
    kNavAtValue = 7,
    kNavAtKeyRecord = 8,
};

enum class StepMode { kRead, kTest, kSkip };

// Sets K (null: record order) and a new P built from the record buffer. Frees the old P.
void SetNavigationKey(Drv_FCB& fcb, Drv_KCB* key);
// Frees P (close keeps the state).
void FreePosition(Drv_FCB& fcb);

// The set and reset operations (pointers in host order, texts as the position operations give).
void SetFile(Drv_FCB& fcb);
void SetFilePointer(Drv_FCB& fcb, int32_t pointer);
void ResetFile(Drv_FCB& fcb, const uint8_t* text, uint32_t length);
void SetKey(Drv_FCB& fcb, Drv_KCB& key);
void SetFileKey(Drv_FCB& fcb, Drv_KCB& key);
void SetKeyKey(Drv_FCB& fcb, Drv_KCB& key);
void SetKeyPointer(Drv_FCB& fcb, Drv_KCB& key, int32_t pointer);
void SetKeyKeyPointer(Drv_FCB& fcb, Drv_KCB& key, int32_t pointer);
void ResetKey(Drv_FCB& fcb, Drv_KCB& key, const uint8_t* text, uint32_t length);

// One step. kRead: 0, 33, 43 or a read error; kTest: 1 when nothing would be found, else 0;
// kSkip: 0 or 33.
int32_t Step(Drv_FCB& fcb, StepMode mode, bool backward);
// Next / previous: a read step, repeated while the record is held elsewhere and the hold wait
// allows.
int32_t ReadOn(Drv_FCB& fcb, bool backward);
// Up to |count| skip steps (backward for count < 0); stops at the first that fails.
void Skip(Drv_FCB& fcb, int32_t count);

// The key-order position text of the current record: its number and the key's value of the
// record as last read (the record buffer when none is current). Writes 4 + V bytes.
void KeyPosition(const Drv_FCB& fcb, const Drv_KCB& key, uint8_t* out);

}  // namespace qvl::tables
