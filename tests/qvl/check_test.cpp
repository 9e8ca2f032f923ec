// qvl check on sound files after every kind of change a program makes, and on a table of
// damaged copies, each with the finding it must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/btree.h"
#include "engine/commit.h"
#include "engine/file_header.h"
#include "engine/lock_protocol.h"
#include "engine/page_block.h"
#include "engine/record.h"
#include "engine/store_file.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/runtime.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "platform/fault_platform.h"
#include "tables/stored_definition.h"
#include "tables/table_check.h"
#include "tests/qvl/qvl_fixture.h"
#include "tests/qvl/qvl_runner.h"

namespace qvl::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds a PEOPLE table as a program would, copies the closed file, damages each copy in one way
// and compares what the qvl verbs print and return with the expected finding. Damage comes at two
// levels: WriteAt and DropLastChildOfRoot patch pages and the header directly, while ChangeFile
// and the helpers on top of it go through the engine and commit, which leaves the page layout
// sound. Later tests replay recorded writes to get files with a pending commit, for reading,
// recovery and salvage, and hold locks while qvl probes them. The sound file must be closed before
// it is copied.
int32_t Op(orv::Declaration& d, int32_t op, std::initializer_list<int32_t> slots = {}) {
    orv::Call(d, op, slots);
    return Orv_ERRORCODE();
}
int32_t OpText(orv::Declaration& d, int32_t op, const std::string& text) {
    // The text operand travels on the string stack, so it has to be pushed before the call that
    // consumes it.
    Orv_PushString(text.data(), static_cast<uint32_t>(text.size()));
    orv::Call(d, op, {});
    return Orv_ERRORCODE();
}

// Open mode for reading and writing that denies others nothing, so qvl can open the file while a
// test still has the table open.
constexpr int32_t kShared = 0x42;

// The order of the calls fixes the numbers that the findings quote: P:KID is key 0 and P:KNAME key
// 1, P:NOTE is memo 0 and P:PIC memo 1. Changing the order changes the expected texts and the raw
// keys built with TableKey.
std::unique_ptr<orv::Declaration> People(const std::string& name) {
    return orv::FileBuilder(name.c_str())
        .Attributes(FILE_ATTR_CREATE)
        .Field("P:ID", TYPE_INT32)
        .Text("P:NAME", 100)
        .Key("P:KID", 0, {1})
        .Key("P:KNAME", KEY_DUP, {2})
        .Memo("P:NOTE", 300, 0)
        .Memo("P:PIC", 0, MEMO_BLOB)
        .Build();
}

class CheckTest : public QvlFilesTest {
  protected:
    // A table of `n` people, large enough for a tree of two levels.
    std::string WritePeople(const std::string& file, int n,
                            std::vector<int32_t>* pointers = nullptr) {
        auto d = People(file + "\\!PEOPLE");
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        for (int i = 0; i < n; ++i) {
            d->ClearRecord();
            d->SetInt("P:ID", i);
            // 7919 and 1000 have no common factor, so the names differ for up to 1000 people, and
            // they do not follow the IDs: person 1 gets 919, person 2 gets 838. The name key
            // therefore takes its entries out of order.
            d->SetText("P:NAME", ("person number " + std::to_string(i * 7919 % 1000)).c_str());
            // Every tenth person has a note of two chunks and a small BLOB.
            const bool extras = i % 10 == 0;
            // A chunk holds at most 256 bytes, so 270 characters are stored as 256 and 14.
            d->SetMemoText(0, extras ? std::string(270, 'n').c_str() : "");
            Orv_PushCString("31929");
            // The size is 12 for the 12 characters of "picture bits" written below, and 0 for a
            // person without extras. The BLOB damage case relies on this number.
            Orv_PushCString(extras ? "12" : "0");
            orv::Call(*d, OP_SET_BLOB_PROPERTY, {2});
            if (extras) {
                Orv_PushString("picture bits", 12);
                orv::Call(*d, OP_BLOB_WRITE, {2, 0, 11});
            }
            EXPECT_EQ(Op(*d, OP_ADD), 0);
            // pointers[i] is the record number of the person whose P:ID is i. The two differ,
            // because the table itself takes number 1 and the first person gets 2.
            if (pointers) pointers->push_back(orv::Call(*d, OP_POINTER));
        }
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
        return file;
    }
};

