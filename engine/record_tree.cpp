// The per-page size-balanced record tree.
#include "engine/record_tree.h"

#include <cstdlib>
#include <new>

#include "engine/corruption.h"
#include "engine/qvl_assert.h"

namespace qvl {

namespace {

inline bool Empty(const Record* r) {
    return r->count == 0;
}

inline void SetParent(Record* child, Record* parent) {
    if (!Empty(child)) child->parent = parent;
}

inline void Recount(Record* r) {
    r->count = r->left->count + r->right->count + 1;
}

// The link that holds r: its parent's left or right, or the tree root.
inline Record** LinkOf(Record*& root, Record* r) {
    Record* p = r->parent;
    if (p == nullptr) return &root;
    return p->left == r ? &p->left : &p->right;
}

// x's right child takes x's place; x becomes its left child.
void RotateLeft(Record*& root, Record* x) {
    Record* y = x->right;
    Record** link = LinkOf(root, x);
    x->right = y->left;
    SetParent(x->right, x);
    y->left = x;
    y->parent = x->parent;
    x->parent = y;
    *link = y;
    y->count = x->count;
    Recount(x);
}

// Mirror of RotateLeft.
void RotateRight(Record*& root, Record* x) {
    Record* y = x->left;
    Record** link = LinkOf(root, x);
    x->left = y->right;
    SetParent(x->left, x);
    y->right = x;
    y->parent = x->parent;
    x->parent = y;
    *link = y;
    y->count = x->count;
    Recount(x);
}

// One rotation at x when one side's outer grandchild subtree holds at least as
// many records as the other side. Returns the node now at x's place.
Record* Rebalance(Record*& root, Record* x) {
    const uint32_t l = x->left->count;
    const uint32_t r = x->right->count;
    if (r > l && x->right->right->count >= l) {
        Record* y = x->right;
        RotateLeft(root, x);
        return y;
    }
    if (l > r && x->left->left->count >= r) {
        Record* y = x->left;
        RotateRight(root, x);
        return y;
    }
    return x;
}

// Takes r out of the tree (r is known to be in it) and fixes the counts from
// the lowest changed node up to the root.
void Unlink(Record*& root, Record* r, Record* nil) {
    Record** link = LinkOf(root, r);
    Record* fixFrom;  // lowest node whose count must be recomputed
    if (Empty(r->left) || Empty(r->right)) {
        // The smaller subtree is empty: the larger one takes r's place.
        Record* c = Empty(r->left) ? r->right : r->left;
        *link = c;
        SetParent(c, r->parent);
        fixFrom = r->parent;
    } else {
        // Replace r by its neighbour from the larger subtree (the successor
        // when the right one is at least as large).
        Record* s;
        if (r->right->count >= r->left->count) {
            s = r->right;
            while (!Empty(s->left)) s = s->left;
            if (s->parent == r) {
                fixFrom = s;
            } else {
                Record* sp = s->parent;
                sp->left = s->right;
                SetParent(s->right, sp);
                s->right = r->right;
                s->right->parent = s;
                fixFrom = sp;
            }
            s->left = r->left;
            s->left->parent = s;
        } else {
            s = r->left;
            while (!Empty(s->right)) s = s->right;
            if (s->parent == r) {
                fixFrom = s;
            } else {
                Record* sp = s->parent;
                sp->right = s->left;
                SetParent(s->left, sp);
                s->left = r->left;
                s->left->parent = s;
                fixFrom = sp;
            }
            s->right = r->right;
            s->right->parent = s;
        }
        s->parent = r->parent;
        *link = s;
    }
    for (Record* p = fixFrom; p != nullptr; p = p->parent) Recount(p);
    r->left = nil;
    r->right = nil;
    r->parent = nullptr;
    r->count = 0;
}

Record* Build(Record* const* recs, uint32_t n, Record* parent, Record* nil) {
    if (n == 0) return nil;
    const uint32_t mid = n / 2;
    Record* r = recs[mid];
    r->parent = parent;
    r->left = Build(recs, mid, r, nil);
    r->right = Build(recs + mid + 1, n - mid - 1, r, nil);
    r->count = n;
    return r;
}

}  // namespace

Record* NewSentinel() {
    void* p = std::malloc(sizeof(Record));
    if (p == nullptr) throw std::bad_alloc();
    auto* nil = static_cast<Record*>(p);
    nil->left = nil;
    nil->right = nil;
    nil->child = 0;
    nil->count = 0;
    nil->parent = nullptr;
    nil->cursors = nullptr;
    nil->chunk = nullptr;
    nil->length = 0;
    nil->keyLength = 0;
    return nil;
}

void FreeSentinel(Record* nil) {
    std::free(nil);
}

Record* TreeFind(Record* root, const uint8_t* key, uint32_t keyLength) {
    Record* n = root;
    while (!Empty(n)) {
        const int c = CompareKeys(key, keyLength, n->Bytes(), n->keyLength);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

Record* TreeFloor(Record* root, const uint8_t* key, uint32_t keyLength) {
    Record* best = nullptr;
    Record* n = root;
    while (!Empty(n)) {
        const int c = CompareKeys(key, keyLength, n->Bytes(), n->keyLength);
        if (c == 0) return n;
        if (c < 0) {
            n = n->left;
        } else {
            best = n;
            n = n->right;
        }
    }
    return best;
}

Record* TreeBelow(Record* root, const uint8_t* key, uint32_t keyLength) {
    Record* best = nullptr;
    Record* n = root;
    while (!Empty(n)) {
        if (CompareKeys(key, keyLength, n->Bytes(), n->keyLength) <= 0) {
            n = n->left;
        } else {
            best = n;
            n = n->right;
        }
    }
    return best;
}

Record* TreeAbove(Record* root, const uint8_t* key, uint32_t keyLength) {
    Record* best = nullptr;
    Record* n = root;
    while (!Empty(n)) {
        if (CompareKeys(key, keyLength, n->Bytes(), n->keyLength) < 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

Record* TreeFirst(Record* root) {
    if (Empty(root)) return nullptr;
    Record* n = root;
    while (!Empty(n->left)) n = n->left;
    return n;
}

Record* TreeLast(Record* root) {
    if (Empty(root)) return nullptr;
    Record* n = root;
    while (!Empty(n->right)) n = n->right;
    return n;
}

Record* TreeSuccessor(Record* r) {
    QVL_ASSERT(r->InTree());
    if (!Empty(r->right)) {
        Record* n = r->right;
        while (!Empty(n->left)) n = n->left;
        return n;
    }
    Record* n = r;
    Record* p = n->parent;
    while (p != nullptr && p->right == n) {
        n = p;
        p = p->parent;
    }
    return p;
}

Record* TreePredecessor(Record* r) {
    QVL_ASSERT(r->InTree());
    if (!Empty(r->left)) {
        Record* n = r->left;
        while (!Empty(n->right)) n = n->right;
        return n;
    }
    Record* n = r;
    Record* p = n->parent;
    while (p != nullptr && p->left == n) {
        n = p;
        p = p->parent;
    }
    return p;
}

void TreeInsert(Record*& root, Record* r, Record* nil) {
    if (!TreeInsertIfAbsent(root, r, nil)) RaiseCorruption(Site::kDuplicateKey);
}

bool TreeInsertIfAbsent(Record*& root, Record* r, Record* nil) {
    // Find the empty place first, so that a duplicate changes nothing.
    Record* parent = nullptr;
    Record* n = root;
    bool goLeft = false;
    while (!Empty(n)) {
        const int c = CompareKeys(*r, *n);
        if (c == 0) return false;
        parent = n;
        goLeft = c < 0;
        n = goLeft ? n->left : n->right;
    }
    r->left = nil;
    r->right = nil;
    r->count = 1;
    r->parent = parent;
    if (parent == nullptr) {
        root = r;
        return true;
    }
    (goLeft ? parent->left : parent->right) = r;
    // Back up the path: count the new record, then rebalance each node.
    for (Record* x = parent; x != nullptr;) {
        ++x->count;
        x = Rebalance(root, x)->parent;
    }
    return true;
}

void TreeRemove(Record*& root, Record* r, Record* nil) {
    Record* n = root;
    while (n != r) {
        if (Empty(n)) RaiseCorruption(Site::kDeleteMissing);
        const int c = CompareKeys(*r, *n);
        if (c == 0) RaiseCorruption(Site::kDeleteMissing);  // an equal key, another object
        n = c < 0 ? n->left : n->right;
    }
    Unlink(root, r, nil);
}

Record* TreeTakeLast(Record*& root, Record* nil) {
    Record* last = TreeLast(root);
    QVL_ASSERT(last != nullptr);
    Unlink(root, last, nil);
    return last;
}

void TreeRemoveLinked(Record*& root, Record* r, Record* nil) {
    if (Empty(r)) RaiseCorruption(Site::kCursorDeleteParentLink);
    // Every parent link on the way up must be answered by a child link, and
    // the way must end at this tree's root.
    Record* n = r;
    for (Record* p = n->parent; p != nullptr; n = p, p = p->parent) {
        if (p->left != n && p->right != n) RaiseCorruption(Site::kCursorDeleteParentLink);
    }
    if (n != root) RaiseCorruption(Site::kCursorDeleteParentLink);
    Unlink(root, r, nil);
}

Record* TreeBuild(Record* const* records, uint32_t n, Record* nil) {
    // The order is not asserted: a damaged page's records come here as the block gave them.
    for (uint32_t i = 0; i < n; ++i) QVL_ASSERT(!records[i]->InTree());
    return Build(records, n, nullptr, nil);
}

void TreeFreeAll(Record* root) {
    // Frees in post order without recursion: descend to a node with no
    // children, free it, continue from its parent.
    Record* n = root;
    while (!Empty(n)) {
        if (!Empty(n->left)) {
            n = n->left;
        } else if (!Empty(n->right)) {
            n = n->right;
        } else {
            Record* p = n->parent;
            if (p != nullptr) {
                Record* nil = n->left;
                (p->left == n ? p->left : p->right) = nil;
            }
            n->count = 0;
            FreeRecord(n);
            if (p == nullptr) break;
            n = p;
        }
    }
}

void TreeKeepFirst(Record*& root, Record* nil) {
    Record* first = TreeFirst(root);
    if (first == nullptr || root->count == 1) return;
    Unlink(root, first, nil);
    TreeFreeAll(root);
    first->count = 1;
    root = first;
}

uint32_t TreeSizeEstimate(const Record* root, int level) {
    uint32_t total = kPageHeaderSize;
    TreeForEach(const_cast<Record*>(root),
                [&](Record* r) { total += RecordEstimate(r->length, level); });
    return total;
}

namespace {

struct CheckState {
    const Record* nil;
    const Record* prev = nullptr;
    const char* why = nullptr;
};

// Returns the subtree's record count as found, checking each node.
uint32_t CheckNode(const Record* n, const Record* parent, CheckState& st, int depth) {
    if (st.why != nullptr) return 0;
    if (n == st.nil) return 0;
    if (depth > 4096) {
        st.why = "tree too deep (cycle?)";
        return 0;
    }
    if (n->count == 0) {
        st.why = "empty link is not the sentinel";
        return 0;
    }
    if (n->parent != parent) {
        st.why = "broken parent link";
        return 0;
    }
    const uint32_t l = CheckNode(n->left, n, st, depth + 1);
    if (st.why != nullptr) return 0;
    if (st.prev != nullptr && CompareKeys(*st.prev, *n) >= 0) {
        st.why = "keys out of order";
        return 0;
    }
    st.prev = n;
    const uint32_t r = CheckNode(n->right, n, st, depth + 1);
    if (st.why != nullptr) return 0;
    if (n->count != l + r + 1) {
        st.why = "wrong subtree count";
        return 0;
    }
    return n->count;
}

}  // namespace

bool TreeCheck(const Record* root, const Record* nil, const char** why) {
    CheckState st{nil};
    if (nil->left != nil || nil->right != nil || nil->count != 0) {
        st.why = "sentinel damaged";
    } else if (root != nil && root->parent != nullptr) {
        st.why = "tree root has a parent";
    } else {
        CheckNode(root, nullptr, st, 0);
    }
    if (why != nullptr) *why = st.why;
    return st.why == nullptr;
}

}  // namespace qvl
