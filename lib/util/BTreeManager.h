// Ordered index of objects under a compare function, searched by a key, that
// is at the same time a read/write lock.
//
// The index holds one reference on each reference-counted object in it
// (types with get_ref/rel_ref; plain records are not counted) and refuses a
// second entry with an equal key. Each operation comes twice: locked, and
// unlocked (do_*) for callers that already hold `lock`. Operations on the
// index's own path list need the write lock, because that list is shared;
// searches and scans with a path list of the caller's need only the read
// lock, so readers proceed together.
//
// The compare function gets the element in the tree first and the searched
// key second. A null key means the object itself is the key (for indexes
// keyed by the object).
#ifndef UTIL_BTREEMANAGER_H
#define UTIL_BTREEMANAGER_H

#include <new>
#include <signal.h>
#include <type_traits>
#include <unistd.h>

#include "util/BTree.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

// Objects that count their references.
template <class T>
concept BTreeCounted = requires(T *t) {
    t->get_ref(static_cast<const char *>(nullptr));
    t->rel_ref(static_cast<const char *>(nullptr));
};

template <class T, class K>
class BTreeManager {
  public:
    typedef BTree::Compare Compare;
    typedef BT_Path::List PathList;

    explicit BTreeManager(Compare cmp) : lock(1, 0, 0), path(&tree), tree(cmp) {}
    // Frees the tree's nodes; the elements are neither destroyed nor
    // released, so references the index still holds stay counted.
    ~BTreeManager() {}
    BTreeManager(const BTreeManager &) = delete;
    BTreeManager &operator=(const BTreeManager &) = delete;

    // 1 inserted, 0 when an equal key is present (nothing taken).
    int enqueue(T *obj, const K *key) {
        lock.p();
        int r = do_enqueue(obj, key);
        lock.v();
        return r;
    }
    // 1 removed (and the index's reference released), 0 when absent.
    int dequeue(const K *key) {
        lock.p();
        int r = do_dequeue(key);
        lock.v();
        return r;
    }
    // The element with a reference added for the caller, or null.
    T *find(const K *key) {
        lock.p();
        T *r = do_find(key);
        lock.v();
        return r;
    }
    T *find(PathList &list, const K *key) {
        lock.pr();
        T *r = do_find(list, key);
        lock.v();
        return r;
    }
    // find under the read lock with a path list of its own.
    T *find_r(const K *key) {
        PathList list(0, 5);
        lock.pr();
        T *r = do_find(list, key);
        lock.v();
        return r;
    }
    // Calls visitor(element, context, extra) for every element in ascending
    // order, with the lock held. Without a visitor each element is written
    // to the log by its type's print_contents(T*), where it has one.
    template <class F>
    void scan(F visitor, void *context, void *extra) {
        lock.p();
        do_scan(visitor, context, extra);
        lock.v();
    }
    template <class F>
    void scan(PathList &list, F visitor, void *context, void *extra) {
        lock.pr();
        do_scan(list, visitor, context, extra);
        lock.v();
    }

    int do_enqueue(T *obj, const K *key) { return do_enqueue(path.own_list(), obj, key); }
    int do_enqueue(PathList &list, T *obj, const K *key) {
        const void *k =
            key != nullptr ? static_cast<const void *>(key) : static_cast<const void *>(obj);
        if (path.locate_value(list, k) != nullptr) return 0;
        if (!path.insert_element(list, obj)) return 0;
        if constexpr (BTreeCounted<T>) obj->get_ref(nullptr);
        return 1;
    }

    int do_dequeue(const K *key) { return do_dequeue(path.own_list(), key); }
    int do_dequeue(PathList &list, const K *key) {
        T *obj = static_cast<T *>(path.locate_value(list, key));
        if (obj == nullptr) return 0;
        path.delete_element(list);
        if constexpr (BTreeCounted<T>) obj->rel_ref(nullptr);
        return 1;
    }

    T *do_find(const K *key) { return do_find(path.own_list(), key); }
    T *do_find(PathList &list, const K *key) {
        T *obj = static_cast<T *>(path.locate_value(list, key));
        if constexpr (BTreeCounted<T>)
            if (obj != nullptr) obj->get_ref(nullptr);
        return obj;
    }

    // Counted objects: the element with a reference added; a missing one is
    // an internal error that ends the process. Plain records: the element,
    // created from the key and inserted when missing.
    T *do_get(const K *key) { return do_get(path.own_list(), key); }
    T *do_get(PathList &list, const K *key) {
        T *obj = static_cast<T *>(path.locate_value(list, key));
        if constexpr (BTreeCounted<T>) {
            if (obj != nullptr) {
                obj->get_ref(nullptr);
                return obj;
            }
            string text("Invalid use of get function for cmJob ");
            text += keyText(key);
            dprintfx(D_ALWAYS, "%s.\n", text.data());
            kill(getpid(), SIGBUS);
            mzexcept(text.data(), "lib/util/BTreeManager", 304);
        } else {
            if (obj != nullptr) return obj;
            obj = new (std::nothrow) T(key);
            if (obj == nullptr) {
                string text("No storage for creation of ClassRec ");
                text += keyText(key);
                mzexcept(text.data(), "lib/util/BTreeManager", 304);
            }
            path.insert_element(list, obj);
            return obj;
        }
    }

    template <class F>
    void do_scan(F visitor, void *context, void *extra) {
        do_scan(path.own_list(), visitor, context, extra);
    }
    template <class F>
    void do_scan(PathList &list, F visitor, void *context, void *extra) {
        for (void *e = path.locate_first(list); e != nullptr; e = path.locate_next(list)) {
            T *obj = static_cast<T *>(e);
            if constexpr (std::is_null_pointer_v<F>) {
                printElement(obj);
            } else {
                if constexpr (std::is_pointer_v<F>) {
                    if (visitor == nullptr) {
                        printElement(obj);
                        continue;
                    }
                }
                visitor(obj, context, extra);
            }
        }
    }

    // Number of elements.
    int count() const { return tree.count(); }

    Semaphore lock;  // the index's read/write lock
    BT_Path path;    // walker over tree, with the index's own path list
    BTree tree;      // the ordered elements

  private:
    static void printElement(T *obj) {
        if constexpr (requires { print_contents(obj); }) print_contents(obj);
    }
    static const char *keyText(const K *key) {
        if (key == nullptr) return "";
        if constexpr (std::is_same_v<K, char>)
            return key;
        else if constexpr (std::is_same_v<K, string>)
            return key->data();
        else
            return "";
    }
};

#endif
