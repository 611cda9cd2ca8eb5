/*
 * Searches descend from the root and record a node and an index per level in a path list;
 * insertion, removal and walking all work from that list. Nodes have no parent pointer, so the
 * list is the only way back up, both for a walk and for the splits, loans and merges that keep the
 * tree balanced. Any change to the tree may move elements or free nodes, so paths recorded
 * earlier, in whatever list, must not be used after it. The changing operations reset the list
 * they were given for the same reason.
 */
#include "util/BTree.h"

#include "coremz/runtime/Semaphore.h"

#include <vector>

// Everything below kids[i] sorts before elems[i], and everything below kids[i + 1] sorts after it.
struct BTree::Node {
    std::vector<void *> elems;
    std::vector<Node *> kids;  // empty for a leaf, else elems.size() + 1
    bool leaf() const { return kids.empty(); }
    int size() const { return static_cast<int>(elems.size()); }
};

typedef BTree::Node Node;

// The limits come from the raised fanout member, not from fan, which works because fanout is
// declared first. With 64, a node holds at most 63 elements and, unless it is the root, at least
// 31; a split leaves 32 on the left. With the minimum of 3, the limits are 2 and 1.
BTree::BTree(Compare c, int fan)
    : fanout(fan < 3 ? 3 : fan),
      depth(-1),
      elements(0),
      root(nullptr),
      min_children((fanout + 1) / 2),
      split_at(fanout / 2),
      cmp(c) {}

BTree::~BTree() { destroy(); }

// Children go before their parent, since the parent's kids are the only pointers to them.
void BTree::freeNodes(Node *n) {
    if (n == nullptr) return;
    for (Node *k : n->kids) freeNodes(k);
    delete n;
}

void BTree::destroy() {
    freeNodes(root);
    root = nullptr;
    depth = -1;
    elements = 0;
    // Raised even when the tree was already empty.
    change_count++;
}

// Checks the subtree under n and adds its elements to seen. low and high are the separators around
// it, both exclusive, with null for an open side. The root may fall below the minimum but still
// needs one element. Separators are passed to cmp as keys, so the compare function must accept an
// element in either place.
int BTree::checkNode(const Node *n, int level, const void *low, const void *high, int &seen) const {
    if (n != root && (n->size() < minElements())) return 0;
    if (n->size() > maxElements() || n->size() < 1) return 0;
    // A leaf must sit exactly at the tree's depth and an inner node above it, so all leaves are
    // level.
    if (n->leaf() != (level == depth)) return 0;
    if (!n->leaf() && n->kids.size() != n->elems.size() + 1) return 0;
    for (int i = 0; i < n->size(); i++) {
        const void *e = n->elems[static_cast<size_t>(i)];
        if (i > 0 && cmp(n->elems[static_cast<size_t>(i - 1)], e) >= 0) return 0;
        if (low != nullptr && cmp(low, e) >= 0) return 0;
        if (high != nullptr && cmp(e, high) >= 0) return 0;
    }
    seen += n->size();
    if (n->leaf()) return 1;
    // Child i lies between elements i - 1 and i; the outermost children inherit the limits of n
    // itself.
    for (size_t i = 0; i < n->kids.size(); i++) {
        const void *lo = i == 0 ? low : n->elems[i - 1];
        const void *hi = i == n->elems.size() ? high : n->elems[i];
        if (!checkNode(n->kids[i], level + 1, lo, hi, seen)) return 0;
    }
    return 1;
}

int BTree::verify() const {
    if (root == nullptr) return depth == -1 && elements == 0;
    int seen = 0;
    if (!checkNode(root, 0, nullptr, nullptr, seen)) return 0;
    return seen == elements;
}

// The tree is borrowed and must outlive the walker; the lock is owned. No method in this file
// takes the lock, so whoever shares the walker's own list must do so through own_lock.
BT_Path::BT_Path(BTree *t) : tree(t), path(0, 5), lock(new Semaphore(1, 0, 0)) {}

BT_Path::~BT_Path() { delete lock; }

