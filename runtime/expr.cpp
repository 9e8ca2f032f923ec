// The runtime's expression parser and evaluator for filters over a record buffer (grammar in
// host/runtime.h). Parsing builds a small tree; binding resolves field names against the
// declaration's layout; evaluation reads the fields from the record buffer as it is then.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/error_codes.h"
#include "host/runtime.h"

namespace qvl {

// One node of the tree; the root also carries the binding state. A node owns its children through
// left and right, so deleting the root releases the whole tree. The parser gives kOr, kAnd and
// kCmp two children, kNot just the left one, and the leaves none. op has a meaning in kCmp nodes
// alone.
struct ParsedExpr {
    enum Kind { kOr, kAnd, kNot, kCmp, kField, kNumber, kText };
    enum Op { kEq, kNe, kLt, kLe, kGt, kGe };
    Kind kind = kNumber;
    Op op = kEq;
    double number = 0;
    std::string text;  // text constant, or the field name
    std::unique_ptr<ParsedExpr> left, right;
    // Bound field (kField).
    const FieldInfo* field = nullptr;
    // Root only.
    FileDecl* decl = nullptr;
    // Copied by value at bind time, so the caller's ExprBinding need not outlive the call; the
    // evaluator reads both hooks from here.
    ExprBinding binding{};
    // Set once every field name has resolved; Orv_EvalParsed refuses a tree without it.
    bool bound = false;
};

namespace {

using Node = std::unique_ptr<ParsedExpr>;

// An empty or null name matches nothing, so a field with a blank external name cannot be hit by
// accident. The casts keep bytes above 127 from turning negative where char is signed.
bool SameNoCase(const std::string& a, const char* b) {
    if (!b || a.size() != std::strlen(b) || a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Orv_isftoupper(static_cast<unsigned char>(a[i])) !=
            Orv_isftoupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Recursive descent with one method per precedence level: Expr joins Terms with OR, Term joins
// Factors with AND, and Factor takes NOT, parentheses or one comparison. A OR B AND C therefore
// groups as A OR (B AND C). A null Node means a syntax error and is passed up by each level, while
// the unique_ptrs release the partial tree.
class Parser {
  public:
    explicit Parser(const char* text) : s_(text) {}

    Node Parse() {
        Node n = Expr();
        Skip();
        // Text left after a complete expression is an error: in "3-2" the operand 3 is parsed,
        // "-2" remains, and the result is null.
        if (!n || failed_ || s_[pos_] != '\0') return nullptr;
        return n;
    }

  private:
    const char* s_;
    std::size_t pos_ = 0;
    bool failed_ = false;
    int depth_ = 0;

    void Skip() {
        while (s_[pos_] == ' ' || s_[pos_] == '\t') ++pos_;
    }
    static bool IsNameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
    }
    // kw must be in upper case, since only the input is folded. The terminating zero differs from
    // every keyword letter, so the loop stops there and does not read past the end. A mismatch
    // consumes nothing but blanks.
    bool Keyword(const char* kw) {
        Skip();
        std::size_t n = std::strlen(kw);
        for (std::size_t i = 0; i < n; ++i)
            if (Orv_isftoupper(static_cast<unsigned char>(s_[pos_ + i])) != kw[i]) return false;
        // "ORDER" starts with OR but goes on with a name character, so it is left for Operand to
        // read as a name; "NOT(" does count as the keyword.
        if (IsNameChar(s_[pos_ + n])) return false;
        pos_ += n;
        return true;
    }
    Node Make(ParsedExpr::Kind k, Node l, Node r) {
        Node n(new ParsedExpr);
        n->kind = k;
        n->left = std::move(l);
        n->right = std::move(r);
        return n;
    }
    Node Expr() {
        // Each parenthesis re-enters Expr. The outermost call takes depth 1, so 199 nested pairs
        // pass and the 200th fails; NOT draws on the same counter.
        if (++depth_ > 200) {  // a hostile nesting depth must not exhaust the stack
            failed_ = true;
            return nullptr;
        }
        Node n = Term();
        // Looping here makes chains group to the left: A OR B OR C becomes (A OR B) OR C.
        while (n && Keyword("OR")) {
            Node r = Term();
            if (!r) return nullptr;
            n = Make(ParsedExpr::kOr, std::move(n), std::move(r));
        }
        --depth_;
        return n;
    }
    Node Term() {
        Node n = Factor();
        while (n && Keyword("AND")) {
            Node r = Factor();
            if (!r) return nullptr;
            n = Make(ParsedExpr::kAnd, std::move(n), std::move(r));
        }
        return n;
    }
    Node Factor() {
        // NOT covers the whole next factor, comparison included: NOT A = 1 means NOT (A = 1).
        if (Keyword("NOT")) {
            if (++depth_ > 200) {
                failed_ = true;
                return nullptr;
            }
            Node f = Factor();
            --depth_;
            return f ? Make(ParsedExpr::kNot, std::move(f), nullptr) : nullptr;
        }
        Skip();
        if (s_[pos_] == '(') {
            ++pos_;
            Node n = Expr();
            Skip();
            if (!n || s_[pos_] != ')') return nullptr;
            ++pos_;
            // No operator is looked for after the closing parenthesis, so a group cannot be a
            // comparison operand: "(A) = 1" leaves "= 1" behind and Parse rejects it.
            return n;
        }
        Node l = Operand();
        if (!l) return nullptr;
        Skip();
        ParsedExpr::Op op;
        const char* c = s_ + pos_;
        // Two-character operators are tested first; otherwise "<=" would be taken as "<" and
        // Operand would fail on the "=". With no operator at all the operand stands alone and
        // Truth judges its value.
        if (c[0] == '<' && c[1] == '>')
            op = ParsedExpr::kNe, pos_ += 2;
        else if (c[0] == '<' && c[1] == '=')
            op = ParsedExpr::kLe, pos_ += 2;
        else if (c[0] == '>' && c[1] == '=')
            op = ParsedExpr::kGe, pos_ += 2;
        else if (c[0] == '<')
            op = ParsedExpr::kLt, pos_ += 1;
        else if (c[0] == '>')
            op = ParsedExpr::kGt, pos_ += 1;
        else if (c[0] == '=')
            op = ParsedExpr::kEq, pos_ += 1;
        else
            return l;
        Node r = Operand();
        if (!r) return nullptr;
        Node n = Make(ParsedExpr::kCmp, std::move(l), std::move(r));
        n->op = op;
        return n;
    }
    Node Operand() {
        Skip();
        Node n(new ParsedExpr);
        char c = s_[pos_];
        if (c == '\'') {
            ++pos_;
            for (;;) {
                if (s_[pos_] == '\0') return nullptr;
                if (s_[pos_] == '\'') {
                    // A doubled quote stands for one quote, so 'it''s' yields it's; a single one
                    // ends the constant.
                    if (s_[pos_ + 1] != '\'') break;
                    ++pos_;
                }
                n->text += s_[pos_++];
            }
            ++pos_;
            n->kind = ParsedExpr::kText;
            return n;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.') {
            char* end = nullptr;
            n->number = std::strtod(s_ + pos_, &end);
            // A lone "-" or "." gives strtod nothing to convert.
            if (end == s_ + pos_) return nullptr;
            pos_ = static_cast<std::size_t>(end - s_);
            n->kind = ParsedExpr::kNumber;
            return n;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t b = pos_;
            while (IsNameChar(s_[pos_])) ++pos_;
            n->text.assign(s_ + b, pos_ - b);
            n->kind = ParsedExpr::kField;
            return n;
        }
        return nullptr;
    }
};

struct Value {
    bool isText = false;
    double number = 0;
    std::string text;
};

// Walks depth first and stops at the first name that does not resolve. Items count from 1 and the
// first match wins, by label or external name. The node keeps the FieldInfo pointer, not a copy,
// so the layout must outlive the bound tree.
std::int32_t BindNode(ParsedExpr* n, const ClassDesc& cd) {
    if (!n) return 0;
    if (n->kind == ParsedExpr::kField) {
        n->field = nullptr;
        for (std::uint32_t i = 1; i <= cd.NFields(); ++i) {
            const FieldInfo* f = cd.Item(i);
            if (SameNoCase(n->text, f->label) || SameNoCase(n->text, f->extName)) {
                n->field = f;
                break;
            }
        }
        return n->field ? 0 : err::kBadComponentList;
    }
    std::int32_t e = BindNode(n->left.get(), cd);
    return e ? e : BindNode(n->right.get(), cd);
}

// A refused read does not stop the walk: it yields zero and sets refused, and Orv_EvalParsed then
// drops the truth value. For NOT X with X refused, Truth returns true but the caller gets -1.
class Evaluator {
  public:
    explicit Evaluator(ParsedExpr* root) : root_(root) {}
    bool refused = false;

    bool Truth(const ParsedExpr* n) {
        switch (n->kind) {
            case ParsedExpr::kOr:
                // Short-circuit: when the left side decides, the fields on the right are not read
                // and cannot cause a refusal.
                return Truth(n->left.get()) || Truth(n->right.get());
            case ParsedExpr::kAnd:
                return Truth(n->left.get()) && Truth(n->right.get());
            case ParsedExpr::kNot:
                return !Truth(n->left.get());
            case ParsedExpr::kCmp:
                return Compare(Get(n->left.get()), Get(n->right.get()), n->op);
            default: {
                Value v = Get(n);
                if (!v.isText) return v.number != 0;
                return v.text.find_first_not_of(' ') != std::string::npos;
            }
        }
    }

  private:
    ParsedExpr* root_;

    static bool Compare(const Value& a, const Value& b, ParsedExpr::Op op) {
        int c;
        if (a.isText && b.isText) {
            std::string x = a.text, y = b.text;  // trailing blanks do not count
            // For an all-blank text find_last_not_of gives npos, and npos + 1 wraps to 0, so the
            // whole text is erased.
            x.erase(x.find_last_not_of(' ') + 1);
            y.erase(y.find_last_not_of(' ') + 1);
            c = x.compare(y);
        } else {
            // One numeric side makes the comparison numeric: text "12 " equals the number 12, and
            // text without a leading number counts as 0.
            double x = a.isText ? std::strtod(a.text.c_str(), nullptr) : a.number;
            double y = b.isText ? std::strtod(b.text.c_str(), nullptr) : b.number;
            c = x < y ? -1 : (x > y ? 1 : 0);
        }
        switch (op) {
            case ParsedExpr::kEq:
                return c == 0;
            case ParsedExpr::kNe:
                return c != 0;
            case ParsedExpr::kLt:
                return c < 0;
            case ParsedExpr::kLe:
                return c <= 0;
            case ParsedExpr::kGt:
                return c > 0;
            default:
                return c >= 0;
        }
    }

    Value Get(const ParsedExpr* n) {
        Value v;
        if (n->kind == ParsedExpr::kNumber) {
            v.number = n->number;
            return v;
        }
        if (n->kind == ParsedExpr::kText) {
            v.isText = true;
            v.text = n->text;
            return v;
        }
        if (n->kind != ParsedExpr::kField) {
            v.number = Truth(n) ? 1 : 0;
            return v;
        }
        const FieldInfo* f = n->field;
        FileDecl* decl = root_->decl;
        // The test and the read cover a single element, so a dimensioned field stands for its
        // first element.
        if (!f || !decl || !decl->record || f->offset + f->elemSize > decl->recordLen) {
            refused = true;
            return v;
        }
        const std::uint8_t* p = decl->record + f->offset;
        const ExprBinding& b = root_->binding;
        if (b.addressCheck && !b.addressCheck(b.context, p)) {
            refused = true;
            return v;
        }
        return Read(*f, p);
    }

    Value Read(const FieldInfo& f, const std::uint8_t* p) {
        Value v;
        std::uint32_t s = f.elemSize;
        switch (f.type) {
            case TYPE_FLOAT32:
                if (s == 4) {
                    float x;
                    std::memcpy(&x, p, 4);
                    v.number = x;
                }
                return v;
            case TYPE_FLOAT64:
                if (s == 8) std::memcpy(&v.number, p, 8);
                return v;
            case TYPE_DECIMAL:
            case TYPE_DECIMAL_B: {
                double x = 0;
                // Nibble 0 is the sign; odd nibbles are the low halves. Bytes 01 23 45 give 12345,
                // and with two places 123.45.
                for (std::uint32_t nib = 1; nib < 2 * s; ++nib)
                    x = x * 10 + ((nib % 2) ? (p[nib / 2] & 0x0F) : (p[nib / 2] >> 4));
                for (std::uint8_t i = 0; i < f.places; ++i) x /= 10;
                v.number = s && (p[0] & 0xF0) ? -x : x;
                return v;
            }
            case TYPE_TEXT:
            case TYPE_ZTEXT:
            case TYPE_CTEXT:
            case TYPE_STRUCT: {
                v.isText = true;
                const char* c = reinterpret_cast<const char*>(p);
                std::uint32_t n = s;
                if (f.type == TYPE_ZTEXT) n = static_cast<std::uint32_t>(strnlen(c, s));
                if (f.type == TYPE_CTEXT) {
                    n = s ? p[0] : 0;
                    // A stored length larger than the field is cut to the bytes that follow the
                    // length byte.
                    if (s && n > s - 1) n = s - 1;
                    c += 1;
                }
                // The copy is a value of the evaluator; its user releases it.
                char* copy = Orv_StrNDup(c, n);
                // The text must be taken over before the copy is released below.
                if (copy) v.text.assign(copy, n);
                const ExprBinding& b = root_->binding;
                if (b.freeValue)
                    b.freeValue(b.context, copy);
                else
                    Orv_FreeUfo(copy);
                return v;
            }
            default: {
                if (s == 0 || s > 8) return v;
                std::uint64_t x = 0;
                for (std::uint32_t i = 0; i < s; ++i)
                    x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
                bool isSigned = f.type == TYPE_INT16 || f.type == TYPE_INT32;
                // Sign extension: bytes FE FF of a 16-bit field give 0xFFFE, bit 15 is set, the
                // upper bits are filled and the value is -2. A shift by 64 would be undefined,
                // hence s < 8.
                if (isSigned && s < 8 && ((x >> (8 * s - 1)) & 1))
                    x |= ~std::uint64_t{0} << (8 * s);
                v.number = isSigned ? static_cast<double>(static_cast<std::int64_t>(x))
                                    : static_cast<double>(x);
                return v;
            }
        }
    }
};

}  // namespace

extern "C" {

// The caller owns the tree and releases it with Orv_FreeParsed; null stands for a null text or a
// syntax error.
ParsedExpr* Orv_ParseCString(const char* text) {
    if (!text) return nullptr;
    Parser p(text);
    return p.Parse().release();
}

// A tree may be bound again: each field is resolved anew and the earlier declaration and hooks are
// replaced.
std::int32_t Orv_BindParsed(ParsedExpr* expr, FileDecl* decl, const ExprBinding* binding) {
    if (!expr || !decl) return err::kBadComponentList;
    ClassDesc cd(decl->layout);
    std::int32_t e = BindNode(expr, cd);
    expr->decl = decl;
    expr->binding = binding ? *binding : ExprBinding{};
    expr->bound = e == 0;
    return e;
}

// Returns 1 for true, 0 for false and -1 when the tree is unbound or a field read was refused.
std::int32_t Orv_EvalParsed(ParsedExpr* expr) {
    if (!expr || !expr->bound) return -1;
    Evaluator ev(expr);
    bool t = ev.Truth(expr);
    return ev.refused ? -1 : (t ? 1 : 0);
}

void Orv_FreeParsed(ParsedExpr* expr) {
    delete expr;
}

void Orv_FreeUfo(void* value) {
    Orv_Free(value);
}

}  // extern "C"

}  // namespace qvl
