// Memos and BLOBs end to end through the driver's entry: how their chunks are stored, written
// back chunk by chunk, loaded, deleted with their record, and the BLOB operations.
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/record.h"
#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "platform/fault_platform.h"
#include "platform/host_services.h"
#include "tables/memo_store.h"
#include "tables/record_kinds.h"
#include "tables/store_ops.h"
#include "tests/support/child_process.h"
#include "tests/support/crash_images.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

// Neither size is a multiple of the 256-byte memo chunk, so a full memo ends in a short chunk:
// 1000 = 3 * 256 + 232 and 600 = 2 * 256 + 88.
constexpr uint32_t kNotesSize = 1000;
constexpr uint32_t kRawSize = 600;

// ID, a text memo, a binary memo and a BLOB (memo numbers 1, 2, 3).
std::unique_ptr<orv::Declaration> Documents(const std::string& name, uint8_t attributes = 0) {
    return orv::FileBuilder(name.c_str())
        .Attributes(FILE_ATTR_CREATE | attributes)
        .Field("DOC:ID", TYPE_INT32)
        .Memo("DOC:NOTES", kNotesSize, 0)
        .Memo("DOC:RAW", kRawSize, MEMO_BINARY)
        .Memo("DOC:PIC", 0, MEMO_BLOB)
        .Build();
}

// Memos count from 0 here, in MemoText and in the stored chunk keys, but from 1 in the BLOB
// operations. The BLOB is therefore Mcb(d, 2) and at the same time number 3 for WriteBlob and
// Blob.
Drv_MCB& Mcb(orv::Declaration& d, uint32_t memo) {
    return d.decl()->fcb->memos[memo];
}

// Sets a memo's value buffer to `bytes` followed by spaces.
void SetMemo(orv::Declaration& d, uint32_t memo, const std::string& bytes) {
    Drv_MCB& m = Mcb(d, memo);
    const uint32_t size = m.size;  // packed: no reference to it
    ASSERT_LE(bytes.size(), size);
    // The whole buffer is blanked first, so nothing of a longer former value is left behind the
    // new one.
    std::memset(m.buffer, ' ', m.size);
    std::memcpy(m.buffer, bytes.data(), bytes.size());
}
// Returns the full declared width with its trailing spaces; MemoText gives the value without them.
std::string MemoBytes(orv::Declaration& d, uint32_t memo) {
    const Drv_MCB& m = Mcb(d, memo);
    return std::string(m.buffer, m.size);
}

