// Growable array that grows by a fixed increment, and the small function
// templates that work on these arrays or on standard vectors.
//
// The array holds its elements by value; an array of pointers never deletes
// the objects pointed to. Storage always holds `capacity` constructed
// elements; slots that growth exposes start as default values (zero for
// plain values and pointers). The array has no lock: its owner's lock covers
// every access.
#ifndef UTIL_SIMPLEVECTOR_H
#define UTIL_SIMPLEVECTOR_H

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"
#include "util/GenericVector.h"

template <class T>
class SimpleVector : public GenericVector {
  public:
    // find and locate: 0 means a match; called with the searched value
    // first and the array's element second.
    typedef int (*Compare)(const T &, const T &);
    // qsort: receives pointers to two elements, negative/0/positive.
    typedef int (*SortCompare)(const T *, const T *);

    explicit SimpleVector(int initial = 0, int inc = 5)
        : capacity(0), count(0), increment(inc), data(nullptr) {
        if (initial > 0) {
            data = allocate(initial);
            capacity = initial;
        }
    }
    SimpleVector(const SimpleVector &o)
        : capacity(0), count(0), increment(o.increment), data(nullptr) {
        *this = o;
    }
    ~SimpleVector() override { clear(); }

    int size() const override { return count; }
    int getCapacity() const { return capacity; }
    int getIncrement() const { return increment; }

    // Sets the count to n; grows the storage to n + increment when n reaches
    // the capacity. Returns n, or -1 (nothing changed) for a negative n or
    // when growth is needed while the increment is below 1.
    int resize(int n) {
        if (n < 0) return -1;
        if (n < capacity) {
            count = n;
            return n;
        }
        if (increment < 1 || n > INT_MAX - increment) return -1;
        int newCap = n + increment;
        T *fresh = allocate(newCap);
        for (int i = 0; i < count; i++) fresh[i] = std::move(data[i]);
        delete[] data;
        data = fresh;
        capacity = newCap;
        count = n;
        return n;
    }

    // Growing access: an index at or beyond the capacity grows the storage,
    // an index at or beyond the count raises the count to index + 1. A
    // negative index yields element 0; a refused growth yields the last
    // allocated element and leaves the count as it was. Without storage a
    // scratch value (reset to the default value) stands in.
    T &operator[](int i) {
        if (i < 0) return capacity > 0 ? data[0] : scratch();
        if (i >= capacity && resize(i) < 0) return capacity > 0 ? data[capacity - 1] : scratch();
        if (i >= count) count = i + 1;
        return data[i];
    }

    // Element i for 0 <= i < capacity (the bound is the capacity, not the
    // count), element 0 otherwise; never grows. Without storage, a default
    // value.
    const T &operator[](int i) const {
        if (capacity < 1) return emptyValue();
        if (i < 0 || i >= capacity) return data[0];
        return data[i];
    }

    // Appends v at index count. Returns the index used, or -1 when the array
    // is full and may not grow (the array is left unchanged).
    int insert(const T &v) {
        int i = count;
        if (i >= capacity) {
            T keep(v);  // v may live in the storage that growth replaces
            if (resize(i) < 0) return -1;
            data[i] = keep;
        } else {
            data[i] = v;
        }
        count = i + 1;
        return i;
    }

    // Appends every element of other in order, growing the storage at most
    // once. When the storage cannot grow, nothing is appended.
    SimpleVector &insert(const SimpleVector &other) {
        int n = count, m = other.count;
        if (m < 1) return *this;
        if (n + m - 1 >= capacity && resize(n + m - 1) < 0) return *this;
        for (int k = m - 1; k >= 0; k--) data[n + k] = other.data[k];
        count = n + m;
        return *this;
    }

    // Releases the storage; the increment keeps its value.
    void clear() {
        delete[] data;
        data = nullptr;
        capacity = 0;
        count = 0;
    }

    // Moves the storage into target without copying elements. A target of
    // another element type is left alone.
    void assign(GenericVector *target) override {
        SimpleVector *t = dynamic_cast<SimpleVector *>(target);
        if (t == nullptr || t == this) return;
        if (t->data != nullptr) t->clear();
        t->capacity = capacity;
        t->count = count;
        t->increment = increment;
        t->data = data;
        capacity = 0;
        count = 0;
        data = nullptr;
    }

    // Deep copy: capacity, count and increment of other, and copies of its
    // elements in use.
    SimpleVector &operator=(const SimpleVector &o) {
        if (&o == this) return *this;
        delete[] data;
        data = nullptr;
        capacity = o.capacity;
        count = o.count;
        increment = o.increment;
        if (capacity >= 1) {
            data = allocate(capacity);
            for (int i = 0; i < count; i++) data[i] = o.data[i];
        } else {
            capacity = 0;
            count = 0;
        }
        return *this;
    }

