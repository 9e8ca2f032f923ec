// Properties through the entry: the file, field, memo and BLOB and key property tables (one
// table of cases each), what the sets do, the fallbacks to the driver's own properties, and a
// sweep over every number at the indexes around 0.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/drv_fcb.h"
#include "host/property_numbers.h"
#include "tables/table.h"
#include "tests/tables/tables_fixture.h"

namespace qvl::test {
namespace {

using namespace prop;

std::string PopText() {
    TempStr s = Orv_PopTemp();
    std::string r = s.text != nullptr ? std::string(s.text, s.length) : std::string();
    Orv_freestr(&s);
    return r;
}

std::string Get(orv::Declaration& d, int32_t number, int32_t index, int32_t* error = nullptr) {
    Orv_PushCString(std::to_string(number).c_str());
    orv::Call(d, OP_GET_PROPERTY, {index});
    if (error != nullptr) *error = Orv_ERRORCODE();
    return PopText();
}

// The value is taken first: it is pushed last.
int32_t Set(orv::Declaration& d, int32_t number, int32_t index, const std::string& value) {
    Orv_PushCString(std::to_string(number).c_str());
    Orv_PushString(value.data(), static_cast<uint32_t>(value.size()));
    orv::Call(d, OP_SET_PROPERTY, {index});
    return Orv_ERRORCODE();
}

std::string KeyGet(orv::Declaration& d, KeyDecl* key, int32_t number, int32_t component) {
    Orv_PushCString(std::to_string(number).c_str());
    orv::Call(d, OP_GET_KEY_PROPERTY, {orv::Slot(key), component});
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    return PopText();
}

std::string BlobGet(orv::Declaration& d, int32_t memo, int32_t number, int32_t* error = nullptr) {
    Orv_PushCString(std::to_string(number).c_str());
    orv::Call(d, OP_GET_BLOB_PROPERTY, {memo});
    if (error != nullptr) *error = Orv_ERRORCODE();
    return PopText();
}

int32_t BlobSet(orv::Declaration& d, int32_t memo, int32_t number, const std::string& value) {
    Orv_PushCString(std::to_string(number).c_str());
    Orv_PushString(value.data(), static_cast<uint32_t>(value.size()));
    orv::Call(d, OP_SET_BLOB_PROPERTY, {memo});
    return Orv_ERRORCODE();
}

int32_t AddCustomerTo(orv::Declaration& d, int32_t id) {
    d.ClearRecord();
    d.SetInt("CUS:ID", id);
    d.SetText("CUS:NAME", "Smith");
    return Op(d, OP_ADD);
}

std::string Address(const void* p) {
    return std::to_string(static_cast<int32_t>(reinterpret_cast<intptr_t>(p)));
}

// Fields 1 ID, 2 NAME (external name, auxiliary text), 3 BAL (decimal 5 bytes, 2 places),
// 4 ADDR (a group of 5 STREET and 6 CITY), 7 TAGS (4 elements), 8 RAW over ID, 9 BALB (the
// second decimal form) over BAL; keys KID (unique), KNAME (duplicates, no case, flag 0x10,
// NAME ascending then BAL descending), KIDX (an index of ID leaving out empty values); memo
// NOTES and the binary BLOB PIC.
std::unique_ptr<orv::Declaration> Fixture(const std::string& name) {
    return orv::FileBuilder(name.c_str())
        .Driver("/DecimalCheck=ON")
        .Attributes(FILE_ATTR_CREATE)
        .Field("CUS:ID", TYPE_INT32)
        .Text("CUS:NAME", 20)
        .Ext("CUSTNAME")
        .Aux("UPPER")
        .Decimal("CUS:BAL", 5, 2)
        .Group("CUS:ADDR")
        .Text("CUS:STREET", 30)
        .Text("CUS:CITY", 20)
        .EndGroup()
        .Text("CUS:TAGS", 8)
        .Dim({4})
        .Field("CUS:RAW", TYPE_UINT32)
        .Over("CUS:ID")
        .Field("CUS:BALB", TYPE_DECIMAL_B, 5)
        .Over("CUS:BAL")
        .Key("CUS:KID", 0, {1})
        .Key("CUS:KNAME", KEY_DUP | KEY_NOCASE | KEY_10, {2, -3})
        .KeyExt("NAMEKEY")
        .Key("CUS:KIDX", KEY_INDEX | KEY_OPT, {1})
        .Memo("CUS:NOTES", 100, 0)
        .Memo("CUS:PIC", 0, MEMO_BLOB | MEMO_BINARY)
        .MemoExt("PICTURE")
        .Build();
}

class PropertiesTest : public TablesTest {
  protected:
    void SetUp() override {
        TablesTest::SetUp();
        file_ = Path("PROPS.QVL");
        d_ = Fixture(file_);
        ASSERT_NE(d_, nullptr);
        ASSERT_EQ(Op(*d_, OP_CREATE), 0);
        ASSERT_EQ(Op(*d_, OP_OPEN, {kShared}), 0);
    }
    void TearDown() override {
        if (d_ != nullptr && d_->decl()->fcb != nullptr) Op(*d_, OP_CLOSE);
        d_.reset();
        TablesTest::TearDown();
    }
    Drv_FCB& Fcb() { return *d_->decl()->fcb; }

