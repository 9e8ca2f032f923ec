/*
 * Turns the byte stream of a stored table definition into a Definition and back. The parse walks
 * the blocks as one continuous stream: five header numbers, then the fields, memos and keys, each
 * list as long as its header count unless the blocks run out first. Damage does not stop it with
 * an error; findings collect as text in the problems list beside whatever could be read. Only with
 * the lists complete does it cross-check them and rebuild the structure nesting. The encoder
 * writes the same items in the same order, so a change to the layout must be made on both sides.
 */
#include "tables/stored_definition.h"

#include "host/file_decl.h"
#include "tables/definition.h"
#include "tables/record_kinds.h"

namespace qvl::tables {

namespace {

using Bytes = std::vector<uint8_t>;

// Decides whether two single bytes, places and element size, follow the field number. Parser and
// encoder both ask here; a type missing from the test would shift every later item of the stream.
bool IsDecimalType(uint8_t t) {
    return t == TYPE_DECIMAL || t == TYPE_DECIMAL_B;
}
bool IsStringType(uint8_t t) {
    return t == TYPE_TEXT || t == TYPE_ZTEXT || t == TYPE_CTEXT;
}

// Reads the items of the stream from the blocks found; bytes past them read as zeros, as the
// table layer reads them, and are noted.
class StreamReader {
  public:
    // Keeps a reference, not a copy: the blocks must outlive the reader.
    explicit StreamReader(const std::vector<Bytes>& blocks) : blocks_(blocks) {}

    // Finds the byte by dividing the position by the block size: with 512-byte blocks, position
    // 513 is byte 1 of block 1. The position advances even when nothing is there, so after an
    // overrun it counts bytes that were never stored.
    uint8_t Byte() {
        const uint32_t b = pos_ / kDefinitionBlockSize, i = pos_ % kDefinitionBlockSize;
        ++pos_;
        if (b < blocks_.size() && i < blocks_[b].size()) return blocks_[b][i];
        overrun_ = true;
        return 0;
    }
    uint32_t Short() {
        // Low byte first: 34 12 reads as 0x1234. The two reads are separate statements because the
        // operands of | have no fixed order of evaluation.
        const uint32_t lo = Byte();
        return lo | (uint32_t{Byte()} << 8);
    }
    // A text item; *absent is set for the absent form 00 01.
    std::string Text(bool* absent) {
        std::string s;
        *absent = false;
        uint8_t c = Byte();
        // A leading zero is always followed by a second byte: 00 00 is an empty text that is
        // present, 00 01 an absent one.
        if (c == 0) {
            *absent = Byte() != 0;
            return s;
        }
        while (c != 0 && !overrun_) {
            s += static_cast<char>(c);
            c = Byte();
        }
        return s;
    }
    uint32_t Position() const { return pos_; }
    bool Overrun() const { return overrun_; }