// The BLOB through its operations: write the whole contents, read them back.
int32_t WriteBlob(orv::Declaration& d, uint32_t memo, const std::string& bytes,
                  uint32_t first = 0) {
    // An empty string has no last byte to name, as first + 0 - 1 would fall before the range, so
    // emptying goes through the size property and ignores `first`.
    if (bytes.empty()) {
        Orv_PushCString("31929");  // the value is taken first: it is pushed last
        Orv_PushCString("0");
        orv::Call(d, OP_SET_BLOB_PROPERTY, {static_cast<int32_t>(memo)});
        return Orv_ERRORCODE();
    }
    Orv_PushString(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The range includes its last byte: "hello" at 0 is written to 0 through 4.
    orv::Call(d, OP_BLOB_WRITE,
              {static_cast<int32_t>(memo), static_cast<int32_t>(first),
               static_cast<int32_t>(first + bytes.size() - 1)});
    return Orv_ERRORCODE();
}
// Replaces the BLOB's contents: size 0, then one write.
int32_t SetBlob(orv::Declaration& d, uint32_t memo, const std::string& bytes) {
    // The size is set to 0 first because a write never shortens a BLOB: 3 bytes written over 10
    // would leave the other 7 behind.
    if (const int32_t e = WriteBlob(d, memo, "")) return e;
    return bytes.empty() ? 0 : WriteBlob(d, memo, bytes);
}
std::string ReadBlob(orv::Declaration& d, uint32_t memo, uint32_t first, uint32_t last) {
    orv::Call(
        d, OP_BLOB_READ,
        {static_cast<int32_t>(memo), static_cast<int32_t>(first), static_cast<int32_t>(last)});
    // The result arrives as a temporary string that the caller owns. It is copied before it is
    // freed, and a null text counts as empty.
    TempStr s = Orv_PopTemp();
    std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
    Orv_freestr(&s);
    return r;
}
std::string Blob(orv::Declaration& d, uint32_t memo) {
    const uint32_t size = static_cast<uint32_t>(Num(d, OP_BLOB_SIZE, {static_cast<int32_t>(memo)}));
    // The empty case is kept apart because size - 1 would wrap round to the largest 32-bit value.
    return size == 0 ? std::string() : ReadBlob(d, memo, 0, size - 1);
}
std::string BlobProperty(orv::Declaration& d, uint32_t memo, const char* number) {
    Orv_PushCString(number);
    orv::Call(d, OP_GET_BLOB_PROPERTY, {static_cast<int32_t>(memo)});
    TempStr s = Orv_PopTemp();
    std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
    Orv_freestr(&s);
    return r;
}
// The property number is pushed before the value, since the operation pops the value first.
int32_t SetBlobProperty(orv::Declaration& d, uint32_t memo, const char* number,
                        const std::string& value) {
    Orv_PushCString(number);
    Orv_PushString(value.data(), static_cast<uint32_t>(value.size()));
    orv::Call(d, OP_SET_BLOB_PROPERTY, {static_cast<int32_t>(memo)});
    return Orv_ERRORCODE();
}

// The sequence counts from 0 within one memo. The data is as stored, so that of a BLOB's chunk 0
// starts with the four bytes of the total size.
struct StoredChunk {
    uint32_t memo;
    uint32_t sequence;
    std::string data;
};

// The chunk records of a record (pointer in host order), read from the file's record set.
std::vector<StoredChunk> Chunks(orv::Declaration& d, int32_t pointer) {
    Drv_FCB& fcb = *d.decl()->fcb;
    // The prefix is the table number as stored (4 bytes), the record kind (1) and the record
    // pointer in big-endian order (4). The memo number therefore starts at byte 9 of the key.
    uint8_t prefix[tables::kChunkPrefixLength];
    std::memcpy(prefix, &fcb.tableNumber, 4);
    prefix[4] = tables::kKindMemoChunk;
    tables::PutBE32(prefix + 5, static_cast<uint32_t>(pointer));
    std::vector<StoredChunk> out;
    // The search finds the first key from the prefix on, which may already belong to something
    // else. The key length is tested before the comparison, so a shorter key is not read beyond
    // its end.
    for (Record* r = tables::FindNext(*fcb.file, prefix, sizeof prefix);
         r != nullptr && r->keyLength >= sizeof prefix &&
         std::memcmp(r->Bytes(), prefix, sizeof prefix) == 0;
         r = tables::NextRecord(*fcb.file, r)) {
        // Byte 9 is the memo number, and bytes 10 and 11 are the sequence with the high byte
        // first: 1 and 0 mean chunk 256.
        out.push_back({r->Bytes()[9], (uint32_t{r->Bytes()[10]} << 8) | r->Bytes()[11],
                       std::string(reinterpret_cast<const char*>(r->Data()), r->DataLength())});
    }
    return out;
}

// Also checks that the memo's chunks are numbered 0, 1, 2 and so on without a gap, in the order
// they are stored.
std::vector<size_t> ChunkSizes(orv::Declaration& d, int32_t pointer, uint32_t memo) {
    std::vector<size_t> sizes;
    uint32_t expected = 0;
    for (const StoredChunk& c : Chunks(d, pointer)) {
        if (c.memo != memo) continue;
        EXPECT_EQ(c.sequence, expected++);
        sizes.push_back(c.data.size());
    }
    return sizes;
}

// Only lower-case letters, the same for the same seed. No space can be trimmed from the end, and a
// capital or a symbol written into it later always differs from the byte it replaces.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

class MemosTest : public TablesTest {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        d_ = Documents(Path("DOCS.QVL"));
        ASSERT_EQ(Op(*d_, OP_CREATE), 0);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    }
    void TearDown() override {
        // Some tests have already closed the table or released the declaration, so null is allowed
        // and the result of the close is ignored.
        if (d_ != nullptr) Op(*d_, OP_CLOSE);
        d_.reset();
        TablesTest::TearDown();
    }
    // Adds a record with the memos and BLOB given; returns its pointer.
    int32_t AddDoc(int32_t id, const std::string& notes, const std::string& raw,
                   const std::string& blob) {
        // Everything is set anew, and SetBlob empties the BLOB before writing, so no contents of
        // the record handled before end up in this one.
        d_->ClearRecord();
        d_->SetInt("DOC:ID", id);
        SetMemo(*d_, 0, notes);
        SetMemo(*d_, 1, raw);
        EXPECT_EQ(SetBlob(*d_, 3, blob), 0);
        EXPECT_EQ(Op(*d_, OP_ADD), 0);
        return Num(*d_, OP_POINTER);
    }
    std::unique_ptr<orv::Declaration> d_;
};

TEST_F(MemosTest, ChunkLayoutOfEachContent) {
    // The expected sizes follow from 256 bytes for each memo chunk and 10240 for each BLOB chunk,
    // with 4 more in a BLOB's first chunk for its total. A BLOB of 10241 bytes is thus stored as
    // 10244 and 1.
    struct Case {
        const char* what;
        size_t notes, raw, blob;
        std::vector<size_t> notesChunks, rawChunks, blobChunks;
    } cases[] = {
        {"empty contents store nothing", 0, 0, 0, {}, {}, {}},
        {"600-byte memo in three chunks", 600, 0, 0, {256, 256, 88}, {}, {}},
        {"exactly one chunk", 256, 256, 10240, {256}, {256}, {4 + 10240}},
        {"one byte over a BLOB chunk", 0, 1, 10241, {}, {1}, {4 + 10240, 1}},
        {"several BLOB chunks",
         1000,
         599,
         3 * 10240 + 5,
         {256, 256, 256, 232},
         {256, 256, 87},
         {4 + 10240, 10240, 10240, 5}},
    };
    int32_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string notes = Pattern(c.notes, 1), raw = Pattern(c.raw, 2),
                          blob = Pattern(c.blob, 3);
        const int32_t p = AddDoc(++id, notes, raw, blob);
        EXPECT_EQ(ChunkSizes(*d_, p, 0), c.notesChunks);
        EXPECT_EQ(ChunkSizes(*d_, p, 1), c.rawChunks);
        EXPECT_EQ(ChunkSizes(*d_, p, 2), c.blobChunks);
        for (const StoredChunk& ch : Chunks(*d_, p))
            if (ch.memo == 2 && ch.sequence == 0) {
                // The first four bytes of chunk 0 hold the BLOB's total length, low byte first. An
                // empty BLOB has no chunk 0, so it never gets here.
                EXPECT_EQ(tables::GetLE32(reinterpret_cast<const uint8_t*>(ch.data.data())),
                          c.blob);
            }
        // Read back after the buffers were cleared.
        Op(*d_, OP_CLEAR, {0});
        ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
        EXPECT_EQ(MemoBytes(*d_, 0), notes + std::string(kNotesSize - notes.size(), ' '));
        EXPECT_EQ(MemoBytes(*d_, 1), raw + std::string(kRawSize - raw.size(), ' '));
        EXPECT_EQ(Blob(*d_, 3), blob);
    }
}

