// B-tree of untyped element pointers kept in ascending order of a compare
// function, and the walker that searches, changes and walks it through path
// lists.
//
// The tree owns its nodes, never its elements. It has no lock: the ordered
// indexes built on it lock around every use.
#ifndef COREMZ_BTREE_H
#define COREMZ_BTREE_H

#include <cstdint>

#include "util/SimpleVector.h"

class Semaphore;

class BTree {
  public:
    // Compares an element of the tree (first) with a searched key (second):
    // negative, 0 or positive.
    typedef int (*Compare)(const void *elem, const void *key);
    struct Node;

    // fanout is the most children a node may have (at least 3).
    explicit BTree(Compare cmp, int fanout = 64);
    ~BTree();
    BTree(const BTree &) = delete;
    BTree &operator=(const BTree &) = delete;

    // Frees every node; the elements are left alone. The tree is empty
    // afterwards; path lists into it must be reset by their owners.
    void destroy();

    int count() const { return elements; }
    // Grows with every insertion and removal (and when the tree is
    // emptied): a reader that kept the order of the elements knows from it
    // whether that order may have changed.
    uint64_t changes() const { return change_count; }
    int height() const { return depth; }  // -1 when empty, 0 for a lone leaf
    Compare compare() const { return cmp; }

    // 1 when the structure is sound: elements in order, nodes filled within
    // bounds, every leaf at the same depth and the count right.
    int verify() const;

  private:
    friend class BT_Path;
    int checkNode(const Node *n, int level, const void *low, const void *high, int &seen) const;
    static void freeNodes(Node *n);
    int maxElements() const { return fanout - 1; }
    int minElements() const { return min_children - 1; }

    int fanout;        // most children of a node
    int depth;         // levels below the root; -1 while empty
    int elements;      // number of elements
    Node *root;        // null while empty
    int min_children;  // fewest children of a node other than the root
    int split_at;      // elements kept in the left half of a split node
    Compare cmp;
    uint64_t change_count = 0;
};

// Walker over one tree. A path list records a position: one entry per level
// from the root down, each naming a node and an index. In the deepest entry
// the index is the current element (after a successful search or a walking
// step) or the insertion position (after a failed search); in the entries
// above it, the child descended into. Every operation takes the list to
// use, so readers with lists of their own can search and walk together.
class BT_Path {
  public:
    struct PList {
        void *node;
        long index;
    };
    typedef SimpleVector<PList> List;

    explicit BT_Path(BTree *tree);
    ~BT_Path();
    BT_Path(const BT_Path &) = delete;
    BT_Path &operator=(const BT_Path &) = delete;

    // Searches for key with the tree's compare function, or with cmp when
    // given. Returns the element found or null; either way list holds the
    // position (the element, or where key would be inserted).
    void *locate_value(List &list, const void *key, BTree::Compare cmp = nullptr);
    // Inserts elem at the position a failed locate_value left in list.
    // Returns 1, or 0 when list holds no insertion position. The list is
    // reset afterwards.
    int insert_element(List &list, void *elem);
    // Removes the current element of list. Returns 1, or 0 when list holds
    // no current element. The list is reset afterwards.
    int delete_element(List &list);
    // In-order walk: first, next after the current element, last, and
    // the one before the current element; null at the end (the start) or
    // in an empty tree.
    void *locate_first(List &list);
    void *locate_next(List &list);
    void *locate_last(List &list);
    void *locate_prev(List &list);

    // The walker's own list and lock.
    List &own_list() { return path; }
    Semaphore *own_lock() { return lock; }
    // Back to the empty state (own list emptied).
    void reset() { path.resize(0); }

    BTree *tree;

  private:
    void *descendFirst(List &list, BTree::Node *n);
    void *descendLast(List &list, BTree::Node *n);
    void fixUnderflow(List &list, int level);

    List path;
    Semaphore *lock;
};

#endif