// The header lies at offset 0 and has the same layout on disk as in memory. A test can therefore
// change a field of the returned struct and write the whole struct back with WriteAt.
FileHeader ReadHeader(const std::string& path) {
    FileHeader h;
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&h), sizeof h);
    return h;
}
void WriteAt(const std::string& path, uint32_t offset, const void* bytes, size_t n) {
    // Opening for input as well as output keeps the present contents; output alone would cut the
    // file to nothing before the patch is written.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}
// Returns the region whose half-open range from regionStart to regionEnd contains page n, or 0
// when none does, which is why the search begins at 1. The number is also the size of the region's
// pages in units: a page in region 3 takes 3 * kUnitSize bytes.
int RegionOf(const FileHeader& h, int32_t n) {
    for (int k = 1; k < kRegionCount; ++k)
        if (h.regionStart[k] <= static_cast<uint32_t>(n) &&
            static_cast<uint32_t>(n) < h.regionEnd[k])
            return k;
    return 0;
}

// An index page in unpacked form. The three vectors run in parallel: record i has key length
// keyLengths[i] and, above the leaves, leads to children[i]. On a leaf, children stays empty.
struct DecodedPage {
    PageBlockHeader header;
    std::vector<Bytes> records;
    std::vector<uint16_t> keyLengths;
    std::vector<int32_t> children;
};

// Reads page n straight from the disk file, without the engine's page cache or log. The region
// supplies the number of units to read, so the header must still be sound, and UnpackBlock turns
// the stored form into the full block before its entries are decoded.
DecodedPage ReadPage(const std::string& path, int32_t n) {
    const FileHeader h = ReadHeader(path);
    const uint32_t units = static_cast<uint32_t>(RegionOf(h, n));
    Block raw;
    raw.length = units * kUnitSize;
    raw.bytes.reset(new uint8_t[raw.length]);
    std::ifstream in(path, std::ios::binary);
    in.seekg(PageOffset(n));
    in.read(reinterpret_cast<char*>(raw.bytes.get()), raw.length);
    const Block full = UnpackBlock(std::move(raw), units);
    DecodedPage p;
    p.header = full.header();
    p.records.reserve(p.header.recordCount);
    // The callback makes room for one entry and returns the address where the decoder puts its
    // bytes. A record's length covers key and data together, so the key length has to be kept
    // separately.
    DecodeEntries(full, [&](uint32_t length, uint32_t keyLength) {
        p.records.emplace_back(length);
        p.records.back().reserve(1);  // storage even for the empty-key record
        p.keyLengths.push_back(static_cast<uint16_t>(keyLength));
        return p.records.back().data();
    });
    // Level 0 is a leaf, whose entries have no child pages to collect.
    if (p.header.level != 0)
        for (uint32_t i = 0; i < p.header.recordCount; ++i)
            p.children.push_back(BlockChild(full, i));
    return p;
}

// Rewrites the root index page without its last entry: the last child stays in its slot but
// no parent leads to it any more.
void DropLastChildOfRoot(const std::string& path) {
    const FileHeader h = ReadHeader(path);
    const DecodedPage p = ReadPage(path, h.rootPage);
    // A fatal assertion here leaves this helper only; the calling test goes on with the copy
    // unchanged and then misses its finding as well.
    ASSERT_GE(p.header.level, 1) << "the file needs a tree of two levels";
    const uint32_t keep = p.header.recordCount - 1;
    BlockBuilder b(p.header.level, keep, p.header.sizeEstimate);
    for (uint32_t i = 0; i < keep; ++i) {
        b.Add(p.records[i].data(), static_cast<uint16_t>(p.records[i].size()), p.keyLengths[i]);
        b.SetChild(i, p.children[i]);
    }
    Block nb = b.Finish();
    // A page stores its own file offset. The rebuilt block has to carry the root's, or check would
    // meet a misplaced page instead of the lost child this damage is about.
    nb.header().homeOffset = PageOffset(h.rootPage);
    // Page size and region belong together: a root of another size would not fit the slot it is
    // written back to, and the write could run over its neighbour.
    ASSERT_EQ(nb.length, RegionOf(h, h.rootPage) * kUnitSize) << "the root keeps its size";
    WriteAt(path, PageOffset(h.rootPage), nb.bytes.get(), nb.length);
}

// Changes the file through the engine, as a program of the same file would: the layout stays
// sound, only the table layer's content is wrong.
void ChangeFile(const std::string& path, const std::function<void(StoreFile&)>& change) {
    int error = 0;
    std::unique_ptr<StoreFile> f = CreatePrivate(path.c_str(), false, &error);
    ASSERT_TRUE(f) << error;
    // An assertion that fails inside the change returns from that callback only. The commit below
    // still runs, and the failure remains recorded against the test.
    change(*f);
    // The commit has to come before Release, since it is what brings the changed pages to the file
    // that qvl reads next.
    ASSERT_EQ(Commit(*f), 0);
    Release(*f);
}

// Inserts a record of the given key and data. Empty data skips the second copy, because an empty
// vector may have a null data pointer, which memcpy must not be given. The record is handed to the
// tree and not freed here.
void Put(StoreFile& f, const Bytes& key, const Bytes& data) {
    Record* n = NewRecord(static_cast<uint32_t>(key.size()), static_cast<uint32_t>(data.size()));
    std::memcpy(n->Bytes(), key.data(), key.size());
    if (!data.empty()) std::memcpy(n->Data(), data.data(), data.size());
    InsertRecord(f, n);
}

// Changes one record, its key as well as its data; `change` returns false to delete it.
void EditRecord(const std::string& path, const Bytes& key,
                const std::function<bool(Bytes& key, Bytes& data)>& change) {
    ChangeFile(path, [&](StoreFile& f) {
        Record* k = NewKeyRecord(key.data(), static_cast<uint32_t>(key.size()));
        Record* r = FindExact(f, *k);
        // The key record served only for the search; r is the stored record and does not depend on
        // it.
        FreeRecord(k);
        ASSERT_NE(r, nullptr);
        Bytes newKey = key;
        // The data is copied out first, because r must not be read after DeleteRecord.
        Bytes data(r->Data(), r->Data() + r->DataLength());
        const bool keep = change(newKey, data);
        // The old record goes before the new one is inserted. With an unchanged key, the reverse
        // order would put two records of the same key into the tree.
        DeleteRecord(f, r);
        if (keep) Put(f, newKey, data);
    });
}
void EditData(const std::string& path, const Bytes& key,
              const std::function<void(Bytes& data)>& change) {
    // The key is left alone, so the record keeps its place in key order and only its data differs.
    EditRecord(path, key, [&](Bytes&, Bytes& data) {
        change(data);
        return true;
    });
}
void DeleteOne(const std::string& path, const Bytes& key) {
    EditRecord(path, key, [](Bytes&, Bytes&) { return false; });
}
// For keys the file does not hold yet. It adds a record beside the sound ones and changes none of
// them; to replace one, use EditData or EditRecord.
void InsertOne(const std::string& path, const Bytes& key, const Bytes& data) {
    ChangeFile(path, [&](StoreFile& f) { Put(f, key, data); });
}

// The table number of the only table of a file written by WritePeople: the first number the
// counter issued.
Bytes TableKey(uint8_t kind, std::initializer_list<uint8_t> rest) {
    // A table's keys open with its number in four bytes, high byte first, and then the kind. Data
    // record 2 of table 1 is 00 00 00 01 F3 00 00 00 02, nine bytes, the form
    // SalvageReadsPastDamage looks for when it counts data records.
    Bytes k = {0, 0, 0, 1, kind};
    for (const uint8_t b : rest) k.push_back(b);
    return k;
}

TEST_F(CheckTest, PassesAfterEveryKindOfChange) {
    std::vector<int32_t> pointers;
    const std::string file = WritePeople(Path("P.QVL"), 400, &pointers);
    EXPECT_TRUE(QvlCheckPasses(file));
    auto d = People(file + "\\!PEOPLE");
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    // Delete the first records (whole pages empty out and leave) and every other one after
    // them, and change some.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Op(*d, OP_GET_POINTER, {pointers[i]}), 0);
        // Of the 300 visited, this deletes the first 80 and the 110 even ones from 80 to 298, 190
        // in all. The 37 odd multiples of 3 from 81 to 297 are renamed, and 210 people remain in
        // the table.
        if (i % 2 == 0 || i < 80) {
            ASSERT_EQ(Op(*d, OP_DELETE), 0);
        } else if (i % 3 == 0) {
            d->SetText("P:NAME", "renamed");
            ASSERT_EQ(Op(*d, OP_PUT), 0);
        }
    }
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    EXPECT_TRUE(QvlCheckPasses(file));

    // Copies, renames and removals of tables in one file.
    ASSERT_EQ(OpText(*d, OP_COPY, file + "\\!COPY"), 0);
    // The copy is taken while the table is still called PEOPLE. After the rename the file holds
    // COPY and MOVED, so each needs a declaration of its own below.
    ASSERT_EQ(OpText(*d, OP_RENAME, file + "\\!MOVED"), 0);
    EXPECT_TRUE(QvlCheckPasses(file));
    auto copy = People(file + "\\!COPY");
    ASSERT_EQ(Op(*copy, OP_REMOVE), 0);
    EXPECT_TRUE(QvlCheckPasses(file));
    auto moved = People(file + "\\!MOVED");
    ASSERT_EQ(Op(*moved, OP_OPEN, {kShared}), 0);
    // Emptying keeps the table with its definition but no people, so check has to accept a table
    // without data records too.
    ASSERT_EQ(Op(*moved, OP_EMPTY), 0);
    ASSERT_EQ(Op(*moved, OP_CLOSE), 0);
    EXPECT_TRUE(QvlCheckPasses(file));
}