    std::string file_;
    std::unique_ptr<orv::Declaration> d_;
};

struct Case {
    int32_t number;
    int32_t index;
    std::string reply;
};

void ExpectGets(orv::Declaration& d, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.number) + " at " + std::to_string(c.index));
        int32_t error = -1;
        EXPECT_EQ(Get(d, c.number, c.index, &error), c.reply);
        EXPECT_EQ(error, 0);
    }
}

TEST_F(PropertiesTest, FileProperties) {
    orv::Declaration& d = *d_;
    const Drv_FCB& fcb = Fcb();
    const std::string name = TextResult(d, OP_NAME);
    const std::string size = std::to_string(std::filesystem::file_size(file_));
    ExpectGets(d, {
                      {kCurrentKey, 0, ""},  // file order
                      {kLogout, 0, "0"},
                      {kTraceFile, 0, ""},
                      {kState0400, 0, ""},
                      {kState1000, 0, ""},
                      {kProgressEvents, 0, ""},
                      {kProgressPercent, 0, "0"},  // a number even outside a build
                      {kDriverName, 0, "QUORVEL"},
                      {kCapability24, 0, "1"},
                      {kCapability22, 0, ""},
                      {kKeyCount, 0, "3"},
                      {kBlobCount, 0, "1"},
                      {kMemoCount, 0, "1"},
                      {kFieldCount, 0, "9"},
                      {kAttribute01, 0, ""},
                      {kDriverString, 0, "/DecimalCheck=ON"},
                      {kOwner, 0, ""},
                      {kName, 0, name},
                      {kLabel, 0, ""},
                      {kOem, 0, ""},
                      {kAttribute04, 0, ""},
                      {kTraceOption1, 0, ""},
                      {kTraceOption2, 0, ""},
                      {kRedirection, 0, ""},
                      {kFileBytes, 0, size},
                      {kSupportsOperation, OP_SEND, "1"},
                      {kSupportsOperation, 0x58, ""},
                      {kSupportsType, TYPE_DECIMAL, "1"},
                      {kSupportsType, TYPE_DECIMAL_B, ""},
                      {kSupportsOperation, 1, "1"},  // whatever the index, not field 1
                      {kRecordBuffer, 0,
                       Address(fcb.record) + ":" + std::to_string(fcb.recordLen) + ":" +
                           Address(d.decl()->layout)},
                      {kContents, 0,
                       std::string(reinterpret_cast<const char*>(d.record()), fcb.recordLen)},
                      {kContentsToo, 0, ""},  // only the memos know it
                      {kDeclSlot44, 0, ""},
                      {kPerThread, 0, ""},
                      {kCreatable, 0, "1"},
                      {kFullBuild, 0, ""},
                      {kBlobOwner, 0, ""},  // memo 0: not answered
                      {12345, 0, ""},       // not a property: the empty text, no error
                      {0, 0, ""},
                  });
    EXPECT_TRUE(Fcb().runtimeFlags & FCB_RT_CLEAR_ERROR) << "set by the file size";

    // What the runtime sets is reported as it stands.
    Fcb().stateFlags |= 0x0400 | 0x1000;
    d.decl()->slot44 = 5;
    ASSERT_EQ(Op(d, OP_SET_KEY, {orv::Slot(d.key(1))}), 0);
    ExpectGets(d, {
                      {kState0400, 0, "1"},
                      {kState1000, 0, "1"},
                      {kDeclSlot44, 0, "1"},
                      {kCurrentKey, 0, Address(d.key(1))},
                  });
    Fcb().stateFlags &= ~uint32_t{0x0400 | 0x1000};

    // Without a physical file the size is "0" with error 37.
    ASSERT_EQ(Op(d, OP_CLOSE), 0);
    int32_t error = 0;
    EXPECT_EQ(Get(d, kFileBytes, 0, &error), "0");
    EXPECT_EQ(error, 37);
}

