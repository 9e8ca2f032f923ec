// The declaration program (examples/declare.cpp): it imports a table through the interface
// object, reads the layout through the properties and prints a FileBuilder declaration. The
// tests run the built program, read what it printed through the same declaration calls, open
// the table with the result and compare its layout with the one the table was made with.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/error_codes.h"
#include "tests/devenv/devenv_fixture.h"
#include "tests/qvl/qvl_runner.h"

namespace qvl::test {
namespace {

// Reads a printed declaration ("orv::FileBuilder(NAME)" and then one call after another) and
// makes it through the same calls; the first thing it cannot read fails the test.
class DeclarationReader {
  public:
    explicit DeclarationReader(const std::string& text) : s_(text) {}

    std::unique_ptr<orv::Declaration> Read() {
        if (!Skip("orv::FileBuilder(")) return Fail("no FileBuilder");
        const std::string name = String();
        if (!Skip(")")) return Fail("name");
        orv::FileBuilder b(name.c_str());
        while (ok_ && Skip(".")) {
            const std::string call = Word();
            if (!Skip("(")) return Fail(call);
            if (call == "Build") return Skip(")") && Skip(";") && AtEnd() ? b.Build() : Fail(call);
            Apply(b, call);
            if (!Skip(")")) return Fail(call);
        }
        return Fail("no Build");
    }

  private:
    void Apply(orv::FileBuilder& b, const std::string& call) {
        if (call == "EndGroup") {
            b.EndGroup();
            return;
        }
        if (call == "Dim") {
            std::vector<uint32_t> dims;
            for (int32_t v : List()) dims.push_back(static_cast<uint32_t>(v));
            b.Dim(dims);
            return;
        }
        if (call == "RecordLength") {
            b.RecordLength(static_cast<uint32_t>(Value()));
            return;
        }
        const std::string text = String();
        if (call == "Group") {
            b.Group(text.c_str());
        } else if (call == "Aux") {
            b.Aux(text.c_str());
        } else if (call == "Over") {
            b.Over(text.c_str());
        } else if (call == "KeyExt") {
            b.KeyExt(text.c_str());
        } else if (call == "MemoExt") {
            b.MemoExt(text.c_str());
        } else if (call == "Text" && Skip(",")) {
            b.Text(text.c_str(), static_cast<uint32_t>(Value()));
        } else if (call == "Field" && Skip(",")) {
            const auto type = static_cast<uint8_t>(Value());
            b.Field(text.c_str(), type, Skip(",") ? static_cast<uint32_t>(Value()) : 0);
        } else if (call == "Decimal" && Skip(",")) {
            const auto size = static_cast<uint32_t>(Value());
            b.Decimal(text.c_str(), size, Skip(",") ? static_cast<uint8_t>(Value()) : 0);
        } else if (call == "Key" && Skip(",")) {
            const auto flags = static_cast<uint32_t>(Value());
            b.Key(text.c_str(), flags, Skip(",") ? List() : std::vector<int32_t>{});
        } else if (call == "Memo" && Skip(",")) {
            const auto size = static_cast<uint32_t>(Value());
            b.Memo(text.c_str(), size, Skip(",") ? static_cast<uint8_t>(Value()) : 0);
        } else {
            Fail(call);
        }
    }

    // A number, or names of constants joined by "|".
    int64_t Value() {
        SkipSpace();
        if (at_ < s_.size() &&
            (s_[at_] == '-' || std::isdigit(static_cast<unsigned char>(s_[at_])))) {
            size_t used = 0;
            const int64_t v = std::stoll(s_.substr(at_), &used);
            at_ += used;
            return v;
        }
        int64_t v = 0;
        do {
            const std::string name = Word();
            v |= Constant(name);
        } while (Skip("|"));
        return v;
    }

    int64_t Constant(const std::string& name) {
        for (const TypeCodeInfo& t : kTypeCodes)
            if (name == std::string("TYPE_") + t.name) return t.code;
        static const std::pair<const char*, int64_t> kFlags[] = {
            {"KEY_DUP", KEY_DUP},         {"KEY_OPT", KEY_OPT},     {"KEY_NOCASE", KEY_NOCASE},
            {"KEY_10", KEY_10},           {"KEY_INDEX", KEY_INDEX}, {"MEMO_BLOB", MEMO_BLOB},
            {"MEMO_BINARY", MEMO_BINARY},
        };
        for (const auto& [n, v] : kFlags)
            if (name == n) return v;
        Fail("constant " + name);
        return 0;
    }

    std::vector<int32_t> List() {
        std::vector<int32_t> v;
        if (!Skip("{")) {
            Fail("list");
            return v;
        }
        if (Skip("}")) return v;
        do v.push_back(static_cast<int32_t>(Value()));
        while (Skip(","));
        if (!Skip("}")) Fail("list");
        return v;
    }

