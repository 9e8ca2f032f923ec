// Saved file states through the driver's entry: save, read or change or close, restore, and
// what the program finds afterwards: the record buffer and memos, the open state and mode,
// where sequential reading continues, the result and the host's error state.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/drv_fcb.h"
#include "host/error_codes.h"
#include "tables/table.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

constexpr int kRows = 6;
constexpr uint32_t kNotes = 0;  // memo index
constexpr uint32_t kPic = 1;    // the BLOB's memo index

// Steps of a case. Keys: 0 the ID key, 1 the NAME key, whose order is the reverse of ID's.
enum StepOp : int32_t {
    kOtherDeletes = -1,  // another declaration of the file deletes record `row`
    kEdit = -2,          // the program changes its record buffer and memo (ID 99, "note 99")
};
struct Step {
    int32_t op;
    int32_t key = -1;  // the key argument, -1 for none
    int32_t row = 0;   // the pointer of record ID `row`, or the mode of an open
};

class FileStateTest : public TablesTest {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        path_ = Path("STATE.QVL");
        d_ = Table();
        ASSERT_EQ(Op(*d_, OP_CREATE), 0);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
        // IDs 1..6 with names F..A, so that the NAME key reads them backwards.
        for (int id = 1; id <= kRows; ++id) {
            Fill(id, std::string(1, static_cast<char>('A' + kRows - id)));
            ASSERT_EQ(SetBlob("blob " + std::to_string(id)), 0);
            ASSERT_EQ(Op(*d_, OP_ADD), 0);
            pointers_.push_back(Num(*d_, OP_POINTER));
        }
    }
    void TearDown() override {
        for (int32_t h : states_) Op(*d_, OP_FREE_STATE, {h});
        if (fcb() != nullptr && (fcb()->stateFlags & FCB_STATE_OPEN)) {
            EXPECT_EQ(Op(*d_, OP_CLOSE), 0);
        }
        d_.reset();
        TablesTest::TearDown();
    }

    std::unique_ptr<orv::Declaration> Table() {
        return orv::FileBuilder(path_.c_str())
            .Attributes(FILE_ATTR_CREATE)
            .Field("S:ID", TYPE_INT32)
            .Text("S:NAME", 8)
            .Key("S:KID", 0, {1})
            .Key("S:KNAME", 0, {2})
            .Memo("S:NOTES", 40, 0)
            .Memo("S:PIC", 0, MEMO_BLOB)
            .Build();
    }
    // A new file for the next case of a table.
    void Fresh() {
        TearDown();
        states_.clear();
        pointers_.clear();
        SetUp();
    }
    Drv_FCB* fcb() { return d_->decl()->fcb; }

    void Fill(int id, const std::string& name) {
        d_->ClearRecord();
        d_->SetInt("S:ID", id);
        d_->SetText("S:NAME", name.c_str());
        d_->SetMemoText(kNotes, ("note " + std::to_string(id)).c_str());
    }
    int Id() const {
        int64_t v = 0;
        d_->GetInt("S:ID", &v);
        return static_cast<int>(v);
    }
    int32_t SetBlob(const std::string& bytes) {
        fcb()->runtimeFlags = 0;
        Orv_PushCString("31929");
        Orv_PushCString("0");
        if (const int32_t e = Op(*d_, OP_SET_BLOB_PROPERTY, {kPic + 1})) return e;
        Orv_PushString(bytes.data(), static_cast<uint32_t>(bytes.size()));
        return Op(*d_, OP_BLOB_WRITE, {kPic + 1, 0, static_cast<int32_t>(bytes.size() - 1)});
    }
    std::string Blob() {
        const Drv_MCB& m = fcb()->memos[kPic];
        return m.blobData != nullptr ? std::string(static_cast<const char*>(m.blobData), m.blobSize)
                                     : std::string();
    }

    // The runtime records what a state needs: a read is the last operation and the last
    // statement (next and previous keep their position too), a set or reset only the last
    // operation; other statements record nothing.
    static uint32_t Recording(int32_t op) {
        switch (op) {
            case OP_NEXT:
            case OP_PREV:
            case OP_SKIP:
            case OP_GET_POINTER:
            case OP_REGET_FILE:
                return FCB_RT_RECORD_LAST_OP | FCB_RT_STORE_STATEMENT;
            case OP_SET_FILE:
            case OP_SET_KEY:
            case OP_SET_KEY_POINTER:
            case OP_RESET_FILE:
            case OP_RESET_KEY:
                return FCB_RT_RECORD_LAST_OP;
            default:
                return 0;
        }
    }
    int32_t Run(const Step& s) {
        if (s.op == kOtherDeletes) {
            auto other = Table();
            EXPECT_EQ(Op(*other, OP_OPEN, {kShared}), 0);
            EXPECT_EQ(Op(*other, OP_GET_POINTER, {pointers_[s.row - 1]}), 0);
            const int32_t e = Op(*other, OP_DELETE);
            EXPECT_EQ(Op(*other, OP_CLOSE), 0);
            return e;
        }
        if (s.op == kEdit) {
            Fill(99, "edited");
            return 0;
        }
        if (fcb() != nullptr) fcb()->runtimeFlags = Recording(s.op);
        const int32_t arg = s.op == OP_OPEN ? s.row : s.row != 0 ? pointers_[s.row - 1] : 0;
        if (s.key >= 0) return Op(*d_, s.op, {orv::Slot(d_->key(s.key)), arg});
        return Op(*d_, s.op, {arg});
    }
    void RunAll(const std::vector<Step>& steps) {
        for (const Step& s : steps) Run(s);
    }

    int32_t Save(bool withBlobs) {
        fcb()->runtimeFlags = 0;
        const int32_t h = Num(*d_, OP_SAVE_STATE, {withBlobs ? 1 : 0});
        EXPECT_EQ(Orv_ERRORCODE(), 0);
        EXPECT_NE(h, 0);
        states_.push_back(h);
        return h;
    }
    int32_t Restore(int32_t handle, bool record) {
        fcb()->runtimeFlags = 0;
        return Op(*d_, OP_RESTORE_STATE, {handle, record ? 1 : 0});
    }
    // The IDs read by `op` until it fails or `most` are read.
    std::vector<int> Reads(int32_t op, size_t most) {
        std::vector<int> ids;
        while (ids.size() < most && Run({op}) == 0) ids.push_back(Id());
        return ids;
    }

    std::string path_;
    std::unique_ptr<orv::Declaration> d_;
    std::vector<int32_t> pointers_;  // by ID - 1
    std::vector<int32_t> states_;
};