TEST_F(MemosTest, TrailingSpacesAreNotStoredAndComeBackOnLoad) {
    const std::string text = Pattern(299, 4) + "x";
    const int32_t p = AddDoc(1, text + "   ", "", "");
    // The text is 300 bytes without its three spaces, which is 256 + 44.
    EXPECT_EQ(ChunkSizes(*d_, p, 0), (std::vector<size_t>{256, 44}));
    const int32_t spaces = AddDoc(2, std::string(500, ' '), "", "");
    EXPECT_TRUE(Chunks(*d_, spaces).empty());
    // After the reopen the text can only come from the stored chunks.
    ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
    ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(MemoBytes(*d_, 0), text + std::string(kNotesSize - 300, ' '));
    EXPECT_EQ(d_->MemoText(0), text);
}

TEST_F(MemosTest, PutRewritesOnlyTheChunksThatChanged) {
    const std::string notes = Pattern(700, 5);
    const std::string blob = Pattern(5 * 10240, 6);
    // Has the same contents as the record changed below, so a put that touched the wrong record's
    // chunks would show in it at the end.
    const int32_t other = AddDoc(1, notes, "keep", blob);
    const int32_t p = AddDoc(2, notes, "keep", blob);
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);

    // A chunk counts as rewritten only if its length stays the same; otherwise it is deleted and
    // inserted. Cutting the memo from 700 to 100 bytes deletes all three chunks and inserts one,
    // and growing it to 300 deletes that one and inserts two. Each step starts from the state the
    // one before it left.
    struct Step {
        const char* what;
        std::string notes;
        std::string blobPatch;  // written at blobAt
        uint32_t blobAt;
        uint64_t inserted, rewritten, deleted;
    } steps[] = {
        {"unchanged", notes, "", 0, 0, 0, 0},
        {"third memo chunk", notes.substr(0, 600) + "X" + notes.substr(601), "", 0, 0, 1, 0},
        {"one BLOB byte", notes.substr(0, 600) + "X" + notes.substr(601), "Z", 3 * 10240 + 7, 0, 1,
         0},
        {"memo shortened to one chunk", notes.substr(0, 100), "", 0, 1, 0, 3},
        {"memo grown", notes.substr(0, 100) + std::string(200, 'g'), "", 0, 2, 0, 1},
        {"memo emptied", "", "", 0, 0, 0, 2},
    };
    std::string expectBlob = blob;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        SetMemo(*d_, 0, s.notes);
        if (!s.blobPatch.empty()) {
            ASSERT_EQ(WriteBlob(*d_, 3, s.blobPatch, s.blobAt), 0);
            expectBlob.replace(s.blobAt, s.blobPatch.size(), s.blobPatch);
        }
        // The counters keep running over the whole test, so copies from before and after are
        // subtracted to get what this put did.
        const tables::ChunkStats before = tables::GetChunkStats();
        ASSERT_EQ(Op(*d_, OP_PUT), 0);
        const tables::ChunkStats after = tables::GetChunkStats();
        EXPECT_EQ(after.inserted - before.inserted, s.inserted);
        EXPECT_EQ(after.rewritten - before.rewritten, s.rewritten);
        EXPECT_EQ(after.deleted - before.deleted, s.deleted);
        // Reads the stored contents back over the buffers, and leaves the record loaded for the
        // next step's put.
        ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
        EXPECT_EQ(d_->MemoText(0), s.notes);
        EXPECT_EQ(Blob(*d_, 3), expectBlob);
    }
    // Shrinking the BLOB deletes its surplus chunks; growing it rewrites chunk 0 (the total).
    ASSERT_EQ(SetBlobProperty(*d_, 3, "31929", "10241"), 0);
    ASSERT_EQ(Op(*d_, OP_PUT), 0);
    EXPECT_EQ(ChunkSizes(*d_, p, 2), (std::vector<size_t>{4 + 10240, 1}));
    // The other record kept all its chunks.
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {other}), 0);
    EXPECT_EQ(d_->MemoText(0), notes);
    EXPECT_EQ(Blob(*d_, 3), blob);
}

