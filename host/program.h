// The program side of the runtime: declaring files, loading the driver and issuing file
// statements, as a compiled program would.
//
//   auto decl = orv::FileBuilder("CUSTOMERS.QVL")
//                   .Owner("secret").Driver("/TCF=x.tcf").Attributes(FILE_ATTR_CREATE)
//                   .Field("CUS:ID", TYPE_INT32)
//                   .Group("CUS:ADDR").Text("CUS:STREET", 30).Text("CUS:CITY", 20).EndGroup()
//                   .Text("CUS:TAGS", 8).Dim({4})
//                   .Field("CUS:RAW", TYPE_UINT32).Over("CUS:ID")
//                   .Key("CUS:KEY_ID", 0, {1})
//                   .Memo("CUS:NOTES", 200, 0)
//                   .Build();
//   decl->SetInt("CUS:ID", 7);
//   orv::Call(*decl, OP_ADD);
//
// Field numbers (key components, ClassDesc items) count from 1 in declaration order, with a
// structure's sub-fields right after it. A Declaration owns every buffer its FileDecl points to;
// the program fills the record buffer and name variables, the driver the slots it owns.
// Destroying a Declaration that is still bound unbinds it through the installed driver first.
//
// Thread-safety: a Declaration is used by one thread at a time (or guarded by the program).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/runtime.h"

namespace qvl::orv {

// A 4-byte argument slot holding a pointer (pointers are 32-bit on both targets).
inline std::int32_t Slot(const void* p) {
    return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(p));
}

class Declaration;

// Builds a Declaration. Modifiers (Dim, Ext, Aux, Places, Size, Over, At) apply to the field
// added last. Errors in the description (unknown field name in Over, EndGroup without Group)
// are programming errors: Build reports them through Orv_rterr and returns null.
class ORV_API FileBuilder {
  public:
    explicit FileBuilder(const char* name);
    ~FileBuilder();
    FileBuilder(const FileBuilder&) = delete;
    FileBuilder& operator=(const FileBuilder&) = delete;

    FileBuilder& Owner(const char* owner);
    FileBuilder& Driver(const char* driverString);
    FileBuilder& Attributes(std::uint8_t attributes);  // FileAttr bits
    // How the three name texts are passed: -1 NUL-terminated (default), -2 length byte first,
    // 0 explicit length.
    FileBuilder& TextForm(std::int32_t form);
    FileBuilder& NoLayout();  // the declaration has no record layout (only a record buffer)
    FileBuilder& RecordLength(std::uint32_t length);  // with NoLayout, or larger than the fields

    // A field of a type; elemSize 0 takes the type's natural size (kTypeCodes).
    FileBuilder& Field(const char* label, std::uint8_t type, std::uint32_t elemSize = 0);
    FileBuilder& Text(const char* label, std::uint32_t size) {
        return Field(label, TYPE_TEXT, size);
    }
    FileBuilder& Decimal(const char* label, std::uint32_t size, std::uint8_t places);
    FileBuilder& Group(const char* label);
    FileBuilder& EndGroup();
    FileBuilder& Dim(std::initializer_list<std::uint32_t> dims);
    FileBuilder& Dim(const std::vector<std::uint32_t>& dims);
    FileBuilder& Ext(const char* externalName);
    FileBuilder& Aux(const char* auxText);
    FileBuilder& Places(std::uint8_t places);
    FileBuilder& Size(std::uint32_t elemSize);
    // The field overlays an earlier field (by label or external name): same offset, and it does
    // not advance the running offset.
    FileBuilder& Over(const char* label);
    // The field sits at an explicit offset (relative to the record); it does not advance the
    // running offset. For layouts that a binding must refuse (gaps) or overlays.
    FileBuilder& At(std::uint32_t offset);

