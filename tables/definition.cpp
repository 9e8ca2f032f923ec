#include "tables/definition.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "tables/descriptors.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tables/stored_definition.h"

namespace qvl::tables {
namespace {

constexpr const char kNewerVersionText[] =
    "You are attempting to open a newer Quorvel file format than the driver supports";
constexpr int32_t kNewerVersionMessage = 210101;
constexpr int32_t kVersionSubCode = 101;

using Bytes = std::vector<uint8_t>;

// The key of definition block n of a table (its number as stored).
void BlockKey(uint8_t* key, uint32_t tableStored, uint32_t n) {
    std::memcpy(key, &tableStored, 4);
    key[4] = kKindDefinition;
    key[5] = static_cast<uint8_t>(n);
    key[6] = static_cast<uint8_t>(n >> 8);
}

// The table's definition blocks 0..n, up to the first that is missing.
std::vector<Bytes> LoadBlocks(StoreFile& file, uint32_t tableStored) {
    std::vector<Bytes> blocks;
    uint8_t key[kDefinitionKeyLength];
    for (uint32_t n = 0; n <= 0xFFFF; ++n) {
        BlockKey(key, tableStored, n);
        const Record* r = FindExact(file, key, kDefinitionKeyLength);
        if (r == nullptr) break;
        blocks.emplace_back(r->Data(), r->Data() + r->DataLength());
    }
    return blocks;
}

// Stores the stream as blocks of 512 bytes; the last holds the rest (512 when the stream fills
// its last block exactly).
void StoreBlocks(StoreFile& file, uint32_t tableStored, const Bytes& stream) {
    for (uint32_t at = 0, n = 0; at < stream.size(); at += kDefinitionBlockSize, ++n) {
        const uint32_t size =
            std::min<uint32_t>(kDefinitionBlockSize, static_cast<uint32_t>(stream.size()) - at);
        Record* r = NewRecord(kDefinitionKeyLength, size);
        BlockKey(r->Bytes(), tableStored, n);
        std::memcpy(r->Data(), stream.data() + at, size);
        InsertRecord(file, r);
    }
}

bool IsDecimal(uint8_t type) {
    return type == TYPE_DECIMAL || type == TYPE_DECIMAL_B;
}
bool IsString(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT;
}

std::string TextOf(const char* text, bool* absent) {
    *absent = text == nullptr;
    return text != nullptr ? std::string(text) : std::string();
}

// A copy owned by the descriptor (Orv_Alloc), or null for an absent text.
char* CopyText(const std::string& text, bool absent) {
    if (absent) return nullptr;
    char* copy = static_cast<char*>(Orv_Alloc(static_cast<uint32_t>(text.size()) + 1));
    if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The definition the descriptors declare: version 2 when a memo is a BLOB, else 1.
Definition FromDescriptors(const Drv_FCB& fcb) {
    Definition d;
    d.version = 1;
    d.recordLength = fcb.recordLen;
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        const Drv_FLD& f = fcb.fields[i];
        FieldDef& o = d.fields.emplace_back();
        o.type = f.type;
        o.offset = f.offset;
        o.name = TextOf(f.name, &o.nameAbsent);
        o.elements = f.elements;
        o.size = f.totalSize;
        o.overlays = f.overlays;
        o.number = f.number;
        if (IsDecimal(f.type)) {
            o.places = f.u.decimal.places;
            o.elemSize = f.u.decimal.elemSize;
        } else if (IsString(f.type)) {
            o.elemSize = f.u.stringSize;
            o.aux = TextOf(f.aux, &o.auxAbsent);
        }
    }
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        const Drv_MCB& m = fcb.memos[i];
        MemoDef& o = d.memos.emplace_back();
        o.name = TextOf(m.name, &o.nameAbsent);
        o.extName = TextOf(m.extName, &o.extNameAbsent);
        o.size = m.size;
        o.flags = m.flags;
        if (m.flags & MEMO_BLOB) d.version = 2;
    }
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        const Drv_KCB& k = fcb.keys[i];
        KeyDef& o = d.keys.emplace_back();
        o.name = TextOf(k.name, &o.nameAbsent);
        o.extName = TextOf(k.extName, &o.extNameAbsent);
        o.attributes = k.flags;
        for (uint32_t c = 0; c < k.nComponents; ++c)
            o.components.push_back({static_cast<uint32_t>(k.components[c].field - fcb.fields),
                                    k.components[c].descending});
    }
    return d;
}

int32_t VersionError() {
    const char* text = Orv_IsfGetMsg(kNewerVersionMessage);
    return DFSetFileerror(kVersionSubCode, "VERSION", text != nullptr ? text : kNewerVersionText);
}

