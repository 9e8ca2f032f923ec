// The import: the development environment asks the driver to read the record layout of an
// existing table into a declaration's control block.
//
// Which file and table: the control block's file name is tried first; without one, or when the
// file cannot be found or opened (errors 2, 3, 5, 36), the file window asks the developer once.
// When the name names no table and the file holds several, the table list asks which; one table
// is taken without asking. A chosen table is joined to the file name with "\!" and becomes the
// control block's import table name. The table is then opened read-only without a declared
// layout (the control block's key and memo descriptors are discarded first), which reads its
// stored definition into new field, key and memo descriptors, and closed again.
//
// Result: 0 when the layout was read, or when the developer confirmed an empty file name or table
// choice (nothing is read then); 37 when the developer cancelled; else the error of the failing
// step (the name split, the file's open, the table's open). Only a successful import changes the
// control block's file name, owner and import table name; otherwise they are given back as they
// were. An owner typed in the file window is used for that file and replaces the old owner on
// success; one of blanks only means no owner.
//
// The file name the developer chose last is remembered for the process and offered the next time
// the window opens for a control block without a file name.
//
// REQUIRES: the control block's table is not open (callers refuse an open file with 37).
// Thread-safety: the remembered name is process-wide and unguarded; one import runs at a time.
#pragma once

#include <cstdint>

namespace qvl {
struct Drv_FCB;
}

namespace qvl::devenv {

int32_t ImportFile(Drv_FCB& fcb);

// Forgets the remembered file name (the next window without a name starts empty).
void ForgetChosenFileName();

}  // namespace qvl::devenv
