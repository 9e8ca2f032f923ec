#include "tables/definition.h"

#include <cstring>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "host/runtime.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"

namespace qvl::tables {
namespace {

constexpr const char kNewerVersionText[] =
    "You are attempting to open a newer Quorvel file format than the driver supports";
constexpr int32_t kNewerVersionMessage = 210101;
constexpr int32_t kVersionSubCode = 101;

// The block-wise reader and writer of one table's definition stream.
class Stream {
  public:
    Stream(StoreFile& file, uint32_t tableStored, DefinitionDirection direction)
        : file_(file), direction_(direction) {
        std::memcpy(key_, &tableStored, 4);
        key_[4] = kKindDefinition;
        if (direction != DefinitionDirection::kWrite) Load();
    }

    uint8_t ReadByte() {
        if (pos_ == kDefinitionBlockSize) Load();
        return buf_[pos_++];
    }
    void WriteByte(uint8_t b) {
        if (pos_ == kDefinitionBlockSize) Flush();
        buf_[pos_++] = b;
    }
    // Stores the bytes written since the last flush as the next block.
    void Flush() {
        SetBlockKey();
        Record* r = NewRecord(kDefinitionKeyLength, pos_);
        std::memcpy(r->Bytes(), key_, kDefinitionKeyLength);
        std::memcpy(r->Data(), buf_, pos_);
        InsertRecord(file_, r);
        ++block_;
        pos_ = 0;
    }
    DefinitionDirection direction() const { return direction_; }

  private:
    void SetBlockKey() {
        key_[5] = static_cast<uint8_t>(block_);
        key_[6] = static_cast<uint8_t>(block_ >> 8);
    }
    void Load() {
        SetBlockKey();
        std::memset(buf_, 0, sizeof buf_);
        if (const Record* r = FindExact(file_, key_, kDefinitionKeyLength)) {
            const uint32_t n =
                r->DataLength() < kDefinitionBlockSize ? r->DataLength() : kDefinitionBlockSize;
            std::memcpy(buf_, r->Data(), n);
        }
        pos_ = 0;
        ++block_;
    }