// Compares the stored definition with the declaration, item by item in stream order; the first
// difference that matters is the result (see the table in the header). Every number is compared
// with all 32 bits of the descriptor, so a declared value above 65535 never matches. Items the
// stream lacks (it ends before them) compare as zeros, as a missing block reads.
int32_t Compare(const Definition& stored, Drv_FCB& fcb) {
    if (stored.version > kHighestDefinitionVersion) return VersionError();
    if (stored.fieldCount != fcb.nFields) return DFSetFileerror(0, "FIELDS", nullptr);
    if (stored.memoCount != fcb.nMemos) return DFSetFileerror(0, "MEMOS", nullptr);
    if (stored.keyCount != fcb.nKeys) return DFSetFileerror(0, "KEYS", nullptr);
    FieldDef noField;
    noField.elements = 0;
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        Drv_FLD& f = fcb.fields[i];
        const FieldDef& s = i < stored.fields.size() ? stored.fields[i] : noField;
        if (s.type != f.type) return DFSetFielderror(&f, 0, "TYPE", nullptr);
        if (s.elements != f.elements) return DFSetFielderror(&f, 0, "DIM", nullptr);
        if (s.size != f.totalSize) return DFSetFielderror(&f, 0, "SIZE", nullptr);
        if (s.overlays != f.overlays) return DFSetFielderror(&f, 0, "OVER", nullptr);
        // The places raise "SIZE" and the element size "PLACES".
        if (IsDecimal(f.type) && fcb.noDecimalCheck == 0) {
            if (s.places != f.u.decimal.places) return DFSetFielderror(&f, 0, "SIZE", nullptr);
            if (s.elemSize != f.u.decimal.elemSize)
                return DFSetFielderror(&f, 0, "PLACES", nullptr);
        }
    }
    const MemoDef noMemo;
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        const MemoDef& s = i < stored.memos.size() ? stored.memos[i] : noMemo;
        // A BLOB is recognised by the declaration's own flags.
        if (s.size != m.size && (m.flags & MEMO_BLOB) == 0)
            return DFSetMemoerror(&m, 0, "SIZE", nullptr);
        if ((s.flags ^ m.flags) & MEMO_BINARY) return DFSetMemoerror(&m, 0, "BINARY", nullptr);
    }
    const KeyDef noKey;
    const KeyComponentDef noComponent;
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        const KeyDef& s = i < stored.keys.size() ? stored.keys[i] : noKey;
        if ((s.attributes ^ k.flags) & ~uint8_t{0x10})
            return DFSetKeyerror(&k, 0, "ATTRIBUTE", nullptr);
        if (s.componentCount != k.nComponents) return DFSetKeyerror(&k, 0, "FIELDS", nullptr);
        for (uint32_t c = 0; c < k.nComponents; ++c) {
            const KeyComponentDef& sc = c < s.components.size() ? s.components[c] : noComponent;
            const KeyComponent& comp = k.components[c];
            if (sc.field != static_cast<uint32_t>(comp.field - fcb.fields))
                return DFSetComponentError(&k, static_cast<int32_t>(c), 0, "FIELD", nullptr);
            if (sc.descending != comp.descending)
                return DFSetComponentError(&k, static_cast<int32_t>(c), 0, "ASCENDING", nullptr);
        }
    }
    return 0;
}

// The stored definition keeps each field's offset, size and overlay flag but not the layout's
// levels: the structure a field belongs to and the field an overlay lies over are found again
// from the offsets, as a declaration places them. A field starts a level's next free byte or
// overlays an earlier field of its level at the same offset; a structure holds the fields that
// follow it until its bytes are used up, and an overlay after that belongs to the structure
// only when the level around it has no field at that offset.
void RestoreLevels(Drv_FCB& fcb) {
    struct Level {
        Drv_FLD* group;  // null for the record
        uint32_t start, end, next;
        uint32_t members = 0;
        std::map<uint32_t, uint32_t> firstAt;  // offset -> the first member's item number there
    };
    auto itemAt = [](const Level& l, uint32_t offset) -> uint32_t {
        const auto it = l.firstAt.find(offset);
        return it != l.firstAt.end() ? it->second : 0;
    };
    std::vector<Level> levels(1);
    levels[0] = {nullptr, 0, ~uint32_t{0}, 0, 0, {}};
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        Drv_FLD& f = fcb.fields[i];
        // The descriptors are byte-packed: their members are read by value, never bound.
        const uint32_t offset = f.offset;
        f.subFields = 0;
        f.overlaidItem = 0;
        while (levels.size() > 1) {
            const Level& l = levels.back();
            const bool inside = offset >= l.start && offset < l.end;
            const bool full = l.next >= l.end;
            const bool overlayHere = f.overlays && itemAt(l, offset) != 0 &&
                                     itemAt(levels[levels.size() - 2], offset) == 0;
            if (inside && (!full || overlayHere)) break;
            levels.back().group->subFields = levels.back().members;
            levels.pop_back();
        }
        Level& l = levels.back();
        if (offset < l.next)
            f.overlaidItem = itemAt(l, offset);
        else
            l.next = offset + f.totalSize;
        ++l.members;
        l.firstAt.emplace(offset, i + 1);
        if (f.type == TYPE_STRUCT)
            levels.push_back({&f, offset, offset + f.totalSize, offset, 0, {}});
    }
    for (size_t n = levels.size(); n > 1; --n)
        levels[n - 1].group->subFields = levels[n - 1].members;
}

