/*
 * Connects the driver entry, table handlers and import flow before each test and gives it a
 * scratch directory. Tests can then create a small table on disk, take a declaration without a
 * layout, send it the import command and compare the layouts as one line of text. The window
 * script and call stack are shared state, so both are cleared before a test begins.
 */
#include "tests/devenv/devenv_fixture.h"

#include "devenv/import_flow.h"
#include "interface/entry.h"
#include "interface/handlers_tables.h"
#include "interface/interface_object.h"

namespace qvl::test {

void DevenvTest::SetUp() {
    LinkTableHandlers();
    Orv_InstallDriverEntry(&QUORVEL);
    SetImportFlow(&devenv::ImportFile);
    // A file name chosen in one test must not carry over into the next.
    devenv::ForgetChosenFileName();
    Orv_ClearWindowScript();
    Orv_ClearStack();
    scratch_ = std::make_unique<ScratchDir>("devenv");
}

void DevenvTest::TearDown() {
    Orv_ClearWindowScript();
    scratch_.reset();
}

void DevenvTest::MakeTable(const std::string& name, int kind, const char* owner) {
    orv::FileBuilder b(name.c_str());
    b.Attributes(FILE_ATTR_CREATE);
    if (owner != nullptr) b.Owner(owner);
    if (kind == 0) {
        b.Field("ID", TYPE_INT32).Text("NAME", 20).Key("BY_ID", 0, {1});
    } else {
        // A negative component means descending: {-2, 1} orders by QTY downwards, then by CODE,
        // and Layout prints it as BY_QTY(-QTY,CODE).
        b.Text("CODE", 8)
            .Field("QTY", TYPE_INT16)
            .Decimal("PRICE", 7, 2)
            .Key("BY_CODE", KEY_DUP, {1})
            .Key("BY_QTY", 0, {-2, 1})
            .Memo("NOTES", 200, 0);
    }
    auto d = b.Build();
    ASSERT_NE(d, nullptr);
    orv::Call(*d, OP_CREATE);
    ASSERT_EQ(Orv_ERRORCODE(), 0) << name;
}

std::unique_ptr<orv::Declaration> DevenvTest::Blank(const std::string& name, const char* owner) {
    orv::FileBuilder b(name.c_str());
    b.NoLayout();
    if (owner != nullptr) b.Owner(owner);
    return b.Build();
}

int32_t DevenvTest::ImportBySend(orv::Declaration& d) {
    Orv_PushCString("IMPORTFILE");
    orv::Call(d, OP_SEND);
    // Read before the stack is cleared, so the code returned is the one the send left.
    const int32_t error = Orv_ERRORCODE();
    Orv_ClearStack();
    return error;
}

std::string DevenvTest::Layout(const Drv_FCB& fcb) {
    std::string s;
    for (uint32_t i = 0; i < fcb.nFields; ++i) {
        const Drv_FLD& f = fcb.fields[i];
        s += std::string(f.name != nullptr ? f.name : "?") + ":" + std::to_string(f.type) + ":" +
             std::to_string(f.totalSize) + " ";
    }
    for (uint32_t i = 0; i < fcb.nKeys; ++i) {
        const Drv_KCB& k = fcb.keys[i];
        s += std::string(k.name != nullptr ? k.name : "?") + "(";
        for (uint32_t c = 0; c < k.nComponents; ++c) {
            if (c) s += ",";
            if (k.components[c].descending) s += "-";
            s += k.components[c].field->name;
        }
        s += ") ";
    }
    for (uint32_t i = 0; i < fcb.nMemos; ++i)
        s += std::string(fcb.memos[i].name) + ":" + std::to_string(fcb.memos[i].size) + " ";
    // Drops the separator after the last item; an empty layout has none, and pop_back on an empty
    // string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
}

}  // namespace qvl::test
