/*
 * Compares the key entries stored for a table with the entries its data records should produce.
 * KeysSeen is filled first, record by record, and then handed to CheckKeyEntries. That function
 * builds a KeyView, which presents the stored definition as descriptors and a control block, so
 * that the ordinary key encoding can run on it. For each key, one pass goes from the entries to
 * the records and a second from the records to the entries; differences go to the sink.
 */
#include "tables/key_check.h"

#include <cstring>
#include <unordered_map>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/runtime.h"
#include "tables/key_encoding.h"
#include "tables/record_kinds.h"
#include "tables/records.h"

namespace qvl::tables {

namespace {

// The keys of a stored definition as the table layer sees them: descriptor tables and a
// control block with the table number, record length, OEM setting and collation data.
class KeyView {
  public:
    // The descriptors point into this object's own vectors, so each vector gets its full size
    // before addresses into it are taken. Resizing fields_ or a component list later would leave
    // dangling pointers.
    KeyView(uint32_t table, const Definition& d, const KeysSeen& seen) {
        fields_.resize(d.fields.size());
        for (size_t i = 0; i < d.fields.size(); ++i) {
            const FieldDef& f = d.fields[i];
            Drv_FLD& out = fields_[i];
            out.type = f.type;
            out.offset = f.offset;
            out.totalSize = f.size;
            out.elements = f.elements;
            out.overlays = f.overlays;
            out.number = f.number;
        }
        keys_.resize(d.keys.size());
        components_.resize(d.keys.size());
        for (size_t k = 0; k < d.keys.size(); ++k) {
            // A component whose field number lies outside the field table is dropped, which also
            // shortens the key's computed length.
            for (const KeyComponentDef& c : d.keys[k].components)
                if (c.field < fields_.size())
                    components_[k].push_back({&fields_[c.field], c.descending});
            Drv_KCB& key = keys_[k];
            key.fcb = &fcb_;
            key.flags = d.keys[k].attributes;
            key.components = components_[k].data();
            key.nComponents = static_cast<uint32_t>(components_[k].size());
            key.index = key.fileKeyNumber = static_cast<uint32_t>(k);
        }
        fcb_.fields = fields_.data();
        fcb_.nFields = static_cast<uint32_t>(fields_.size());
        fcb_.recordLen = d.recordLength;
        // BuildKeyEntry copies the table number into the entry as raw bytes, so it has to be in
        // stored byte order here.
        fcb_.tableNumber = NativeToStored(table);
        if (seen.hasCollation) {
            if (seen.oem) fcb_.attributes |= FCB_ATTR_OEM;
            collation_ = seen.collation;
            // A short collation record is filled up with zeros and a long one cut, so
            // fcb_.collation points at exactly kCollationSize bytes.
            collation_.resize(kCollationSize, 0);
            fcb_.collation = collation_.data();
        }
        image_.resize(fcb_.recordLen != 0 ? fcb_.recordLen : 1);
    }
    // A copy would still point into the vectors and control block of the object it was copied
    // from.
    KeyView(const KeyView&) = delete;
    KeyView& operator=(const KeyView&) = delete;

    const Drv_KCB& Key(size_t k) const { return keys_[k]; }

    // The program's image of a stored record: text fields back from the OEM set.
    const uint8_t* Image(const std::vector<uint8_t>& stored) {
        // One buffer serves every call, so a returned image is valid only until the next call.
        // Clearing it first keeps a short record from showing bytes of the one before.
        std::memset(image_.data(), 0, image_.size());
        std::memcpy(image_.data(), stored.data(),
                    stored.size() < fcb_.recordLen ? stored.size() : fcb_.recordLen);
        FromOem(fcb_, image_.data());
        return image_.data();
    }
    // Returns only the key part of the entry. The record number is always written into the last
    // four bytes, but these belong to the key only if it allows duplicates; for a unique key they
    // are data and stay out of the result.
    std::string EntryKey(size_t k, const uint8_t* image, uint32_t record) const {
        Record* e = BuildKeyEntry(fcb_, keys_[k], image);
        SetEntryRecordNumber(*e, NativeToStored(record));
        std::string out(reinterpret_cast<const char*>(e->Bytes()), e->keyLength);
        FreeRecord(e);
        return out;
    }
    bool Blank(size_t k, const uint8_t* image) const { return IsBlank(fcb_, keys_[k], image); }

