// Freeing a control block's descriptor tables: its fields, keys and memos, with every text copy,
// component array and memo buffer they own.
//
// The program's KeyDecl and MemoDecl slots that point at a freed descriptor (or at a memo's value
// buffer) are cleared, so that the program never keeps a pointer into freed memory; freeing the
// keys also ends a key order and its position record, which point at a key.
//
// Thread-safety: none (inside the entry's locks).
#pragma once

namespace qvl {
struct Drv_FCB;
}

namespace qvl::tables {

void FreeFieldDescriptors(Drv_FCB& fcb);
void FreeKeyDescriptors(Drv_FCB& fcb);
void FreeMemoDescriptors(Drv_FCB& fcb);
// All three, memos first.
void FreeDescriptors(Drv_FCB& fcb);

}  // namespace qvl::tables