    StoreFile& file_;
    DefinitionDirection direction_;
    uint8_t key_[kDefinitionKeyLength] = {};
    uint8_t buf_[kDefinitionBlockSize] = {};
    uint32_t pos_ = 0;
    uint16_t block_ = 0;
};

// One item in the stream's direction. In compare direction the return value says whether the
// stored item differs from the descriptor's value; in the other directions it is false.
bool Byte(Stream& s, uint8_t& value) {
    switch (s.direction()) {
        case DefinitionDirection::kWrite:
            s.WriteByte(value);
            return false;
        case DefinitionDirection::kCompare:
            return s.ReadByte() != value;
        case DefinitionDirection::kRead:
            value = s.ReadByte();
            return false;
    }
    return false;
}

bool Short(Stream& s, uint32_t& value) {
    switch (s.direction()) {
        case DefinitionDirection::kWrite:
            s.WriteByte(static_cast<uint8_t>(value));
            s.WriteByte(static_cast<uint8_t>(value >> 8));
            return false;
        case DefinitionDirection::kCompare: {
            uint32_t stored = s.ReadByte();
            stored |= uint32_t{s.ReadByte()} << 8;
            return stored != value;  // compared with all 32 bits of the descriptor
        }
        case DefinitionDirection::kRead: {
            uint32_t stored = s.ReadByte();
            stored |= uint32_t{s.ReadByte()} << 8;
            value = stored;
            return false;
        }
    }
    return false;
}

// The descriptors are byte-packed, so their fields are copied through a local rather than
// bound by reference.
#define QVL_SHORT_ITEM(s, field)                           \
    ([&]() {                                               \
        uint32_t v_ = static_cast<uint32_t>(field);        \
        const bool d_ = Short(s, v_);                      \
        if ((s).direction() == DefinitionDirection::kRead) \
            field = static_cast<decltype(field)>(v_);      \
        return d_;                                         \
    }())
#define QVL_TEXT_ITEM(s, field) \
    do {                        \
        char* t_ = (field);     \
        Text(s, t_);            \
        (field) = t_;           \
    } while (false)

// Reads a stored text: its bytes up to the terminating zero, or empty / absent. The bytes go
// into `out` (grown with Orv_Realloc) unless out is null; returns false for an absent text.
bool ReadText(Stream& s, char** out) {
    uint8_t b = s.ReadByte();
    if (b == 0) {
        const bool absent = s.ReadByte() != 0;
        if (out != nullptr) *out = absent ? nullptr : static_cast<char*>(Orv_Alloc(1));
        return !absent;
    }
    uint32_t len = 0, cap = 16;
    char* text = out != nullptr ? static_cast<char*>(Orv_Alloc(cap)) : nullptr;
    while (b != 0) {
        if (text != nullptr) {
            if (len + 1 >= cap) {
                cap *= 2;
                text = static_cast<char*>(Orv_Realloc(text, cap));
            }
            text[len] = static_cast<char>(b);
        }
        ++len;
        b = s.ReadByte();
    }
    if (text != nullptr) text[len] = 0;
    if (out != nullptr) *out = text;
    return true;
}

// Texts never raise an error; a compare only walks past the stored text.
void Text(Stream& s, char*& value) {
    switch (s.direction()) {
        case DefinitionDirection::kWrite:
            if (value == nullptr) {
                s.WriteByte(0);
                s.WriteByte(1);
            } else if (value[0] == 0) {
                s.WriteByte(0);
                s.WriteByte(0);
            } else {
                for (const char* p = value; *p != 0; ++p) s.WriteByte(static_cast<uint8_t>(*p));
                s.WriteByte(0);
            }
            return;
        case DefinitionDirection::kCompare:
            ReadText(s, nullptr);
            return;
        case DefinitionDirection::kRead:
            ReadText(s, &value);
            return;
    }
}

bool IsDecimal(uint8_t type) {
    return type == TYPE_DECIMAL || type == TYPE_DECIMAL_B;
}
bool IsString(uint8_t type) {
    return type == TYPE_TEXT || type == TYPE_ZTEXT || type == TYPE_CTEXT;
}

uint32_t ComputeVersion(const Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nMemos; ++i)
        if (fcb.memos[i].flags & MEMO_BLOB) return 2;
    return 1;
}

int32_t VersionError() {
    const char* text = Orv_IsfGetMsg(kNewerVersionMessage);
    return DFSetFileerror(kVersionSubCode, "VERSION", text != nullptr ? text : kNewerVersionText);
}

// Frees descriptor tables that a read replaces (only what a read or a binding hangs on them).
void FreeDescriptors(Drv_FCB& fcb) {
    for (uint32_t i = 0; i < fcb.nFields && fcb.fields != nullptr; ++i) {
        Drv_FLD& f = fcb.fields[i];
        Orv_Free(f.name != f.label && f.name != f.extName ? f.name : nullptr);
        Orv_Free(f.label);
        Orv_Free(f.extName);
        if (IsString(f.type)) Orv_Free(f.aux);
    }
    for (uint32_t i = 0; i < fcb.nKeys && fcb.keys != nullptr; ++i) {
        Orv_Free(fcb.keys[i].name);
        Orv_Free(fcb.keys[i].extName);
        Orv_Free(fcb.keys[i].components);
        // The program's key must not keep pointing at a freed descriptor.
        if (fcb.keys[i].decl != nullptr && fcb.keys[i].decl->kcb == &fcb.keys[i])
            fcb.keys[i].decl->kcb = nullptr;
    }
    for (uint32_t i = 0; i < fcb.nMemos && fcb.memos != nullptr; ++i) {
        Drv_MCB& m = fcb.memos[i];
        Orv_Free(m.name);
        Orv_Free(m.extName);
        if (m.decl != nullptr && m.decl->buffer == m.buffer) m.decl->buffer = nullptr;
        if (m.decl != nullptr && m.decl->mcb == &m) m.decl->mcb = nullptr;
        Orv_Free(m.buffer);
        Orv_Free(m.watchCopy);
    }
    Orv_Free(fcb.fields);
    Orv_Free(fcb.keys);
    Orv_Free(fcb.memos);
    fcb.fields = nullptr;
    fcb.keys = nullptr;
    fcb.memos = nullptr;
    fcb.nFields = fcb.nKeys = fcb.nMemos = 0;
}

int32_t FieldItems(Stream& s, Drv_FCB& fcb, Drv_FLD& f) {
    const bool compare = s.direction() == DefinitionDirection::kCompare;
    if (Byte(s, f.type)) return DFSetFielderror(&f, 0, "TYPE", nullptr);
    QVL_SHORT_ITEM(s, f.offset);
    // The field's name is its external name, or its label when that is empty; a read stores the
    // one name as both the name and the label.
    if (s.direction() == DefinitionDirection::kRead) {
        QVL_TEXT_ITEM(s, f.name);
        f.label = f.name != nullptr ? Orv_StrDup(f.name) : nullptr;
        f.nameFromLabel = 1;
    } else {
        QVL_TEXT_ITEM(s, f.name);
    }
    if (QVL_SHORT_ITEM(s, f.elements)) return DFSetFielderror(&f, 0, "DIM", nullptr);
    if (QVL_SHORT_ITEM(s, f.totalSize)) return DFSetFielderror(&f, 0, "SIZE", nullptr);
    if (QVL_SHORT_ITEM(s, f.overlays)) return DFSetFielderror(&f, 0, "OVER", nullptr);
    QVL_SHORT_ITEM(s, f.number);
    if (IsDecimal(f.type)) {
        // The places raise "SIZE" and the element size "PLACES".
        const bool placesDiffer = Byte(s, f.u.decimal.places);
        if (compare && placesDiffer && fcb.noDecimalCheck == 0)
            return DFSetFielderror(&f, 0, "SIZE", nullptr);
        const bool sizeDiffers = Byte(s, f.u.decimal.elemSize);
        if (compare && sizeDiffers && fcb.noDecimalCheck == 0)
            return DFSetFielderror(&f, 0, "PLACES", nullptr);
    } else if (IsString(f.type)) {
        QVL_SHORT_ITEM(s, f.u.stringSize);
        QVL_TEXT_ITEM(s, f.aux);
    }
    return 0;
}

int32_t MemoItems(Stream& s, Drv_MCB& m) {
    QVL_TEXT_ITEM(s, m.name);
    QVL_TEXT_ITEM(s, m.extName);
    const bool sizeDiffers = QVL_SHORT_ITEM(s, m.size);
    if (s.direction() == DefinitionDirection::kCompare) {
        // The flags follow the size in the stream; read them before judging the size so that
        // a BLOB is recognised by the declaration's own flags.
        uint32_t stored = s.ReadByte();
        stored |= uint32_t{s.ReadByte()} << 8;
        if (sizeDiffers && (m.flags & MEMO_BLOB) == 0)
            return DFSetMemoerror(&m, 0, "SIZE", nullptr);
        if ((stored ^ m.flags) & MEMO_BINARY) return DFSetMemoerror(&m, 0, "BINARY", nullptr);
        return 0;
    }
    QVL_SHORT_ITEM(s, m.flags);
    return 0;
}

int32_t KeyItems(Stream& s, Drv_FCB& fcb, Drv_KCB& k) {
    const DefinitionDirection d = s.direction();
    QVL_TEXT_ITEM(s, k.name);
    QVL_TEXT_ITEM(s, k.extName);
    if (d == DefinitionDirection::kCompare) {
        const uint8_t stored = s.ReadByte();
        if ((stored ^ k.flags) & ~uint8_t{0x10}) return DFSetKeyerror(&k, 0, "ATTRIBUTE", nullptr);
    } else {
        Byte(s, k.flags);
    }
    if (QVL_SHORT_ITEM(s, k.nComponents)) return DFSetKeyerror(&k, 0, "FIELDS", nullptr);
    if (d == DefinitionDirection::kRead) {
        k.components = static_cast<KeyComponent*>(
            k.nComponents != 0 ? Orv_Alloc(k.nComponents * sizeof(KeyComponent)) : nullptr);
        if (k.nComponents != 0 && k.components == nullptr) return err::kNoMemory;
    }
    for (uint32_t c = 0; c < k.nComponents; ++c) {
        KeyComponent& comp = k.components[c];
        uint32_t fieldNumber =
            d == DefinitionDirection::kRead ? 0 : static_cast<uint32_t>(comp.field - fcb.fields);
        if (Short(s, fieldNumber))
            return DFSetComponentError(&k, static_cast<int32_t>(c), 0, "FIELD", nullptr);
        if (d == DefinitionDirection::kRead)
            comp.field = fieldNumber < fcb.nFields ? &fcb.fields[fieldNumber] : nullptr;
        if (Short(s, comp.descending))
            return DFSetComponentError(&k, static_cast<int32_t>(c), 0, "ASCENDING", nullptr);
    }
    if (d == DefinitionDirection::kRead) {
        // A component naming a field the definition does not have leaves the key without
        // components rather than with a dangling one.
        for (uint32_t c = 0; c < k.nComponents; ++c)
            if (k.components[c].field == nullptr) {
                Orv_Free(k.components);
                k.components = nullptr;
                k.nComponents = 0;
                break;
            }
    }
    return 0;
}

}  // namespace