TEST_F(MemosTest, DeleteTakesAllChunksOfTheRecordAndNoOther) {
    // This record has 4 + 2 + 3 = 9 chunks and the third has 1 + 0 + 1 = 2. The record deleted is
    // the one added between them, so a delete running on into a neighbour would change their sum.
    const int32_t a = AddDoc(1, Pattern(900, 7), Pattern(300, 8), Pattern(25000, 9));
    const int32_t b = AddDoc(2, Pattern(900, 10), Pattern(300, 11), Pattern(25000, 12));
    const int32_t c = AddDoc(3, Pattern(10, 13), "", Pattern(3, 14));
    const size_t before = Chunks(*d_, a).size() + Chunks(*d_, c).size();
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {b}), 0);
    ASSERT_EQ(Op(*d_, OP_DELETE), 0);
    EXPECT_TRUE(Chunks(*d_, b).empty());
    EXPECT_EQ(Chunks(*d_, a).size() + Chunks(*d_, c).size(), before);
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {c}), 0);
    EXPECT_EQ(d_->MemoText(0), Pattern(10, 13));
    EXPECT_EQ(Blob(*d_, 3), Pattern(3, 14));
}

TEST_F(MemosTest, SkipMemosLeavesBuffersAndPutLeavesChunks) {
    const int32_t p = AddDoc(1, "stored notes", "", "stored blob");
    // A text that differs from the stored one, so it shows both whether the get loaded the memo
    // and whether the put wrote it.
    SetMemo(*d_, 0, "in the buffer");
    ASSERT_EQ(Op(*d_, OP_SKIP_MEMOS), 0);
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(d_->MemoText(0), "in the buffer");
    d_->SetInt("DOC:ID", 5);
    ASSERT_EQ(Op(*d_, OP_PUT), 0);
    // The skip no longer applies to this get, which loads the memos and so shows what is stored.
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(d_->MemoText(0), "stored notes");
    EXPECT_EQ(Blob(*d_, 3), "stored blob");
}

