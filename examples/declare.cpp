// Prints the file declaration of a table of a Quorvel file, as a development environment makes
// one: it asks the driver's interface object to import the table into an empty declaration,
// reads the layout back through the properties the environment reads (fields with their types,
// sizes, arrays, groups and overlays; memos and BLOBs; keys with their components and
// attributes) and writes a declaration for the program side's FileBuilder that opens that
// table again.
//
//   quorvel_declare [--windows] FILE [TABLE]
//
// Without TABLE a file with one table gives that table; a file with several asks which (on the
// system's windows with --windows, on the Windows target; otherwise the question is cancelled
// and the program says so). An owned file is opened with the owner in QVL_OWNER; the printed
// declaration then reads the owner from there too instead of showing it.
//
// Exit status: 0 printed, 1 the import or a property failed, 2 wrong arguments.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dev_interface.h"
#include "host/operation_catalogue.h"
#include "host/program.h"
#include "host/property_numbers.h"
#include "host/registration_record.h"
#include "host/runtime.h"

using namespace qvl;

namespace {

struct Field {
    std::string label, aux;
    const TypeCodeInfo* type = nullptr;
    uint32_t size = 0;      // bytes of one element
    uint32_t places = 0;    // decimal places of a DECIMAL
    uint32_t elements = 0;  // 0: not an array
    uint32_t members = 0;   // a group's direct fields
    uint32_t overlays = 0;  // the item number of the field this one lies over, or 0
};

struct Key {
    std::string name, ext;
    bool index = false, duplicates = false, noCase = false, optional = false, flag10 = false;
    std::vector<int32_t> components;  // field numbers from 1, negative when descending
};

struct Memo {
    std::string name, ext;
    bool blob = false, binary = false;
    uint32_t size = 0;
};

struct Layout {
    std::string name;
    bool owner = false;
    uint32_t recordLength = 0;
    std::vector<Field> fields;
    std::vector<Key> keys;
    std::vector<Memo> memos;
};

bool g_failed = false;

std::string PopText() {
    TempStr s = Orv_PopTemp();
    std::string text(s.text != nullptr ? s.text : "", s.text != nullptr ? s.length : 0);
    Orv_freestr(&s);
    return text;
}

void CheckError(const char* what, int32_t number) {
    if (Orv_ERRORCODE() == 0) return;
    std::fprintf(stderr, "reading %s %d failed: error %d %s\n", what, static_cast<int>(number),
                 static_cast<int>(Orv_ERRORCODE()), Orv_FILEERROR());
    g_failed = true;
}

// A property of the file (index 0), of field `index`, or of memo or BLOB -`index`.
std::string Get(FileDecl* decl, int32_t number, int32_t index) {
    Orv_PushCString(std::to_string(number).c_str());
    orv::Call(decl, OP_GET_PROPERTY, {index});
    CheckError("property", number);
    return PopText();
}

uint32_t Number(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// A property of key `key` (from 1) or of its component `component`. A key of the declaration
// is named by its KeyDecl; an imported key has none and is named by its number.
std::string KeyGet(FileDecl* decl, int32_t key, int32_t number, int32_t component = 0) {
    const uint32_t keyDecl = Number(Get(decl, prop::kKeyDecl, key));
    Orv_PushCString(std::to_string(number).c_str());
    orv::Call(decl, OP_GET_KEY_PROPERTY,
              {keyDecl != 0 ? static_cast<int32_t>(keyDecl) : key, component});
    CheckError("key property", number);
    return PopText();
}

Layout ReadLayout(FileDecl* decl) {
    using namespace prop;
    Layout l;
    l.name = Get(decl, kName, 0);
    // "record buffer:record length:layout"
    const std::string record = Get(decl, kRecordBuffer, 0);
    const size_t colon = record.find(':');
    if (colon != std::string::npos) l.recordLength = Number(record.substr(colon + 1));
    const uint32_t nFields = Number(Get(decl, kFieldCount, 0));
    for (uint32_t i = 1; i <= nFields; ++i) {
        const int32_t n = static_cast<int32_t>(i);
        Field f;
        f.label = Get(decl, kLabel, n);
        const std::string type = Get(decl, kTypeName, n);
        for (const TypeCodeInfo& t : kTypeCodes)
            if (type == t.name) f.type = &t;
        if (f.type == nullptr) {
            std::fprintf(stderr, "field %u has a type the declarations do not know: %s\n", i,
                         type.c_str());
            g_failed = true;
            continue;
        }
        f.size = Number(Get(decl, kSize, n));
        // A decimal's size reads as its digits, two to a byte but for the sign's half.
        if (f.type->code == TYPE_DECIMAL || f.type->code == TYPE_DECIMAL_B)
            f.size = (f.size + 1) / 2;
        if (f.type->code == TYPE_DECIMAL) f.places = Number(Get(decl, kPlaces, n));
        f.aux = Get(decl, kAuxText, n);
        f.elements = Number(Get(decl, kElements, n));
        if (f.type->code == TYPE_STRUCT) f.members = Number(Get(decl, kFieldCount, n));
        f.overlays = Number(Get(decl, kOverlaidItem, n));
        l.fields.push_back(f);
    }
    const uint32_t nKeys = Number(Get(decl, kKeyCount, 0));
    for (uint32_t i = 1; i <= nKeys; ++i) {
        const int32_t n = static_cast<int32_t>(i);
        Key k;
        k.name = KeyGet(decl, n, kName);
        k.ext = KeyGet(decl, n, kLabel);
        k.index = KeyGet(decl, n, kTypeName) == "INDEX";
        k.duplicates = !KeyGet(decl, n, kKeyDuplicates).empty();
        k.noCase = !KeyGet(decl, n, kKeyNoCase).empty();
        k.optional = !KeyGet(decl, n, kKeyOptional).empty();
        k.flag10 = !KeyGet(decl, n, kKeyFlag10).empty();
        const uint32_t nComponents = Number(KeyGet(decl, n, kComponentCount));
        for (uint32_t c = 1; c <= nComponents; ++c) {
            const int32_t field = static_cast<int32_t>(Number(KeyGet(decl, n, kComponentField, c)));
            k.components.push_back(KeyGet(decl, n, kComponentAscending, c).empty() ? -field
                                                                                   : field);
        }
        l.keys.push_back(k);
    }
    const uint32_t nMemos = Number(Get(decl, kMemoCount, 0)) + Number(Get(decl, kBlobCount, 0));
    for (uint32_t i = 1; i <= nMemos; ++i) {
        const int32_t n = -static_cast<int32_t>(i);
        Memo m;
        m.name = Get(decl, kName, n);
        m.ext = Get(decl, kLabel, n);
        m.blob = Get(decl, kTypeName, n) == "BLOB";
        m.binary = !Get(decl, kBinary, n).empty();
        if (!m.blob) m.size = Number(Get(decl, kSize, n));
        l.memos.push_back(m);
    }
    return l;
}

// A C++ string literal of the text.
std::string Quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            q += '\\';
            q += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\%03o", static_cast<unsigned>(c & 0xFF));
            q += esc;
        } else {
            q += c;
        }
    }
    return q + "\"";
}