TEST_F(PropertiesTest, FieldProperties) {
    orv::Declaration& d = *d_;
    ExpectGets(d, {
                      {kKeyDecl, 1, Address(d.key(0u))},  // the index is a key number
                      {kKeyDecl, 3, Address(d.key(2))},
                      {kKeyDecl, 4, ""},
                      {kKeyDecl, 99, ""},
                      {kLabel, 1, "CUS:ID"},
                      {kName, 1, ""},  // no external name
                      {kLabel, 2, "CUS:NAME"},
                      {kName, 2, "CUSTNAME"},
                      {kAuxText, 2, "UPPER"},
                      {kAuxText, 1, ""},
                      {kSize, 1, "4"},
                      {kSize, 2, "20"},
                      {kSize, 3, "9"},  // digits of a decimal of 5 bytes
                      {kSize, 7, "8"},  // one element
                      {kSize, 9, "9"},
                      {kPlaces, 3, "2"},
                      {kPlaces, 9, ""},  // only the first decimal form has places
                      {kPlaces, 1, ""},
                      {kTypeName, 1, "INT32"},
                      {kTypeName, 4, "STRUCT"},
                      {kFieldCount, 4, "2"},
                      {kFieldCount, 5, "1"},
                      {kElements, 7, "4"},
                      {kElements, 1, "0"},
                      {kOverlaidItem, 8, "1"},
                      {kOverlaidItem, 9, "3"},
                      {kOverlaidItem, 2, "0"},
                      {kLabel, 10, ""},  // beyond the fields: not answered
                      {kSupportsType, 10, "1"},
                      {kKeyCount, 1, ""},  // a file property is no field property
                  });
    // The matching name is the field's own once set; the label stays.
    EXPECT_EQ(Set(d, kName, 1, "IDENT"), 0);
    ExpectGets(d, {{kName, 1, "IDENT"}, {kLabel, 1, "CUS:ID"}});
    EXPECT_EQ(Set(d, kLabel, 1, "X"), 0) << "not a field set property: no effect";
    ExpectGets(d, {{kLabel, 1, "CUS:ID"}});
}