TEST_F(FileStateTest, RestoreGoesBackToTheSavedPlace) {
    const int32_t kName = 1;
    struct Case {
        const char* name;
        std::vector<Step> before;   // up to the save
        std::vector<Step> between;  // from the save to the restore
        bool record;                // the restore-record flag
        int32_t result;
        int bufferId;            // the record buffer's ID (and memo "note ID") afterwards
        bool open;               // the file is open afterwards
        int32_t mode;            // with this access mode
        int32_t then;            // the reading statement afterwards
        std::vector<int> reads;  // and the records it reads
    };
    const Case cases[] = {
        {"read three, restore, next",
         {{OP_SET_FILE}, {OP_NEXT}, {OP_NEXT}},
         {{OP_NEXT}, {OP_NEXT}, {OP_NEXT}},
         true,
         0,
         2,
         true,
         kShared,
         OP_NEXT,
         {3, 4}},
        {"by a key, backwards",
         {{OP_SET_KEY, kName}, {OP_PREV}, {OP_PREV}},
         {{OP_PREV}, {OP_PREV}, {OP_SET_FILE}},
         true,
         0,
         2,
         true,
         kShared,
         OP_PREV,
         {3, 4}},
        {"open, closed, restored",
         {{OP_CLOSE}, {OP_OPEN, -1, kReadOnly}, {OP_SET_FILE}, {OP_NEXT}},
         {{OP_CLOSE}},
         true,
         0,
         1,
         true,
         kReadOnly,
         OP_NEXT,
         {2, 3}},
        {"closed, opened, restored",
         {{OP_SET_FILE}, {OP_NEXT}, {OP_CLOSE}},
         {{OP_OPEN, -1, kShared}, {OP_SET_FILE}, {OP_NEXT}, {OP_NEXT}},
         true,
         0,
         1,
         false,
         0,
         0,
         {}},
        {"set by key and pointer without a read",
         {{OP_GET_POINTER, -1, 4}, {OP_SET_KEY_POINTER, kName, 4}},
         {{OP_NEXT}, {OP_NEXT}, {OP_SET_FILE}},
         true,
         0,
         4,
         true,
         kShared,
         OP_NEXT,
         {4, 3, 2}},
        {"the record read in sequence deleted by another program",
         {{OP_SET_FILE}, {OP_NEXT}, {OP_NEXT}},
         {{kOtherDeletes, -1, 2}},
         true,
         err::kRecordGone,
         2,
         true,
         kShared,
         OP_NEXT,
         {3, 4}},
        {"the record got by pointer deleted by another program",
         {{OP_GET_POINTER, -1, 5}},
         {{kOtherDeletes, -1, 5}},
         true,
         err::kRecordGone,
         5,
         true,
         kShared,
         0,
         {}},
        {"without the record, the buffer keeps its changes",
         {{OP_SET_FILE}, {OP_NEXT}, {OP_NEXT}},
         {{OP_NEXT}, {kEdit}},
         false,
         0,
         99,
         true,
         kShared,
         OP_NEXT,
         {3}},
        {"nothing read before the save",
         {},
         {{OP_SET_FILE}, {OP_NEXT}, {OP_NEXT}},
         true,
         0,
         kRows,
         true,
         kShared,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) Fresh();
        RunAll(c.before);
        const int32_t h = Save(false);
        RunAll(c.between);
        // A state can be restored again and again.
        for (int round = 0; round < (c.record ? 2 : 1); ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(Restore(h, c.record), c.result);
            // The errors of the statements the restore issued are not left behind.
            EXPECT_EQ(Orv_ERRORCODE(), c.result);
            EXPECT_EQ(Id(), c.bufferId);
            EXPECT_EQ(d_->MemoText(kNotes), "note " + std::to_string(c.bufferId));
            ASSERT_NE(fcb(), nullptr);
            EXPECT_EQ((fcb()->stateFlags & FCB_STATE_OPEN) != 0, c.open);
            if (c.open) {
                EXPECT_EQ(static_cast<int32_t>(fcb()->accessMode), c.mode);
            }
            EXPECT_EQ(fcb()->unbindPending, 0);
            if (c.then != 0) {
                EXPECT_EQ(Reads(c.then, c.reads.size()), c.reads);
            }
        }
    }
}