  private:
    const std::vector<Bytes>& blocks_;
    uint32_t pos_ = 0;
    bool overrun_ = false;
};

// Keeps a stack of the structures still open at the current field. Only a field's offset decides
// where it belongs: after a structure at offset 10 with size 20, a field at 29 is its child, while
// one at 30 closes it. A structure must therefore come before its contents in the list.
void Nest(Definition& d) {
    struct Open {
        int index;
        uint32_t begin, end;
    };
    std::vector<Open> stack;
    for (size_t i = 0; i < d.fields.size(); ++i) {
        FieldDef& f = d.fields[i];
        while (!stack.empty() && (f.offset < stack.back().begin || f.offset >= stack.back().end))
            stack.pop_back();
        if (stack.empty()) {
            d.top.push_back(static_cast<int>(i));
        } else {
            // Links are indexes into the field list, so they survive a copy or move of the
            // Definition.
            f.parent = stack.back().index;
            d.fields[stack.back().index].children.push_back(static_cast<int>(i));
        }
        if (f.type == TYPE_STRUCT && f.size > 0)
            stack.push_back({static_cast<int>(i), f.offset, f.offset + f.size});
    }
}

}  // namespace

Definition ParseDefinition(const std::vector<Bytes>& blocks) {
    Definition d;
    d.blocks = static_cast<uint32_t>(blocks.size());
    if (blocks.empty()) {
        d.problems.push_back("definition block 0 missing");
        return d;
    }
    // The last block is exempt because it may be partly filled. A short block before it matters,
    // since the reader assumes full blocks when it computes positions.
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        if (blocks[i].size() != kDefinitionBlockSize)
            d.problems.push_back("definition block " + std::to_string(i) + " holds " +
                                 std::to_string(blocks[i].size()) + " bytes, not 512");
    StreamReader s(blocks);
    d.version = s.Short();
    d.recordLength = s.Short();
    const uint32_t nFields = s.Short(), nMemos = s.Short(), nKeys = s.Short();
    d.fieldCount = nFields;
    d.memoCount = nMemos;
    d.keyCount = nKeys;
    if (d.version == 0 || d.version > kHighestDefinitionVersion)
        d.problems.push_back("definition version " + std::to_string(d.version) + " unknown");
    // Too large a count is only reported; the loops below still follow the stored count until the
    // stream overruns.
    if (nKeys > kMaxKeys)
        d.problems.push_back("definition declares " + std::to_string(nKeys) + " keys, more than " +
                             std::to_string(kMaxKeys));
    if (nMemos > kMaxMemos)
        d.problems.push_back("definition declares " + std::to_string(nMemos) +
                             " memos, more than " + std::to_string(kMaxMemos));
    // The overrun is tested between items, so the item that ran past the end is still added, its
    // missing bytes zero.
    for (uint32_t i = 0; i < nFields && !s.Overrun(); ++i) {
        FieldDef f;
        f.type = s.Byte();
        f.offset = s.Short();
        f.name = s.Text(&f.nameAbsent);
        f.elements = s.Short();
        f.size = s.Short();
        f.overlays = s.Short();
        f.number = s.Short();
        // A default for types without a stored element size: size 20 with 5 elements gives 4. Zero
        // elements would divide by zero, so the whole size is taken.
        f.elemSize = f.elements ? f.size / f.elements : f.size;
        if (IsDecimalType(f.type)) {
            f.places = s.Byte();
            f.elemSize = s.Byte();
        } else if (IsStringType(f.type)) {
            f.elemSize = s.Short();
            f.aux = s.Text(&f.auxAbsent);
        }
        d.fields.push_back(std::move(f));
    }
    for (uint32_t i = 0; i < nMemos && !s.Overrun(); ++i) {
        MemoDef m;
        m.name = s.Text(&m.nameAbsent);
        m.extName = s.Text(&m.extNameAbsent);
        m.size = s.Short();
        m.flags = s.Short();
        d.memos.push_back(std::move(m));
    }
    for (uint32_t i = 0; i < nKeys && !s.Overrun(); ++i) {
        KeyDef k;
        k.name = s.Text(&k.nameAbsent);
        k.extName = s.Text(&k.extNameAbsent);
        k.attributes = s.Byte();
        const uint32_t n = k.componentCount = s.Short();
        for (uint32_t c = 0; c < n && !s.Overrun(); ++c) {
            KeyComponentDef comp;
            comp.field = s.Short();
            comp.descending = s.Short();
            k.components.push_back(comp);
        }
        d.keys.push_back(std::move(k));
    }
    d.streamLength = s.Position();
    d.overrun = s.Overrun();
    uint32_t stored = 0;
    for (const Bytes& b : blocks) stored += static_cast<uint32_t>(b.size());
    // An overrun already implies a length mismatch, so just one of the two is reported.
    if (s.Overrun())
        d.problems.push_back("definition stream runs past its last block (" +
                             std::to_string(stored) + " bytes stored)");
    else if (d.streamLength != stored)
        d.problems.push_back("definition blocks hold " + std::to_string(stored) +
                             " bytes, the definition uses " + std::to_string(d.streamLength));
    for (size_t i = 0; i < d.fields.size(); ++i)
        if (d.fields[i].number != i)
            d.problems.push_back("field " + std::to_string(i) + " is stored as number " +
                                 std::to_string(d.fields[i].number));
    for (size_t k = 0; k < d.keys.size(); ++k)
        for (const KeyComponentDef& c : d.keys[k].components)
            if (c.field >= d.fields.size())
                d.problems.push_back("key " + std::to_string(k) + " names field " +
                                     std::to_string(c.field) + ", which does not exist");
    // Overlays and structures are exempt. With record length 100, a field of size 4 passes at
    // offset 96 and is reported at 97. Both numbers come from 16-bit items, so their sum cannot
    // overflow.
    for (const FieldDef& f : d.fields)
        if (!f.overlays && f.type != TYPE_STRUCT && f.offset + f.size > d.recordLength)
            d.problems.push_back("field " + f.name + " ends past the record length");
    // The version says whether the table has BLOBs: 2 when a memo is one, else 1.
    // (Not when the stream overran: its memo list is then incomplete.)
    if (!d.overrun && d.version != 0 && d.version <= kHighestDefinitionVersion) {
        const MemoDef* blob = nullptr;
        for (const MemoDef& m : d.memos)
            if ((m.flags & MEMO_BLOB) && blob == nullptr) blob = &m;
        if (blob != nullptr && d.version != 2)
            d.problems.push_back("definition version " + std::to_string(d.version) + ", but memo " +
                                 blob->name + " is a BLOB (version 2)");
        else if (blob == nullptr && d.version != 1)
            d.problems.push_back("definition version " + std::to_string(d.version) +
                                 ", but no memo is a BLOB (version 1)");
    }
    // Runs last because it needs the complete field list; it fills in only the parent, children
    // and top links.
    Nest(d);
    return d;
}

// Nesting, problems and the element size of types that do not store one are left out, as the parse
// derives them again.
std::vector<uint8_t> EncodeDefinition(const Definition& d) {
    Bytes out;
    const auto byte = [&](uint32_t v) { out.push_back(static_cast<uint8_t>(v)); };
    // Keeps the low 16 bits: 0x12345 is written as 45 23.
    const auto shortItem = [&](uint32_t v) {
        byte(v);
        byte(v >> 8);
    };
    const auto text = [&](const std::string& t, bool absent) {
        // The absent flag wins over any characters in the text. An empty text needs its second
        // byte too, because the reader takes one after a leading zero.
        if (absent || t.empty()) {
            byte(0);
            byte(absent ? 1 : 0);
            return;
        }
        out.insert(out.end(), t.begin(), t.end());
        byte(0);
    };
    shortItem(d.version);
    shortItem(d.recordLength);
    shortItem(static_cast<uint32_t>(d.fields.size()));
    shortItem(static_cast<uint32_t>(d.memos.size()));
    shortItem(static_cast<uint32_t>(d.keys.size()));
    for (const FieldDef& f : d.fields) {
        byte(f.type);
        shortItem(f.offset);
        text(f.name, f.nameAbsent);
        shortItem(f.elements);
        shortItem(f.size);
        shortItem(f.overlays);
        shortItem(f.number);
        if (IsDecimalType(f.type)) {
            byte(f.places);
            byte(f.elemSize);
        } else if (IsStringType(f.type)) {
            shortItem(f.elemSize);
            text(f.aux, f.auxAbsent);
        }
    }
    for (const MemoDef& m : d.memos) {
        text(m.name, m.nameAbsent);
        text(m.extName, m.extNameAbsent);
        shortItem(m.size);
        shortItem(m.flags);
    }
    for (const KeyDef& k : d.keys) {
        text(k.name, k.nameAbsent);
        text(k.extName, k.extNameAbsent);
        byte(k.attributes);
        // Counts the components listed, not componentCount, which can be larger after an overrun
        // and would make a reader take following bytes as components.
        shortItem(static_cast<uint32_t>(k.components.size()));
        for (const KeyComponentDef& c : k.components) {
            shortItem(c.field);
            shortItem(c.descending);
        }
    }
    return out;
}

}  // namespace qvl::tables