TEST_F(PropertiesTest, MemoAndBlobProperties) {
    orv::Declaration& d = *d_;
    const std::string owner = Address(d.decl()) + ":2";
    ExpectGets(d, {
                      {kTypeName, -1, "MEMO"},
                      {kTypeName, -2, "BLOB"},
                      {kName, -1, "CUS:NOTES"},
                      {kLabel, -2, "PICTURE"},
                      {kLabel, -1, ""},
                      {kBinary, -1, ""},
                      {kBinary, -2, "1"},
                      {kBlobOwner, -2, owner},
                      {kBlobOwner, 2, owner},  // any index names the memo
                      {kBlobOwner, -1, ""},    // a memo: nothing
                      {kSize, -1, "100"},
                      {kSize, -2, ""},  // a BLOB's size is only a BLOB property
                      {kContents, -1, std::string(100, ' ')},
                      {kContentsToo, -2, ""},
                      {kTypeName, -3, ""},  // no third memo
                      {kTypeName, INT32_MIN, ""},
                  });

    // Contents: a memo by fixed-string assignment, a BLOB resized to the value.
    EXPECT_EQ(Set(d, kContents, -1, "hello"), 0);
    EXPECT_EQ(Set(d, kContentsToo, -2, std::string("a\0b", 3)), 0);
    EXPECT_EQ(Set(d, kName, -1, "CUS:REMARKS"), 0);
    ExpectGets(d, {
                      {kContentsToo, -1, "hello" + std::string(95, ' ')},
                      {kContents, -2, std::string("a\0b", 3)},
                      {kName, -1, "CUS:REMARKS"},
                  });

    // The BLOB operations use the same table first, then the driver's own BLOB properties.
    int32_t error = -1;
    EXPECT_EQ(BlobGet(d, 2, kTypeName, &error), "BLOB");
    EXPECT_EQ(BlobGet(d, 2, kSize), "3");
    EXPECT_EQ(BlobGet(d, 2, kBlobTouched), "1");
    EXPECT_EQ(BlobGet(d, 2, 12345), "0");
    EXPECT_EQ(BlobGet(d, 1, kSize), "100");
    EXPECT_EQ(error, 0);
    EXPECT_EQ(BlobSet(d, 2, kContents, "xyz!"), 0);
    EXPECT_EQ(BlobGet(d, 2, kContents), "xyz!");
    EXPECT_EQ(BlobSet(d, 2, kSize, "1a"), 0);
    EXPECT_EQ(BlobGet(d, 2, kContents), "x");
    EXPECT_EQ(BlobSet(d, 1, kSize, "5"), 80) << "a memo's size is declared";
    EXPECT_EQ(BlobGet(d, 3, kTypeName, &error), "0");
    EXPECT_EQ(error, 80) << "no third memo";
}

TEST_F(PropertiesTest, KeyProperties) {
    orv::Declaration& d = *d_;
    struct KeyCase {
        uint32_t key;
        int32_t number;
        int32_t component;
        std::string reply;
    };
    d.key(1)->slot1D = 0xFFFFFFF0u;
    const KeyCase cases[] = {
        {0, kComponentCount, 0, "1"},
        {1, kComponentCount, 0, "2"},
        {0, kKeyDuplicates, 0, ""},
        {1, kKeyDuplicates, 0, "1"},
        {2, kKeyDuplicates, 0, "1"},  // an index
        {1, kKeyNoCase, 0, "1"},
        {0, kKeyNoCase, 0, ""},
        {2, kKeyOptional, 0, "1"},
        {1, kKeyOptional, 0, ""},
        {1, kKeyFlag10, 0, "1"},
        {0, kKeyFlag10, 0, ""},
        {0, kTypeName, 0, "KEY"},
        {2, kTypeName, 0, "INDEX"},
        {1, kName, 0, "CUS:KNAME"},
        {1, kLabel, 0, "NAMEKEY"},
        {0, kLabel, 0, ""},
        {1, kKeyDeclSlot1D, 0, "4294967280"},  // unsigned
        {0, kKeyDeclSlot1D, 0, "0"},
        {1, kComponentAscending, 1, "1"},
        {1, kComponentAscending, 2, ""},
        {1, kComponentField, 1, "2"},
        {1, kComponentField, 2, "3"},
        {1, kComponentField, 0, ""},  // no component 0
        {1, kComponentField, 3, ""},
        {1, kComponentAscending, -1, ""},
        {1, 12345, 1, ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.key) + ": " + std::to_string(c.number) + " at " +
                     std::to_string(c.component));
        EXPECT_EQ(KeyGet(d, d.key(c.key), c.number, c.component), c.reply);
    }
    // A key property set is accepted and changes nothing.
    const uint8_t flags = d.key(1)->kcb->flags;
    Orv_PushCString("29462");
    Orv_PushCString("OTHER");
    orv::Call(d, OP_SET_KEY_PROPERTY, {orv::Slot(d.key(1)), 0});
    EXPECT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(KeyGet(d, d.key(1), kName, 0), "CUS:KNAME");
    EXPECT_EQ(d.key(1)->kcb->flags, flags);
    EXPECT_EQ(Orv_StackDepth(), 0u);
}

