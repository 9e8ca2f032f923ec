// Binding: turning a program's declaration into the driver's control block
// (Drv_FCB) with its field, key and memo descriptors, checked against the
// limits of the file format.
//
// Limits: a record of at most 15000 bytes, a key of at most 7526 bytes, at
// most 240 keys and 255 memos, a memo of at most 64000 bytes. Declaration
// errors go through the runtime's DFSet* services, whose answer is the
// binding's error; a layout that cannot be walked gives 75 and a failed
// allocation 8.
//
// Ownership: Bind and BindLight create the control block, hang it on the
// declaration (FileDecl +0x0C) and own everything it points to until Destroy.
// A failed Bind or BindLight leaves the declaration unbound with nothing
// allocated. Rebind rebuilds the descriptors of a bound declaration; when it
// fails the caller destroys the control block.
//
// Thread-safety: the entry calls these inside BindSection (or without it for
// per-thread declarations); none of them locks anything itself.
#pragma once

#include <cstdint>

#include "host/drv_fcb.h"
#include "host/file_decl.h"
#include "tables/record_kinds.h"

namespace qvl {

inline constexpr uint32_t kMaxRecordSize = 15000;
inline constexpr uint32_t kMaxKeySize = 7526;
using tables::kMaxKeys;
using tables::kMaxMemos;
inline constexpr uint32_t kMaxMemoSize = 64000;
// Host message that words the key-size error, and the text used without it.
inline constexpr int32_t kKeySizeMessage = 230100;
inline constexpr const char kKeySizeText[] =
    "Key components are more than a total of 7526 bytes long";

// Full binding with the registration record. REQUIRES: decl non-null and unbound.
int32_t Bind(FileDecl* decl, const RegistrationRecord* registration);
// The control block with its names and trace object only; no descriptors,
// no checks, no activation report. REQUIRES: decl non-null and unbound.
int32_t BindLight(FileDecl* decl, const RegistrationRecord* registration);
// Re-copies the names and rebuilds the descriptors in place.
// REQUIRES: decl bound. On failure the control block is left for Destroy.
int32_t Rebind(FileDecl* decl);
// Frees the control block and everything it owns, clears the declaration's
// slot (and the key and memo slots that pointed into it) and reports the
// deactivation to the runtime; without a control block only the report is made.
void Destroy(FileDecl* decl);
// Brings the name copies up to date from the declaration, except where a
// name-refresh blocker is set or the declaration's length slot is 0.
void RefreshNames(Drv_FCB* fcb);
// Replaces the key's components from a component list: comma-separated
// field names, each optionally preceded by spaces and a sign ('-'
// descending, '+' ascending), matched case-insensitively against the whole
// field name. A null text gives 8; an empty component or one that names no
// field gives 76. On failure the key is unchanged.
int32_t SetKeyComponents(Drv_FCB* fcb, Drv_KCB* kcb, const char* list);

}  // namespace qvl