// Builds new descriptor tables from the stored definition (the items the stream has).
int32_t Read(const Definition& stored, Drv_FCB& fcb) {
    FreeDescriptors(fcb);
    fcb.recordLen = stored.recordLength;
    const uint32_t nFields = static_cast<uint32_t>(stored.fields.size());
    const uint32_t nMemos = static_cast<uint32_t>(stored.memos.size());
    const uint32_t nKeys = static_cast<uint32_t>(stored.keys.size());
    fcb.fields = static_cast<Drv_FLD*>(nFields ? Orv_Alloc(nFields * sizeof(Drv_FLD)) : nullptr);
    fcb.memos = static_cast<Drv_MCB*>(nMemos ? Orv_Alloc(nMemos * sizeof(Drv_MCB)) : nullptr);
    fcb.keys = static_cast<Drv_KCB*>(nKeys ? Orv_Alloc(nKeys * sizeof(Drv_KCB)) : nullptr);
    if ((nFields && !fcb.fields) || (nMemos && !fcb.memos) || (nKeys && !fcb.keys)) {
        FreeDescriptors(fcb);
        return err::kNoMemory;
    }
    fcb.nFields = nFields;
    fcb.nMemos = nMemos;
    fcb.nKeys = nKeys;
    for (uint32_t i = 0; i < nFields; ++i) {
        const FieldDef& s = stored.fields[i];
        Drv_FLD& f = fcb.fields[i];
        f.type = s.type;
        f.offset = s.offset;
        // The field's one stored name serves as both its name and its label.
        f.name = CopyText(s.name, s.nameAbsent);
        f.label = f.name != nullptr ? Orv_StrDup(f.name) : nullptr;
        f.nameFromLabel = 1;
        f.elements = s.elements;
        f.totalSize = s.size;
        f.overlays = s.overlays;
        f.number = s.number;
        if (IsDecimal(s.type)) {
            f.u.decimal.places = s.places;
            f.u.decimal.elemSize = static_cast<uint8_t>(s.elemSize);
        } else if (IsString(s.type)) {
            f.u.stringSize = s.elemSize;
            f.aux = CopyText(s.aux, s.auxAbsent);
        }
    }
    RestoreLevels(fcb);
    for (uint32_t i = 0; i < nMemos; ++i) {
        const MemoDef& s = stored.memos[i];
        Drv_MCB& m = fcb.memos[i];
        m.name = CopyText(s.name, s.nameAbsent);
        m.extName = CopyText(s.extName, s.extNameAbsent);
        m.size = s.size;
        m.flags = s.flags;
        m.fcb = &fcb;
        if ((m.flags & MEMO_BLOB) == 0 && m.size != 0) {
            m.buffer = static_cast<char*>(Orv_Alloc(m.size));
            if (m.buffer != nullptr) std::memset(m.buffer, ' ', m.size);
        }
    }
    for (uint32_t i = 0; i < nKeys; ++i) {
        const KeyDef& s = stored.keys[i];
        Drv_KCB& k = fcb.keys[i];
        k.fcb = &fcb;
        k.index = i;
        k.fileKeyNumber = i;
        k.name = CopyText(s.name, s.nameAbsent);
        k.extName = CopyText(s.extName, s.extNameAbsent);
        k.flags = s.attributes;
        // A component naming a field the definition does not have leaves the key without
        // components rather than with a dangling one.
        bool dangling = false;
        for (const KeyComponentDef& c : s.components) dangling = dangling || c.field >= nFields;
        if (dangling || s.components.empty()) continue;
        const uint32_t n = static_cast<uint32_t>(s.components.size());
        k.components = static_cast<KeyComponent*>(Orv_Alloc(n * sizeof(KeyComponent)));
        if (k.components == nullptr) return err::kNoMemory;
        k.nComponents = n;
        for (uint32_t c = 0; c < n; ++c)
            k.components[c] = {&fcb.fields[s.components[c].field], s.components[c].descending};
    }
    return 0;
}

}  // namespace

int32_t ProcessDefinition(Drv_FCB& fcb, DefinitionDirection direction) {
    StoreFile& file = *fcb.file;
    if (direction == DefinitionDirection::kWrite) {
        StoreBlocks(file, fcb.tableNumber, EncodeDefinition(FromDescriptors(fcb)));
        return 0;
    }
    const Definition stored = ParseDefinition(LoadBlocks(file, fcb.tableNumber));
    return direction == DefinitionDirection::kCompare ? Compare(stored, fcb) : Read(stored, fcb);
}

}  // namespace qvl::tables