int32_t ProcessDefinition(Drv_FCB& fcb, DefinitionDirection direction) {
    Stream s(*fcb.file, fcb.tableNumber, direction);
    const bool compare = direction == DefinitionDirection::kCompare;
    const bool read = direction == DefinitionDirection::kRead;

    // 1. Version: only a version newer than this driver knows is refused.
    if (compare || read) {
        uint32_t stored = s.ReadByte();
        stored |= uint32_t{s.ReadByte()} << 8;
        if (compare && stored > kHighestDefinitionVersion) return VersionError();
    } else {
        uint32_t version = ComputeVersion(fcb);
        Short(s, version);
    }

    // 2..5. Record length and the three counts.
    QVL_SHORT_ITEM(s, fcb.recordLen);
    uint32_t nFields = fcb.nFields, nMemos = fcb.nMemos, nKeys = fcb.nKeys;
    if (Short(s, nFields)) return DFSetFileerror(0, "FIELDS", nullptr);
    if (Short(s, nMemos)) return DFSetFileerror(0, "MEMOS", nullptr);
    if (Short(s, nKeys)) return DFSetFileerror(0, "KEYS", nullptr);

    if (read) {
        FreeDescriptors(fcb);
        fcb.fields =
            static_cast<Drv_FLD*>(nFields ? Orv_Alloc(nFields * sizeof(Drv_FLD)) : nullptr);
        fcb.memos = static_cast<Drv_MCB*>(nMemos ? Orv_Alloc(nMemos * sizeof(Drv_MCB)) : nullptr);
        fcb.keys = static_cast<Drv_KCB*>(nKeys ? Orv_Alloc(nKeys * sizeof(Drv_KCB)) : nullptr);
        if ((nFields && !fcb.fields) || (nMemos && !fcb.memos) || (nKeys && !fcb.keys)) {
            FreeDescriptors(fcb);
            return err::kNoMemory;
        }
        fcb.nFields = nFields;
        fcb.nMemos = nMemos;
        fcb.nKeys = nKeys;
    }

    for (uint32_t i = 0; i < fcb.nFields; ++i)
        if (const int32_t e = FieldItems(s, fcb, fcb.fields[i])) return e;
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        Drv_MCB& m = fcb.memos[i];
        if (const int32_t e = MemoItems(s, m)) return e;
        if (read) {
            m.fcb = &fcb;
            if ((m.flags & MEMO_BLOB) == 0 && m.size != 0) {
                m.buffer = static_cast<char*>(Orv_Alloc(m.size));
                if (m.buffer != nullptr) std::memset(m.buffer, ' ', m.size);
            }
        }
    }
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        Drv_KCB& k = fcb.keys[i];
        if (read) {
            k.fcb = &fcb;
            k.index = i;
            k.fileKeyNumber = i;
        }
        if (const int32_t e = KeyItems(s, fcb, k)) return e;
    }

    if (direction == DefinitionDirection::kWrite) s.Flush();
    return 0;
}

}  // namespace qvl::tables