    // A C++ string literal with the escapes the program writes: \\, \" and three octal digits.
    std::string String() {
        std::string v;
        if (!Skip("\"")) {
            Fail("string");
            return v;
        }
        while (at_ < s_.size() && s_[at_] != '"') {
            char c = s_[at_++];
            if (c == '\\' && at_ < s_.size()) {
                c = s_[at_++];
                if (c >= '0' && c <= '7' && at_ + 1 < s_.size()) {
                    c = static_cast<char>(std::stoi(s_.substr(at_ - 1, 3), nullptr, 8));
                    at_ += 2;
                }
            }
            v += c;
        }
        if (!Skip("\"")) Fail("string");
        return v;
    }

    std::string Word() {
        SkipSpace();
        const size_t from = at_;
        while (at_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[at_])) || s_[at_] == '_'))
            ++at_;
        return s_.substr(from, at_ - from);
    }

    void SkipSpace() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
    }
    bool Skip(const std::string& token) {
        SkipSpace();
        if (s_.compare(at_, token.size(), token) != 0) return false;
        at_ += token.size();
        return true;
    }
    bool AtEnd() {
        SkipSpace();
        return at_ == s_.size();
    }
    std::nullptr_t Fail(const std::string& what) {
        if (ok_)
            ADD_FAILURE() << "cannot read the declaration at " << what << ": " << s_.substr(at_);
        ok_ = false;
        return nullptr;
    }

    std::string s_;
    size_t at_ = 0;
    bool ok_ = true;
};

// A control block's layout in one line: every field with its type, sizes, elements, places,
// group count, overlaid item and auxiliary text, every key with its attributes and components,
// every memo with its size and flags.
std::string Describe(const Drv_FCB& fcb) {
    std::string s = "record " + std::to_string(fcb.recordLen);
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        const Drv_FLD& f = fcb.fields[i];
        s += " | " + std::string(f.label != nullptr ? f.label : "") + " t" +
             std::to_string(f.type) + " @" + std::to_string(f.offset) + " " +
             std::to_string(f.totalSize) + "/" + std::to_string(f.elements);
        if (f.type == TYPE_DECIMAL) s += " places " + std::to_string(f.u.decimal.places);
        if (f.type == TYPE_STRUCT) s += " holds " + std::to_string(f.subFields);
        if (f.overlays) s += " over " + std::to_string(f.overlaidItem);
        if (f.aux != nullptr && *f.aux != '\0') s += " aux " + std::string(f.aux);
    }
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        const Drv_KCB& k = fcb.keys[i];
        s += " | key " + std::string(k.name != nullptr ? k.name : "") + "/" +
             (k.extName != nullptr ? k.extName : "") + " f" + std::to_string(k.flags) + " (";
        for (uint32_t c = 0; c < k.nComponents; ++c)
            s += (c ? "," : "") + std::string(k.components[c].descending ? "-" : "") +
                 std::to_string(k.components[c].field - fcb.fields + 1);
        s += ")";
    }
    for (uint32_t i = 0; i < fcb.nMemos; ++i) {
        const Drv_MCB& m = fcb.memos[i];
        s += " | memo " + std::string(m.name != nullptr ? m.name : "") + "/" +
             (m.extName != nullptr ? m.extName : "") + " " + std::to_string(m.size) + " f" +
             std::to_string(m.flags);
    }
    return s;
}

class DeclareTest : public DevenvTest {
  protected:
    // The program's declaration of a table; empty (with a failure) when it did not print one.
    static std::string Declare(const std::string& file, const char* table) {
        std::vector<std::string> args{file};
        if (table != nullptr) args.emplace_back(table);
        const QvlResult r = RunProgram(BuiltProgram("quorvel_declare"), args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? r.out : std::string();
    }

    // Opens the table with the printed declaration; its layout, or empty when the open failed.
    static std::string Reopen(const std::string& printed, std::unique_ptr<orv::Declaration>* out) {
        *out = DeclarationReader(printed).Read();
        if (*out == nullptr) return "";
        orv::Call(**out, OP_OPEN, {0x40});
        EXPECT_EQ(Orv_ERRORCODE(), 0) << Orv_FILEERROR() << " " << Orv_FILEERRORCODE() << "\n"
                                      << printed;
        if (Orv_ERRORCODE() != 0) return "";
        return Describe(*(*out)->decl()->fcb);
    }
};

// The example program's two tables of SHOP.QVL: the declarations it made them with come back,
// and reading through them finds the program's records where it put them.
TEST_F(DeclareTest, TheShopsTablesRoundTrip) {
    const std::string dir = Path("shop");
    std::filesystem::create_directories(dir);
    const QvlResult shop = RunProgram(BuiltProgram("quorvel_demo"), {dir});
    ASSERT_EQ(shop.status, 0) << shop.err;
    const std::string file = dir + "/SHOP.QVL";

    struct Case {
        const char* table;
        const char* layout;  // as the example program declares the table
    };
    const Case cases[] = {
        {"CUSTOMERS",
         "record 60 | CUS:ID t6 @0 4/1 | CUS:NAME t18 @4 30/1 | CUS:CITY t18 @34 20/1 | "
         "CUS:BALANCE t10 @54 6/1 places 2 | key CUS:KEY_ID/ f0 (1) | key CUS:KEY_NAME/ f5 (2) | "
         "memo CUS:NOTES/ 2000 f0"},
        {"ORDERS",
         "record 90 | ORD:NUMBER t6 @0 4/1 | ORD:CUSTOMER t6 @4 4/1 | ORD:DATE t4 @8 4/1 | "
         "ORD:AMOUNT t10 @12 6/1 places 2 | ORD:ITEMS t18 @18 72/3 | key ORD:KEY_DATE/ f1 (-3) | "
         "memo ORD:RECEIPT/ 0 f4"},
    };
    std::unique_ptr<orv::Declaration> customers, orders;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string printed = Declare(file, c.table);
        std::unique_ptr<orv::Declaration>& d =
            std::string(c.table) == "ORDERS" ? orders : customers;
        EXPECT_EQ(Reopen(printed, &d), c.layout) << printed;
    }
    ASSERT_TRUE(customers && orders);