std::string Flags(const std::vector<std::pair<bool, const char*>>& named) {
    std::string s;
    for (const auto& [on, name] : named)
        if (on) s += (s.empty() ? "" : " | ") + std::string(name);
    return s.empty() ? "0" : s;
}

// The fields of one level from item `item` (from 1), `count` of them or to the end; returns
// the item after the level. `extent` grows by the bytes the level's fields take.
uint32_t PrintFields(const Layout& l, uint32_t item, uint32_t count, const std::string& indent,
                     uint64_t* extent) {
    for (uint32_t done = 0; item <= l.fields.size() && done < count; ++done) {
        const Field& f = l.fields[item - 1];
        const uint8_t code = f.type->code;
        std::string line = indent;
        if (code == TYPE_STRUCT)
            line += ".Group(" + Quoted(f.label) + ")";
        else if (code == TYPE_TEXT)
            line += ".Text(" + Quoted(f.label) + ", " + std::to_string(f.size) + ")";
        else if (code == TYPE_DECIMAL)
            line += ".Decimal(" + Quoted(f.label) + ", " + std::to_string(f.size) + ", " +
                    std::to_string(f.places) + ")";
        else if (f.type->naturalSize == f.size)
            line += ".Field(" + Quoted(f.label) + ", TYPE_" + f.type->name + ")";
        else
            line += ".Field(" + Quoted(f.label) + ", TYPE_" + f.type->name + ", " +
                    std::to_string(f.size) + ")";
        if (f.elements != 0) line += ".Dim({" + std::to_string(f.elements) + "})";
        if (!f.aux.empty()) line += ".Aux(" + Quoted(f.aux) + ")";
        if (f.overlays != 0 && f.overlays < item)
            line += ".Over(" + Quoted(l.fields[f.overlays - 1].label) + ")";
        std::printf("%s\n", line.c_str());
        uint64_t bytes = 0;
        if (code == TYPE_STRUCT) {
            item = PrintFields(l, item + 1, f.members, indent + "    ", &bytes);
            bytes *= f.elements != 0 ? f.elements : 1;
            std::printf("%s.EndGroup()\n", indent.c_str());
        } else {
            bytes = uint64_t{f.size} * (f.elements != 0 ? f.elements : 1);
            ++item;
        }
        if (f.overlays == 0) *extent += bytes;
    }
    return item;
}

