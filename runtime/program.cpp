// The program side: file declarations built at run time in the same form a compiled program
// gives them to the driver, the driver loader and the statement helper.
#include "host/program.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace qvl::orv {
namespace {

// Size in bytes of each name variable. StoreName uses at most 254 of them for text, which leaves
// room for a length byte in front and a zero at the end.
constexpr std::uint32_t kNameVar = 256;  // size of each name variable

// Ignores case. A null or empty name matches nothing, so fields and keys without an external name
// are not found through an empty lookup.
bool SameName(const std::string& a, const char* b) {
    if (!b) return false;
    std::size_t n = std::strlen(b);
    if (a.size() != n || n == 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Writes a name in one of three forms and sets its length slot to match. Form -2 puts a length
// byte first and stores -2, form -1 stores -1, and form 0 stores the byte count. "abc" thus
// becomes 03 'a' 'b' 'c' with -2, or 'a' 'b' 'c' with -1 or 3. Text beyond 254 bytes is cut.
void StoreName(char* var, std::int32_t* len, std::int32_t form, const char* text) {
    std::size_t n = text ? std::strlen(text) : 0;
    if (n > kNameVar - 2) n = kNameVar - 2;
    // Clearing the whole variable supplies the terminating zero and removes the rest of a longer
    // earlier name.
    std::memset(var, 0, kNameVar);
    if (form == -2) {
        var[0] = static_cast<char>(n);
        std::memcpy(var + 1, text, n);
        *len = -2;
    } else {
        if (n) std::memcpy(var, text, n);
        *len = form == -1 ? -1 : static_cast<std::int32_t>(n);
    }
}

bool IsIntType(std::uint8_t t) {
    // The range test relies on the type codes between TYPE_UINT8 and TYPE_UINT32 all being
    // integers; a code added in between would be accepted too.
    return (t >= TYPE_UINT8 && t <= TYPE_UINT32) || t == TYPE_OPAQUE_15 || t == TYPE_OPAQUE_18 ||
           t == TYPE_OPAQUE_1B;
}
bool IsSigned(std::uint8_t t) {
    return t == TYPE_INT16 || t == TYPE_INT32;
}
bool IsDecimal(std::uint8_t t) {
    return t == TYPE_DECIMAL || t == TYPE_DECIMAL_B;
}

// Product of the dimensions. A field without dimensions has one element; a zero dimension gives
// none, and At then rejects every index.
std::uint32_t Elements(const FieldInfo& f) {
    std::uint32_t n = 1;
    for (std::uint8_t i = 0; i < f.nDims; ++i) n *= f.dims[i];
    return n;
}

}  // namespace

// ---- builder ----

struct FieldDraft {
    // over names an earlier field whose offset this one takes; Build resolves it, so an unknown
    // name is reported there and not at the call.
    std::string label, ext, aux, over;
    std::uint8_t type = 0;
    std::uint32_t elemSize = 0;
    std::uint8_t places = 0;
    std::vector<std::uint32_t> dims;
    // Takes precedence over the over name when both are given.
    bool explicitOffset = false;
    std::uint32_t offset = 0;
    // An index rather than a pointer, because the fields vector reallocates as it grows; -1 marks
    // the top level.
    int parent = -1;  // draft index of the enclosing structure
    // Counts direct members; those of nested structures count for their own parent.
    std::uint32_t subFields = 0;
};

struct KeyDraft {
    std::string name, ext;
    std::uint32_t flags = 0;
    std::vector<std::int32_t> components;
};

struct MemoDraft {
    std::string name, ext;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;
};

// Collects the description until Build. The calls report no errors themselves: the first one is
// kept in fault, and Build turns it into a single message.
struct FileBuilder::Impl {
    std::string name, owner, driver;
    std::uint8_t attributes = 0;
    std::int32_t form = -1;
    bool layout = true;
    std::uint32_t recordLength = 0;
    std::vector<FieldDraft> fields;
    // Works as a stack of draft indexes, the innermost structure last.
    std::vector<int> open;  // enclosing structures being built
    std::vector<KeyDraft> keys;
    std::vector<MemoDraft> memos;
    std::string fault;  // first description error

    // Target of the modifier calls: the field added last. After EndGroup that is the group's last
    // member, not the group, so modifiers meant for a group must directly follow Group.
    FieldDraft* last() { return fields.empty() ? nullptr : &fields.back(); }
    void Fail(const char* what) {
        if (fault.empty()) fault = what;
    }
};

// Owns everything the FileDecl points to. The driver-facing structures hold raw pointers into
// these members, so the containers must not be resized once Build has filled them in.
struct Declaration::Impl {
    FileDecl fd{};
    char name[kNameVar]{}, owner[kNameVar]{}, driver[kNameVar]{};
    std::int32_t form = -1;
    std::deque<std::string> texts;  // stable storage of every text the structures point to
    std::vector<FieldInfo> items;
    ClassLayout layout{};
    std::vector<std::uint8_t> record;
    // Each key and memo starts on a 4-byte boundary, as a compiler would place them, so that
    // their 32-bit slots at +0x10 and +0x14 are aligned.
    struct alignas(4) KeySlot {
        KeyDecl k;
    };
    struct alignas(4) MemoSlot {
        MemoDecl m;
    };
    // Each slot wraps one KeyDecl; keyPtrs holds the addresses that the FileDecl hands out.
    std::vector<KeySlot> keys;
    std::vector<std::vector<std::int32_t>> components;
    std::vector<KeyDecl*> keyPtrs;
    std::vector<MemoSlot> memos;
    std::vector<MemoDecl*> memoPtrs;

    // Appending to a deque leaves references to its existing elements valid, so pointers returned
    // earlier survive. In a vector, growth would move short strings together with their
    // characters.
    char* Text(const std::string& s) {
        texts.push_back(s);
        return texts.back().data();
    }
    // Starts at 1 because item 0 describes the whole record. The first match in declaration order
    // wins, and number receives the same 1-based index.
    const FieldInfo* Find(const char* n, std::uint32_t* number) const {
        for (std::uint32_t i = 1; i < items.size(); ++i)
            if (SameName(items[i].label, n) || SameName(items[i].extName, n)) {
                if (number) *number = i;
                return &items[i];
            }
        return nullptr;
    }
    // Returns the address of one element, counted from 0: with offset 10 and size 4, element 3
    // lies at byte 22. An unknown name, an index past the dimensions or an end beyond the record
    // gives null. out is set on success alone, so callers must test the pointer before they use
    // the FieldInfo.
    std::uint8_t* At(const char* n, std::uint32_t element, const FieldInfo** out) {
        const FieldInfo* f = Find(n, nullptr);
        if (!f || element >= Elements(*f)) return nullptr;
        // Computed in 64 bits so that a large element number cannot wrap to a small offset.
        std::uint64_t at = f->offset + static_cast<std::uint64_t>(element) * f->elemSize;
        if (at + f->elemSize > record.size()) return nullptr;
        *out = f;
        return record.data() + at;
    }
};

FileBuilder::FileBuilder(const char* name) : impl_(new Impl) {
    impl_->name = name ? name : "";
}
FileBuilder::~FileBuilder() {
    delete impl_;
}

FileBuilder& FileBuilder::Owner(const char* owner) {
    impl_->owner = owner ? owner : "";
    return *this;
}
FileBuilder& FileBuilder::Driver(const char* driverString) {
    impl_->driver = driverString ? driverString : "";
    return *this;
}
FileBuilder& FileBuilder::Attributes(std::uint8_t attributes) {
    impl_->attributes = attributes;
    return *this;
}
FileBuilder& FileBuilder::TextForm(std::int32_t form) {
    // The bad value is still stored, but the recorded fault makes Build return null before it is
    // used.
    if (form != -1 && form != -2 && form != 0) impl_->Fail("TextForm: -1, -2 or 0");
    impl_->form = form;
    return *this;
}
// Build then leaves the FileDecl's layout pointer null. Access by field name through the
// Declaration still works, because the items are built either way.
FileBuilder& FileBuilder::NoLayout() {
    impl_->layout = false;
    return *this;
}
// Acts as a minimum: Build takes the larger of this length and the extent of the fields.
FileBuilder& FileBuilder::RecordLength(std::uint32_t length) {
    impl_->recordLength = length;
    return *this;
}

// Appends a field to the innermost open group. Size 0 selects the type's natural size, or stays 0
// when the type code is unknown.
FileBuilder& FileBuilder::Field(const char* label, std::uint8_t type, std::uint32_t elemSize) {
    FieldDraft f;
    f.label = label ? label : "";
    f.type = type;
    const TypeCodeInfo* info = FindTypeCode(type);
    f.elemSize = elemSize ? elemSize : (info ? info->naturalSize : 0);
    f.parent = impl_->open.empty() ? -1 : impl_->open.back();
    // Done before the push_back, which may move the parent.
    if (f.parent >= 0) ++impl_->fields[f.parent].subFields;
    impl_->fields.push_back(std::move(f));
    return *this;
}

FileBuilder& FileBuilder::Decimal(const char* label, std::uint32_t size, std::uint8_t places) {
    Field(label, TYPE_DECIMAL, size);
    impl_->last()->places = places;
    return *this;
}

// Opens a structure; fields added until the matching EndGroup become its members. Its size is
// given as 0 here and worked out by Build.
FileBuilder& FileBuilder::Group(const char* label) {
    Field(label, TYPE_STRUCT, 0);
    impl_->open.push_back(static_cast<int>(impl_->fields.size() - 1));
    return *this;
}

FileBuilder& FileBuilder::EndGroup() {
    if (impl_->open.empty())
        impl_->Fail("EndGroup without Group");
    else
        impl_->open.pop_back();
    return *this;
}

FileBuilder& FileBuilder::Dim(std::initializer_list<std::uint32_t> dims) {
    return Dim(std::vector<std::uint32_t>(dims));
}
FileBuilder& FileBuilder::Dim(const std::vector<std::uint32_t>& dims) {
    // Without a field there is nothing to modify and the call is ignored; the other field
    // modifiers do the same.
    if (FieldDraft* f = impl_->last()) {
        if (dims.size() > kMaxDims) impl_->Fail("Dim: too many dimensions");
        // Replaces the dimensions of an earlier Dim call instead of adding to them.
        f->dims.assign(dims.begin(), dims.end());
        if (f->dims.size() > kMaxDims) f->dims.resize(kMaxDims);
    }
    return *this;
}
FileBuilder& FileBuilder::Ext(const char* externalName) {
    if (FieldDraft* f = impl_->last()) f->ext = externalName ? externalName : "";
    return *this;
}
FileBuilder& FileBuilder::Aux(const char* auxText) {
    if (FieldDraft* f = impl_->last()) f->aux = auxText ? auxText : "";
    return *this;
}
FileBuilder& FileBuilder::Places(std::uint8_t places) {
    if (FieldDraft* f = impl_->last()) f->places = places;
    return *this;
}
// For a structure this value is replaced in Build by the computed size.
FileBuilder& FileBuilder::Size(std::uint32_t elemSize) {
    if (FieldDraft* f = impl_->last()) f->elemSize = elemSize;
    return *this;
}
FileBuilder& FileBuilder::Over(const char* label) {
    if (FieldDraft* f = impl_->last()) f->over = label ? label : "";
    return *this;
}
// The offset counts from the start of the record, even for a field inside a group. The fields that
// follow in sequence do not move.
FileBuilder& FileBuilder::At(std::uint32_t offset) {
    if (FieldDraft* f = impl_->last()) {
        f->explicitOffset = true;
        f->offset = offset;
    }
    return *this;
}

FileBuilder& FileBuilder::Key(const char* name, std::uint32_t flags,
                              std::initializer_list<std::int32_t> components) {
    return Key(name, flags, std::vector<std::int32_t>(components));
}
FileBuilder& FileBuilder::Key(const char* name, std::uint32_t flags,
                              const std::vector<std::int32_t>& components) {
    KeyDraft k;
    k.name = name ? name : "";
    k.flags = flags;
    k.components.assign(components.begin(), components.end());
    // The count is stored in one byte of KeyDecl, so 256 components would read as 0.
    if (k.components.size() > 255) impl_->Fail("Key: more than 255 components");
    impl_->keys.push_back(std::move(k));
    return *this;
}
// Applies to the key added last and is ignored before the first Key call.
FileBuilder& FileBuilder::KeyExt(const char* externalName) {
    if (!impl_->keys.empty()) impl_->keys.back().ext = externalName ? externalName : "";
    return *this;
}
FileBuilder& FileBuilder::Memo(const char* name, std::uint32_t size, std::uint8_t flags) {
    MemoDraft m;
    m.name = name ? name : "";
    m.size = size;
    m.flags = flags;
    impl_->memos.push_back(std::move(m));
    return *this;
}
FileBuilder& FileBuilder::MemoExt(const char* externalName) {
    if (!impl_->memos.empty()) impl_->memos.back().ext = externalName ? externalName : "";
    return *this;
}

// Places the fields, reports the first fault if there is one, then fills the structures and
// connects their pointers. On a fault it raises a runtime error and returns null, and the
// half-built Declaration is released. The drafts keep their names and flags, as the texts are
// copied into the Declaration.
std::unique_ptr<Declaration> FileBuilder::Build() {
    Impl& b = *impl_;
    if (!b.open.empty()) b.Fail("Group without EndGroup");
    // The key and memo counts are single bytes in FileDecl.
    if (b.keys.size() > 255) b.Fail("more than 255 keys");
    if (b.memos.size() > 255) b.Fail("more than 255 memos");

    std::unique_ptr<Declaration> d(new Declaration);
    Declaration::Impl& o = *d->impl_;

    // Offsets, level by level: a field starts at the running offset of its level unless it
    // overlays another field or has an explicit offset; a structure's size is the extent of
    // its own fields.
    std::size_t n = b.fields.size();
    std::vector<std::uint32_t> offset(n, 0), size(n, 0);
    std::uint32_t extent = 0;
    struct Walker {
        Impl& b;
        std::vector<std::uint32_t>& offset;
        std::vector<std::uint32_t>& size;
        std::uint32_t& extent;
        // Shared by all recursion levels: a nested Level call consumes the members of its group,
        // and the outer loop goes on with the field after them.
        std::size_t next = 0;
        // Places the fields of one level that starts at `base`; returns the level's end.
        std::uint32_t Level(int parent, std::uint32_t base) {
            std::uint32_t run = base;
            // Drafts are stored in declaration order with members right after their group, so a
            // different parent marks the end of the level.
            while (next < b.fields.size() && b.fields[next].parent == parent) {
                std::size_t i = next++;
                FieldDraft& f = b.fields[i];
                std::uint32_t at = run;
                bool advances = true;
                if (f.explicitOffset) {
                    at = f.offset;
                    advances = false;
                } else if (!f.over.empty()) {
                    advances = false;
                    bool found = false;
                    // Searches all earlier fields at every level; the enclosing group is among
                    // them, since its offset is stored before its members are placed. The first
                    // match wins.
                    for (std::size_t j = 0; j < i; ++j)
                        if (SameName(b.fields[j].label, f.over.c_str()) ||
                            SameName(b.fields[j].ext, f.over.c_str())) {
                            at = offset[j];
                            found = true;
                            break;
                        }
                    if (!found) b.Fail("Over: no earlier field of that name");
                }
                // Must be stored before the recursion below, so that members can overlay the group
                // itself.
                offset[i] = at;
                // Members get offsets from the start of the record because the group's own offset
                // is passed as their base. A 4-byte field followed by a group of 2 and 10 bytes
                // puts the group at 4, its members at 4 and 6, and makes its size 12; with
                // dimension 3 it takes 36 bytes and the next field starts at 40.
                if (f.type == TYPE_STRUCT) f.elemSize = Level(static_cast<int>(i), at) - at;
                std::uint64_t elements = 1;
                for (std::uint32_t dim : f.dims) elements *= dim;
                std::uint64_t total = elements * f.elemSize;
                // The sum is formed in 64 bits; offsets and sizes stay within the positive 32-bit
                // range.
                if (at + total > 0x7FFFFFFFu) {
                    b.Fail("field beyond 2 GB");
                    total = 0;
                }
                size[i] = static_cast<std::uint32_t>(total);
                // extent follows overlays and explicitly placed fields too, so the record covers
                // them although run does not move.
                if (at + size[i] > extent) extent = at + size[i];
                if (advances) run = at + size[i];
            }
            return run;
        }
    } walker{b, offset, size, extent};
    walker.Level(-1, 0);

    // Faults found while placing fields do not stop the walk, so they are tested once here, before
    // any structure is filled.
    if (!b.fault.empty()) {
        std::string msg = "file declaration: " + b.fault;
        Orv_rterr(1, msg.c_str());
        return nullptr;
    }

    std::uint32_t recordLen = extent > b.recordLength ? extent : b.recordLength;
    // At least one byte, so that data() is a usable address even for a record of length 0.
    o.record.assign(recordLen ? recordLen : 1, 0);

    // Layout items: item 0 the record, then the fields in declaration order.
    std::uint32_t topLevel = 0;
    // Adds 1 for each field without a parent.
    for (const FieldDraft& f : b.fields) topLevel += f.parent < 0;
    FieldInfo rec{};
    rec.type = TYPE_STRUCT;
    rec.elemSize = recordLen;
    rec.subFields = topLevel;
    rec.label = rec.extName = rec.aux = "";
    o.items.push_back(rec);
    for (std::size_t i = 0; i < n; ++i) {
        const FieldDraft& f = b.fields[i];
        FieldInfo it{};
        it.offset = offset[i];
        it.elemSize = f.elemSize;
        it.places = f.places;
        it.label = o.Text(f.label);
        it.extName = o.Text(f.ext);
        it.aux = o.Text(f.aux);
        it.subFields = f.type == TYPE_STRUCT ? f.subFields : 0;
        // Dim has limited the count to kMaxDims, so the copy below stays within the item's array.
        it.nDims = static_cast<std::uint8_t>(f.dims.size());
        for (std::size_t k = 0; k < f.dims.size(); ++k) it.dims[k] = f.dims[k];
        it.type = f.type;
        o.items.push_back(it);
    }
    o.layout.magic = kClassLayoutMagic;
    o.layout.nItems = static_cast<std::uint32_t>(o.items.size());
    // Taken after the last push_back; an earlier address would be lost when the vector grows.
    o.layout.items = o.items.data();

    // Keys and memos: vectors are sized once, so the pointers into them stay valid.
    o.keys.resize(b.keys.size());
    o.components.resize(b.keys.size());
    for (std::size_t i = 0; i < b.keys.size(); ++i) {
        const KeyDraft& k = b.keys[i];
        KeyDecl& kd = o.keys[i].k;
        kd.name = o.Text(k.name);
        kd.nameLen = static_cast<std::int32_t>(k.name.size());
        kd.extName = o.Text(k.ext);
        kd.extNameLen = static_cast<std::int32_t>(k.ext.size());
        kd.flags = k.flags;
        o.components[i] = k.components;
        // Fits in one byte, because a longer list was already recorded as a fault in Key.
        kd.nComponents = static_cast<std::uint8_t>(k.components.size());
        kd.components = o.components[i].empty() ? nullptr : o.components[i].data();
    }
    for (auto& slot : o.keys) o.keyPtrs.push_back(&slot.k);
    o.memos.resize(b.memos.size());
    for (std::size_t i = 0; i < b.memos.size(); ++i) {
        const MemoDraft& m = b.memos[i];
        MemoDecl& md = o.memos[i].m;
        md.name = o.Text(m.name);
        md.nameLen = static_cast<std::int32_t>(m.name.size());
        md.extName = o.Text(m.ext);
        md.extNameLen = static_cast<std::int32_t>(m.ext.size());
        md.flags = m.flags;
        md.size = m.size;
    }
    for (auto& slot : o.memos) o.memoPtrs.push_back(&slot.m);

    FileDecl& fd = o.fd;
    fd.magic = kFileDeclMagic;
    // Points to the Declaration itself. Passing the unique_ptr on does not move the object, so the
    // address stays valid.
    fd.host = d.get();
    o.form = b.form;
    StoreName(o.name, &fd.nameLen, b.form, b.name.c_str());
    StoreName(o.owner, &fd.ownerLen, b.form, b.owner.c_str());
    StoreName(o.driver, &fd.driverStringLen, b.form, b.driver.c_str());
    fd.name = o.name;
    fd.owner = o.owner;
    fd.driverString = o.driver;
    fd.record = o.record.data();
    fd.recordLen = recordLen;
    // Null tells the reader of the FileDecl that no layout was supplied; o.layout is filled in all
    // the same.
    fd.layout = b.layout ? &o.layout : nullptr;
    fd.keys = o.keyPtrs.empty() ? nullptr : o.keyPtrs.data();
    fd.memos = o.memoPtrs.empty() ? nullptr : o.memoPtrs.data();
    fd.nKeys = static_cast<std::uint8_t>(o.keys.size());
    fd.nMemos = static_cast<std::uint8_t>(o.memos.size());
    fd.attributes = b.attributes;
    // Comes last, when the FileDecl is complete. The destructor undoes each registration with a
    // null owner.
    for (auto& slot : o.keys) Orv_RegisterKeyOwner(&slot.k, &fd);
    return d;
}

// ---- declaration ----

Declaration::Declaration() : impl_(new Impl) {}

Declaration::~Declaration() {
    // The driver is called just for a declaration that still holds a control block, and just while
    // an entry is installed. Declarations should therefore be destroyed before the Driver, whose
    // destructor removes the entry.
    if (impl_->fd.fcb && Orv_DriverEntry()) {
        // The destroy call may change the error state, so the block is saved around it and the
        // program still sees the error of its last own call.
        ErrorBlock saved;
        saved.save();
        Orv_FILE_DESTROY(&impl_->fd);
        saved.restore();
    }
    // Must happen before the delete, since the registrations refer to key slots owned by impl_.
    for (auto& slot : impl_->keys) Orv_RegisterKeyOwner(&slot.k, nullptr);
    delete impl_;
}

FileDecl* Declaration::decl() {
    return &impl_->fd;
}
std::uint8_t* Declaration::record() {
    return impl_->record.data();
}
std::uint32_t Declaration::recordLength() const {
    return impl_->fd.recordLen;
}

// Keys and memos count from 0 here, whereas field numbers count from 1.
KeyDecl* Declaration::key(std::uint32_t index) {
    return index < impl_->keys.size() ? &impl_->keys[index].k : nullptr;
}
KeyDecl* Declaration::key(const char* name) {
    for (auto& slot : impl_->keys)
        if (SameName(slot.k.name, name) || SameName(slot.k.extName, name)) return &slot.k;
    return nullptr;
}
MemoDecl* Declaration::memo(std::uint32_t index) {
    return index < impl_->memos.size() ? &impl_->memos[index].m : nullptr;
}
MemoDecl* Declaration::memo(const char* name) {
    for (auto& slot : impl_->memos)
        if (SameName(slot.m.name, name) || SameName(slot.m.extName, name)) return &slot.m;
    return nullptr;
}

std::uint32_t Declaration::fieldCount() const {
    // Item 0, the record itself, is left out.
    return static_cast<std::uint32_t>(impl_->items.size() - 1);
}
const FieldInfo* Declaration::field(std::uint32_t number) const {
    return number >= 1 && number < impl_->items.size() ? &impl_->items[number] : nullptr;
}
const FieldInfo* Declaration::field(const char* name) const {
    return impl_->Find(name, nullptr);
}
// Returns 0 when the name is unknown, which is no valid field number.
std::int32_t Declaration::fieldNumber(const char* name) const {
    std::uint32_t number = 0;
    return impl_->Find(name, &number) ? static_cast<std::int32_t>(number) : 0;
}

// Keeps the text form chosen at build time and writes into the same buffer, so the pointer in the
// FileDecl remains valid and only its length slot may change.
void Declaration::SetName(const char* name) {
    StoreName(impl_->name, &impl_->fd.nameLen, impl_->form, name);
}
void Declaration::SetOwner(const char* owner) {
    StoreName(impl_->owner, &impl_->fd.ownerLen, impl_->form, owner);
}
void Declaration::SetDriver(const char* driverString) {
    StoreName(impl_->driver, &impl_->fd.driverStringLen, impl_->form, driverString);
}

// Stores the low bytes, least significant first, without a range check: 300 in a one-byte field
// becomes 44.
bool Declaration::SetInt(const char* name, std::int64_t value, std::uint32_t element) {
    const FieldInfo* f;
    std::uint8_t* p = impl_->At(name, element, &f);
    if (!p || !IsIntType(f->type) || f->elemSize > 8) return false;
    for (std::uint32_t i = 0; i < f->elemSize; ++i)
        p[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    return true;
}

bool Declaration::GetInt(const char* name, std::int64_t* value, std::uint32_t element) const {
    const FieldInfo* f;
    const std::uint8_t* p = impl_->At(name, element, &f);
    if (!p || !IsIntType(f->type) || f->elemSize > 8 || !value) return false;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < f->elemSize; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    // Fills the upper bits when the sign bit is set: bytes FE FF of a 16-bit field read as -2. At
    // size 8 the value is complete, and a shift by 64 would be undefined.
    if (IsSigned(f->type) && f->elemSize < 8 && (v >> (8 * f->elemSize - 1)) & 1)
        v |= ~std::uint64_t{0} << (8 * f->elemSize);
    *value = static_cast<std::int64_t>(v);
    return true;
}

// Accepts the two floating types at their exact sizes. A 4-byte field rounds the value to float.
bool Declaration::SetReal(const char* name, double value, std::uint32_t element) {
    const FieldInfo* f;
    std::uint8_t* p = impl_->At(name, element, &f);
    if (!p) return false;
    if (f->type == TYPE_FLOAT32 && f->elemSize == 4) {
        float v = static_cast<float>(value);
        // memcpy, because the field may lie at any byte offset in the record.
        std::memcpy(p, &v, 4);
    } else if (f->type == TYPE_FLOAT64 && f->elemSize == 8) {
        std::memcpy(p, &value, 8);
    } else {
        return false;
    }
    return true;
}

bool Declaration::GetReal(const char* name, double* value, std::uint32_t element) const {
    const FieldInfo* f;
    const std::uint8_t* p = impl_->At(name, element, &f);
    if (!p || !value) return false;
    if (f->type == TYPE_FLOAT32 && f->elemSize == 4) {
        float v;
        std::memcpy(&v, p, 4);
        *value = v;
    } else if (f->type == TYPE_FLOAT64 && f->elemSize == 8) {
        std::memcpy(value, p, 8);
    } else {
        return false;
    }
    return true;
}

// Overlong text is cut and the call still succeeds; false means an unknown field, a bad element or
// a type that holds no text.
bool Declaration::SetText(const char* name, const char* text, std::uint32_t element) {
    const FieldInfo* f;
    std::uint8_t* p = impl_->At(name, element, &f);
    if (!p) return false;
    std::uint32_t s = f->elemSize;
    std::uint32_t n = text ? static_cast<std::uint32_t>(std::strlen(text)) : 0;
    switch (f->type) {
        case TYPE_TEXT:
        case TYPE_STRUCT:
            // Fixed text and whole structures are padded with blanks: "ab" in 4 bytes becomes 'a'
            // 'b' and two blanks.
            if (n > s) n = s;
            std::memset(p, ' ', s);
            std::memcpy(p, text, n);
            return true;
        case TYPE_ZTEXT:
            if (s == 0) return n == 0;
            // The last byte is kept for the terminating zero.
            if (n > s - 1) n = s - 1;
            std::memset(p, 0, s);
            std::memcpy(p, text, n);
            return true;
        case TYPE_CTEXT:
            if (s == 0) return n == 0;
            if (n > s - 1) n = s - 1;
            // The length is stored in the first byte, so a larger field still holds at most 255
            // characters.
            if (n > 255) n = 255;
            std::memset(p, 0, s);
            p[0] = static_cast<std::uint8_t>(n);
            std::memcpy(p + 1, text, n);
            return true;
        default:
            return false;
    }
}

std::string Declaration::GetText(const char* name, std::uint32_t element) const {
    const FieldInfo* f;
    const std::uint8_t* p = impl_->At(name, element, &f);
    if (!p) return std::string();
    const char* c = reinterpret_cast<const char*>(p);
    std::uint32_t s = f->elemSize;
    switch (f->type) {
        case TYPE_ZTEXT:
            // Stops at the end of the field when no terminating zero is found there.
            return std::string(c, strnlen(c, s));
        case TYPE_CTEXT: {
            std::uint32_t n = s ? p[0] : 0;
            // Limits a stored length that exceeds the bytes after the length byte.
            if (s && n > s - 1) n = s - 1;
            return std::string(c + 1, n);
        }
        // Every remaining type ends up here, so a numeric field returns its raw bytes. Trailing
        // blanks are dropped to match the padding of SetText; the two forms above keep theirs.
        default: {
            std::string t(c, s);
            std::size_t e = t.find_last_not_of(' ');
            return e == std::string::npos ? std::string() : t.substr(0, e + 1);
        }
    }
}

// Packed decimal: the high half of the first byte is the sign (0 positive, 0xF negative),
// then 2 * size - 1 digits, most significant first.
bool Declaration::SetDecimal(const char* name, std::int64_t scaled, std::uint32_t element) {
    const FieldInfo* f;
    std::uint8_t* p = impl_->At(name, element, &f);
    if (!p || !IsDecimal(f->type) || f->elemSize == 0) return false;
    bool negative = scaled < 0;
    // Negating as unsigned also works for the smallest 64-bit value, whose positive counterpart
    // does not exist as a signed number.
    std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(scaled) : scaled;
    std::uint32_t digits = 2 * f->elemSize - 1;
    std::memset(p, 0, f->elemSize);
    // Fills from the last nibble backwards: -12345 in 3 bytes gives 01 23 45, and the sign turns
    // the first byte into F1.
    for (std::uint32_t d = 0; d < digits; ++d) {  // d counts from the least significant digit
        std::uint32_t nibble = 2 * f->elemSize - 1 - d;  // nibble index from the first byte
        std::uint8_t digit = static_cast<std::uint8_t>(v % 10);
        v /= 10;
        if (nibble % 2)
            p[nibble / 2] |= digit;
        else
            p[nibble / 2] |= static_cast<std::uint8_t>(digit << 4);
    }
    // Digits left over mean that the value needs more than 2 * size - 1 places.
    if (v) return false;  // does not fit
    if (negative) p[0] |= 0xF0;
    return true;
}

// Returns the digits as an integer without applying places: F1 23 45 gives -12345, which for two
// places stands for -123.45. Any non-zero sign nibble counts as negative.
bool Declaration::GetDecimal(const char* name, std::int64_t* scaled, std::uint32_t element) const {
    const FieldInfo* f;
    const std::uint8_t* p = impl_->At(name, element, &f);
    if (!p || !IsDecimal(f->type) || f->elemSize == 0 || !scaled) return false;
    std::int64_t v = 0;
    for (std::uint32_t nibble = 1; nibble < 2 * f->elemSize; ++nibble) {
        std::uint8_t b = p[nibble / 2];
        v = v * 10 + ((nibble % 2) ? (b & 0x0F) : (b >> 4));
    }
    *scaled = (p[0] & 0xF0) ? -v : v;
    return true;
}

// Writes zero bytes into text fields as well, not the blanks that SetText pads with.
void Declaration::ClearRecord() {
    std::memset(impl_->record.data(), 0, impl_->record.size());
}

std::string Declaration::MemoText(std::uint32_t index) const {
    if (index >= impl_->memos.size()) return std::string();
    const MemoDecl& m = impl_->memos[index].m;
    // Build assigns no memo buffer, so until one is set there is no text to return.
    if (!m.buffer) return std::string();
    std::string t(m.buffer, m.size);
    std::size_t e = t.find_last_not_of(' ');
    return e == std::string::npos ? std::string() : t.substr(0, e + 1);
}

bool Declaration::SetMemoText(std::uint32_t index, const char* text) {
    if (index >= impl_->memos.size()) return false;
    MemoDecl& m = impl_->memos[index].m;
    if (!m.buffer) return false;
    Orv_storestr(m.buffer, m.size, text, text ? static_cast<std::uint32_t>(std::strlen(text)) : 0,
                 0);
    return true;
}

// ---- driver ----

std::string ProgramDirectory() {
    // One byte less than the array is passed below, which keeps room for the terminating zero;
    // readlink does not write one itself.
    char path[1024] = {};
#if defined(_WIN32)
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path - 1);
    if (n == 0) return std::string();
#else
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return std::string();
    path[n] = '\0';
#endif
    std::string p(path);
    std::size_t sep = p.find_last_of("\\/");
    // Keeps the separator, so that a file name can be appended directly.
    return sep == std::string::npos ? std::string() : p.substr(0, sep + 1);
}

const char* Driver::DefaultFileName() {
#if defined(_WIN32)
    return "ORVQVLX.DLL";
#else
    return "liborvqvlx.so";
#endif
}

// Loads the library and looks up its entry but does not install it; the caller must call Install
// before using Call. A null path means the default file next to the program. On failure it returns
// null and, if error is given, stores the reason.
std::unique_ptr<Driver> Driver::Load(const char* path, std::string* error) {
    std::string file = path ? std::string(path) : ProgramDirectory() + DefaultFileName();
    std::unique_ptr<Driver> d(new Driver);
#if defined(_WIN32)
    HMODULE h = LoadLibraryA(file.c_str());
    if (!h) {
        if (error) *error = "cannot load " + file;
        return nullptr;
    }
    d->handle_ = h;
    d->entry_ =
        reinterpret_cast<DriverEntry>(reinterpret_cast<void*>(GetProcAddress(h, "QUORVEL")));
    d->registration_ = reinterpret_cast<const void*>(GetProcAddress(h, "QVL_DrvReg"));
#else
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the driver's symbols out of the lookup for other libraries.
    void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        if (error) *error = dlerror();
        return nullptr;
    }
    d->handle_ = h;
    d->entry_ = reinterpret_cast<DriverEntry>(dlsym(h, "QUORVEL"));
    d->registration_ = dlsym(h, "QVL_DrvReg");
#endif
    // The entry is required; registration_ may stay null without failing the load.
    if (!d->entry_) {
        if (error) *error = file + " has no entry QUORVEL";
        return nullptr;
    }
    return d;
}

// The library stays loaded until the process ends: thread instances of its templates and the
// hooks it registered live in its memory and are torn down at thread and process end, after
// this object may be gone. Unloading it here would leave them dangling.
Driver::~Driver() {
    // Another Driver may have been installed since; its entry must stay in place when this object
    // goes.
    if (Orv_DriverEntry() == entry_) Orv_InstallDriverEntry(nullptr);
}

// Sets the one entry that the whole runtime uses, so installing a second driver replaces the
// first.
void Driver::Install() const {
    Orv_InstallDriverEntry(entry_);
}

std::int32_t Call(FileDecl* decl, std::int32_t op, std::initializer_list<std::int32_t> slots) {
    // Clears the earlier error first, so that one found after the call comes from this operation.
    Orv_clearerror();
    return Orv_CallDriver(op, decl, slots.begin(), static_cast<std::uint32_t>(slots.size()));
}

std::int32_t Call(Declaration& d, std::int32_t op, std::initializer_list<std::int32_t> slots) {
    return Call(d.decl(), op, slots);
}

}  // namespace qvl::orv
