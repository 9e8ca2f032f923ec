// Keys shared by two processes: a walk by key while the other process adds and deletes, and two
// processes adding the same unique value at once.
#include <chrono>
#include <vector>

#include "host/error_codes.h"
#include "tests/tables/sharing.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

class KeySharingTest : public TablesTest {
  protected:
    std::string Empty() {
        const std::string file = Path("SHARED.QVL");
        auto d = Customers(file);
        EXPECT_EQ(Op(*d, OP_CREATE), 0);
        return file;
    }
};

int32_t Id(orv::Declaration& d) {
    int64_t id = 0;
    d.GetInt("CUS:ID", &id);
    return static_cast<int32_t>(id);
}

// Every walk, in either direction, sees each record once, in key order, and only records that
// exist when they are read.
TEST_F(KeySharingTest, WalkWhileTheOtherProcessAddsAndDeletes) {
    const std::string file = Empty();
    const std::string go = Path("go"), done = Path("done");
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(AddCustomer(*d, 2 * i, "parent"), 0);
    Child churn("churn", {file, "400", "100000", go, done});
    Signal(go);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int walks = 0;
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        finished = fs::exists(done, ec);  // one more walk after the other process is done
        for (const int step : {OP_NEXT, OP_PREV}) {
            ASSERT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(0u))}), 0);
            std::vector<int32_t> ids;
            int32_t e;
            while ((e = Op(*d, step)) == 0) {
                const int32_t id = Id(*d);
                if (!ids.empty()) {
                    ASSERT_TRUE(step == OP_NEXT ? id > ids.back() : id < ids.back())
                        << "record " << id << " after " << ids.back();
                }
                ids.push_back(id);
            }
            ASSERT_EQ(e, 33);
            ASSERT_GE(ids.size(), 200u) << "the parent's records are always there";
            if (finished && step == OP_NEXT) {
                // What is left: the parent's records and every odd one of the other process.
                std::vector<int32_t> expected;
                for (int i = 0; i < 200; ++i) expected.push_back(2 * i);
                for (int i = 1; i < 400; i += 2) expected.push_back(100000 + i);
                EXPECT_EQ(ids, expected);
            }
        }
        ++walks;
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(walks, 1);
    EXPECT_EQ(churn.Wait(), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS_KEY, {orv::Slot(d->key(0u))}), 400);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(KeySharingTest, ExactlyOneOfTwoEqualUniqueAddsSucceeds) {
    const std::string file = Empty();
    for (int round = 0; round < 5; ++round) {
        const std::string go = Path("go" + std::to_string(round));
        Child a("addone", {file, std::to_string(round), go});
        Child b("addone", {file, std::to_string(round), go});
        Signal(go);
        const int ra = a.Wait(), rb = b.Wait();
        EXPECT_TRUE((ra == 0 && rb == 40) || (ra == 40 && rb == 0)) << ra << " " << rb;
    }
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(*d, OP_RECORDS), 5);
    EXPECT_EQ(Num(*d, OP_RECORDS_KEY, {orv::Slot(d->key(0u))}), 5);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

// A walk that meets a record held elsewhere answers 43 after the hold wait and stays where it
// was: once the record is released the same step reads it.
TEST_F(KeySharingTest, HeldRecordInAWalkGives43AndTheWalkStays) {
    const std::string file = Empty();
    auto d = Customers(file);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    std::vector<int32_t> pointers;
    for (int id : {1, 2, 3}) {
        ASSERT_EQ(AddCustomer(*d, id, "held"), 0);
        pointers.push_back(Num(*d, OP_POINTER));
    }
    const std::string held = Path("held"), release = Path("release");
    Child holder("hold", {file, std::to_string(pointers[1]), held, release});
    ASSERT_TRUE(AwaitSignal(held));
    ASSERT_EQ(Op(*d, OP_SET_KEY, {orv::Slot(d->key(0u))}), 0);
    ASSERT_EQ(Op(*d, OP_HOLD_TIMED, {0}), 0);
    ASSERT_EQ(Op(*d, OP_NEXT), 0);
    EXPECT_EQ(Id(*d), 1);
    ASSERT_EQ(Op(*d, OP_RELEASE), 0);
    ASSERT_EQ(Op(*d, OP_HOLD_TIMED, {0}), 0);
    EXPECT_EQ(Op(*d, OP_NEXT), err::kHeldElsewhere);
    Signal(release);
    EXPECT_EQ(holder.Wait(), 0);
    ASSERT_EQ(Op(*d, OP_HOLD), 0);
    ASSERT_EQ(Op(*d, OP_NEXT), 0);
    EXPECT_EQ(Id(*d), 2) << "the walk went on from where it was";
    ASSERT_EQ(Op(*d, OP_RELEASE), 0);
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

}  // namespace
}  // namespace qvl::test