void PrintDeclaration(const Layout& l) {
    std::printf("orv::FileBuilder(%s)\n", Quoted(l.name).c_str());
    const std::string indent = "    ";
    if (l.owner) std::printf("%s.Owner(std::getenv(\"QVL_OWNER\"))\n", indent.c_str());
    uint64_t extent = 0;
    PrintFields(l, 1, UINT32_MAX, indent, &extent);
    if (l.recordLength > extent)
        std::printf("%s.RecordLength(%u)\n", indent.c_str(), l.recordLength);
    for (const Key& k : l.keys) {
        std::string components;
        for (int32_t c : k.components)
            components += (components.empty() ? "" : ", ") + std::to_string(c);
        // An index reads as allowing duplicates whatever its flags: it is declared without.
        const std::string flags = Flags({{k.index, "KEY_INDEX"},
                                         {k.duplicates && !k.index, "KEY_DUP"},
                                         {k.noCase, "KEY_NOCASE"},
                                         {k.optional, "KEY_OPT"},
                                         {k.flag10, "KEY_10"}});
        std::printf("%s.Key(%s, %s, {%s})", indent.c_str(), Quoted(k.name).c_str(), flags.c_str(),
                    components.c_str());
        if (!k.ext.empty()) std::printf(".KeyExt(%s)", Quoted(k.ext).c_str());
        std::printf("\n");
    }
    for (const Memo& m : l.memos) {
        std::printf("%s.Memo(%s, %u, %s)", indent.c_str(), Quoted(m.name).c_str(), m.size,
                    Flags({{m.blob, "MEMO_BLOB"}, {m.binary, "MEMO_BINARY"}}).c_str());
        if (!m.ext.empty()) std::printf(".MemoExt(%s)", Quoted(m.ext).c_str());
        std::printf("\n");
    }
    std::printf("%s.Build();\n", indent.c_str());
}

int Usage() {
    std::fprintf(stderr, "usage: quorvel_declare [--windows] FILE [TABLE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    bool windows = false;
    if (at < argc && std::strcmp(argv[at], "--windows") == 0) {
        windows = true;
        ++at;
    }
    if (argc - at < 1 || argc - at > 2 || argv[at][0] == '-') return Usage();
    std::string name = argv[at];
    const char* table = at + 1 < argc ? argv[at + 1] : nullptr;
    if (table != nullptr) name += std::string("\\!") + table;
    const char* owner = std::getenv("QVL_OWNER");
    if (owner != nullptr && *owner == '\0') owner = nullptr;

    std::string why;
    auto driver = orv::Driver::Load(nullptr, &why);
    if (!driver) {
        std::fprintf(stderr, "cannot load the driver: %s\n", why.c_str());
        return 1;
    }
    driver->Install();
    if (windows && Orv_UseSystemWindows(1) != 1)
        std::fprintf(stderr, "this target has no windows of its own: questions are cancelled\n");

    // The environment's empty declaration: a name (and owner), no layout.
    orv::FileBuilder builder(name.c_str());
    builder.NoLayout();
    if (owner != nullptr) builder.Owner(owner);
    auto declaration = builder.Build();
    if (!declaration) return 1;
    FileDecl* decl = declaration->decl();

    const auto* registration = static_cast<const RegistrationRecord*>(driver->registration());
    auto* object = registration->interfaceFactory != nullptr
                       ? static_cast<DevInterface*>(registration->interfaceFactory())
                       : nullptr;
    if (object == nullptr || object->table->supports(object, kFeatureImport) != 1) {
        std::fprintf(stderr, "the driver offers no import\n");
        return 1;
    }
    const int32_t error = object->table->import(object, decl);
    object->table->release(object);  // the creator's reference: the object goes
    if (error != 0) {
        std::fprintf(stderr, "the import of %s ended with error %d %s\n", name.c_str(),
                     static_cast<int>(error), Orv_FILEERROR());
        if (error == 37 && table == nullptr)
            std::fprintf(stderr, "(a file with several tables needs the table named)\n");
        return 1;
    }
    Layout layout = ReadLayout(decl);
    layout.owner = owner != nullptr;
    if (g_failed) return 1;
    PrintDeclaration(layout);
    return 0;
}