TEST_F(PropertiesTest, FileSetEffects) {
    orv::Declaration& d = *d_;
    Drv_FCB& fcb = Fcb();

    // Logout membership needs an open file.
    EXPECT_EQ(Set(d, kLogout, 0, "1"), 0);
    EXPECT_EQ(Get(d, kLogout, 0), "1");
    EXPECT_EQ(Set(d, kLogout, 0, "-1"), 0);
    EXPECT_EQ(Get(d, kLogout, 0), "0");
    EXPECT_EQ(Set(d, kLogout, 0, "-1"), 33) << "the runtime's answer: not a member";

    // Progress events: the interval is 101 - v with v held to 1..100.
    struct Progress {
        const char* value;
        bool deferred;
        uint16_t interval;
    } progress[] = {{"250", true, 1}, {"-5", true, 100}, {"50", true, 51},
                    {"50", true, 51}, {"0", false, 51},  {"x", false, 51}};
    for (const Progress& p : progress) {
        SCOPED_TRACE(p.value);
        EXPECT_EQ(Set(d, kProgressEvents, 0, p.value), 0);
        EXPECT_EQ((fcb.stateFlags & FCB_STATE_DEFER_NEXT) != 0, p.deferred);
        EXPECT_EQ(+fcb.progressStep, +p.interval);
    }

    // Flags: any number but 0 sets them; text that is not a number is 0.
    struct FlagCase {
        int32_t number;
        const char* value;
        std::string reply;
    } flags[] = {{kAttribute01, "1", "1"},  {kAttribute01, "0", ""},     {kOem, "-7", "1"},
                 {kOem, "abc", ""},         {kTraceOption1, "257", "1"}, {kTraceOption2, "256", ""},
                 {kTraceOption2, "3", "1"}, {kFullBuild, "x", "1"},      {kFullBuild, "", ""}};
    for (const FlagCase& c : flags) {
        SCOPED_TRACE(std::to_string(c.number) + "=" + c.value);
        EXPECT_EQ(Set(d, c.number, 0, c.value), 0);
        EXPECT_EQ(Get(d, c.number, 0), c.reply);
    }
    EXPECT_EQ(+fcb.trace->options[0], 1) << "the low byte of the value";

    // Tracing: a log file, a message line into it, and the end of logging.
    const std::string log = Path("trace.log");
    EXPECT_EQ(Set(d, kTraceMessage, 0, "not logged"), 0);
    EXPECT_EQ(Set(d, kTraceFile, 0, log), 0);
    EXPECT_EQ(Get(d, kTraceFile, 0), log);
    EXPECT_EQ(Set(d, kTraceMessage, 0, "a line of the program"), 0);
    EXPECT_EQ(Set(d, kTraceFile, 0, ""), 0);
    EXPECT_EQ(Get(d, kTraceFile, 0), "");
    const std::string logged = ReadFileBytes(log);
    EXPECT_NE(logged.find("a line of the program"), std::string::npos);
    EXPECT_EQ(logged.find("not logged"), std::string::npos);

    // The driver can change only while the file is closed.
    EXPECT_EQ(Set(d, kDriverName, 0, "QUORVEL"), 52);
    EXPECT_EQ(Set(d, kDriverNumber, 0, "3"), 52);
    EXPECT_EQ(d.decl()->fcb, &fcb);

    // Numbers that nothing answers change nothing and report nothing.
    EXPECT_EQ(Set(d, 12345, 0, "1"), 0);
    EXPECT_EQ(Orv_StackDepth(), 0u);

    ASSERT_EQ(Op(d, OP_CLOSE), 0);
    EXPECT_EQ(Set(d, kLogout, 0, "1"), 37);
}