TEST_F(CheckTest, DamagedFilesGiveTheirFinding) {
    std::vector<int32_t> pointers;
    const std::string sound = WritePeople(Path("SOUND.QVL"), 400, &pointers);
    // Builds the key of person i's data record. The number is split high byte first, so that
    // records sort by number: 0x0102 becomes 00 00 01 02.
    const auto dataKey = [&](int i) {
        const uint32_t n = static_cast<uint32_t>(pointers[i]);
        return TableKey(0xF3, {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    };
    ASSERT_TRUE(QvlCheckPasses(sound));
    const FileHeader h = ReadHeader(sound);
    const DecodedPage root = ReadPage(sound, h.rootPage);
    // The cases need a child other than the first and the last: the byte flip hits child 1, while
    // the dropped-page case removes the last one.
    ASSERT_GE(root.children.size(), 3u);
    const int32_t leaf = root.children[1];
    // The highest region that holds pages. The region case below moves its lower bound.
    int top = 0;
    for (int k = 1; k < kRegionCount; ++k)
        if (h.regionEnd[k] > h.regionStart[k]) top = k;

    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::string finding;
    };
    const std::vector<Case> cases = {
        {"flipped byte in a page",
         [&](const std::string& p) {
             const uint8_t x = 0x5A;
             uint8_t b;
             std::ifstream in(p, std::ios::binary);
             in.seekg(PageOffset(leaf) + kBlockHeaderSize);
             in.read(reinterpret_cast<char*>(&b), 1);
             in.close();
             // XOR with a value other than zero changes the byte whatever it was, so the damage
             // cannot turn out to be none. The reading stream is closed first, before WriteAt
             // opens the file again.
             b ^= x;
             WriteAt(p, PageOffset(leaf) + kBlockHeaderSize, &b, 1);
         },
         "page " + std::to_string(leaf) + ": "},
        {"truncated file",
         [&](const std::string& p) { fs::resize_file(p, EndOfPageArea(h) - 3 * kUnitSize); },
         "file is truncated"},
        {"region bound moved",
         [&](const std::string& p) {
             FileHeader m = h;
             // Pages of region top are top units long, so the start moves past exactly one page,
             // and that page then belongs to no region.
             m.regionStart[top] += static_cast<uint32_t>(top);
             WriteAt(p, 0, &m, sizeof m);
         },
         "page lies in no region [site 1735]"},
        {"page dropped from its parent", [&](const std::string& p) { DropLastChildOfRoot(p); },
         "holds no page of the tree"},
        {"statistics count off by one",
         [&](const std::string& p) {
             // The count is stored low byte first. 400 is 0x190, so its first byte goes from 0x90
             // to 0x91 and the record says 401. Subject F3 stands for the data records; the key
             // count case below uses the key's number instead.
             EditData(p, TableKey(0xF6, {0xF3}), [](Bytes& data) { data[0] += 1; });
         },
         "statistics count 401, but 400 data records"},
        {"record changed behind its key entries",
         [&](const std::string& p) {
             // Flipping bit 0x40 of the high byte turns ID 5 into 1073741829. The key entry still
             // has 5, so the record no longer finds its own entry in key 0.
             EditData(p, dataKey(5), [](Bytes& data) {
                 data[3] ^= 0x40;  // the high byte of P:ID
             });
         },
         "record " + std::to_string(pointers[5]) +
             ": key 0 (P:KID): no entry with the value of the record"},
        {"record gone, its key entries left",
         [&](const std::string& p) { DeleteOne(p, dataKey(7)); },
         "record " + std::to_string(pointers[7]) +
             ": key 1 (P:KNAME): entry of a record that does not exist"},
        {"key count off by one",
         [&](const std::string& p) {
             EditData(p, TableKey(0xF6, {0x01}), [](Bytes& data) { data[0] += 1; });
         },
         "key 1 (P:KNAME) counts 401 entries, but 400 are stored"},
        {"definition block missing",
         [&](const std::string& p) {
             DeleteOne(p, TableKey(0xFA, {0, 0}));
         },
         "definition block 0 missing"},
        // The first person is record 2: its note has chunks 0 and 1, its BLOB one chunk.
        {"memo chunk missing",
         [&](const std::string& p) {
             // After the kind FC the key holds the record number in four bytes, the memo number in
             // one and the chunk number in two. This one is record 2, memo 0, chunk 0; chunk 1
             // stays behind and shows the gap.
             DeleteOne(p, TableKey(0xFC, {0, 0, 0, 2, 0, 0, 0}));
         },
         "record 2: memo 0: chunk 0 missing"},
        {"memo chunk too long",
         [&](const std::string& p) {
             // Chunk 1 holds 14 bytes of the 270-character note. It grows to 257, one more than a
             // chunk may hold.
             EditData(p, TableKey(0xFC, {0, 0, 0, 2, 0, 0, 1}),
                      [](Bytes& data) { data.resize(257, 'x'); });
         },
         "record 2: memo 0: chunk 1 holds 257 bytes, outside 1..256"},
        {"BLOB total wrong",
         [&](const std::string& p) {
             // The first chunk of a BLOB begins with the total size, low byte first, so 12 becomes
             // 13 while the stored bytes remain 12.
             EditData(p, TableKey(0xFC, {0, 0, 0, 2, 1, 0, 0}), [](Bytes& data) { data[0] += 1; });
         },
         "record 2: memo 1: the BLOB's stored total is 13, its chunks hold 12 bytes"},
        {"chunk of a memo the definition lacks",
         [&](const std::string& p) {
             InsertOne(p, TableKey(0xFC, {0, 0, 0, 2, 7, 0, 0}), Bytes(5, 'x'));
         },
         "record 2: 1 chunks of memo 7, which the definition lacks"},
        {"chunks without their data record",
         [&](const std::string& p) {
             // Only the data record is removed. The two chunks of its note, its BLOB chunk and its
             // key entries stay, so more findings than the expected one may appear; the test
             // searches the output for this one.
             DeleteOne(p, TableKey(0xF3, {0, 0, 0, 2}));
         },
         "record 2: 2 chunks of memo 0, but no data record"},
    };
    // Each case works on a fresh copy named after its index in the table, so no damage carries
    // over from one case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy =
            Path(std::string("DAMAGED_") + std::to_string(&c - &cases[0]) + ".QVL");
        fs::copy_file(sound, copy);
        c.damage(copy);
        const QvlResult r = RunQvl({"check", copy});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << c.finding << "\n" << r.out;
        // info counts the same problems as check, and says so on stderr.
        const QvlResult info = RunQvl({"info", copy});
        EXPECT_EQ(info.status, 1);
        // The count of problems is the word after the last comma and blank of check's output. If
        // the output ends in ", 3 " and a noun, comma + 2 is the place of the 3 and the next blank
        // ends it. A finding may contain commas itself, which is why the search runs from the end.
        const size_t comma = r.out.rfind(", ");
        const std::string findings =
            r.out.substr(comma + 2, r.out.find(' ', comma + 2) - comma - 2);
        EXPECT_NE(info.err.find(": " + findings + " problem"), std::string::npos)
            << findings << "\n"
            << info.err;
        // The notice belongs on stderr alone, so that the information on stdout can be read
        // without it.
        EXPECT_EQ(info.out.find("problem"), std::string::npos) << info.out;
        // The other verbs meet the same damage without a crash.
        for (const char* verb : {"tables", "schema"})
            EXPECT_NE(RunQvl({verb, copy}).status, -1) << verb;
        // Status -1 is the one result not allowed here, as it stands for a crash; any regular exit
        // status is accepted. The first dump gives no key and the second goes through P:KID, so
        // they can meet the damage at different pages.
        EXPECT_NE(RunQvl({"dump", copy + "\\!PEOPLE", "--format", "jsonl"}).status, -1);
        EXPECT_NE(RunQvl({"dump", copy + "\\!PEOPLE", "--key", "P:KID"}).status, -1);
    }
}

