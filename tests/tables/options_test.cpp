// Driver options through the entry: SEND messages answered by the value before the message, and
// the driver string applied at every open.
#include <string>
#include <vector>

#include "engine/txn_set.h"
#include "host/drv_fcb.h"
#include "tables/open_file_registry.h"
#include "tables/record_kinds.h"
#include "tables/records.h"
#include "tables/table.h"
#include "tables_fixture.h"

namespace qvl::test {
namespace {

class OptionsTest : public TablesTest {
  protected:
    void TearDown() override {
        ProcessTxnSet().explicitTcf.reset();
        ProcessTxnSet().previousTcf.reset();
        TablesTest::TearDown();
    }
};

std::string Send(orv::Declaration& d, const std::string& message) {
    Orv_PushString(message.data(), static_cast<uint32_t>(message.size()));
    orv::Call(d, OP_SEND, {});
    EXPECT_EQ(Orv_ERRORCODE(), 0) << message;
    TempStr s = Orv_PopTemp();
    std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
    Orv_freestr(&s);
    return r;
}

bool DecimalCheckOff(orv::Declaration& d) {
    return d.decl()->fcb->noDecimalCheck != 0;
}
bool FullBuild(orv::Declaration& d) {
    return (d.decl()->fcb->opFlags & tables::kOpFullBuild) != 0;
}
int32_t StoredFlags(orv::Declaration& d) {
    return static_cast<int32_t>(tables::Mark(*d.decl()->fcb, tables::kSubjectData));
}

// One message after another on one open table; each row gives the reply and the state after.
TEST_F(OptionsTest, MessagesReplyTheValueBeforeTheChange) {
    auto d = Customers(Path("OPT.QVL"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    struct Case {
        const char* message;
        const char* reply;
        bool decimalCheckOff;
        bool fullBuild;
        int32_t flags;
    };
    const Case cases[] = {
        {"DecimalCheck", "ON", false, false, 0},
        {"DecimalCheck=off", "ON", true, false, 0},
        {"decimalcheck=NO", "OFF", false, false, 0},
        {"DecimalCheck=OFFICE", "ON", true, false, 0},  // only the first three letters count
        {"DecimalCheck=", "OFF", false, false, 0},
        {"DecimalChec=OFF", "", false, false, 0},  // shorter than the keyword
        {"FULLBUILD=On", "OFF", false, true, 0},
        {"FULLBUILD", "ON", false, true, 0},
        {"FULLBUILD=1", "ON", false, false, 0},
        {"FLAGSX=7", "0", false, false, 0},  // FLAGS by prefix, but no "=" after the keyword
        {"FLAGS=12abc", "0", false, false, 12},
        {"flags = -5", "12", false, false, -5},
        {"FLAGS=+2147483647", "-5", false, false, 2147483647},
        {"FLAGS=", "2147483647", false, false, 0},
        {"F", "", false, false, 0},
        {"Xyz=1", "", false, false, 0},
        {"", "", false, false, 0},
        {"PNMQ=0", "", false, false, 0},
        {"TCF", "", false, false, 0},
        {"TCF=C:\\x\\q.tcf", "", false, false, 0},
        {"tcf=D:\\other.tcf", "C:\\x\\q.tcf", false, false, 0},
        {"TCF", "D:\\other.tcf", false, false, 0},
        {"TCF=", "D:\\other.tcf", false, false, 0},
        {"TCF", "", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(Send(*d, c.message), c.reply);
        EXPECT_EQ(DecimalCheckOff(*d), c.decimalCheckOff);
        EXPECT_EQ(FullBuild(*d), c.fullBuild);
        EXPECT_EQ(StoredFlags(*d), c.flags);
    }
    EXPECT_FALSE(ProcessTxnSet().explicitTcf.has_value()) << "an empty name restores the default";
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

TEST_F(OptionsTest, FlagsAreStoredInTheFileAndNeedAnOpenWritableTable) {
    auto d = Customers(Path("FLG.QVL"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    // Closed: no reply and no change; the options without a table still work.
    EXPECT_EQ(Send(*d, "FLAGS=5"), "");
    EXPECT_EQ(Send(*d, "PNM="), "");
    EXPECT_EQ(Send(*d, "DecimalCheck=OFF"), "ON");

    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Send(*d, "FLAGS=42"), "0");
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    auto other = Customers(Path("FLG.QVL"));
    ASSERT_EQ(Op(*other, OP_OPEN, {kReadOnly}), 0);
    EXPECT_EQ(Send(*other, "FLAGS"), "42") << "committed by the message's own step";
    EXPECT_EQ(Send(*other, "FLAGS=9"), "42");
    EXPECT_EQ(Send(*other, "FLAGS"), "42") << "read-only: the value is only read";
    EXPECT_EQ(Op(*other, OP_CLOSE), 0);
}

TEST_F(OptionsTest, PnmWalksTheTableNames) {
    const std::string file = Path("NAMES.QVL");
    for (const char* t : {"\\!C", "\\!A", "\\!B"}) {
        auto d = Customers(file + t);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
    }
    auto d = Customers(file + "\\!B");
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Send(*d, "PNM="), "A");
    EXPECT_EQ(Send(*d, "PNM=A"), "B");
    EXPECT_EQ(Send(*d, "pnm=B"), "C");
    EXPECT_EQ(Send(*d, "PNM=C"), "");
    EXPECT_EQ(Send(*d, "PNM"), "") << "without \"=\" nothing happens";
    EXPECT_EQ(Op(*d, OP_CLOSE), 0);
}

std::vector<std::string> QueuedNames(HostQueue* q) {
    std::vector<std::string> names;
    for (uint32_t i = 1; i <= Orv_RECORDSqueue(q); ++i)
        names.emplace_back(static_cast<const char*>(Orv_GETqueueptr(q, i)));
    return names;
}

std::string QueueMessage(const void* address) {
    return "PNMQ=" + std::to_string(reinterpret_cast<uintptr_t>(address));
}

size_t RegistryEntries() {
    size_t n = 0;
    for (OpenFileEntry* e = RegistryHead(false); e != nullptr; e = e->next) ++n;
    return n;
}

// PNMQ lists into a queue of the runtime only: the address arrives as text and anything the
// runtime does not know as a live queue is left alone.
TEST_F(OptionsTest, PnmqListsTheTableNamesIntoALiveQueue) {
    const std::string file = Path("QUEUE.QVL");
    for (const char* t : {"\\!CUSTOMERS", "\\!ADDRESSES", "\\!BILLS"}) {
        auto d = Customers(file + t);
        ASSERT_EQ(Op(*d, OP_CREATE), 0);
    }
    const std::vector<std::string> all = {"ADDRESSES", "BILLS", "CUSTOMERS"};
    auto d = Customers(file + "\\!BILLS");

    // Closed: the file is opened for the listing and given back, the table stays closed.
    const size_t entries = RegistryEntries();
    HostQueue* q = Orv_NEWqueue(32);
    EXPECT_EQ(Send(*d, QueueMessage(q)), "");
    EXPECT_EQ(QueuedNames(q), all);
    EXPECT_FALSE(tables::IsOpen(*d->decl()->fcb));
    EXPECT_EQ(RegistryEntries(), entries);

    // Open: the table's own file, which stays open.
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    Orv_FREEqueue(q);
    EXPECT_EQ(Send(*d, "pnmq = " + std::to_string(reinterpret_cast<uintptr_t>(q))), "");
    EXPECT_EQ(QueuedNames(q), all);
    EXPECT_TRUE(tables::IsOpen(*d->decl()->fcb));

    // A record shorter than a name gets the name cut to the record.
    HostQueue* small = Orv_NEWqueue(4);
    Send(*d, QueueMessage(small));
    EXPECT_EQ(QueuedNames(small), (std::vector<std::string>{"ADD", "BIL", "CUS"}));
    Orv_FREEqueuea(small);

    // Addresses that are not a live queue: nothing is read or written through them.
    char notAQueue[64] = {};
    HostQueue* freed = Orv_NEWqueue(32);
    Orv_FREEqueuea(freed);
    Orv_FREEqueue(q);
    for (const std::string& message :
         {QueueMessage(notAQueue), QueueMessage(freed), std::string("PNMQ=12"),
          std::string("PNMQ="), std::string("PNMQ"), std::string("PNMQ=x"),
          std::string("PNMQ=99999999999999999999")}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(Send(*d, message), "");
        EXPECT_EQ(std::string(notAQueue, sizeof notAQueue), std::string(sizeof notAQueue, '\0'));
    }
    EXPECT_EQ(Orv_RECORDSqueue(q), 0u);
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    // A file that cannot be opened lists nothing and reports nothing.
    auto missing = Customers(Path("NOFILE.QVL"));
    EXPECT_EQ(Send(*missing, QueueMessage(q)), "");
    EXPECT_EQ(Orv_RECORDSqueue(q), 0u);
    EXPECT_EQ(RegistryEntries(), entries);
    Orv_FREEqueuea(q);
}

TEST_F(OptionsTest, TheDriverStringIsAppliedAtEveryOpen) {
    auto d = Customers(Path("DRV.QVL"));
    ASSERT_EQ(Op(*d, OP_CREATE), 0);
    d->SetDriver("/FULLBUILD=ON/DecimalCheck=OFF");
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_TRUE(FullBuild(*d));
    EXPECT_TRUE(DecimalCheckOff(*d));
    EXPECT_EQ(Send(*d, "DecimalCheck=ON"), "OFF");
    EXPECT_FALSE(DecimalCheckOff(*d));
    ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
    EXPECT_TRUE(DecimalCheckOff(*d)) << "the driver string overrides the message at the open";
    ASSERT_EQ(Op(*d, OP_CLOSE), 0);

    // The TCF name runs to the end of the text; the "/" inside it starts another option.
    auto e = Customers(Path("DRV.QVL"));
    e->SetDriver("/TCF=C:\\x\\q.tcf /FULLBUILD=ON");
    ASSERT_EQ(Op(*e, OP_OPEN, {kShared}), 0);
    ASSERT_TRUE(ProcessTxnSet().explicitTcf.has_value());
    EXPECT_EQ(*ProcessTxnSet().explicitTcf, "C:\\x\\q.tcf /FULLBUILD=ON");
    EXPECT_TRUE(FullBuild(*e));
    EXPECT_EQ(Op(*e, OP_CLOSE), 0);
}

// What the builder window writes names the same control file when the string is applied: a
// quoted name loses its quotes (and may hold "/"), and the blank after the last switch is no part
// of the name.
TEST_F(OptionsTest, TheTcfNameOfABuiltDriverString) {
    struct Case {
        const char* driver;
        const char* tcf;
        bool fullBuild;
    };
    const Case cases[] = {
        {"/TCF=/data/app.tcf", "/data/app.tcf", false},
        {"/TCF=a.tcf ", "a.tcf", false},
        {"/DECIMALCHECK=OFF /TCF='/data/My Data/it''s.tcf' ", "/data/My Data/it's.tcf", false},
        {"/TCF='/x/a.tcf' /FULLBUILD=ON", "/x/a.tcf", true},
    };
    ASSERT_EQ(Op(*Customers(Path("BLT.QVL")), OP_CREATE), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver);
        auto d = Customers(Path("BLT.QVL"));
        d->SetDriver(c.driver);
        ASSERT_EQ(Op(*d, OP_OPEN, {kShared}), 0);
        ASSERT_TRUE(ProcessTxnSet().explicitTcf.has_value());
        EXPECT_EQ(*ProcessTxnSet().explicitTcf, c.tcf);
        EXPECT_EQ(FullBuild(*d), c.fullBuild);
        EXPECT_EQ(Op(*d, OP_CLOSE), 0);
    }
}

}  // namespace
}  // namespace qvl::test