TEST_F(MemosTest, TextMemosOfAnOemTableAreConvertedBinaryOnesNot) {
    auto oem = Documents(Path("OEM.QVL"), FILE_ATTR_OEM);
    ASSERT_EQ(Op(*oem, OP_CREATE), 0);
    ASSERT_EQ(Op(*oem, OP_OPEN, {kShared}), 0);
    // Two characters outside ASCII, because plain letters would be the same before and after the
    // conversion.
    const std::string text = "caf\xE9 \xC4pfel";
    std::string converted = text;
    platform::Host().AnsiToOem(converted.data(), converted.size());
    // If the conversion changed nothing, the checks below could not tell a converted memo from an
    // untouched one.
    ASSERT_NE(converted, text);
    oem->ClearRecord();
    SetMemo(*oem, 0, text);
    SetMemo(*oem, 1, text);
    ASSERT_EQ(WriteBlob(*oem, 3, text), 0);
    ASSERT_EQ(Op(*oem, OP_ADD), 0);
    const int32_t p = Num(*oem, OP_POINTER);
    // Each value fits in one chunk, so the three come in memo order: the text memo, the binary
    // memo and the BLOB, whose first four bytes are its total.
    const std::vector<StoredChunk> chunks = Chunks(*oem, p);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].data, converted);
    EXPECT_EQ(chunks[1].data, text);
    EXPECT_EQ(chunks[2].data.substr(4), text);
    Op(*oem, OP_CLEAR, {0});
    ASSERT_EQ(Op(*oem, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(oem->MemoText(0), text);
    EXPECT_EQ(oem->MemoText(1), text);
    EXPECT_EQ(Op(*oem, OP_CLOSE), 0);
}

// Random records with two memos and a BLOB, random puts, deletes and reopens, against a model.
TEST_F(MemosTest, ModelOfPutsDeletesAndReopens) {
    struct Doc {
        std::string notes, raw, blob;
    };
    std::map<int32_t, Doc> model;
    // The seed is fixed, so each run performs the same sequence.
    std::mt19937 rng(20261224);
    // Sizes just below, at and just above one chunk, and two large ones: 2100000 bytes take 206
    // chunks.
    const size_t blobSizes[] = {0, 1, 10239, 10240, 10241, 3 * 10240 + 17, 400000, 2100000};
    const size_t memoSizes[] = {0, 1, 255, 256, 257, 600, kNotesSize};
    auto randomText = [&](size_t max) {
        size_t n = memoSizes[rng() % std::size(memoSizes)];
        // Cuts the length to the memo's own size, so for the 600-byte memo a draw of 1000 becomes
        // 600.
        if (n > max) n = max;
        std::string s = Pattern(n, rng());
        if (!s.empty() && rng() % 4 == 0) s[s.size() / 2] = ' ';
        if (!s.empty()) s.back() = 'e';  // trailing spaces are not kept
        return s;
    };
    auto randomDoc = [&] {
        return Doc{randomText(kNotesSize), randomText(kRawSize),
                   Pattern(blobSizes[rng() % std::size(blobSizes)], rng())};
    };
    auto expectLoaded = [&](int32_t p, const Doc& doc) {
        ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
        EXPECT_EQ(d_->MemoText(0), doc.notes);
        EXPECT_EQ(d_->MemoText(1), doc.raw);
        EXPECT_EQ(Blob(*d_, 3), doc.blob);
    };
    // The record the buffers hold as the model has it, just added or put: a put of it may
    // follow without a get in between.
    int32_t current = 0;
    for (int round = 0; round < 120; ++round) {
        const uint32_t action = rng() % 10;
        // With fewer than three records the round always adds, which also keeps the choice below
        // from working on an empty model.
        if (action < 4 || model.size() < 3) {
            Doc doc = randomDoc();
            const int32_t p = AddDoc(round, doc.notes, doc.raw, doc.blob);
            model[p] = doc;
            current = p;
            continue;
        }
        auto it = model.begin();
        // Half the time the record still in the buffers is chosen, so that puts straight after an
        // add or another put really occur.
        if (current == 0 || rng() % 2 == 0)
            std::advance(it, rng() % model.size());
        else
            it = model.find(current);
        const bool held = it->first == current;
        current = 0;
        if (action < 8) {
            // A record that is not in the buffers must be fetched first. One that is gets fetched
            // again only now and then.
            if (!held || rng() % 4 == 0) {
                ASSERT_EQ(Op(*d_, OP_GET_POINTER, {it->first}), 0);
            }
            Doc doc = it->second;
            bool patched = false;
            switch (rng() % 4) {
                case 0:
                    doc = randomDoc();
                    break;
                case 1:
                    if (!doc.notes.empty()) doc.notes[rng() % doc.notes.size()] = 'Q';
                    break;
                case 2: {
                    // Only the patch is written, as a program changes part of a BLOB.
                    const std::string patch = Pattern(1 + rng() % 20000, rng());
                    // The position may equal the size, so a patch can also start right at the end.
                    // A 10-byte patch at 3 in a BLOB of 5 bytes makes it 13 bytes long.
                    const uint32_t at = static_cast<uint32_t>(rng() % (doc.blob.size() + 1));
                    if (doc.blob.size() < at + patch.size()) doc.blob.resize(at + patch.size());
                    doc.blob.replace(at, patch.size(), patch);
                    ASSERT_EQ(WriteBlob(*d_, 3, patch, at), 0);
                    patched = true;
                    break;
                }
                default:
                    doc.blob.resize(doc.blob.size() / 3);
                    break;
            }
            SetMemo(*d_, 0, doc.notes);
            SetMemo(*d_, 1, doc.raw);
            // After a patch the buffer already has the new contents. Setting the BLOB as a whole
            // would hide the case wanted here, a put after a partial write.
            if (!patched) {
                ASSERT_EQ(SetBlob(*d_, 3, doc.blob), 0);
            }
            ASSERT_EQ(Op(*d_, OP_PUT), 0);
            it->second = doc;
            // Half the puts are checked at once, which loads the record; the others leave it in
            // the buffers for a put that follows without a get.
            if (rng() % 2 == 0)
                expectLoaded(it->first, doc);
            else
                current = it->first;
        } else if (action == 8) {
            ASSERT_EQ(Op(*d_, OP_GET_POINTER, {it->first}), 0);
            ASSERT_EQ(Op(*d_, OP_DELETE), 0);
            model.erase(it);
        } else {
            ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
            ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
            for (const auto& [p, doc] : model) expectLoaded(p, doc);
        }
        // A failed ASSERT inside the lambda ends only the lambda, so the loop has to look for it.
        if (HasFatalFailure()) return;
    }
    for (const auto& [p, doc] : model) expectLoaded(p, doc);
}

// A put after a few BLOB bytes were written rewrites only the chunks those bytes are in, which
// is right only while the stored chunks are as the load found them (or as an add or a put wrote
// them, committed) and the buffer changed by BLOB writes alone. Whatever happens in between, the
// stored BLOB is afterwards the buffer as the program holds it, byte for byte.
TEST_F(MemosTest, PutOfAFewBlobBytesStoresTheWholeBuffer) {
    const std::string file = Path("PICTURES.QVL");
    auto a = Pictures(file);
    ASSERT_EQ(Op(*a, OP_CREATE), 0);
    ASSERT_EQ(Op(*a, OP_OPEN, {kShared}), 0);
    auto b = Pictures(file);
    ASSERT_EQ(Op(*b, OP_OPEN, {kShared}), 0);
    constexpr uint32_t kChunk = tables::kBlobChunkBytes;
    a->ClearRecord();
    // Eight full chunks and 123 bytes, nine chunks in all. The cases change chunks 2, 3 and 5, and
    // the final write goes to chunk 7, so each change is outside the chunk just written.
    ASSERT_EQ(WriteBlob(*a, 1, Pattern(8 * kChunk + 123, 31)), 0);
    ASSERT_EQ(Op(*a, OP_ADD), 0);
    // Not constant, because the runs that start with an add make a new record. The lambdas capture
    // it by reference and so use the record of the current run.
    int32_t p = Num(*a, OP_POINTER);
    // Loads the record into the given declaration, changes one byte and puts it. Called with b, it
    // changes the stored BLOB while the buffer of a stays as it was.
    const auto putByte = [&](orv::Declaration& d, uint32_t at, const char* byte) {
        ASSERT_EQ(Op(d, OP_GET_POINTER, {p}), 0);
        ASSERT_EQ(WriteBlob(d, 1, byte, at), 0);
        ASSERT_EQ(Op(d, OP_PUT), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> between;  // after the load, before the write and the put
        bool commitAfter = false;       // the put runs inside a transaction
        bool onlyTheChunkWritten = false;
    } cases[] = {
        {"nothing", [] {}, false, true},
        {"another declaration of this process put the BLOB",
         [&] { putByte(*b, 5 * kChunk + 1, "#"); }},
        {"the same inside a transaction, not yet committed",
         [&] {
             // The transaction begins through a and the put goes through b. It stays open during
             // the put under test and is committed only after it.
             ASSERT_EQ(Op(*a, OP_LOGOUT), 0);
             putByte(*b, 5 * kChunk + 5, "%");
         },
         true},
        {"another process put the BLOB",
         [&] {
             Child child("blobbyte",
                         {file, std::to_string(p), std::to_string(5 * kChunk + 2), "&"});
             EXPECT_EQ(child.Wait(), 0);
         }},
        {"a byte written through the memory handle",
         [&] {
             // The property gives the handle as decimal text. Writing through the locked block
             // bypasses the BLOB operations, so no operation reports that chunk 5 has changed.
             const std::string handle = BlobProperty(*a, 1, "31894");
             auto* h = reinterpret_cast<platform::MemHandle>(std::stoul(handle));
             static_cast<char*>(platform::Host().MemLock(h))[5 * kChunk + 3] = '*';
             platform::Host().MemUnlock(h);
         }},
        {"a put of a byte undone by a rollback",
         [&] {
             // The rollback restores the stored chunk, but the buffer keeps the "+". The next put
             // must therefore store chunk 2 again, although only chunk 7 was written since.
             ASSERT_EQ(Op(*a, OP_LOGOUT), 0);
             ASSERT_EQ(WriteBlob(*a, 1, "+", 2 * kChunk + 4), 0);
             ASSERT_EQ(Op(*a, OP_PUT), 0);
             ASSERT_EQ(Op(*a, OP_ROLLBACK), 0);
         }},
    };
    // What the put starts from: a load, an add of the BLOB, or a put of one byte of it.
    const char* const starts[] = {"a load", "an add", "a put"};
    for (const char* start : starts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(start) + ", then " + c.what);
            // Comparing pointers is enough here, because start is a copy of one of the array's own
            // elements.
            if (start == starts[1]) {
                a->ClearRecord();
                ASSERT_EQ(WriteBlob(*a, 1, Pattern(8 * kChunk + 123, 31)), 0);
                ASSERT_EQ(Op(*a, OP_ADD), 0);
                p = Num(*a, OP_POINTER);
            } else {
                ASSERT_EQ(Op(*a, OP_GET_POINTER, {p}), 0);
                if (start == starts[2]) {
                    ASSERT_EQ(WriteBlob(*a, 1, "Y", 3 * kChunk + 9), 0);
                    ASSERT_EQ(Op(*a, OP_PUT), 0);
                }
            }
            c.between();
            // Taken from the buffer after the change in between and without a new load. This, and
            // not what the other side stored, is what the final put must leave in the file.
            std::string held = Blob(*a, 1);
            ASSERT_EQ(WriteBlob(*a, 1, "Z", 7 * kChunk), 0);
            held[7 * kChunk] = 'Z';
            const uint64_t compared = tables::GetChunkStats().compared;
            ASSERT_EQ(Op(*a, OP_PUT), 0);
            // With nothing in between, the put compares only the chunk written into.
            if (c.onlyTheChunkWritten) {
                EXPECT_EQ(tables::GetChunkStats().compared, compared + 1);
            }
            if (c.commitAfter) {
                ASSERT_EQ(Op(*a, OP_COMMIT), 0);
            }
            // Read through the other declaration, so the result comes from the file and not from
            // the buffer of a.
            ASSERT_EQ(Op(*b, OP_GET_POINTER, {p}), 0);
            // Letters only in the pattern: each case's byte is none.
            EXPECT_TRUE(Blob(*b, 1) == held);
            EXPECT_EQ(ChunkSizes(*b, p, 0).size(), 9u);
        }
    }
    EXPECT_EQ(Op(*b, OP_CLOSE), 0);
    EXPECT_EQ(Op(*a, OP_CLOSE), 0);
}