// Rewrites the table's stored definition: parsed, changed, encoded again into blocks.
void EditDefinition(const std::string& path,
                    const std::function<void(tables::Definition&)>& change) {
    ChangeFile(path, [&](StoreFile& f) {
        std::vector<Bytes> blocks;
        // Blocks are numbered from 0 without gaps, so the first number not found ends the
        // definition. Each block is copied before it is deleted, and all old ones are gone before
        // new ones are written; a shorter encoding therefore leaves no stale block at the end.
        for (uint8_t n = 0;; ++n) {
            const Bytes key = TableKey(0xFA, {n, 0});
            Record* k = NewKeyRecord(key.data(), static_cast<uint32_t>(key.size()));
            Record* r = FindExact(f, *k);
            FreeRecord(k);
            if (r == nullptr) break;
            blocks.emplace_back(r->Data(), r->Data() + r->DataLength());
            DeleteRecord(f, r);
        }
        tables::Definition d = tables::ParseDefinition(blocks);
        change(d);
        const Bytes stream = tables::EncodeDefinition(d);
        // Every block but the last holds 512 bytes: a stream of 1100 gives blocks 0, 1 and 2 of
        // 512, 512 and 76. The block number has one byte in the key, so an encoding may not exceed
        // 256 blocks, or 131072 bytes.
        for (size_t at = 0; at < stream.size(); at += 512) {
            const auto end =
                stream.begin() + static_cast<ptrdiff_t>(std::min(stream.size(), at + 512));
            Put(f, TableKey(0xFA, {static_cast<uint8_t>(at / 512), 0}),
                Bytes(stream.begin() + static_cast<ptrdiff_t>(at), end));
        }
    });
}