    // Customer 3 by the unique key, with the notes memo.
    customers->ClearRecord();
    customers->SetInt("CUS:ID", 3);
    orv::Call(*customers, OP_GET_KEY, {orv::Slot(customers->key(0u))});
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(customers->GetText("CUS:NAME"), "Chiara Russo");
    EXPECT_EQ(customers->MemoText(0), "Owes for the honey order; reminder sent.");
    // The newest order first by the descending date key, then order 1003 with its receipt.
    orv::Call(*orders, OP_SET_KEY, {orv::Slot(orders->key(0u))});
    orv::Call(*orders, OP_NEXT);
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(orders->GetText("ORD:ITEMS", 0), "spoons");
    orv::Call(*orders, OP_NEXT);
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    EXPECT_EQ(orders->GetText("ORD:ITEMS", 2), "tea");
    EXPECT_EQ(orv::Call(*orders, OP_BLOB_SIZE, {1}), 12000);
}

// What the shop does not show: groups (one nested, one repeated), overlays of a field and of a
// group's member, other types and sizes, an auxiliary text, a record longer than its fields,
// an index, optional and external names, a binary memo. The table's own declaration and the
// printed one give the same layout.
TEST_F(DeclareTest, GroupsOverlaysAndAttributesRoundTrip) {
    const std::string file = Path("PARTS.QVL");
    auto original = orv::FileBuilder((file + "\\!PARTS").c_str())
                        .Attributes(FILE_ATTR_CREATE)
                        .Field("PRT:ID", TYPE_UINT32)
                        .Field("PRT:RAW", TYPE_UINT8)
                        .Dim({4})
                        .Over("PRT:ID")
                        .Group("PRT:SIZE")
                        .Field("PRT:WIDTH", TYPE_INT16)
                        .Group("PRT:DEPTH")
                        .Field("PRT:MM", TYPE_FLOAT32)
                        .Field("PRT:INCH", TYPE_FLOAT64)
                        .EndGroup()
                        .Field("PRT:HALF", TYPE_UINT16)
                        .Over("PRT:DEPTH")
                        .EndGroup()
                        .Field("PRT:CODE", TYPE_ZTEXT, 9)
                        .Aux("@s8")
                        .Group("PRT:STOCK")
                        .Dim({2})
                        .Field("PRT:PLACE", TYPE_CTEXT, 6)
                        .Decimal("PRT:QTY", 4, 1)
                        .EndGroup()
                        .Field("PRT:MADE", TYPE_TIME)
                        .RecordLength(80)
                        .Key("PRT:KEY_ID", 0, {1})
                        .KeyExt("BYID")
                        .Key("PRT:KEY_CODE", KEY_OPT | KEY_NOCASE | KEY_DUP, {9, -4})
                        .Key("PRT:IDX_MADE", KEY_INDEX, {13})
                        .Memo("PRT:DRAWING", 500, MEMO_BINARY)
                        .MemoExt("DRAW")
                        .Memo("PRT:PHOTO", 0, MEMO_BLOB)
                        .Build();
    ASSERT_NE(original, nullptr);
    orv::Call(*original, OP_CREATE);
    ASSERT_EQ(Orv_ERRORCODE(), 0) << Orv_FILEERROR();
    orv::Call(*original, OP_OPEN, {0x40});
    ASSERT_EQ(Orv_ERRORCODE(), 0);
    const std::string expected = Describe(*original->decl()->fcb);
    orv::Call(*original, OP_CLOSE);

    std::unique_ptr<orv::Declaration> again;
    const std::string printed = Declare(file, "PARTS");
    EXPECT_EQ(Reopen(printed, &again), expected) << printed;
}

// A file with several tables and none named: the program's question is cancelled and it says
// so; a missing file ends with the import's error. Neither prints a declaration.
TEST_F(DeclareTest, FailedImportsPrintNothing) {
    const std::string file = Path("TWO.QVL");
    MakeTable(file + "\\!A", 0);
    MakeTable(file + "\\!B", 1);
    struct Case {
        std::string file;
        const char* says;
    };
    const Case cases[] = {
        {file, "error 37"},
        {Path("NONE.QVL"), "error 37"},
    };
    for (const Case& c : cases) {
        const QvlResult r = RunProgram(BuiltProgram("quorvel_declare"), {c.file});
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, "") << c.file;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace qvl::test