// Power loss anywhere in the commit of a put that grows a BLOB over several chunks: after
// recovery the BLOB is wholly the old one or wholly the new one.
TEST_F(MemosTest, CrashInAPutThatGrowsABlobLeavesItOldOrNew) {
    const std::string file = Path("DOCS.QVL");
    const std::string before = Pattern(15000, 21), after = Pattern(5 * 10240 + 100, 22);
    const int32_t p = AddDoc(1, "notes", "", before);
    // Closed here so that the open below, and all its file access after that, goes through the
    // fault platform.
    ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
    platform::FaultPlatform faults(platform::Os());
    {
        platform::ScopedInstall use(faults);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
        ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
        ASSERT_EQ(SetBlob(*d_, 3, after), 0);
        // The new contents are in the buffer by now, so the log covers just the work of the put
        // itself.
        faults.StartRecording();
        ASSERT_EQ(Op(*d_, OP_PUT), 0);
        faults.StopRecording();
        ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
    }
    const std::vector<platform::IoEvent> log = faults.Log();
    std::mt19937 rng(99);
    int olds = 0, news = 0;
    // k is how many logged events come before the crash, from none to all of them. Points after
    // anything other than a write or a flush are skipped.
    for (size_t k = 0; k <= log.size(); ++k) {
        if (k != 0 && log[k - 1].kind != platform::IoEvent::Kind::kWrite &&
            log[k - 1].kind != platform::IoEvent::Kind::kFlush)
            continue;
        // The random mode is tried twice because each draw can give a different file image.
        for (const Keep keep : {Keep::kLost, Keep::kKept, Keep::kRandom, Keep::kRandom}) {
            for (const auto& [path, bytes] : Replay(log, k, keep, rng))
                ASSERT_EQ(platform::WriteImage(path, bytes), platform::OsError::kOk) << path;
            auto d = Documents(file);
            ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0) << "crash point " << k;
            ASSERT_EQ(Op(*d, OP_GET_POINTER, {p}), 0) << "crash point " << k;
            const std::string blob = Blob(*d, 3);
            EXPECT_TRUE(blob == before || blob == after)
                << "crash point " << k << ": a BLOB of " << blob.size() << " bytes";
            olds += blob == before;
            news += blob == after;
            ASSERT_EQ(Op(*d, OP_CLOSE), 0);
        }
    }
    // Both results must occur; if only one did, the crash points would not have covered the moment
    // the commit takes effect.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}