void *BT_Path::locate_value(List &list, const void *key, BTree::Compare cmp) {
    list.resize(0);
    // A cmp given by the caller must agree with the tree's order, or the binary search goes down
    // the wrong child. If it matches several elements, the result is the first match in the
    // highest node that has one, which needn't be the first in the tree.
    if (cmp == nullptr) cmp = tree->cmp;
    Node *n = tree->root;
    while (n != nullptr) {
        // First element not below key.
        int lo = 0, hi = n->size();
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (cmp(n->elems[static_cast<size_t>(mid)], key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        // For elements 10, 20, 30 and key 25, lo ends at 2. That index names both the first
        // element not below the key (30) and the child between 20 and 30, so one entry serves a
        // hit, a descent and an insertion.
        list.insert(PList{n, lo});
        if (lo < n->size() && cmp(n->elems[static_cast<size_t>(lo)], key) == 0)
            return n->elems[static_cast<size_t>(lo)];
        if (n->leaf()) return nullptr;
        n = n->kids[static_cast<size_t>(lo)];
    }
    return nullptr;
}

// Call it right after a failed search, with nothing changed in between: the checks test the shape
// of the path, not whether elem belongs there in order.
int BT_Path::insert_element(List &list, void *elem) {
    if (list.size() == 0) {
        if (tree->root != nullptr) return 0;
        Node *r = new Node;
        r->elems.push_back(elem);
        tree->root = r;
        tree->depth = 0;
        tree->elements = 1;
        tree->change_count++;
        return 1;
    }
    // New elements enter at a leaf, so the path must have an entry for every level: three when
    // depth is 2.
    if (list.size() != tree->depth + 1) return 0;
    PList top = list[list.size() - 1];
    Node *n = static_cast<Node *>(top.node);
    if (n == nullptr || !n->leaf() || top.index < 0 || top.index > n->size()) return 0;
    n->elems.insert(n->elems.begin() + top.index, elem);
    tree->elements++;
    tree->change_count++;

    // Split overfull nodes from the leaf upwards.
    for (int level = list.size() - 1; n->size() > tree->maxElements(); level--) {
        // With fanout 64 an overfull node has 64 elements: 0 to 31 stay, 32 moves up, and 33 to 63
        // go right. That leaves 31 there, just the minimum.
        size_t mid = static_cast<size_t>(tree->split_at);
        Node *right = new Node;
        void *median = n->elems[mid];
        right->elems.assign(n->elems.begin() + static_cast<long>(mid) + 1, n->elems.end());
        // The left half gives back the room the overfull node had grown
        // to: trees filled in order (the step queues, by arrival) split
        // their last node again and again, and every half left behind kept
        // room for twice the node's most elements.
        n->elems.resize(mid);
        n->elems.shrink_to_fit();
        // An inner node has one more child than elements, so the left half keeps mid + 1 of them:
        // 33 of 65 in the same example, and 32 go right.
        if (!n->leaf()) {
            right->kids.assign(n->kids.begin() + static_cast<long>(mid) + 1, n->kids.end());
            n->kids.resize(mid + 1);
            n->kids.shrink_to_fit();
        }
        // Splitting the root is the one way the tree gets taller, and it lowers all leaves by one
        // level together. There is no parent entry to go on to, hence the break.
        if (level == 0) {
            Node *r = new Node;
            r->elems.push_back(median);
            r->kids.push_back(n);
            r->kids.push_back(right);
            tree->root = r;
            tree->depth++;
            break;
        }
        PList up = list[level - 1];
        Node *parent = static_cast<Node *>(up.node);
        // up.index is the position of n among its parent's children, so the median goes in at that
        // index and the right half directly behind n. The parent may now be overfull itself, which
        // the next round handles.
        parent->elems.insert(parent->elems.begin() + up.index, median);
        parent->kids.insert(parent->kids.begin() + up.index + 1, right);
        n = parent;
    }
    list.resize(0);
    return 1;
}

int BT_Path::delete_element(List &list) {
    // The path may be shorter than the full depth, because a search stops at an inner node when it
    // finds its element there.
    if (list.size() == 0 || list.size() > tree->depth + 1) return 0;
    PList top = list[list.size() - 1];
    Node *n = static_cast<Node *>(top.node);
    if (n == nullptr || top.index < 0 || top.index >= n->size()) return 0;
    size_t at = static_cast<size_t>(top.index);
    if (n->leaf()) {
        n->elems.erase(n->elems.begin() + static_cast<long>(at));
    } else {
        // Put the in-order predecessor (last element of the left subtree) in
        // its place and remove it from its leaf.
        Node *p = n->kids[at];
        // The path is extended down to the leaf so that fixUnderflow can climb back. The entry for
        // n already fits: its index names the removed element and also the child to its left.
        while (!p->leaf()) {
            list.insert(PList{p, p->size()});
            p = p->kids.back();
        }
        list.insert(PList{p, p->size() - 1});
        n->elems[at] = p->elems.back();
        p->elems.pop_back();
    }
    tree->elements--;
    tree->change_count++;
    // In both cases the last entry is now the leaf that lost an element.
    fixUnderflow(list, list.size() - 1);
    list.resize(0);
    return 1;
}

// Restores the minimum from the given level upwards: borrow from a sibling that can spare an
// element, otherwise merge, which takes one from the parent and may leave that short in turn.
void BT_Path::fixUnderflow(List &list, int level) {
    const int minE = tree->minElements();
    Node *n = static_cast<Node *>(list[level].node);
    while (level > 0 && n->size() < minE) {
        PList up = list[level - 1];
        Node *parent = static_cast<Node *>(up.node);
        size_t ci = static_cast<size_t>(up.index);
        Node *left = ci > 0 ? parent->kids[ci - 1] : nullptr;
        Node *right = ci + 1 < parent->kids.size() ? parent->kids[ci + 1] : nullptr;
        if (left != nullptr && left->size() > minE) {
            // Elements rotate through the parent to keep the order: the separator comes down to n
            // and the left sibling's last element replaces it. In inner nodes that sibling's last
            // child moves along.
            n->elems.insert(n->elems.begin(), parent->elems[ci - 1]);
            parent->elems[ci - 1] = left->elems.back();
            left->elems.pop_back();
            if (!left->leaf()) {
                n->kids.insert(n->kids.begin(), left->kids.back());
                left->kids.pop_back();
            }
            // The parent still has as many elements as before, so nothing above needs repair.
            return;
        }
        if (right != nullptr && right->size() > minE) {
            n->elems.push_back(parent->elems[ci]);
            parent->elems[ci] = right->elems.front();
            right->elems.erase(right->elems.begin());
            if (!right->leaf()) {
                n->kids.push_back(right->kids.front());
                right->kids.erase(right->kids.begin());
            }
            return;
        }
        // Merge with a sibling and the separator between them.
        Node *a = left != nullptr ? left : n;
        // a is the left node of the pair, whichever one is short. With fanout 64 the merged node
        // has 30 + 1 + 31 = 62 elements, within the limit of 63. One sibling must exist, since an
        // inner node has at least two children.
        Node *b = left != nullptr ? n : right;
        size_t sep = left != nullptr ? ci - 1 : ci;
        a->elems.push_back(parent->elems[sep]);
        a->elems.insert(a->elems.end(), b->elems.begin(), b->elems.end());
        a->kids.insert(a->kids.end(), b->kids.begin(), b->kids.end());
        parent->elems.erase(parent->elems.begin() + static_cast<long>(sep));
        parent->kids.erase(parent->kids.begin() + static_cast<long>(sep) + 1);
        // Its elements and children now belong to a, so only the node is freed. b may be n itself,
        // which is why n moves to the parent next.
        delete b;
        n = parent;
        level--;
    }
    // An empty root is either a leaf that lost the tree's last element or an inner node whose last
    // separator went into a merge. In the second case its single remaining child becomes the root
    // and the tree loses a level.
    Node *r = tree->root;
    if (r->size() == 0) {
        if (r->leaf()) {
            tree->root = nullptr;
            tree->depth = -1;
        } else {
            tree->root = r->kids[0];
            tree->depth--;
        }
        delete r;
    }
}

// Appends to the list without clearing it, so locate_next can continue below the entries it
// already has.
void *BT_Path::descendFirst(List &list, Node *n) {
    while (!n->leaf()) {
        list.insert(PList{n, 0});
        n = n->kids[0];
    }
    list.insert(PList{n, 0});
    return n->elems[0];
}

void *BT_Path::locate_first(List &list) {
    list.resize(0);
    if (tree->root == nullptr) return nullptr;
    return descendFirst(list, tree->root);
}

void *BT_Path::descendLast(List &list, Node *n) {
    while (!n->leaf()) {
        // In an inner node size() is the index of the last child; in the leaf below, size() - 1 is
        // the last element.
        list.insert(PList{n, n->size()});
        n = n->kids.back();
    }
    list.insert(PList{n, n->size() - 1});
    return n->elems.back();
}

void *BT_Path::locate_last(List &list) {
    list.resize(0);
    if (tree->root == nullptr) return nullptr;
    return descendLast(list, tree->root);
}

// The deepest entry of a walk when it names an element of its node (the
// current element); otherwise the walk is over: the list is emptied and
// null returned.
static BT_Path::PList *current_entry(BT_Path::List &list) {
    if (list.size() == 0) return nullptr;
    BT_Path::PList &top = list[list.size() - 1];
    Node *n = static_cast<Node *>(top.node);
    if (n == nullptr || top.index < 0 || top.index >= n->size()) {
        list.resize(0);
        return nullptr;
    }
    return &top;
}

void *BT_Path::locate_prev(List &list) {
    PList *current = current_entry(list);
    if (current == nullptr) return nullptr;
    PList &top = *current;
    Node *n = static_cast<Node *>(top.node);
    // In an inner node the element before the current one is the last of
    // the child on its left (the entry then names that child).
    if (!n->leaf()) return descendLast(list, n->kids[static_cast<size_t>(top.index)]);
    if (top.index > 0) {
        top.index--;
        return n->elems[static_cast<size_t>(top.index)];
    }
    // Leaf done: climb to the first ancestor with an element before the
    // child we came from.
    list.resize(list.size() - 1);
    while (list.size() > 0) {
        PList &up = list[list.size() - 1];
        Node *p = static_cast<Node *>(up.node);
        // Child i comes after element i - 1, so counting down turns the entry from a child into
        // the current element: coming up from child 2 gives element 1. Index 0 has nothing before
        // it here, so the climb goes on.
        if (up.index > 0) {
            up.index--;
            return p->elems[static_cast<size_t>(up.index)];
        }
        list.resize(list.size() - 1);
    }
    return nullptr;
}

void *BT_Path::locate_next(List &list) {
    PList *current = current_entry(list);
    if (current == nullptr) return nullptr;
    PList &top = *current;
    Node *n = static_cast<Node *>(top.node);
    if (!n->leaf()) {
        // The successor of element 1 is the smallest one under child 2, so the entry must name
        // that child before the descent.
        top.index++;
        return descendFirst(list, n->kids[static_cast<size_t>(top.index)]);
    }
    if (top.index + 1 < n->size()) {
        top.index++;
        return n->elems[static_cast<size_t>(top.index)];
    }
    // Leaf done: climb to the first ancestor with an element after the child
    // we came from.
    list.resize(list.size() - 1);
    while (list.size() > 0) {
        PList &up = list[list.size() - 1];
        Node *p = static_cast<Node *>(up.node);
        // Coming up from child i, the next element is element i, so the index stays as it is and
        // only its meaning changes. An index equal to the size means the last child is done and
        // the climb goes on.
        if (up.index < p->size()) return p->elems[static_cast<size_t>(up.index)];
        list.resize(list.size() - 1);
    }
    // The list is empty by now, so another call returns null again instead of starting over.
    return nullptr;
}
