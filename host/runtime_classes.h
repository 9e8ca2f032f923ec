// Classes of the program runtime: record layout reader, trace object, growable string,
// hash tables, reader/writer lock, reference-counted interface base, growable array and the
// saved error state. Included by host/runtime.h; do not include directly.
//
// Classes whose state needs locks keep it behind a pointer inside the runtime library, so that
// both sides of the interface always run the runtime's own code on it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/runtime.h"

namespace qvl {

// Reads a record layout (FileDecl +0x30). Item 0 is the record, fields are items 1..NFields.
class ORV_API ClassDesc {
  public:
    explicit ClassDesc(const ClassLayout* layout);
    bool Valid() const { return layout_ != nullptr; }
    std::uint32_t NFields() const;  // items after item 0
    // The item of number n (0 = the record), null beyond the last.
    const FieldInfo* Item(std::uint32_t n) const;
    // Items that item n covers: 1 plus, for a structure, all items nested inside it.
    std::uint32_t ItemSpan(std::uint32_t n) const;

  private:
    const ClassLayout* layout_;
};

// A growable NUL-terminated byte string (may hold zero bytes; length is explicit).
class ORV_API DynStr {
  public:
    DynStr();
    explicit DynStr(const char* s);
    ~DynStr();
    DynStr(const DynStr& other);
    DynStr& operator=(const DynStr& other);

    void clear();
    void set(const char* s, std::uint32_t n);
    void cat(const char* s);  // null appends nothing
    void cat(const char* s, std::uint32_t n);
    void cat(std::int32_t number);  // in decimal
    void catChar(char c);
    const char* str() const { return buf_ ? buf_ : ""; }
    std::uint32_t len() const { return len_; }
    bool empty() const { return len_ == 0; }
    bool equals(const char* s, std::uint32_t n) const;
    void push() const;  // pushes the contents on the string stack
    void pop();         // replaces the contents with the string popped from the stack

  private:
    char* buf_;
    std::uint32_t len_;
    std::uint32_t cap_;
};

// The trace object of one control block: one line per operation into a log file while its
// logging is on. Reference counted: the count starts at 0 (one owner); AddRef adds an owner;
// Release drops one and disposes of the object when the count falls below zero. Never writes
// the owner text of a control block.
class TraceFileImpl;
class ORV_API TraceFile {
  public:
    // Starts logging at once when the process-wide trace log is set (Orv_SetTraceLog).
    TraceFile(const char* driverName, Drv_FCB* fcb);
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    void AddRef();
    void Release();  // may delete this

    // Logging-on byte, read directly by the driver: 1 while logging, else 0.
    std::uint8_t logging;
    // Two option bytes that the runtime gives their meaning; the driver stores and reports them
    // (file properties) and never reads them otherwise. Both start at 0.
    std::uint8_t options[2];

    void StartLogging(const char* path);  // appends to the file; switches to another log
    void StopLogging();
    const char* Logging() const;  // the log file's name while logging, else null

    // A timing token (the clock at start) for a following WriteOp; 0 when not logging. `text`
    // (may be null) is remembered for the operation's line.
    std::int32_t StartTiming(const char* text);
    // One line: driver, file name, key name, operation number, error and elapsed time.
    void WriteOp(Drv_FCB* fcb, Drv_KCB* kcb, std::int32_t op, std::int32_t error,
                 std::int32_t token);
    // Message(text, 1): one whole line. Message(text): appends text to the current line
    // (starting it). Message(null): ends the current line and writes it.
    void Message(const char* text, std::int32_t wholeLine = 0);
    bool NeedsStartLine() const;  // true when no line is started
    void StartLine();             // starts a line (time stamp and driver name)
    DynStr& Line();               // the current line's text, for DynStr::cat

  private:
    ~TraceFile();
    std::int32_t refs_;
    TraceFileImpl* impl_;
};

// Sets the trace log of the process: every trace object logs to `path` (null or "" stops).
extern "C" ORV_API void Orv_SetTraceLog(const char* path);

// Base of the elements of a HashTable: a byte-string key copied at construction.
class ORV_API HashElement {
  public:
    HashElement(const void* key, std::uint32_t keyLen);
    virtual ~HashElement();
    HashElement(const HashElement&) = delete;
    HashElement& operator=(const HashElement&) = delete;
    const void* Key() const { return key_; }
    std::uint32_t KeyLen() const { return keyLen_; }