// Movable memory that refuses every new block and every resize while `refuse` is set.
class RefusingHost : public platform::HostServices {
  public:
    bool refuse = false;
    void OemToAnsi(char* t, size_t n) override { real_.OemToAnsi(t, n); }
    void AnsiToOem(char* t, size_t n) override { real_.AnsiToOem(t, n); }
    uint32_t OemCodePage() override { return real_.OemCodePage(); }
    // Only new blocks and resizes can be refused. Locking, size and freeing still work, so blocks
    // obtained earlier stay usable.
    platform::MemHandle MemAlloc(uint32_t size, uint32_t flags) override {
        return refuse ? nullptr : real_.MemAlloc(size, flags);
    }
    platform::MemHandle MemReAlloc(platform::MemHandle h, uint32_t size, uint32_t flags) override {
        return refuse ? nullptr : real_.MemReAlloc(h, size, flags);
    }
    void* MemLock(platform::MemHandle h) override { return real_.MemLock(h); }
    bool MemUnlock(platform::MemHandle h) override { return real_.MemUnlock(h); }
    uint32_t MemSize(platform::MemHandle h) override { return real_.MemSize(h); }
    bool MemFree(platform::MemHandle h) override { return real_.MemFree(h); }

  private:
    // Bound to the system's own services and not to Host(), which gives this object once it has
    // been installed.
    platform::HostServices& real_ = platform::OsHost();
};

// Memory refused while a BLOB grows: the operation reports 80 and the BLOB is as it was; a read
// of a record whose BLOB cannot be held reports 80 too, with the other memos loaded.
TEST_F(MemosTest, RefusedBlobMemoryLeavesTheBufferAsItWas) {
    const std::string small = Pattern(3000, 7), large = Pattern(25000, 8);
    const int32_t p = AddDoc(1, "notes of the first", "", large);
    // The buffer now has 3000 bytes while the stored record keeps its 25000, so both growing the
    // buffer and loading the record need more memory.
    ASSERT_EQ(SetBlob(*d_, 3, small), 0);
    const void* handle = Mcb(*d_, 2).blobHandle;
    RefusingHost host;
    platform::InstallHost(&host);
    // Takes the host out on every way out of the test, failed ASSERTs included. It is declared
    // after the host and so runs while that still exists, before TearDown closes the table.
    struct Restore {
        ~Restore() { platform::InstallHost(nullptr); }
    } restore;
    host.refuse = true;
    struct Case {
        const char* what;
        std::function<int32_t()> grow;
    };
    const Case cases[] = {
        {"a write past the end", [&] { return WriteBlob(*d_, 3, "x", 5000); }},
        {"the size property", [&] { return SetBlobProperty(*d_, 3, "31929", "9000"); }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.grow(), err::kUnsupported) << c.what;
        EXPECT_EQ(Blob(*d_, 3), small) << c.what;
        const void* now = Mcb(*d_, 2).blobHandle;  // packed: copied, not bound
        EXPECT_EQ(now, handle) << c.what;
    }
    // Emptied so that the notes found after the failed get must have been loaded by it.
    SetMemo(*d_, 0, "");
    EXPECT_EQ(Op(*d_, OP_GET_POINTER, {p}), err::kUnsupported);
    EXPECT_EQ(MemoBytes(*d_, 0).substr(0, 18), "notes of the first");
    host.refuse = false;
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(Blob(*d_, 3), large);
}

