/*
 * Builds and tears down the driver's control block for a file declaration, and keeps its names and
 * key components up to date. Bind creates the block, then turns the layout into a field table, the
 * keys into pointers at those fields and the memos into buffers, so the steps must run in that
 * order. BindLight stops after the block itself, and Rebind fills or refills the descriptors of an
 * existing one. Tables and counts are stored in the block as they grow, so that one teardown path
 * can release a half-built state. Errors travel back as numbers, with zero-length or null parts of
 * a declaration taken as absent.
 */
#include "interface/binding.h"

#include <cstring>
#include <new>

#include "host/error_codes.h"
#include "host/runtime.h"
#include "interface/registration.h"
#include "tables/descriptors.h"
#include "tables/table.h"

namespace qvl {

namespace {

// A length of -1 means NUL-terminated text and -2 means that the first byte is tested as a count.
// Other negative lengths count as empty, which matches NewCopy giving a null copy for lengths
// below -2.
bool TextIsEmpty(const char* p, int32_t len) {
    if (p == nullptr || len == 0) return true;
    if (len == -1) return p[0] == '\0';
    if (len == -2) return static_cast<uint8_t>(p[0]) == 0;
    return len < 0;
}

// A new copy of a (text, length) pair. A null or invalid text gives a null
// copy; only a failed allocation fails. The descriptors are byte-packed, so
// their text members are replaced by assignment, never through a pointer.
bool NewCopy(const char* p, int32_t len, char** out) {
    *out = drv_MakeCSTRING(p, len);
    // A null copy of a usable text can only mean that memory ran out, so that is the one case
    // reported as failure.
    return *out != nullptr || p == nullptr || len < -2;
}

// A null text becomes an empty string here, not a null copy, so members set through this overload
// can be read without a null test.
bool NewCopy(const char* p, char** out) {
    return NewCopy(p != nullptr ? p : "", -1, out);
}

// Copies first and frees afterwards, so on failure the member still holds its old text. The hidden
// return leaves the calling function with kNoMemory, so use it only where an error number is
// returned and nothing local needs releasing. The arguments after the member choose the NewCopy
// overload.
#define QVL_REPLACE_TEXT(member, ...)                             \
    do {                                                          \
        char* copy_;                                              \
        if (!NewCopy(__VA_ARGS__, &copy_)) return err::kNoMemory; \
        Orv_Free(member);                                         \
        (member) = copy_;                                         \
    } while (0)

// A failure part way leaves the earlier names new and the later ones old; each member still holds
// one whole text that can be freed.
int32_t CopyNames(Drv_FCB* fcb, const FileDecl* decl) {
    QVL_REPLACE_TEXT(fcb->name, decl->name, decl->nameLen);
    QVL_REPLACE_TEXT(fcb->owner, decl->owner, decl->ownerLen);
    QVL_REPLACE_TEXT(fcb->driverString, decl->driverString, decl->driverStringLen);
    return err::kNone;
}

// The declaration and the control block use different bit positions for the same attributes, so
// the byte cannot be copied over. Bits not listed here are dropped.
uint8_t MapAttributes(uint8_t a) {
    uint8_t r = 0;
    if (a & FILE_ATTR_02) r |= FCB_ATTR_01;
    if (a & FILE_ATTR_CREATE) r |= FCB_ATTR_CREATE;
    if (a & FILE_ATTR_08) r |= FCB_ATTR_04;
    if (a & FILE_ATTR_THREAD) r |= FCB_ATTR_THREAD;
    if (a & FILE_ATTR_OEM) r |= FCB_ATTR_OEM;
    if (a & FILE_ATTR_40) r |= FCB_ATTR_20;
    return r;
}

// An index key declared without components is marked as getting them at run time; SetKeyComponents
// can then supply the list. A plain key without components gets no such mark.
uint8_t MapKeyFlags(uint32_t f, uint32_t nComponents) {
    uint8_t r = 0;
    if (f & KEY_DUP) r |= KCB_DUP;
    if (f & KEY_OPT) r |= KCB_OPT;
    if (f & KEY_NOCASE) r |= KCB_NOCASE;
    if (f & KEY_08) r |= KCB_08;
    if (f & KEY_10) r |= KCB_10;
    if (f & KEY_INDEX) {
        r |= KCB_INDEX;
        if (nComponents == 0) r |= KCB_RUNTIME_COMPONENTS;
    }
    return r;
}

// Clamping keeps an oversized product oversized. Plain truncation could turn it into a small
// number that passes the size limits.
uint32_t Saturate(uint64_t v) {
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

void FreeDescriptors(Drv_FCB* fcb) {
    tables::FreeDescriptors(*fcb);
}

// The field walk over one structure level: `count` direct items starting at
// item `first`, whose storage starts at `expected`. Returns an error number
// and the item after the level in *next.
struct FieldWalk {
    Drv_FCB* fcb;
    const ClassDesc& layout;
    // Set when the driver may create the file; fields that are not overlays then need a label or
    // an external name.
    bool creatable;
    // Running sum of the storage of fields that are neither structures nor overlays, shared by all
    // levels of the walk.
    uint32_t recordSize;
};

// Items are numbered in depth-first order, a structure being followed directly by its nested
// items, and item n is stored in fields[n - 1]. Offsets count from the start of the record at
// every depth, which is why a nested level starts with its structure's own offset as `expected`.
int32_t WalkLevel(FieldWalk& w, uint32_t first, uint32_t count, uint32_t expected,
                  uint32_t inheritedOverlay, uint32_t* next) {
    Drv_FLD* fields = w.fcb->fields;
    const uint32_t nFields = w.fcb->nFields;
    uint32_t item = first;
    for (uint32_t j = 0; j < count; ++j) {
        // The bound is tested before the lookup because a declared item count may run past the
        // table that was allocated from NFields.
        const FieldInfo* fi = item <= nFields ? w.layout.Item(item) : nullptr;
        if (fi == nullptr) return err::kBadLayout;
        Drv_FLD& f = fields[item - 1];
        f.type = fi->type;
        f.offset = fi->offset;
        f.number = item - 1;
        f.overlays = inheritedOverlay;

        // A field may start where the level's storage has got to, or over an
        // earlier field of the same level; a gap is not allowed.
        if (fi->offset > expected) return err::kBadLayout;
        // With A at offset 0 and B at offset 4, four bytes each, `expected` is 8 when C arrives at
        // offset 4. C is then an overlay, and the search finds item 2, B. A start in the middle of
        // an earlier field matches no offset and is rejected.
        const bool overlapsHere = fi->offset < expected;
        if (overlapsHere) {
            f.overlays = 1;
            uint32_t k = first;
            while (k < item && fields[k - 1].offset != fi->offset) {
                // Stepping by the span skips the items nested in a structure, so only fields of
                // this level are candidates. A span of 0 counts as 1 to keep the search moving.
                const uint32_t span = w.layout.ItemSpan(k);
                k += span != 0 ? span : 1;
            }
            if (k >= item) return err::kBadLayout;
            f.overlaidItem = k;
        }

        const char* label = fi->label != nullptr ? fi->label : "";
        const char* ext = fi->extName != nullptr ? fi->extName : "";
        if (w.creatable && !f.overlays && label[0] == '\0' && ext[0] == '\0')
            return DFSetFielderror(&f, 1, nullptr, nullptr);
        QVL_REPLACE_TEXT(f.label, label);
        QVL_REPLACE_TEXT(f.extName, ext);
        // The external name wins over the label when both are present. The chosen name is the one
        // that ParseComponents later matches against.
        f.nameFromLabel = ext[0] == '\0';
        QVL_REPLACE_TEXT(f.name, f.nameFromLabel ? label : ext);

        // Checked before the loop below reads dims, so the index stays within kMaxDims.
        if (fi->nDims > kMaxDims) return err::kBadLayout;
        uint64_t elements = 1;
        // Clamped after each factor, so a later dimension cannot wrap the product. Dimensions 3
        // and 5 with 4-byte items give 15 elements and a total size of 60; no dimensions give 1
        // element.
        for (uint32_t d = 0; d < fi->nDims; ++d) elements = Saturate(elements * fi->dims[d]);
        f.elements = static_cast<uint32_t>(elements);
        f.totalSize = Saturate(uint64_t{fi->elemSize} * elements);

        switch (fi->type) {
            case TYPE_STRUCT:
                f.subFields = fi->subFields;
                break;
            case TYPE_UINT8:
            case TYPE_INT16:
            case TYPE_UINT16:
            case TYPE_DATE:
            case TYPE_TIME:
            case TYPE_INT32:
            case TYPE_UINT32:
            case TYPE_FLOAT32:
            case TYPE_FLOAT64:
                break;
            case TYPE_DECIMAL:
                f.u.decimal.places = fi->places;
                f.u.decimal.elemSize = static_cast<uint8_t>(fi->elemSize);
                break;
            case TYPE_ZTEXT:
            case TYPE_CTEXT:
            case TYPE_TEXT:
                f.u.stringSize = fi->elemSize;
                QVL_REPLACE_TEXT(f.aux, fi->aux);
                // A NUL-terminated text keeps one byte for its terminator.
                if ((fi->type == TYPE_ZTEXT && fi->elemSize > kMaxRecordSize + 1) ||
                    (fi->type == TYPE_TEXT && fi->elemSize > kMaxRecordSize))
                    return DFSetFielderror(&f, 4, nullptr, nullptr);
                break;
            default:
                // An unknown type is tolerated in an overlay, whose storage is already described
                // by another field.
                if (!f.overlays) return DFSetFielderror(&f, 2, nullptr, nullptr);
                break;
        }

        if (!f.overlays && fi->type != TYPE_STRUCT) {
            // The field is tested alone before it is added: a clamped size of 0xFFFFFFFF added to
            // 10 would wrap to 9 and pass the record test.
            if (f.totalSize > kMaxRecordSize) return DFSetFielderror(&f, 5, "DIM", nullptr);
            if (w.recordSize + f.totalSize > kMaxRecordSize)
                return DFSetFielderror(&f, 5, "SIZE", nullptr);
            w.recordSize += f.totalSize;
        }
        // Only a field that extends the level moves the end of its storage; an overlay leaves it
        // where it was. A structure moves it by its whole size, including all its array elements.
        if (!overlapsHere && fi->offset == expected) expected += f.totalSize;

        if (fi->type == TYPE_STRUCT) {
            // The nested call moves `item` past everything inside the structure, so the loop
            // continues with the next sibling. Overlay status is handed down, which keeps fields
            // inside an overlaid structure out of the record size.
            int32_t e = WalkLevel(w, item + 1, fi->subFields, fi->offset, f.overlays, &item);
            if (e != err::kNone) return e;
        } else {
            ++item;
        }
    }
    *next = item;
    return err::kNone;
}

// A declaration without a layout, or with a record that has no fields, succeeds with an empty
// field table. Otherwise item 0 must be a structure.
int32_t BuildFields(Drv_FCB* fcb, const FileDecl* decl) {
    if (decl->layout == nullptr) return err::kNone;
    ClassDesc layout(decl->layout);
    const FieldInfo* record = layout.Valid() ? layout.Item(0) : nullptr;
    if (record == nullptr || record->type != TYPE_STRUCT) return err::kBadLayout;
    const uint32_t n = layout.NFields();
    if (n == 0) return err::kNone;
    // A count whose table would not fit the address space cannot be allocated.
    if (n > 0xFFFFFFFFu / sizeof(Drv_FLD)) return err::kNoMemory;
    // The walk relies on zeroed memory here, because replacing a text frees the member's previous
    // value first.
    fcb->fields = static_cast<Drv_FLD*>(Orv_Alloc(n * sizeof(Drv_FLD)));
    if (fcb->fields == nullptr) return err::kNoMemory;
    // Set before the walk, which uses it as the limit for item numbers.
    fcb->nFields = n;
    FieldWalk walk{fcb, layout, (fcb->attributes & FCB_ATTR_CREATE) != 0, 0};
    uint32_t next = 1;
    int32_t e = WalkLevel(walk, 1, record->subFields, 0, 0, &next);
    if (e != err::kNone) return e;
    // The record's items must be exactly the fields it declares.
    return next == n + 1 ? err::kNone : err::kBadLayout;
}

// Needs the finished field table, since components are stored as pointers into it.
int32_t BuildKeys(Drv_FCB* fcb, const FileDecl* decl) {
    const uint32_t n = decl->nKeys;
    if (n == 0 || decl->keys == nullptr) return err::kNone;
    fcb->keys = static_cast<Drv_KCB*>(Orv_Alloc(n * sizeof(Drv_KCB)));
    if (fcb->keys == nullptr) return err::kNoMemory;
    const bool creatable = (fcb->attributes & FCB_ATTR_CREATE) != 0;
    for (uint32_t i = 0; i < n; ++i) {
        KeyDecl* kd = decl->keys[i];
        if (kd == nullptr) return err::kBadLayout;
        Drv_KCB& k = fcb->keys[i];
        fcb->nKeys = i + 1;  // Destroy frees what this entry holds so far
        kd->kcb = &k;
        k.index = i;
        k.decl = kd;
        if (creatable && TextIsEmpty(kd->name, kd->nameLen) &&
            TextIsEmpty(kd->extName, kd->extNameLen))
            return DFSetKeyerror(&k, 1, nullptr, nullptr);
        // Tested inside the loop, after the entry is linked to its declaration, so the error is
        // set on the first key beyond the limit.
        if (i >= kMaxKeys) return DFSetKeyerror(&k, 2, nullptr, nullptr);
        k.fcb = fcb;
        QVL_REPLACE_TEXT(k.name, kd->name, kd->nameLen);
        QVL_REPLACE_TEXT(k.extName, kd->extName, kd->extNameLen);
        k.flags = MapKeyFlags(kd->flags, kd->nComponents);
        if (kd->nComponents == 0) continue;
        if (kd->components == nullptr) return err::kBadLayout;
        k.components =
            static_cast<KeyComponent*>(Orv_Alloc(kd->nComponents * sizeof(KeyComponent)));
        if (k.components == nullptr) return err::kNoMemory;
        for (uint32_t c = 0; c < kd->nComponents; ++c) {
            const int32_t number = kd->components[c];
            // Component numbers count fields from 1 and a negative sign means descending: 3 is
            // field index 2 ascending, -3 the same field descending. Working in 64 bits keeps the
            // negation of the smallest 32-bit number from overflowing.
            const int64_t field = number > 0 ? int64_t{number} - 1 : -int64_t{number} - 1;
            // Zero needs its own test, because it gives index -1, which is below any field count.
            if (number == 0 || field >= fcb->nFields) return err::kBadLayout;
            Drv_FLD* fld = &fcb->fields[field];
            // An array has no single value to order by, so it cannot be a component.
            if (fld->elements > 1) return err::kBadLayout;
            k.components[c] = {fld, number < 0 ? 1u : 0u};
            // Raised only after the entry is filled, so the count never covers an unset component.
            k.nComponents = c + 1;
        }
    }
    return err::kNone;
}

int32_t BuildMemos(Drv_FCB* fcb, const FileDecl* decl) {
    const uint32_t n = decl->nMemos;
    if (n == 0 || decl->memos == nullptr) return err::kNone;
    fcb->memos = static_cast<Drv_MCB*>(Orv_Alloc(n * sizeof(Drv_MCB)));
    if (fcb->memos == nullptr) return err::kNoMemory;
    const bool creatable = (fcb->attributes & FCB_ATTR_CREATE) != 0;
    for (uint32_t i = 0; i < n; ++i) {
        MemoDecl* md = decl->memos[i];
        if (md == nullptr) return err::kBadLayout;
        Drv_MCB& m = fcb->memos[i];
        fcb->nMemos = i + 1;
        // Memo numbers start at 1, while the table index starts at 0.
        md->number = static_cast<uint8_t>(i + 1);
        m.decl = md;
        if (creatable && TextIsEmpty(md->name, md->nameLen) &&
            TextIsEmpty(md->extName, md->extNameLen))
            return DFSetMemoerror(&m, 1, nullptr, nullptr);
        if (i >= kMaxMemos) return DFSetMemoerror(&m, 2, nullptr, nullptr);
        if (md->size > kMaxMemoSize) return DFSetMemoerror(&m, 3, nullptr, nullptr);
        QVL_REPLACE_TEXT(m.name, md->name, md->nameLen);
        QVL_REPLACE_TEXT(m.extName, md->extName, md->extNameLen);
        m.flags = md->flags;
        m.size = md->size;
        m.fcb = fcb;
        md->mcb = &m;
        // A memo of size 0 gets no buffer, and its declaration then receives the null pointer as
        // well.
        if (md->size != 0) {
            m.buffer = static_cast<char*>(Orv_Alloc(md->size));
            if (m.buffer == nullptr) return err::kNoMemory;
            std::memset(m.buffer, ' ', md->size);
        }
        // The declaration and the control block share this one buffer, so text placed through
        // either is seen by both.
        md->buffer = m.buffer;
    }
    return err::kNone;
}

// Runs after the keys are built. A key still waiting for run-time components has a total of 0 here
// and passes. The sum is 64 bits wide so that large components cannot wrap it below the limit.
int32_t CheckKeyLengths(Drv_FCB* fcb) {
    for (uint32_t i = 0; i < fcb->nKeys; ++i) {
        Drv_KCB& k = fcb->keys[i];
        uint64_t total = 0;
        for (uint32_t c = 0; c < k.nComponents; ++c) total += k.components[c].field->totalSize;
        if (total > kMaxKeySize) {
            // The runtime's message text is preferred; the built-in text stands in when it has
            // none.
            const char* text = Orv_IsfGetMsg(kKeySizeMessage);
            return DFSetKeyerror(&k, 100, "SIZE", text != nullptr ? text : kKeySizeText);
        }
    }
    return err::kNone;
}

// Stops at the first error and leaves the partial tables in the block for the caller to deal with.
// The attributes are mapped again because Rebind also comes through here, and they must be set
// before the fields, keys and memos read the create bit.
int32_t BuildDescriptors(Drv_FCB* fcb, FileDecl* decl) {
    fcb->record = decl->record;
    fcb->recordLen = decl->recordLen;
    fcb->attributes = MapAttributes(decl->attributes);
    int32_t e = BuildFields(fcb, decl);
    if (e == err::kNone) e = BuildKeys(fcb, decl);
    if (e == err::kNone) e = BuildMemos(fcb, decl);
    if (e == err::kNone) e = CheckKeyLengths(fcb);
    return e;
}

// The control block with names, trace object and back pointers.
int32_t CreateControlBlock(FileDecl* decl, const RegistrationRecord* registration) {
    auto* fcb = static_cast<Drv_FCB*>(Orv_Alloc(sizeof(Drv_FCB)));
    if (fcb == nullptr) return err::kNoMemory;
    // Linked at once, so that a later failure in this function can be cleaned up through the
    // declaration.
    decl->fcb = fcb;
    fcb->decl = decl;
    fcb->registration = registration;
    fcb->attributes = MapAttributes(decl->attributes);
    if (CopyNames(fcb, decl) != err::kNone) return err::kNoMemory;
    // A new trace object already counts one owner, the control block, so no AddRef is needed;
    // DestroySilently makes the matching Release.
    fcb->trace = new (std::nothrow) TraceFile(kDriverName, fcb);
    if (fcb->trace == nullptr) return err::kNoMemory;
    return err::kNone;
}

// Frees the block without telling the runtime, which is what separates it from Destroy. It accepts
// a block at any stage of building.
void DestroySilently(FileDecl* decl) {
    Drv_FCB* fcb = decl->fcb;
    if (fcb == nullptr) return;
    // The table's state hangs on the descriptors freed here: an open table is closed first.
    if (tables::IsOpen(*fcb)) tables::Close(*fcb);
    if (fcb->trace != nullptr) fcb->trace->Release();
    Orv_Free(fcb->name);
    Orv_Free(fcb->importTable);
    Orv_Free(fcb->owner);
    Orv_Free(fcb->driverString);
    Orv_Free(fcb->savedPos);
    Orv_Free(fcb->resyncPos);
    Orv_Free(fcb->resetPos);
    Orv_Free(fcb->positionBuffer);
    Orv_Free(fcb->deferredS1);
    Orv_Free(fcb->deferredS2);
    Orv_Free(fcb->redirection);
    FreeDescriptors(fcb);
    Orv_Free(fcb);
    // Cleared so that a second teardown finds nothing to free.
    decl->fcb = nullptr;
}

}  // namespace

// REQUIRES: the declaration has no control block yet, since its pointer is overwritten. Activation
// comes last, once all descriptors exist; after a failure decl->fcb is null again.
int32_t Bind(FileDecl* decl, const RegistrationRecord* registration) {
    int32_t e = CreateControlBlock(decl, registration);
    if (e == err::kNone) e = BuildDescriptors(decl->fcb, decl);
    if (e != err::kNone) {
        Destroy(decl);
        return e;
    }
    Orv_activate_drv(decl, 0, 1, 1, 1, 1, 1);
    return err::kNone;
}

// Leaves out the descriptors and the activation, so its cleanup does not deactivate either. Rebind
// can complete such a block later.
int32_t BindLight(FileDecl* decl, const RegistrationRecord* registration) {
    int32_t e = CreateControlBlock(decl, registration);
    if (e != err::kNone) DestroySilently(decl);
    return e;
}

// REQUIRES: decl->fcb is set. Names are copied before the old descriptors go, so running out of
// memory there keeps the old tables. A later failure leaves the block in place with what was
// built, and the driver is not activated.
int32_t Rebind(FileDecl* decl) {
    Drv_FCB* fcb = decl->fcb;
    if (CopyNames(fcb, decl) != err::kNone) return err::kNoMemory;
    FreeDescriptors(fcb);
    int32_t e = BuildDescriptors(fcb, decl);
    if (e == err::kNone) Orv_activate_drv(decl, 0, 1, 1, 1, 1, 1);
    return e;
}

// A declaration without a control block is still deactivated; only a null declaration does
// nothing.
void Destroy(FileDecl* decl) {
    if (decl == nullptr) return;
    DestroySilently(decl);
    Orv_deactivate_drv(decl);
}

namespace {

// A failed copy keeps the old name: the refresh is only an update.
int32_t RefreshFrom(Drv_FCB* fcb, const FileDecl* decl) {
    // A name is updated only when its keep bit is clear and the declaration gives a length other
    // than 0, so an absent text never erases the current one.
    if (!(fcb->refreshBlockers & FCB_KEEP_NAME) && decl->nameLen != 0)
        QVL_REPLACE_TEXT(fcb->name, decl->name, decl->nameLen);
    if (!(fcb->refreshBlockers & FCB_KEEP_OWNER) && decl->ownerLen != 0)
        QVL_REPLACE_TEXT(fcb->owner, decl->owner, decl->ownerLen);
    if (!(fcb->refreshBlockers & FCB_KEEP_DRIVER_STRING) && decl->driverStringLen != 0)
        QVL_REPLACE_TEXT(fcb->driverString, decl->driverString, decl->driverStringLen);
    return err::kNone;
}

}  // namespace

// The result is dropped on purpose of the update rule above: when a copy fails, that name and
// those after it stay as they were.
void RefreshNames(Drv_FCB* fcb) {
    if (fcb->decl != nullptr) RefreshFrom(fcb, fcb->decl);
}

namespace {

// Whole-name, case-insensitive match of text[0..n) against a field name.
bool NameMatches(const char* text, uint32_t n, const char* name) {
    if (name == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) {
        // Stops at the end of a shorter name, so the comparison never reads beyond its terminator.
        if (name[i] == '\0') return false;
        if (Orv_isftoupper(static_cast<uint8_t>(text[i])) !=
            Orv_isftoupper(static_cast<uint8_t>(name[i])))
            return false;
    }
    // The name must end where the text does; otherwise "NAM" would match "NAME".
    return name[n] == '\0';
}

// Parses the list; with `out` null only checks and counts.
int32_t ParseComponents(const Drv_FCB* fcb, const char* list, KeyComponent* out, uint32_t* count) {
    // Takes items separated by commas, each with an optional sign: "-NAME, CITY" gives NAME
    // descending and CITY ascending. Spaces are skipped only before the sign, so one after a name
    // belongs to that name. *count is written only on success.
    uint32_t n = 0;
    const char* p = list;
    for (;;) {
        while (*p == ' ') ++p;
        uint32_t descending = 0;
        if (*p == '-' || *p == '+') descending = *p++ == '-';
        const char* end = std::strchr(p, ',');
        const uint32_t len = static_cast<uint32_t>(end != nullptr ? end - p : std::strlen(p));
        // Rejects an empty list, a doubled comma and a trailing comma, so a successful parse
        // yields at least one component.
        if (len == 0) return err::kBadComponentList;
        Drv_FLD* match = nullptr;
        for (uint32_t f = 0; f < fcb->nFields && match == nullptr; ++f)
            if (NameMatches(p, len, fcb->fields[f].name)) match = &fcb->fields[f];
        if (match == nullptr) return err::kBadComponentList;
        if (out != nullptr) out[n] = {match, descending};
        ++n;
        if (end == nullptr) break;
        p = end + 1;
    }
    *count = n;
    return err::kNone;
}

}  // namespace

// Parses twice, first to check and count, then to fill an array of exactly that size. The key
// keeps its old components until the new array is complete, so a bad list or failed allocation
// changes nothing. A null list is reported as kNoMemory.
int32_t SetKeyComponents(Drv_FCB* fcb, Drv_KCB* kcb, const char* list) {
    if (list == nullptr) return err::kNoMemory;
    uint32_t count = 0;
    int32_t e = ParseComponents(fcb, list, nullptr, &count);
    if (e != err::kNone) return e;
    auto* components = static_cast<KeyComponent*>(Orv_Alloc(count * sizeof(KeyComponent)));
    if (components == nullptr) return err::kNoMemory;
    ParseComponents(fcb, list, components, &count);
    Orv_Free(kcb->components);
    kcb->components = components;
    kcb->nComponents = count;
    return err::kNone;
}

}  // namespace qvl