    // 1 when one of the elements in use matches v.
    int find(const T &v, Compare cmp = nullptr) const { return locate(v, 0, cmp) >= 0 ? 1 : 0; }

    // 1 when some element of this array is found in other.
    int find(const SimpleVector &other, Compare cmp = nullptr) const {
        for (int i = 0; i < count; i++)
            if (other.find(data[i], cmp)) return 1;
        return 0;
    }

    // Index of the first matching element at or after start, or -1.
    int locate(const T &v, int start = 0, Compare cmp = nullptr) const {
        for (int i = start < 0 ? 0 : start; i < count; i++)
            if (matches(v, data[i], cmp)) return i;
        return -1;
    }

    // Removes element i keeping the order; 0, or -1 for an index outside
    // the elements in use.
    int remove(int i) {
        if (count < 1 || i < 0 || i >= count) return -1;
        count--;
        for (int j = i; j < count; j++) data[j] = data[j + 1];
        return 0;
    }

    // Removes element i by moving the last element into its place.
    int fast_remove(int i) {
        if (count < 1 || i < 0 || i >= count) return -1;
        count--;
        if (i != count) data[i] = data[count];
        return 0;
    }

    // Sorts the elements in use; with unique set, drops equal neighbours.
    void qsort(int unique, SortCompare cmp) {
        if (cmp == nullptr || count < 1) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            ::qsort_r(data, static_cast<size_t>(count), sizeof(T), &sortThunk, &cmp);
        } else {
            std::sort(data, data + count,
                      [cmp](const T &a, const T &b) { return cmp(&a, &b) < 0; });
        }
        if (unique) {
            int kept = 0;
            for (int i = 1; i < count; i++) {
                if (cmp(&data[kept], &data[i]) != 0) {
                    kept++;
                    if (kept != i) data[kept] = data[i];
                }
            }
            count = kept + 1;
        }
    }

  protected:
    static T *allocate(int n) { return new T[n](); }

    static bool matches(const T &v, const T &elem, Compare cmp) {
        if (cmp != nullptr) return cmp(v, elem) == 0;
        if constexpr (std::is_same_v<T, string>)
            return strcmpx(v.data(), elem.data()) == 0;
        else
            return v == elem;
    }

    static int sortThunk(const void *a, const void *b, void *c) {
        return (*static_cast<SortCompare *>(c))(static_cast<const T *>(a),
                                                static_cast<const T *>(b));
    }

    // Stand-ins for an element when there is no storage at all.
    static T &scratch() {
        thread_local T s{};
        s = T{};
        return s;
    }
    static const T &emptyValue() {
        static const T z{};
        return z;
    }

    int capacity;   // elements allocated in data
    int count;      // elements in use
    int increment;  // growth step; growth is refused while below 1
    T *data;        // null while nothing is allocated
};

// Orders pointer elements by their unsigned address: -1, 0 or 1.
template <class P>
int elementCompare(const P *a, const P *b) {
    uintptr_t x = reinterpret_cast<uintptr_t>(*a);
    uintptr_t y = reinterpret_cast<uintptr_t>(*b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Appends v unless vec already holds an equal value.
template <class T>
void insert_unique(const T &v, std::vector<T> &vec) {
    if (std::find(vec.begin(), vec.end(), v) == vec.end()) vec.push_back(v);
}

// Makes dst an element-by-element copy of src.
template <class T>
void convertToStdVector(const SimpleVector<T> &src, std::vector<T> &dst) {
    dst.clear();
    dst.resize(static_cast<size_t>(src.size()));
    for (int i = 0; i < src.size(); i++) dst[static_cast<size_t>(i)] = src[i];
}

// Steps the k-combination stored from combFirst on (k distinct values of the
// sequence [seqFirst, seqEnd), in sequence order) to the next one in
// lexicographic order of positions. Returns 1, or 0 when it was the last
// combination (left unchanged). k below 1, a combination shorter than k or
// a value missing from the sequence also give 0.
template <class SeqIt, class CombIt>
int next_combination(SeqIt seqFirst, SeqIt seqEnd, CombIt combFirst, CombIt combEnd, int k) {
    if (k < 1 || std::distance(combFirst, combEnd) < k) return 0;
    SeqIt p = std::find(seqFirst, seqEnd, *combFirst);
    if (p == seqEnd || std::distance(p, seqEnd) <= k) return 0;
    if (k == 1) {
        *combFirst = *std::next(p);
        return 1;
    }
    if (next_combination(p, seqEnd, std::next(combFirst), combEnd, k - 1)) return 1;
    SeqIt src = std::next(p);
    CombIt dst = combFirst;
    for (int i = 0; i < k; i++, ++src, ++dst) *dst = *src;
    return 1;
}

#endif