// Every finding of the table layer's check, each from a small change of a sound file. qvl
// check gives it, and the suite's check of the same file in memory gives the very same list:
// the two run one checker.
TEST_F(CheckTest, TableDamageGivesItsFinding) {
    // The table has number 1 and the 40 people have 2 to 41, so the number counter stands at 41.
    // The case that inserts record 0x1000, which is 4096, expects both figures in its finding.
    const std::string sound = WritePeople(Path("SOUND.QVL"), 40);
    ASSERT_TRUE(QvlCheckPasses(sound));
    const Bytes name = {0xFE, 'P', 'E', 'O', 'P', 'L', 'E'};
    const Bytes dataStats = TableKey(0xF6, {0xF3}), key0Stats = TableKey(0xF6, {0});
    const Bytes collation = TableKey(0xFB, {0x01}), block0 = TableKey(0xFA, {0, 0});
    const Bytes firstRecord = TableKey(0xF3, {0, 0, 0, 2});
    Bytes image;  // a record image of the stored length
    {
        int error = 0;
        std::unique_ptr<StoreFile> f = CreatePrivate(sound.c_str(), false, &error);
        ASSERT_TRUE(f) << error;
        Record* k = NewKeyRecord(firstRecord.data(), static_cast<uint32_t>(firstRecord.size()));
        const Record* r = FindExact(*f, *k);
        FreeRecord(k);
        ASSERT_NE(r, nullptr);
        // Records inserted under a wrong key or number get data of the proper length from here.
        // Otherwise the check would also complain about their length, and the case would no longer
        // show one fault alone.
        image.assign(r->Data(), r->Data() + r->DataLength());
        // The private open must end before the cases copy the file and open it again.
        Release(*f);
    }
    // The returned function runs long after this call has ended, so it captures key and data by
    // value. References to the parameters would be dangling by then.
    const auto insert = [](Bytes key, Bytes data) {
        return [=](const std::string& p) { InsertOne(p, key, data); };
    };
    const auto stream = [](std::function<void(tables::Definition&)> change) {
        return [=](const std::string& p) { EditDefinition(p, change); };
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::string finding;
    };
    // Each finding is only a part of the expected line, so a case may leave out numbers that
    // depend on the encoding, such as the length of a definition block. One damage may also cause
    // several findings.
    const std::vector<Case> cases = {
        // Records of a form no kind has.
        {"bare table-name key", insert({0xFE}, {0, 0, 0, 1}), "record with the bare key FE"},
        {"table-name data",
         [&](const std::string& p) { EditData(p, name, [](Bytes& d) { d.push_back(0); }); },
         "table-name record holds 5 data bytes, not 4"},
        {"short key", insert({0, 0, 1}, {}), "key 000001: record with an unknown key form"},
        {"long marker key", insert({0xFF, 0}, {}), "key FF00: record with an unknown key form"},
        {"data key", insert(TableKey(0xF3, {0, 0, 2}), image), "data record key of 8 bytes, not 9"},
        {"statistics key", insert(TableKey(0xF6, {0xF3, 0}), Bytes(8)),
         "statistics record key of 7 bytes"},
        {"statistics data",
         [&](const std::string& p) { EditData(p, dataStats, [](Bytes& d) { d.resize(6); }); },
         "statistics record holds 6 data bytes, not 8"},
        {"definition key", insert(TableKey(0xFA, {5}), {1}), "definition block key of 6 bytes"},
        {"collation data",
         [&](const std::string& p) { EditData(p, collation, [](Bytes& d) { d.resize(10); }); },
         "collation record of unexpected size"},
        {"collation key",
         [&](const std::string& p) {
             EditRecord(p, collation, [](Bytes& k, Bytes&) {
                 k.back() = 0x02;
                 return true;
             });
         },
         "key 00000001FB02: collation record whose key ends in 02, not 01"},
        {"unknown kind", insert(TableKey(0xF8, {}), {}), "record of unknown kind 248"},
        // Numbers.
        {"record number above the counter", insert(TableKey(0xF3, {0, 0, 0x10, 0}), image),
         "record number 4096 above the number counter 41"},
        {"record number of the table", insert(TableKey(0xF3, {0, 0, 0, 1}), image),
         "table number 1 is also used by a record of table 1"},
        {"two names, one number", insert({0xFE, 'O', 'T', 'H', 'E', 'R'}, {0, 0, 0, 1}),
         "table PEOPLE shares table number 1 with table OTHER"},
        {"no name record", [&](const std::string& p) { DeleteOne(p, name); },
         "records of table number 1, which has no name record"},
        {"name without records", insert({0xFE, 'G', 'H', 'O', 'S', 'T'}, {0, 0, 0, 9}),
         "table GHOST (number 9) has no records: no definition, no statistics"},
        // The definition.
        {"definition block after a gap", insert(TableKey(0xFA, {2, 0}), {0}),
         "table PEOPLE: definition block 1 missing"},
        {"short definition block before another", insert(TableKey(0xFA, {1, 0}), {0}),
         "table PEOPLE: definition block 0 holds "},
        {"definition bytes unused",
         [&](const std::string& p) { EditData(p, block0, [](Bytes& d) { d.push_back(0); }); },
         ", the definition uses "},
        {"definition runs out",
         [&](const std::string& p) { EditData(p, block0, [](Bytes& d) { d[4] = 99; }); },
         "definition stream runs past its last block"},
        {"version unknown", stream([](tables::Definition& d) { d.version = 7; }),
         "definition version 7 unknown"},
        {"version 2 without a BLOB", stream([](tables::Definition& d) {
             // Clearing the flag on each memo leaves a definition with no BLOB that still says
             // version 2. The next case creates the opposite mismatch by lowering the version and
             // keeping the BLOB.
             for (tables::MemoDef& m : d.memos) m.flags &= ~uint32_t{MEMO_BLOB};
         }),
         "definition version 2, but no memo is a BLOB (version 1)"},
        {"version 1 with a BLOB", stream([](tables::Definition& d) { d.version = 1; }),
         "definition version 1, but memo P:PIC is a BLOB (version 2)"},
        {"field number", stream([](tables::Definition& d) { d.fields[1].number = 5; }),
         "field 1 is stored as number 5"},
        {"key component", stream([](tables::Definition& d) { d.keys[0].components[0].field = 9; }),
         "key 0 names field 9, which does not exist"},
        {"record length", stream([](tables::Definition& d) { d.recordLength = 2; }),
         "ends past the record length"},
        {"241 keys", stream([](tables::Definition& d) {
             while (d.keys.size() < 241) d.keys.emplace_back().attributes = 0x40;  // dynamic
         }),
         "definition declares 241 keys, more than 240"},
        {"256 memos", stream([](tables::Definition& d) {
             while (d.memos.size() < 256) d.memos.emplace_back().size = 10;
         }),
         "definition declares 256 memos, more than 255"},
        {"data record length",
         [&](const std::string& p) { EditData(p, firstRecord, [](Bytes& d) { d.resize(3); }); },
         "1 data records of 3 bytes, the definition says "},
        // Statistics.
        {"no data statistics", [&](const std::string& p) { DeleteOne(p, dataStats); },
         "table PEOPLE: no statistics record for its data"},
        {"no key statistics", [&](const std::string& p) { DeleteOne(p, key0Stats); },
         "table PEOPLE: no statistics record for key 0"},
        {"entries of no key", insert(TableKey(0x05, {1, 2, 3}), {}),
         "table PEOPLE: 1 entries of key 5, which the definition lacks"},
        {"statistics of no key", insert(TableKey(0xF6, {7}), Bytes(8)),
         "key 00000001F607: table PEOPLE: statistics record of subject 7, which is no key of "
         "the table"},
        {"statistics of a dynamic index",
         stream([](tables::Definition& d) { d.keys[1].attributes |= 0x40; }),
         "table PEOPLE: statistics record of key 1, a dynamic index, which the file does not "
         "keep"},
        // The transaction marker.
        {"marker too short", insert({0xFF}, {1, 2, 3}),
         "key FF: transaction marker holds 3 data bytes, too few"},
        {"marker name unended", insert({0xFF}, {1, 0, 0, 0, 'T', 'C'}),
         "transaction marker's control file name has no terminating zero"},
        {"marker without a name", insert({0xFF}, {1, 0, 0, 0, 0}),
         "transaction marker names no control file"},
        {"marker with bytes after its name", insert({0xFF}, {1, 0, 0, 0, 'T', 0, 'X', 'Y'}),
         "transaction marker holds 2 bytes after its control file name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy =
            Path(std::string("TABLE_") + std::to_string(&c - &cases[0]) + ".QVL");
        fs::copy_file(sound, copy);
        c.damage(copy);
        const QvlResult r = RunQvl({"check", copy});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << c.finding << "\n" << r.out;
        EXPECT_NE(RunQvl({"schema", copy}).status, -1);

        int error = 0;
        std::unique_ptr<StoreFile> f = CreatePrivate(copy.c_str(), false, &error);
        ASSERT_TRUE(f) << error;
        std::string inMemory;
        // CheckFile returns one string per finding. Joined with line ends, they have the form in
        // which qvl check prints them.
        for (const std::string& line : tables::CheckFile(*f)) inMemory += line + "\n";
        Release(*f);
        // The output of qvl check is the findings followed by a summary that starts with the
        // file's path. Cutting at the last occurrence of the path leaves the findings alone, so
        // text and order must both agree with the list made in memory.
        EXPECT_EQ(inMemory, r.out.substr(0, r.out.rfind(copy))) << r.out;
    }
}

// A header the engine refuses: check says which field is wrong, every verb exits 2.
TEST_F(CheckTest, DamagedHeaderIsDescribed) {
    const std::string sound = WritePeople(Path("SOUND.QVL"), 50);
    const FileHeader h = ReadHeader(sound);
    struct Case {
        const char* name;
        std::function<void(FileHeader&)> damage;
        const char* finding;
        int status;  // a header the engine refuses: 2; a log it cannot use: the findings' 1
    };
    // A signature byte set to 'X', which is 0x58, shows up as the second byte of the printed
    // signature. The expected texts are the parts of the finding that name the wrong field.
    const Case cases[] = {
        {"signature", [](FileHeader& m) { m.signature[1] = 'X'; }, "header: signature 71586F52", 2},
        {"regions overlap",
         [](FileHeader& m) {
             for (int k = 2; k < kRegionCount; ++k)
                 if (m.regionEnd[k] > m.regionStart[k]) {
                     // The first region above 1 that has pages now starts at page 0, which puts
                     // its lower end inside the regions beneath it. The loop starts at 2 because
                     // region 1 has no other region below it.
                     m.regionStart[k] = 0;
                     break;
                 }
         },
         "inside the region below", 2},
        {"log bounds", [](FileHeader& m) { m.logStart = m.logEnd + 512; }, "header: log start", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy =
            Path(std::string("HEADER_") + std::to_string(&c - &cases[0]) + ".QVL");
        fs::copy_file(sound, copy);
        FileHeader m = h;
        c.damage(m);
        WriteAt(copy, 0, &m, sizeof m);
        const QvlResult r = RunQvl({"check", copy});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // With unusable log bounds the header itself is still accepted, so this message is
        // expected for the other two cases only.
        if (c.status == 2) {
            EXPECT_NE(r.err.find("the file header is damaged"), std::string::npos) << r.err;
        }
        EXPECT_NE(r.out.find(c.finding), std::string::npos) << c.finding << "\n" << r.out;
        const QvlResult info = RunQvl({"info", copy});
        EXPECT_EQ(info.status, c.status);
        // info does not explain the damage itself but sends the user to the verb that does.
        EXPECT_NE(info.err.find("qvl check"), std::string::npos) << info.err;
    }
}

// dump --salvage reads every readable leaf of the file: a damaged leaf costs only its own
// records, a damaged index page none.
TEST_F(CheckTest, SalvageReadsPastDamage) {
    const std::string sound = WritePeople(Path("SOUND.QVL"), 400);
    const FileHeader h = ReadHeader(sound);
    // The first leaf that holds data records (so that data records follow it).
    std::vector<int32_t> pending = {h.rootPage};
    int32_t leaf = -1;
    size_t lostData = 0;
    // Walks the tree depth first: a page's children go to the front of the list in their own
    // order, so leaves are met from left to right, in key order. Entries of keys 0 and 1 sort
    // before the data kind F3, so the search passes over the leaves that hold only those.
    while (!pending.empty() && leaf < 0) {
        const int32_t n = pending.front();
        pending.erase(pending.begin());
        const DecodedPage p = ReadPage(sound, n);
        if (p.header.level != 0) {
            pending.insert(pending.begin(), p.children.begin(), p.children.end());
            continue;
        }
        // Nine key bytes with F3 at position 4 are a data record. The loop stops at the first leaf
        // that has one, so lostData is the number of people that this single leaf holds.
        for (size_t i = 0; i < p.records.size(); ++i)
            if (p.keyLengths[i] == 9 && p.records[i][4] == 0xF3) ++lostData;
        if (lostData != 0) leaf = n;
    }
    ASSERT_GE(leaf, 0);
    // If the leaf held all the people, salvage would have nothing to bring back, and the plain
    // dump could not return fewer records than expected.
    ASSERT_LT(lostData, 300u) << "records follow the damaged leaf";

    // Lines of a CSV dump after the header line.
    auto records = [](const std::string& out) {
        // Counts the line ends and takes one away for the header line: 401 give 400 records. Empty
        // output gives 0 instead of wrapping below zero.
        size_t n = 0;
        for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 1))
            ++n;
        return n == 0 ? 0 : n - 1;
    };
    // On an undamaged file, salvage returns all the records and status 0. The status 1 expected
    // further down therefore comes from the damage and not from the option.
    QvlResult r = RunQvl({"dump", sound + "\\!PEOPLE", "--format", "csv", "--salvage"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(r.out), 400u);

    struct Case {
        const char* name;
        int32_t page;
        size_t expected;
    };
    // Losing a leaf costs the people stored in it. Losing the root costs none, because salvage
    // finds the leaves without being led to them by the index.
    const Case cases[] = {
        {"a leaf", leaf, 400 - lostData},
        {"the root", h.rootPage, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy =
            Path(std::string("SALVAGE_") + std::to_string(&c - &cases[0]) + ".QVL");
        fs::copy_file(sound, copy);
        const uint16_t badSize = 0xFFFF;  // a stored size no slot holds
        WriteAt(copy, PageOffset(c.page) + 4, &badSize, sizeof badSize);

        r = RunQvl({"dump", copy + "\\!PEOPLE", "--format", "csv"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("--salvage"), std::string::npos) << r.err;
        // Without --salvage the dump does not get past the damage, so it must return fewer records
        // than salvage does, and its error points to the option.
        EXPECT_LT(records(r.out), c.expected);

        r = RunQvl({"dump", copy + "\\!PEOPLE", "--format", "csv", "--salvage"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("page " + std::to_string(c.page) + " could not be read (site 1477)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(records(r.out), c.expected) << r.err;
        // The root's entries say which records the damaged leaf held.
        if (c.page == leaf) {
            // Only here is there a parent to tell which records are missing. When the root is the
            // damaged page, no records are lost and the message has none to name.
            EXPECT_NE(r.err.find("; it held records "), std::string::npos) << r.err;
        }
        // The records after the damage are there, the last one included.
        EXPECT_NE(r.out.find(",399,person number "), std::string::npos);
    }

    // A damaged header: the pages are looked for all over the file.
    const std::string headless = Path("HEADLESS.QVL");
    fs::copy_file(sound, headless);
    FileHeader m = h;
    m.signature[0] = 'x';
    WriteAt(headless, 0, &m, sizeof m);
    r = RunQvl({"dump", headless + "\\!PEOPLE", "--format", "csv"});
    EXPECT_EQ(r.status, 2);
    r = RunQvl({"dump", headless + "\\!PEOPLE", "--format", "csv", "--salvage"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("every position of the file is tried"), std::string::npos) << r.err;
    // Without a usable header there are no region bounds or root page to go by, yet each person
    // must come back exactly once: a page missed or counted twice would change the 400.
    EXPECT_EQ(records(r.out), 400u) << r.err;
}

// Disk images of a commit cut off after its log was switched in: three people renamed
// "changed" in three commits, the last commit's log named by the header. `last` is the last
// image of the recording whose header still names a log (the home phase cut late); `first`,
// when given, receives the first image of the last commit to name it (nothing home yet).
std::vector<uint8_t> PendingImage(const std::string& file, const std::vector<int32_t>& pointers,
                                  std::vector<uint8_t>* first = nullptr) {
    std::vector<platform::IoEvent> log;
    {
        // The recording platform is in place only inside this block. Leaving it puts the former
        // platform back, and the recorded events live on in log for the replay.
        platform::FaultPlatform faults;
        platform::ScopedInstall use(faults);
        auto d = People(file + "\\!PEOPLE");
        EXPECT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        // Recording begins after the open and the events are taken before the close, so they cover
        // the three updates and not the work of opening or closing.
        faults.StartRecording();
        // Each OP_PUT is a commit of its own. Person 199 comes last, so its name tells the tests
        // whether the final commit took effect.
        for (int i : {3, 100, 199}) {
            EXPECT_EQ(Op(*d, OP_GET_POINTER, {pointers[i]}), 0);
            d->SetText("P:NAME", "changed");
            EXPECT_EQ(Op(*d, OP_PUT), 0);
        }
        log = faults.Log();
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    }
    std::string path;
    // The platform may have recorded the path in another spelling than the one passed in, so it is
    // found by its file name. ReplayImage needs it as recorded.
    for (const platform::IoEvent& e : log)
        if (e.path.find(fs::path(file).filename().string()) != std::string::npos) path = e.path;
    std::vector<uint8_t> pending;
    bool before = false;
    // Replays the first n events for each n from none to all of them. Every image is the file as a
    // stop after that event would leave it.
    for (size_t n = 0; n <= log.size(); ++n) {
        std::vector<uint8_t> image = platform::ReplayImage(log, path, n);
        FileHeader h;
        if (image.size() < sizeof h) continue;
        std::memcpy(&h, image.data(), sizeof h);
        // A header with different log bounds names a log; equal bounds mean that no commit is
        // pending.
        const bool now = h.logStart != h.logEnd;
        // Taken only at the change from no log to a log. This happens once in each commit and
        // later ones overwrite earlier ones, so the last commit's remains. The copy must precede
        // the next statement, which moves the image away.
        if (now && !before && first != nullptr) *first = image;
        if (now) pending = std::move(image);
        before = now;
    }
    EXPECT_FALSE(pending.empty()) << "no image with a pending commit";
    return pending;
}

FileHeader HeaderOf(const std::vector<uint8_t>& image) {
    FileHeader h{};
    // An image shorter than a header fills only part of the struct; the rest stays zero.
    std::memcpy(&h, image.data(), std::min(image.size(), sizeof h));
    return h;
}

// A commit cut off after its log was switched in: qvl reads the new state through the log,
// says so, and leaves the file as it found it.
TEST_F(CheckTest, PendingCommitIsReadThroughItsLog) {
    std::vector<int32_t> pointers;
    const std::string file = WritePeople(Path("P.QVL"), 200, &pointers);
    const std::vector<uint8_t> pending = PendingImage(file, pointers);
    ASSERT_FALSE(pending.empty());
    const std::string cut = Path("CUT.QVL");
    ASSERT_EQ(platform::WriteImage(cut, pending), platform::kOk);

    QvlResult r = RunQvl({"check", cut});
    // A pending commit that can be read through its log is a note and not a problem, so the status
    // stays 0.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("note: a commit is pending; reading through its log"), std::string::npos)
        << r.out;
    r = RunQvl({"info", cut});
    EXPECT_NE(r.out.find("commit log        pending, read through its log"), std::string::npos)
        << r.out;
    r = RunQvl({"dump", cut + "\\!PEOPLE", "--format", "csv"});
    // 199 is no multiple of 10, so the person has neither note nor BLOB, and the name is followed
    // by two empty fields. Finding "changed" here shows that the log was applied while reading.
    EXPECT_NE(r.out.find("," + std::to_string(199) + ",changed,,\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadWholeFile(cut), std::string(pending.begin(), pending.end()))
        << "a reader does not repair the file";
}

// qvl recover on crash images: a complete log is rolled forward, one whose last block was lost
// rolled back, each exactly as the next program opening the file for writing would; the file
// as it was is in FILE.bak, and check finds the result clean.
TEST_F(CheckTest, RecoverDoesWhatTheNextWriterWould) {
    std::vector<int32_t> pointers;
    const std::string file = WritePeople(Path("P.QVL"), 200, &pointers);
    std::vector<uint8_t> broken;
    // The two images differ on purpose. In the late one most of the commit is already in place, so
    // it can only go forward. Rolling back needs the early one, where the old pages are still
    // untouched.
    const std::vector<uint8_t> pending = PendingImage(file, pointers, &broken);
    ASSERT_FALSE(pending.empty());
    // The log of the last commit as the switch named it, its last block (the header image)
    // lost: a log that does not end as it must is rolled back.
    const uint32_t logEnd = HeaderOf(broken).logEnd;
    // Keeps the fill below inside the image.
    ASSERT_LE(logEnd, broken.size());
    std::fill(broken.begin() + (logEnd - kHeaderSize), broken.begin() + logEnd, 0);

    struct Case {
        const char* name;
        const std::vector<uint8_t>* image;
        const char* says;
        bool changed;  // 199 is "changed" after the recovery
    };
    const Case cases[] = {
        {"forward", &pending, "rolled forward, its", true},
        {"back", &broken, "rolled back, its log was incomplete", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mine = Path(std::string(c.name) + ".QVL");
        const std::string writer = Path(std::string(c.name) + "-W.QVL");
        ASSERT_EQ(platform::WriteImage(mine, *c.image), platform::kOk);
        // The same image goes to two files: qvl recover repairs one, and an ordinary open for
        // writing repairs the other. The dumps compared below must then be equal.
        ASSERT_EQ(platform::WriteImage(writer, *c.image), platform::kOk);

        const QvlResult r = RunQvl({"recover", mine});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        // The backup must equal the image byte for byte, so it has to be made before the first
        // repair is written.
        EXPECT_EQ(ReadWholeFile(mine + ".bak"), std::string(c.image->begin(), c.image->end()));
        EXPECT_TRUE(QvlCheckPasses(mine));
        const std::string after = ReadWholeFile(mine);
        const FileHeader repaired = HeaderOf(std::vector<uint8_t>(after.begin(), after.end()));
        EXPECT_TRUE(repaired.logStart == repaired.logEnd) << "the log is still named";

        // The next writer: a program opening the table read/write, denying all.
        {
            auto d = People(writer + "\\!PEOPLE");
            // Mode 0x12 reads and writes and denies others everything. The open alone triggers the
            // repair; no record is changed.
            ASSERT_EQ(Op(*d, OP_OPEN, {0x12}), 0);
            ASSERT_EQ(Op(*d, OP_CLOSE), 0);
        }
        const QvlResult got = RunQvl({"dump", mine + "\\!PEOPLE", "--format", "csv"});
        const QvlResult want = RunQvl({"dump", writer + "\\!PEOPLE", "--format", "csv"});
        EXPECT_EQ(got.out, want.out);
        // Rolled forward, person 199 has the new name; rolled back, the old one. Equal dumps alone
        // would not show that the recovery took the intended direction.
        EXPECT_EQ(got.out.find(",199,changed,") != std::string::npos, c.changed) << got.out;
        // A second run finds no log named any more and must leave the file alone.
        EXPECT_EQ(RunQvl({"recover", mine}).out, mine + ": no commit pending; nothing to do\n");
    }
}

// recover refuses a file another process has open, and a FILE.bak that exists; either way the
// file stays as it was.
TEST_F(CheckTest, RecoverRefusesAFileInUseOrAnExistingBackup) {
    std::vector<int32_t> pointers;
    const std::string file = WritePeople(Path("P.QVL"), 200, &pointers);
    const std::vector<uint8_t> pending = PendingImage(file, pointers);
    const std::string cut = Path("CUT.QVL");
    ASSERT_EQ(platform::WriteImage(cut, pending), platform::kOk);
    {
        // Even a handle that only reads and denies nothing is enough to stop recover. It closes at
        // the end of this block, so the next run fails because of the backup and not because of
        // this handle.
        std::unique_ptr<platform::File> other;
        ASSERT_EQ(
            platform::Current().Open(cut.c_str(), platform::kModeRead | platform::kModeDenyNone,
                                     platform::OpenDisposition::kOpenExisting, &other),
            platform::kOk);
        const QvlResult r = RunQvl({"recover", cut});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("another process has the file open"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(cut + ".bak"));
    }
    { std::ofstream(cut + ".bak") << "older copy"; }
    QvlResult r = RunQvl({"recover", cut});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    EXPECT_EQ(ReadWholeFile(cut + ".bak"), "older copy");
    EXPECT_EQ(ReadWholeFile(cut), std::string(pending.begin(), pending.end()));
    // A missing file and a directory cannot be opened as a store at all, which gives status 2. The
    // refusals above concern a valid file and give 1.
    for (const std::string& bad : {Path("NONE.QVL"), fs::path(cut).parent_path().string()}) {
        r = RunQvl({"recover", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_FALSE(r.err.empty());
    }
}

// qvl locks names each lock of the protocol that another handle holds, and the holders keep
// their locks through the probe.
TEST_F(CheckTest, LocksShowsWhatIsHeldWithoutTakingIt) {
    const std::string file = WritePeople(Path("P.QVL"), 20);
    struct Range {
        uint32_t offset, length;
    };
    struct Case {
        const char* name;
        std::vector<Range> held;
        std::vector<const char*> lines;
    };
    // Each case lists only the lines that matter to it. In the last one the all-slots lock covers
    // every reader slot, and yet qvl must not report those slots as held by readers.
    const Case cases[] = {
        {"nothing",
         {},
         {"reader slots    none held\n", "writer byte     free\n", "all slots       free\n",
          "commit log      none pending\n"}},
        {"readers",
         {{kReaderSlotBase + 5, 1}, {kReaderSlotBase + 6, 1}, {kReaderSlotBase + 900, 1}},
         {"reader slots    3 held: 5-6, 900\n", "writer byte     free\n"}},
        {"writer", {{kWriterByte, 1}}, {"reader slots    none held\n", "writer byte     held"}},
        {"committing",
         {{kWriterByte, 1}, {kAllSlotsOffset, kAllSlotsLength}},
         {"reader slots    none held\n", "writer byte     held", "all slots       held"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One handle per range: locks belong to handles.
        std::vector<std::unique_ptr<platform::File>> holders;
        for (const Range& range : c.held) {
            holders.emplace_back();
            ASSERT_EQ(platform::Current().Open(
                          file.c_str(), platform::kModeRead | platform::kModeDenyNone,
                          platform::OpenDisposition::kOpenExisting, &holders.back()),
                      platform::kOk);
            ASSERT_TRUE(holders.back()->Lock(range.offset, range.length));
        }
        const QvlResult r = RunQvl({"locks", file});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const char* line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
        // Unlock succeeds only for a range that this very handle still holds, so it shows that the
        // probe left each lock with its owner.
        for (size_t i = 0; i < holders.size(); ++i)
            EXPECT_TRUE(holders[i]->Unlock(c.held[i].offset, c.held[i].length))
                << "the probe took a holder's lock";
    }

    for (const std::string& bad : {Path("NONE.QVL"), fs::path(file).parent_path().string()}) {
        const QvlResult r = RunQvl({"locks", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_FALSE(r.err.empty());
    }

    // A program in writer mode inside a transaction keeps the writer byte until it commits.
    auto d = People(file + "\\!PEOPLE");
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*d, OP_LOGOUT), 0);
    d->ClearRecord();
    // The IDs in the file run from 0 to 19, so 5000 does not collide in the unique key.
    d->SetInt("P:ID", 5000);
    ASSERT_EQ(Op(*d, OP_ADD), 0);
    QvlResult r = RunQvl({"locks", file});
    EXPECT_NE(r.out.find("writer byte     held"), std::string::npos) << r.out;
    ASSERT_EQ(Op(*d, OP_COMMIT), 0);
    r = RunQvl({"locks", file});
    EXPECT_NE(r.out.find("writer byte     free"), std::string::npos) << r.out;
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);
    EXPECT_TRUE(QvlCheckPasses(file));
}

// A byte flipped anywhere in the file: qvl gives findings or a clear error, never a crash.
TEST_F(CheckTest, NoByteOfTheFileCrashesAVerb) {
    const std::string sound = WritePeople(Path("SOUND.QVL"), 120);
    const uint32_t length = static_cast<uint32_t>(fs::file_size(sound));
    const std::string copy = Path("FLIPPED.QVL");
    // The step is larger than a 23rd of the file, so at most 23 positions are tried, spread from
    // the header to the last pages. A file of 65536 bytes gives a step of 2850 and the positions
    // 7, 2857 and so on up to 62707.
    for (uint32_t at = 7; at < length; at += length / 23 + 1) {
        SCOPED_TRACE("byte " + std::to_string(at));
        // copy_file refuses an existing target, so the copy of the previous round has to go first.
        fs::remove(copy);
        fs::copy_file(sound, copy);
        uint8_t b = 0;
        {
            std::ifstream in(copy, std::ios::binary);
            in.seekg(at);
            in.read(reinterpret_cast<char*>(&b), 1);
        }
        // Inverting all eight bits changes the byte whatever its value. The reading stream has
        // already closed at the end of its block, before WriteAt opens the file.
        b ^= 0xFF;
        WriteAt(copy, at, &b, 1);
        const QvlResult check = RunQvl({"check", copy});
        // Some positions may lie in unused space and do no harm, so no particular status or
        // finding is expected, only an end other than a crash.
        EXPECT_NE(check.status, -1) << check.out << check.err;
        EXPECT_NE(RunQvl({"dump", copy + "\\!PEOPLE"}).status, -1);
    }
}

}  // namespace
}  // namespace qvl::test
