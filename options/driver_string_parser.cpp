// The driver-string parser (see driver_string_parser.h).
#include "options/driver_string_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "options/option_quoting.h"

namespace qvl::options {

namespace {

constexpr char kCaption[] = "Driver String";
constexpr int32_t kButtonOk = 1;
constexpr char kPoorlyFormed[] = "Poorly formed driver string.  ";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char Upper(char c) {
    return static_cast<char>(Orv_isftoupper(static_cast<unsigned char>(c)));
}

// Length of a text once trailing blanks are dropped.
uint32_t Clipped(const char* text, uint32_t length) {
    while (length > 0 && IsBlank(text[length - 1])) --length;
    return length;
}

// The runtime's comparison of texts: byte order, trailing blanks do not count.
int Compare(const char* a, uint32_t aLength, const char* b, uint32_t bLength) {
    aLength = Clipped(a, aLength);
    bLength = Clipped(b, bLength);
    const int c = std::memcmp(a, b, std::min(aLength, bLength));
    if (c != 0) return c;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

// Length of a NUL-terminated text held in a field of `size` bytes.
uint32_t FieldLength(const char* field, uint32_t size) {
    return static_cast<uint32_t>(strnlen(field, size));
}

template <size_t N>
uint32_t FieldLength(const char (&field)[N]) {
    return FieldLength(field, N);
}

// Copies text into a NUL-terminated field of `size` bytes, cut to size - 1 characters.
void StoreField(char* field, uint32_t size, const char* text, uint32_t length) {
    if (field == nullptr || size == 0) return;
    const uint32_t n = std::min(length, size - 1);
    std::memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
void StoreField(char (&field)[N], const char* text) {
    StoreField(field, N, text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

int32_t CompareSwitches(const void* a, const void* b) {
    const auto* x = static_cast<const DriverSwitch*>(a);
    const auto* y = static_cast<const DriverSwitch*>(b);
    return Compare(x->name, FieldLength(x->name), y->name, FieldLength(y->name));
}

void Show(const std::string& text) {
    Orv_MessageBox(text.c_str(), kCaption, kButtonOk, kButtonOk);
}

// A position in a driver string that never reads past its end.
class Reader {
  public:
    Reader(const char* text, uint32_t size)
        : p_(text), end_(text ? text + FieldLength(text, size) : text) {}

    bool AtEnd() const { return p_ == end_; }
    char Peek() const { return *p_; }
    void Step() { ++p_; }
    void SkipBlanks() {
        while (!AtEnd() && IsBlank(*p_)) ++p_;
    }

    // Reads up to the first character for which stop() holds (or the end) into buf, keeping at
    // most kMaxToken characters; returns the number kept.
    template <class Stop>
    uint32_t Token(char (&buf)[DriverStringParser::kMaxToken + 1], Stop stop) {
        uint32_t n = 0;
        for (; !AtEnd() && !stop(*p_); ++p_)
            if (n < DriverStringParser::kMaxToken) buf[n++] = *p_;
        buf[n] = '\0';
        return n;
    }

  private:
    const char* p_;
    const char* end_;
};

using TokenBuffer = char[DriverStringParser::kMaxToken + 1];

uint32_t ReadName(Reader& r, TokenBuffer& buf, char marker) {
    return r.Token(buf, [marker](char c) { return IsBlank(c) || c == '=' || c == marker; });
}

// A value runs to the next marker or the end; its trailing blanks do not belong to it. A value
// that opens with a single quote keeps a marker inside its quotes (a doubled quote does not close
// them), so that a quoted path such as '/data/app.tcf' is read whole.
uint32_t ReadValue(Reader& r, TokenBuffer& buf, char marker) {
    bool first = true;
    bool opened = false;  // the value began with a quote
    bool quoted = false;  // inside its quotes: every quote toggles, so a doubled one reopens
    const uint32_t n = Clipped(buf, r.Token(buf, [&](char c) {
        if (first) opened = c == '\'';
        first = false;
        if (opened && c == '\'') quoted = !quoted;
        return c == marker && !quoted;
    }));
    buf[n] = '\0';
    return n;
}

bool IsStringSwitch(const DriverSwitch& s) {
    return s.dType == TYPE_ZTEXT && s.cValue != nullptr;
}

bool IsByteSwitch(const DriverSwitch& s) {
    return s.dType == TYPE_UINT8 && s.bValue != nullptr;
}

void StoreValue(const DriverSwitch& s, const char* value, uint32_t length) {
    if (IsStringSwitch(s)) {
        const std::string text = Unquote(value, length, DriverStringParser::kQuoteBuffer - 1);
        StoreField(s.cValue, s.cValueSize, text.data(), static_cast<uint32_t>(text.size()));
        return;
    }
    if (!IsByteSwitch(s)) return;
    char upper[DriverStringParser::kMaxToken + 1];
    for (uint32_t i = 0; i < length; ++i) upper[i] = Upper(value[i]);
    if (Compare(upper, length, s.trueValue, FieldLength(s.trueValue)) == 0) {
        *s.bValue = 1;
    } else if (Compare(upper, length, s.falseValue, FieldLength(s.falseValue)) == 0) {
        *s.bValue = 0;
    } else {
        Show(std::string(s.name, FieldLength(s.name)) + " has an incorrect value of " +
             std::string(value, length) + ".  Value ignored,");
    }
}

}  // namespace

DriverStringParser::DriverStringParser()
    : tokenQ_(Orv_NEWqueue(sizeof(DriverSwitch))), lastToken_{}, marker_('/') {}

DriverStringParser::~DriverStringParser() {
    Orv_FREEqueuea(tokenQ_);
}

void DriverStringParser::Register(DriverSwitch& record, const char* name, const char* defaultText) {
    if (tokenQ_ == nullptr) return;
    const uint32_t length = name ? Clipped(name, static_cast<uint32_t>(std::strlen(name))) : 0;
    const uint32_t n = std::min<uint32_t>(length, sizeof record.name - 1);
    for (uint32_t i = 0; i < n; ++i) record.name[i] = Upper(name[i]);
    record.name[n] = '\0';
    StoreField(record.defaultValue, defaultText);
    Orv_ADDqueue(tokenQ_, &record);
}

void DriverStringParser::AddStringSwitch(const char* name, char* value, uint32_t size) {
    if (value != nullptr && size > 0) std::memset(value, 0, size);
    DriverSwitch record{};
    record.dType = TYPE_ZTEXT;
    record.cValue = value;
    record.cValueSize = size;
    Register(record, name, "");
}

void DriverStringParser::AddBooleanSwitch(const char* name, const char* trueText,
                                          const char* falseText, uint8_t* value,
                                          uint8_t defaultValue) {
    if (value != nullptr) *value = defaultValue;
    DriverSwitch record{};
    record.dType = TYPE_UINT8;
    record.bValue = value;
    StoreField(record.trueValue, trueText);
    StoreField(record.falseValue, falseText);
    char text[8];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(defaultValue));
    Register(record, name, text);
}

uint32_t DriverStringParser::SwitchCount() const {
    return Orv_RECORDSqueue(tokenQ_);
}

const DriverSwitch* DriverStringParser::Switch(uint32_t index) const {
    return static_cast<const DriverSwitch*>(Orv_GETqueueptr(tokenQ_, index));
}

// The queue is in name order: the scan stops at the first name beyond the one sought.
const DriverSwitch* DriverStringParser::Find(const char* name, uint32_t length) const {
    char upper[kMaxToken + 1];
    for (uint32_t i = 0; i < length; ++i) upper[i] = Upper(name[i]);
    for (uint32_t i = 1; i <= SwitchCount(); ++i) {
        const DriverSwitch* s = Switch(i);
        const int c = Compare(upper, length, s->name, FieldLength(s->name));
        if (c == 0) return s;
        if (c < 0) break;
    }
    return nullptr;
}

void DriverStringParser::ParseDriverString(const char* text, uint32_t size) {
    if (tokenQ_ == nullptr || text == nullptr) return;
    Orv_SORTqueue(tokenQ_, CompareSwitches);
    Reader r(text, size);
    TokenBuffer name, value;
    for (;;) {
        r.SkipBlanks();
        if (r.AtEnd()) return;
        if (r.Peek() == marker_) r.Step();  // the marker may be left out
        const uint32_t nameLength = ReadName(r, name, marker_);
        // "=" between a name and its value is optional, with or without blanks before it.
        if (!r.AtEnd() && IsBlank(r.Peek())) r.SkipBlanks();
        if (!r.AtEnd() && r.Peek() == '=') r.Step();

        const DriverSwitch* s = Find(name, nameLength);
        if (s == nullptr) {
            Show(std::string(kPoorlyFormed) + std::string(name, nameLength) +
                 " is not a valid switch");
            ReadValue(r, value, marker_);
            continue;
        }
        r.SkipBlanks();
        if (r.AtEnd()) {
            Show(std::string(kPoorlyFormed) + std::string(s->name, FieldLength(s->name)) +
                 " has no value");
            continue;
        }
        const uint32_t valueLength = ReadValue(r, value, marker_);
        StoreValue(*s, value, valueLength);
    }
}

uint32_t DriverStringParser::BuildDriverString(char* out, uint32_t size) const {
    std::string text;
    for (uint32_t i = 1; i <= SwitchCount(); ++i) {
        const DriverSwitch& s = *Switch(i);
        std::string valueText;
        if (IsStringSwitch(s)) {
            const uint32_t length = FieldLength(s.cValue, s.cValueSize);
            if (Compare(s.cValue, length, s.defaultValue, FieldLength(s.defaultValue)) == 0)
                continue;
            valueText = Quote(s.cValue, length, DriverStringParser::kQuoteBuffer - 1, marker_);
        } else if (IsByteSwitch(s)) {
            if (static_cast<uint32_t>(*s.bValue) == std::strtoul(s.defaultValue, nullptr, 10))
                continue;
            valueText = *s.bValue == 1 ? s.trueValue : s.falseValue;
        } else {
            continue;
        }
        text += marker_;
        text.append(s.name, FieldLength(s.name));
        text += '=';
        text += valueText;
        text += ' ';
    }
    if (out == nullptr || size == 0) return 0;
    const uint32_t n = std::min(static_cast<uint32_t>(text.size()), size - 1);
    StoreField(out, size, text.data(), n);
    return n;
}

}  // namespace qvl::options