    // A key: components are field numbers from 1, negative for descending.
    FileBuilder& Key(const char* name, std::uint32_t flags,
                     std::initializer_list<std::int32_t> components);
    FileBuilder& Key(const char* name, std::uint32_t flags,
                     const std::vector<std::int32_t>& components);
    FileBuilder& KeyExt(const char* externalName);  // of the key added last
    FileBuilder& Memo(const char* name, std::uint32_t size, std::uint8_t flags);
    FileBuilder& MemoExt(const char* externalName);  // of the memo added last

    std::unique_ptr<Declaration> Build();

  private:
    struct Impl;
    Impl* impl_;
};

class ORV_API Declaration {
  public:
    ~Declaration();
    Declaration(const Declaration&) = delete;
    Declaration& operator=(const Declaration&) = delete;

    FileDecl* decl();
    std::uint8_t* record();
    std::uint32_t recordLength() const;
    KeyDecl* key(std::uint32_t index);  // from 0; null beyond
    KeyDecl* key(const char* name);
    MemoDecl* memo(std::uint32_t index);  // from 0
    MemoDecl* memo(const char* name);
    std::uint32_t fieldCount() const;
    const FieldInfo* field(std::uint32_t number) const;  // from 1; null beyond
    const FieldInfo* field(const char* name) const;      // label or external name, any case
    std::int32_t fieldNumber(const char* name) const;    // 0 when unknown

    // The program's name variables (hold up to 255 bytes each).
    void SetName(const char* name);
    void SetOwner(const char* owner);
    void SetDriver(const char* driverString);

    // Field access by name; `element` picks an element of a dimensioned field. Return false for
    // an unknown field, a wrong type or an element out of range.
    bool SetInt(const char* name, std::int64_t value, std::uint32_t element = 0);
    bool SetReal(const char* name, double value, std::uint32_t element = 0);
    bool SetText(const char* name, const char* text, std::uint32_t element = 0);
    // Packed decimal from a value scaled by 10^places (123.45 with 2 places: 12345).
    bool SetDecimal(const char* name, std::int64_t scaled, std::uint32_t element = 0);
    bool GetInt(const char* name, std::int64_t* value, std::uint32_t element = 0) const;
    bool GetReal(const char* name, double* value, std::uint32_t element = 0) const;
    std::string GetText(const char* name, std::uint32_t element = 0) const;  // trailing blanks cut
    bool GetDecimal(const char* name, std::int64_t* scaled, std::uint32_t element = 0) const;
    void ClearRecord();  // zero bytes

    // Memo contents (the driver's value buffer; empty while unbound).
    std::string MemoText(std::uint32_t index) const;
    bool SetMemoText(std::uint32_t index, const char* text);

  private:
    friend class FileBuilder;
    Declaration();
    struct Impl;
    Impl* impl_;
};

// The driver library: loaded by file name, or an entry installed directly (a program linked
// with the driver).
class ORV_API Driver {
  public:
    // Loads liborvqvlx.so / ORVQVLX.DLL from `path`, or beside the program when path is null,
    // and resolves QUORVEL and QVL_DrvReg. Null on failure (with the reason in *error).
    static std::unique_ptr<Driver> Load(const char* path = nullptr, std::string* error = nullptr);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    DriverEntry entry() const { return entry_; }
    const void* registration() const { return registration_; }
    void Install() const;  // makes the file statements call this driver
    static const char* DefaultFileName();

  private:
    Driver() = default;
    void* handle_ = nullptr;
    DriverEntry entry_ = nullptr;
    const void* registration_ = nullptr;
};

// The directory of the running program, with a trailing separator.
ORV_API std::string ProgramDirectory();

// Issues an operation on a declaration through the installed entry, with the given argument
// slots (strings go on the string stack before the call). Clears the error state first, as
// every statement does. Returns the entry's numeric result.
ORV_API std::int32_t Call(Declaration& d, std::int32_t op,
                          std::initializer_list<std::int32_t> slots = {});
ORV_API std::int32_t Call(FileDecl* decl, std::int32_t op,
                          std::initializer_list<std::int32_t> slots = {});

}  // namespace qvl::orv