  private:
    std::vector<Drv_FLD> fields_;
    std::vector<std::vector<KeyComponent>> components_;
    std::vector<Drv_KCB> keys_;
    std::vector<uint8_t> collation_;
    std::vector<uint8_t> image_;
    Drv_FCB fcb_{};
};

// Records from a key's pending-build mark on may lack their entries or keep stale ones.
bool Pending(uint32_t record, uint32_t mark) {
    // A mark of 0 means that nothing is pending. With a mark of 100, record 99 is checked and
    // record 100 is skipped.
    return mark != 0 && record >= mark;
}

}  // namespace

// The record number is taken from the end of the whole record, so it is found whether it is part
// of the key or of the data. A record too short to hold one gets number 0. Byte 4 of the key is
// the key number.
void KeysSeen::AddEntry(const RecordBytes& r, int32_t page) {
    Entry e;
    e.key.assign(r.Key(), r.Key() + r.keyLength);
    e.record =
        r.bytes.size() >= kTablePrefix + 4 ? GetBE32(r.bytes.data() + r.bytes.size() - 4) : 0;
    e.page = page;
    entries[r.Key()[4]].push_back(std::move(e));
}

// The key must have at least nine bytes, since the record number is read from bytes 5 to 8.
void KeysSeen::AddData(const RecordBytes& r, int32_t page) {
    data.push_back(
        {GetBE32(r.Key() + 5), page, std::vector<uint8_t>(r.Data(), r.Data() + r.DataLength())});
}

// The first data byte is the OEM setting, on only for the value 1, and the rest is the collation
// data. An empty record still counts as a collation record and leaves the data empty.
void KeysSeen::SetCollation(const RecordBytes& r) {
    hasCollation = true;
    oem = r.DataLength() >= 1 && r.Data()[0] == 1;
    collation.assign(r.Data() + (r.DataLength() >= 1 ? 1 : 0), r.Data() + r.DataLength());
}

void CheckKeyEntries(const std::string& tableName, uint32_t table, const Definition& d,
                     const KeysSeen& seen, const std::map<uint8_t, KeyStatistics>& statistics,
                     const FindingSink& sink) {
    auto report = [&](int32_t page, const std::string& key, uint32_t record, std::string text) {
        Finding f;
        f.page = page;
        if (!key.empty())
            f.key = HexKey(reinterpret_cast<const uint8_t*>(key.data()),
                           static_cast<uint32_t>(key.size()));
        f.table = tableName;
        f.record = record;
        f.text = std::move(text);
        sink(std::move(f));
    };
    KeyView view(table, d, seen);
    std::map<uint32_t, int32_t> dataPages;
    for (const KeysSeen::Data& r : seen.data) dataPages[r.record] = r.page;

    for (size_t k = 0; k < d.keys.size() && k <= kHighestKeyKind; ++k) {
        const Drv_KCB& key = view.Key(k);
        if (IsDynamicIndex(key)) continue;
        const std::string name = "key " + std::to_string(k) + " (" + d.keys[k].name + ")";
        auto st = statistics.find(static_cast<uint8_t>(k));
        const uint32_t mark = st != statistics.end() ? st->second.mark : 0;
        // This must agree with the key length BuildKeyEntry produces: for fields of 4 and 20 bytes
        // the value takes 24, and a key with duplicates adds 4 for the record number.
        const uint32_t keyLength =
            kEntryPrefix + KeyValueLength(key) + (AllowsDuplicates(key) ? 4 : 0);

        // The stored entries: their lengths, their records, one per record.
        std::unordered_map<std::string, const KeysSeen::Entry*> stored;
        std::map<uint32_t, uint32_t> perRecord;
        uint32_t count = 0;
        auto it = seen.entries.find(static_cast<uint8_t>(k));
        if (it != seen.entries.end()) {
            for (const KeysSeen::Entry& e : it->second) {
                // Entries of a wrong length and pending ones count too, because the total is
                // compared with the statistics record below.
                ++count;
                const std::string bytes(e.key.begin(), e.key.end());
                if (e.key.size() != keyLength) {
                    report(e.page, bytes, e.record,
                           name + ": entry of " + std::to_string(e.key.size()) +
                               " key bytes, the key's entries have " + std::to_string(keyLength));
                    continue;
                }
                // Pending entries are entered here before they are skipped, so that the second
                // pass can still find a value held by one of them and name its record.
                stored.emplace(bytes, &e);
                if (Pending(e.record, mark)) continue;
                // Testing for exactly 2 reports a record once, however many further entries it
                // has.
                if (++perRecord[e.record] == 2)
                    report(e.page, bytes, e.record, name + ": a second entry of the record");
                if (!dataPages.count(e.record))
                    report(e.page, bytes, e.record,
                           name + ": entry of a record that does not exist");
            }
        }
        if (st != statistics.end() && st->second.present && st->second.count != count)
            report(st->second.page, {}, 0,
                   name + " counts " + std::to_string(st->second.count) + " entries, but " +
                       std::to_string(count) + " are stored");

        // Every data record below the mark against the entry its image makes.
        for (const KeysSeen::Data& r : seen.data) {
            if (Pending(r.record, mark)) continue;
            const uint8_t* image = view.Image(r.image);
            // A blank record needs no entry, so there is nothing to look up.
            if (view.Blank(k, image)) continue;
            const std::string want = view.EntryKey(k, image, r.record);
            // An entry with an outdated value shows up here, as its record's current value is not
            // found. In a key with duplicates the record number is part of the bytes compared. In
            // a unique key it is not: if records 7 and 9 have the same value and the entry names
            // 7, record 9 is reported at the entry's page.
            auto found = stored.find(want);
            if (found == stored.end())
                report(r.page, want, r.record, name + ": no entry with the value of the record");
            else if (found->second->record != r.record)
                report(found->second->page, want, r.record,
                       name + ": the entry with the value of the record names record " +
                           std::to_string(found->second->record));
        }
    }
}

}  // namespace qvl::tables