// The name, owner and driver string set by property stay what the property made them: the
// entry no longer copies them from the declaration, and the next open uses them.
TEST_F(PropertiesTest, NamesSetByPropertyOutliveTheDeclaration) {
    orv::Declaration& d = *d_;
    ASSERT_EQ(AddCustomerTo(d, 1), 0);
    ASSERT_EQ(Op(d, OP_CLOSE), 0);
    const std::string other = Path("OTHER.QVL");
    {
        auto o = Fixture(other);
        ASSERT_EQ(Op(*o, OP_CREATE), 0);
    }

    EXPECT_EQ(Set(d, kName, 0, other), 0);
    EXPECT_EQ(Set(d, kDriverString, 0, "/FULLBUILD=ON"), 0);
    EXPECT_EQ(Set(d, kOwner, 0, ""), 0);
    d.SetDriver("/FULLBUILD=OFF");
    EXPECT_EQ(Get(d, kName, 0), other) << "the declaration still names " << file_;
    ASSERT_EQ(Op(d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(d, OP_RECORDS), 0) << "the other, empty file is open";
    EXPECT_TRUE(Fcb().opFlags & tables::kOpFullBuild) << "the driver string set by property";
    EXPECT_EQ(Get(d, kDriverString, 0), "/FULLBUILD=ON");
    const uint32_t blockers = Fcb().refreshBlockers;  // packed: no reference to it
    EXPECT_EQ(blockers, uint32_t{FCB_KEEP_NAME | FCB_KEEP_OWNER | FCB_KEEP_DRIVER_STRING});
}

// A driver change destroys the binding; the runtime binds the declaration again (to this
// driver, when it names this one) and a name it does not know gives 90.
TEST_F(PropertiesTest, DriverChangeOfAClosedFile) {
    orv::Declaration& d = *d_;
    ASSERT_EQ(Op(d, OP_CLOSE), 0);
    struct Change {
        int32_t number;
        const char* value;
        int32_t error;
    } changes[] = {
        {kDriverName, "QUORVEL", 0}, {kDriverName, "ELSEWHERE", 90}, {kDriverNumber, "7", 0}};
    for (const Change& c : changes) {
        SCOPED_TRACE(c.value);
        const int32_t deactivations = Orv_DeactivateCount(d.decl());
        ASSERT_NE(d.decl()->fcb, nullptr);
        EXPECT_EQ(Set(d, c.number, 0, c.value), c.error);
        EXPECT_EQ(d.decl()->fcb, nullptr);
        EXPECT_EQ(Orv_DeactivateCount(d.decl()), deactivations + 1);
        EXPECT_EQ(Get(d, kDriverName, 0), "QUORVEL") << "bound again by the next call";
    }
    EXPECT_EQ(Op(d, OP_OPEN, {kShared}), 0);
}

// While a deferred build runs, the program's progress event reads which key is being built,
// that a deferred operation runs and how far it has got.
TEST_F(PropertiesTest, ProgressPropertiesDuringADeferredBuild) {
    orv::Declaration& d = *d_;
    ASSERT_EQ(Op(d, OP_BATCH_BEGIN), 0);
    for (int32_t i = 0; i < 300; ++i) {
        d.ClearRecord();
        d.SetInt("CUS:ID", i);
        ASSERT_EQ(Op(d, OP_APPEND), 0);
    }
    ASSERT_EQ(Op(d, OP_BATCH_END), 0);
    struct Seen {
        orv::Declaration* d;
        std::vector<std::string> keys, running, percents;
    } seen{&d, {}, {}, {}};
    const auto onEvent = [](int32_t event, int32_t, void* context) -> int32_t {
        Seen& s = *static_cast<Seen*>(context);
        if (event != kEventBuildProgress) return 0;
        s.keys.push_back(Get(*s.d, kCurrentKey, 0));
        s.running.push_back(Get(*s.d, kProgressEvents, 0));
        s.percents.push_back(Get(*s.d, kProgressPercent, 0));
        return 0;
    };
    for (const int32_t op : {OP_BUILD_ALL, OP_BUILD_KEY}) {
        SCOPED_TRACE(op);
        seen.keys.clear();
        Orv_SetEventHandler(onEvent, &seen);
        ASSERT_EQ(Set(d, kFullBuild, 0, "1"), 0);
        ASSERT_EQ(Set(d, kProgressEvents, 0, "100"), 0);  // an event every 128 records
        ASSERT_EQ(Op(d, op, {orv::Slot(d.key(1))}), 0) << "postponed";
        PostedMessage m{};
        ASSERT_EQ(Orv_TakePostedMessage(&m), 1);
        EXPECT_EQ(Op(d, OP_RUN_DEFERRED), 0);
        Orv_SetEventHandler(nullptr, nullptr);

        // A build of every key moves from key to key; a key's build stays on its key.
        const std::string first = Address(d.key(op == OP_BUILD_ALL ? 0u : 1u));
        ASSERT_GE(seen.keys.size(), 2u);
        EXPECT_EQ(seen.keys.front(), first);
        EXPECT_EQ(seen.keys.back(), Address(d.key(1)));
        for (size_t i = 0; i < seen.keys.size(); ++i) {
            EXPECT_EQ(seen.running[i], "1");
            EXPECT_LE(std::stoi(seen.percents[i]), 100);
            if (i > 0) {
                EXPECT_GE(std::stoi(seen.percents[i]), std::stoi(seen.percents[i - 1]));
            }
        }
        ExpectGets(d, {{kProgressEvents, 0, ""}, {kProgressPercent, 0, "0"}, {kCurrentKey, 0, ""}});
    }
}

// Every number at the indexes around 0 answers or declines, with no crash, no leak and the
// string stack balanced, on an open file with keys, a memo and a BLOB holding something. The
// sets run with the value "" (a driver change of the open file is refused).
TEST_F(PropertiesTest, SweepOverEveryNumber) {
    orv::Declaration& d = *d_;
    ASSERT_EQ(AddCustomerTo(d, 1), 0);
    ASSERT_EQ(BlobSet(d, 2, kContents, "bytes"), 0);
    ASSERT_EQ(Op(d, OP_SET_KEY, {orv::Slot(d.key(0u))}), 0);
    for (int32_t number = 0; number <= 40000; ++number) {
        const std::string text = std::to_string(number);
        for (int32_t index = -3; index <= 3; ++index) {
            Orv_PushCString(text.c_str());
            orv::Call(d, OP_GET_PROPERTY, {index});
            PopText();
            Orv_PushCString(text.c_str());
            orv::Call(d, OP_GET_KEY_PROPERTY, {orv::Slot(d.key(number % 3)), index});
            PopText();
            if (index >= 0) {
                Orv_PushCString(text.c_str());
                orv::Call(d, OP_GET_BLOB_PROPERTY, {index});
                PopText();
            }
        }
        for (int32_t index = -3; index <= 3; ++index) {
            // The file's name is kept, so that the file opens again below.
            if (number == kName && index == 0) continue;
            Orv_PushCString(text.c_str());
            Orv_PushCString("");
            orv::Call(d, OP_SET_PROPERTY, {index});
        }
        ASSERT_EQ(Orv_StackDepth(), 0u) << number;
    }
    EXPECT_EQ(Set(d, kLogout, 0, "-1"), 0) << "the sweep's value \"\" joined the logout";
    EXPECT_EQ(Op(d, OP_CLOSE), 0);
    EXPECT_EQ(Op(d, OP_OPEN, {kShared}), 0);
    EXPECT_EQ(Num(d, OP_RECORDS), 1);
}

}  // namespace
}  // namespace qvl::test