TEST_F(MemosTest, BlobOperationsAndProperties) {
    // Reads cut to the contents; a write beyond the end grows the BLOB to exactly last + 1.
    ASSERT_EQ(WriteBlob(*d_, 3, "hello"), 0);
    EXPECT_EQ(Num(*d_, OP_BLOB_SIZE, {3}), 5);
    EXPECT_EQ(ReadBlob(*d_, 3, 1, 3), "ell");
    EXPECT_EQ(ReadBlob(*d_, 3, 3, 1), "") << "last before first";
    EXPECT_EQ(ReadBlob(*d_, 3, 5, 9), "") << "first at the end";
    EXPECT_EQ(ReadBlob(*d_, 3, 2, 0xFFFFFFFF), "llo");
    // One byte at position 9 makes the size 10, five bytes beyond the old end.
    ASSERT_EQ(WriteBlob(*d_, 3, "!", 9), 0);
    EXPECT_EQ(Num(*d_, OP_BLOB_SIZE, {3}), 10);
    EXPECT_EQ(ReadBlob(*d_, 3, 0, 9).substr(0, 5), "hello");
    EXPECT_EQ(ReadBlob(*d_, 3, 9, 9), "!");
    // A short string fills the rest of its range with spaces.
    Orv_PushString("ab", 2);
    // The range 0 to 3 takes four bytes and the string has two, so two spaces follow, and the "o"
    // at position 4 is not touched.
    orv::Call(*d_, OP_BLOB_WRITE, {3, 0, 3});
    EXPECT_EQ(ReadBlob(*d_, 3, 0, 4), "ab  o");

    // The size property reads its digits only.
    EXPECT_EQ(BlobProperty(*d_, 3, "31899"), "1");
    // The "x" is skipped, so the size becomes 123.
    ASSERT_EQ(SetBlobProperty(*d_, 3, "31929", "12x3"), 0);
    EXPECT_EQ(BlobProperty(*d_, 3, "31929"), "123");
    EXPECT_EQ(BlobProperty(*d_, 3, "12345"), "0");

    // The handle property: the program's own movable block is copied in.
    platform::HostServices& pf = platform::Host();
    platform::MemHandle h = pf.MemAlloc(3, platform::kMemMoveable);
    std::memcpy(pf.MemLock(h), "xyz", 3);
    pf.MemUnlock(h);
    ASSERT_EQ(SetBlobProperty(*d_, 3, "31894", std::to_string(reinterpret_cast<uintptr_t>(h))), 0);
    // The program frees its block before the BLOB is read, so the contents can only come from the
    // BLOB's own copy.
    pf.MemFree(h);
    EXPECT_EQ(Blob(*d_, 3), "xyz");
    EXPECT_NE(BlobProperty(*d_, 3, "31894"), "0");
    // A handle of 0 empties the BLOB.
    ASSERT_EQ(SetBlobProperty(*d_, 3, "31894", "0"), 0);
    EXPECT_EQ(Num(*d_, OP_BLOB_SIZE, {3}), 0);
    EXPECT_EQ(BlobProperty(*d_, 3, "31894"), "0");

    // The touched flag: set by the BLOB operations, cleared by the next record operation.
    const int32_t p = AddDoc(1, "", "", "abc");
    EXPECT_EQ(BlobProperty(*d_, 3, "31899"), "0");
    // The buffer now has "abcd". The get below discards this, as it was never put.
    ASSERT_EQ(WriteBlob(*d_, 3, "d", 3), 0);
    EXPECT_EQ(BlobProperty(*d_, 3, "31899"), "1");
    ASSERT_EQ(Op(*d_, OP_GET_POINTER, {p}), 0);
    EXPECT_EQ(BlobProperty(*d_, 3, "31899"), "0");
    EXPECT_EQ(Blob(*d_, 3), "abc");
}

// A BLOB given contents while its table is closed is kept through the open and freed with the
// declaration (the sanitizer build checks for the leak).
TEST_F(MemosTest, BlobOfAClosedTableIsKeptAndFreed) {
    ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
    ASSERT_EQ(SetBlob(*d_, 3, "before the open"), 0);
    ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Blob(*d_, 3), "before the open");
    ASSERT_EQ(Op(*d_, OP_CLOSE), 0);
    EXPECT_EQ(Num(*d_, OP_BLOB_SIZE, {3}), 0) << "close frees every BLOB";
    // This time nothing closes the table afterwards, so releasing the memory is left to the
    // declaration's end. TearDown then finds a null pointer.
    ASSERT_EQ(SetBlob(*d_, 3, "left for the unbind"), 0);
    d_.reset();
}

TEST_F(MemosTest, BadBlobArgumentsChangeNothing) {
    ASSERT_EQ(WriteBlob(*d_, 3, "keep"), 0);
    const uint32_t depth = Orv_StackDepth();
    struct Case {
        const char* what;
        int32_t memo;
        uint32_t first, last;
    } writes[] = {
        {"offset past the limit", 3, tables::kBlobLimit, tables::kBlobLimit + 1},
        {"range beyond the limit", 3, 0, tables::kBlobLimit},
        {"huge last", 3, 1, 0xFFFFFFFF},
        {"memo number 0", 0, 0, 1},
        {"memo number beyond the memos", 4, 0, 1},
        {"a memo does not grow", 2, kRawSize - 1, kRawSize},
    };
    for (const Case& c : writes) {
        SCOPED_TRACE(c.what);
        // Pushed by hand because WriteBlob derives the end of the range from the string's length
        // and could not ask for these ranges.
        Orv_PushString("zz", 2);
        orv::Call(*d_, OP_BLOB_WRITE,
                  {c.memo, static_cast<int32_t>(c.first), static_cast<int32_t>(c.last)});
        EXPECT_EQ(Orv_ERRORCODE(), 80);
        EXPECT_EQ(Orv_StackDepth(), depth) << "the string is popped";
        EXPECT_EQ(Blob(*d_, 3), "keep");
        // The refused write named memo 2, which is index 1 here; none of its 600 bytes may have
        // changed.
        EXPECT_EQ(MemoBytes(*d_, 1), std::string(kRawSize, ' '));
    }
    EXPECT_EQ(SetBlobProperty(*d_, 3, "31929", "671088641"), 80);
    // This number does not fit in 32 bits, so it must be refused and not cut down to a size that
    // would pass.
    EXPECT_EQ(SetBlobProperty(*d_, 3, "31929", "99999999999"), 80);
    EXPECT_EQ(SetBlobProperty(*d_, 4, "31929", "1"), 80);
    EXPECT_EQ(Blob(*d_, 3), "keep");
    EXPECT_EQ(Op(*d_, OP_BLOB_SIZE, {9}), 80);
}

}  // namespace
}  // namespace qvl::test
