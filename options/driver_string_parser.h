// DriverStringParser: reads a driver string into program variables and writes those variables
// back as a driver string. Each switch it knows is registered with a name, a bound variable and
// a default; parsing sets the bound variables from the text, building writes the text of the
// switches whose value differs from the default.
//
// Grammar read by ParseDriverString ("blank" is a space or a tab; the text ends at its NUL or at
// the given size, whichever comes first):
//   string  := { blank } { switch { blank } }
//   switch  := [ "/" ] name [ { blank } "=" ] { blank } value
//   name    := the characters up to a blank, "=", "/" or the end (may be empty)
//   value   := the characters up to the next "/" or the end, trailing blanks removed
// Names are matched case-insensitively. A string switch takes its value unquoted: a value that
// begins and ends with a single quote loses the two quotes, and each doubled quote inside
// becomes one. A byte switch takes 1 for its true text and 0 for its false text (any case); its
// value is not unquoted. A name or a value is read up to 254 characters; the rest of it is
// skipped, never stored.
//
// A faulty switch is reported through the runtime's message box, one message per switch, and
// parsing carries on with the next one:
//   "Poorly formed driver string.  <name as written> is not a valid switch"
//   "Poorly formed driver string.  <NAME> has no value"       (the string ends after the name)
//   "<NAME> has an incorrect value of <value>.  Value ignored,"  (a byte switch's value)
// A bound variable that no valid switch sets keeps the value registration gave it.
//
// BuildDriverString writes "/NAME=value " for every switch whose bound value differs from its
// default, in name order once a string has been parsed (registration order before). A string
// value that holds a blank or a single quote is written between single quotes with each quote
// inside doubled.
//
// The switch table is a queue of the runtime's queue service; the parser owns it. The bound
// variables belong to the caller and must outlive the parser. Not safe across threads; a
// parser lives for one dialog on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/runtime.h"

namespace qvl::options {

// One registered switch: a record of the switch queue.
#pragma pack(push, 1)
struct DriverSwitch {
    char name[30];  // clipped and upper-cased at registration, NUL-terminated
    int16_t* sValue;
    uint32_t* ulValue;
    char* cValue;  // bound NUL-terminated string of cValueSize bytes
    uint32_t cValueSize;
    char* strValue;  // bound fixed-length string
    uint32_t strValueSize;
    uint8_t* bValue;  // bound byte
    char* cVal2;
    uint32_t cVal2Size;
    int16_t* sVal2;
    char defaultValue[30];  // default as text, NUL-terminated
    int16_t emptyValue;
    char trueValue[6];  // text meaning 1 for a byte switch, NUL-terminated
    char falseValue[6];
    uint16_t dType;     // TYPE_ZTEXT for a string switch, TYPE_UINT8 for a byte switch
    int32_t doubleVal;  // nonzero for a switch with two values (none are registered)
};
#pragma pack(pop)

static_assert(sizeof(void*) != 4 || sizeof(DriverSwitch) == 120,
              "the switch record is laid out for 32-bit targets");
static_assert(sizeof(void*) != 4 || offsetof(DriverSwitch, defaultValue) == 70);

class DriverStringParser {
  public:
    // Longest name or value read; anything beyond is skipped.
    static constexpr uint32_t kMaxToken = 254;
    // Quoting and unquoting work within this many bytes, NUL included.
    static constexpr uint32_t kQuoteBuffer = 2048;

    DriverStringParser();
    ~DriverStringParser();
    DriverStringParser(const DriverStringParser&) = delete;
    DriverStringParser& operator=(const DriverStringParser&) = delete;

    // Empties the bound string (all `size` bytes) and registers a string switch with an empty
    // default. A value stored later is cut to size - 1 characters and a NUL.
    void AddStringSwitch(const char* name, char* value, uint32_t size);
    // Sets the bound byte to the default and registers a byte switch whose texts are trueText
    // and falseText (each cut to 5 characters).
    void AddBooleanSwitch(const char* name, const char* trueText, const char* falseText,
                          uint8_t* value, uint8_t defaultValue);

    // Sets the bound variables from the text (at most `size` bytes are read; a NUL ends it
    // earlier). Shows one message per faulty switch.
    void ParseDriverString(const char* text, uint32_t size);

    // Writes the driver string of the current bound values into out, cut to size - 1
    // characters and a NUL. Returns the number of characters written.
    uint32_t BuildDriverString(char* out, uint32_t size) const;

    // The switch table, for the builder window and tests: records from 1.
    uint32_t SwitchCount() const;
    const DriverSwitch* Switch(uint32_t index) const;

  private:
    void Register(DriverSwitch& record, const char* name, const char* defaultText);
    const DriverSwitch* Find(const char* name, uint32_t length) const;

    HostQueue* tokenQ_;
    char lastToken_[30];  // kept for the record layout; nothing reads it
    char marker_;
};

}  // namespace qvl::options