  private:
    void* key_;
    std::uint32_t keyLen_;
};

// A hash table of HashElement objects by key bytes. The table owns its elements: HDelete and
// the destructor delete them. New elements come from the virtual factory CreateElement, which a
// derived table overrides to make its own element type. Not thread-safe (see
// ProtectedHashTable).
class HashTableImpl;
class ReadWriteLock;
class ORV_API HashTable {
  public:
    explicit HashTable(std::uint32_t sizeHint);
    virtual ~HashTable();
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    // The element of a key, made with CreateElement and added when absent. Null when the
    // factory gives none.
    HashElement* HAdd(const void* key, std::uint32_t keyLen);
    HashElement* HFind(const void* key, std::uint32_t keyLen) const;
    bool HDelete(const void* key, std::uint32_t keyLen);  // false when absent
    std::uint32_t HCount() const;
    // Calls fn for every element (in no particular order) until it returns false. fn must not
    // add or delete elements.
    void HForEach(bool (*fn)(HashElement* element, void* context), void* context) const;

  protected:
    virtual HashElement* CreateElement(const void* key, std::uint32_t keyLen);

  private:
    HashTableImpl* impl_;
};

// A HashTable with its own lock (or an outside one). Lock/Release nest on one thread.
class ORV_API ProtectedHashTable : public HashTable {
  public:
    // `externalLock`: a ReadWriteLock to use (taken for writing) instead of the table's own
    // recursive lock; null for the own lock.
    explicit ProtectedHashTable(std::uint32_t sizeHint, ReadWriteLock* externalLock = nullptr);
    ~ProtectedHashTable() override;
    void Lock();
    void Release();

  private:
    void* ownLock_;
    ReadWriteLock* externalLock_;
};

// Reader/writer lock. Many readers or one writer. The thread that holds the write lock may also
// take the read lock (and the write lock again); each take needs its matching release.
// REQUIRES: a thread holding only a read lock does not ask for the write lock (it would wait
// for itself).
class ReadWriteLockImpl;
class ORV_API ReadWriteLock {
  public:
    ReadWriteLock();
    ~ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;
    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();
    bool HeldForWriteByMe() const;

  private:
    ReadWriteLockImpl* impl_;
};

// Reference-counted interface base. The count starts at 0 (one owner); Release drops one and,
// when the count falls below zero, calls BeforeDispose and deletes the object.
// QueryInterface finds an interface by name among the names the object registered.
class ORV_API CInterface {
  public:
    CInterface();
    virtual ~CInterface();
    CInterface(const CInterface&) = delete;
    CInterface& operator=(const CInterface&) = delete;
    virtual void BeforeDispose();
    std::int32_t AddRef();   // returns the new count
    std::int32_t Release();  // 1 when the object was disposed of, else 0
    std::int32_t RefCount() const { return refs_; }
    // The object (as void*) for interface `name`, or null. Default: the names registered with
    // AddInterfaceName, each answering `this`.
    virtual void* QueryInterface(const char* name);

  protected:
    void AddInterfaceName(const char* name);  // up to 8 names, kept as given (static texts)

  private:
    volatile std::int32_t refs_;
    const char* names_[8];
    std::uint32_t nNames_;
};

// A growable array of trivially copyable items in runtime memory.
template <class T>
class exp_array {
    static_assert(std::is_trivially_copyable_v<T>, "exp_array holds plain items");

  public:
    exp_array() = default;
    ~exp_array() { Orv_Free(items_); }
    exp_array(const exp_array&) = delete;
    exp_array& operator=(const exp_array&) = delete;

    std::uint32_t size() const { return n_; }
    T& operator[](std::uint32_t i) { return items_[i]; }
    const T& operator[](std::uint32_t i) const { return items_[i]; }
    bool add(const T& item) {
        if (n_ == cap_) {
            std::uint32_t cap = cap_ ? cap_ * 2 : 8;
            void* p = Orv_Realloc(items_, cap * sizeof(T));
            if (!p) return false;
            items_ = static_cast<T*>(p);
            cap_ = cap;
        }
        items_[n_++] = item;
        return true;
    }
    void removeAt(std::uint32_t i) {  // keeps the order
        for (std::uint32_t j = i + 1; j < n_; ++j) items_[j - 1] = items_[j];
        --n_;
    }
    bool remove(const T& item) {  // first equal item
        for (std::uint32_t i = 0; i < n_; ++i)
            if (items_[i] == item) {
                removeAt(i);
                return true;
            }
        return false;
    }
    void clear() { n_ = 0; }

  private:
    T* items_ = nullptr;
    std::uint32_t n_ = 0;
    std::uint32_t cap_ = 0;
};

// The calling thread's error state (code, error file, file error text and code), saved and
// restored whole.
struct ORV_API ErrorBlock {
    std::uint8_t data[608];
    void save();
    void restore() const;
};
static_assert(sizeof(ErrorBlock) == 608);

// Typed helper over THR_GetInstance for a template that holds one T.
template <class T>
T* ThreadInstance(ThreadTemplate* tmpl) {
    return static_cast<T*>(THR_GetInstance(tmpl, nullptr));
}

}  // namespace qvl