// The BLOB comes back only from a state that copied it; the memo always does.
TEST_F(FileStateTest, BlobsComeBackOnlyWhenSaved) {
    for (bool withBlobs : {false, true}) {
        SCOPED_TRACE(withBlobs);
        if (withBlobs) Fresh();
        ASSERT_EQ(Run({OP_GET_POINTER, -1, 3}), 0);
        ASSERT_EQ(Blob(), "blob 3");
        ASSERT_EQ(SetBlob("changed before the save"), 0);
        d_->SetMemoText(kNotes, "memo before the save");
        const int32_t h = Save(withBlobs);
        ASSERT_EQ(SetBlob("changed after the save"), 0);
        d_->SetMemoText(kNotes, "memo after the save");
        ASSERT_EQ(Restore(h, true), 0);
        EXPECT_EQ(d_->MemoText(kNotes), "memo before the save");
        // Without the copy, the BLOB is what the restore's own read of the record left there.
        EXPECT_EQ(Blob(), withBlobs ? "changed before the save" : "blob 3");
    }
}

// The holds and watches the runtime noted in the state flags are asked for again: those of the
// current record before the restore reads it, those of the next read after.
TEST_F(FileStateTest, HoldsAndWatchesAreAskedForAgain) {
    const struct {
        const char* name;
        uint32_t noted;  // the runtime's state flag
        uint16_t asked;  // the table layer's request or result after the restore
    } cases[] = {
        {"hold of the current record", 0x1000, tables::kOpHeld},
        {"watch of the current record", 0x0400, tables::kOpWatched},
        {"hold of the next read", 0x0800, tables::kOpHoldNext},
        {"watch of the next read", 0x0200, tables::kOpWatchNext},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (&c != &cases[0]) Fresh();
        ASSERT_EQ(Run({OP_GET_POINTER, -1, 3}), 0);
        ASSERT_EQ(fcb()->opFlags & c.asked, 0);
        fcb()->stateFlags |= c.noted;
        const int32_t h = Save(false);
        fcb()->stateFlags &= ~c.noted;
        ASSERT_EQ(Run({OP_GET_POINTER, -1, 4}), 0);
        EXPECT_EQ(Restore(h, true), 0);
        EXPECT_EQ(Id(), 3);
        EXPECT_NE(fcb()->opFlags & c.asked, 0);
    }
}

// A handle that names no live state of this declaration changes nothing: not the buffer, not
// the file, not where reading goes on, and the declaration stays bound.
TEST_F(FileStateTest, HandlesThatAreNoLiveStateAreRefused) {
    auto other = Table();
    ASSERT_EQ(Op(*other, OP_OPEN, {kShared}), 0);
    const int32_t othersState = Num(*other, OP_SAVE_STATE, {0});
    RunAll({{OP_SET_FILE}, {OP_NEXT}});
    const int32_t freed = Save(false);
    ASSERT_EQ(Op(*d_, OP_FREE_STATE, {freed}), 0);
    states_.clear();
    int32_t onTheStack = 0;
    const struct {
        const char* name;
        int32_t handle;
        int32_t result;
    } cases[] = {
        {"null", 0, err::kNullState},
        {"freed", freed, err::kNullState},
        {"made up", 0x1234, err::kNullState},
        {"an address that is no state", orv::Slot(&onTheStack), err::kNullState},
        {"another declaration's", othersState, err::kDefinitionMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d_->SetInt("S:ID", 42);
        EXPECT_EQ(Restore(c.handle, true), c.result);
        EXPECT_EQ(Id(), 42);
        EXPECT_EQ(fcb()->unbindPending, 0);
        EXPECT_NE(fcb()->stateFlags & FCB_STATE_OPEN, 0u);
        if (c.handle != othersState) {
            EXPECT_EQ(Op(*d_, OP_FREE_STATE, {c.handle}), c.handle == 0 ? 0 : err::kNullState);
        }
    }
    EXPECT_EQ(Reads(OP_NEXT, 1), std::vector<int>{2});
    EXPECT_EQ(Op(*other, OP_FREE_STATE, {othersState}), 0);
    EXPECT_EQ(Op(*other, OP_FREE_STATE, {othersState}), err::kNullState);
    EXPECT_EQ(Op(*other, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
