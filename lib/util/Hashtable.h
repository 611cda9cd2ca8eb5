// Chained hash map: per-bucket lists in insertion order, growth by
// rehashing into the next bucket count of a fixed table of primes, never
// shrinking. Values that are pointers are never owned. The table has no lock:
// its owner's lock covers every access.
#ifndef UTIL_HASHTABLE_H
#define UTIL_HASHTABLE_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <list>
#include <vector>

#include "coremz/runtime/string.h"

// Every bucket count of every table is one of these.
inline constexpr uint64_t prime_list[28] = {
    19ULL,        53ULL,         151ULL,        383ULL,        743ULL,       1583ULL,
    3191ULL,      6113ULL,       12281ULL,      24499ULL,      49019ULL,     98507ULL,
    190063ULL,    394981ULL,     787333ULL,     1574393ULL,    3148697ULL,   6291469ULL,
    12582917ULL,  25165843ULL,   50331653ULL,   100663319ULL,  201326611ULL, 402653189ULL,
    805306457ULL, 1610612741ULL, 3221225473ULL, 4294967291ULL,
};

// The first bucket count not below n; the largest one when all are below.
inline uint64_t hash_bucket_count(uint64_t n) {
    const uint64_t *end = prime_list + 28;
    const uint64_t *p = std::lower_bound(prime_list, end, n);
    return p == end ? end[-1] : *p;
}

template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    uint64_t operator()(const string &s) const {
        uint64_t h = 0;
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s.data()); p && *p;
             p++)
            h = 5 * h + *p;
        return h;
    }
};

template <>
struct hashfunction<int> {
    uint64_t operator()(int v) const { return static_cast<uint64_t>(static_cast<int64_t>(v)); }
};

// Adapters hash by their name.
template <class P>
requires requires(P *p) { p->adapterName(); }
struct hashfunction<P *> {
    uint64_t operator()(P *p) const { return hashfunction<string>()(string(p->adapterName())); }
};

template <class K, class V>
struct HashNode {
    K key;
    V value;
    uint64_t hash;  // full hash of the key, kept so growth never hashes again
};

template <class K, class V>
struct HashBucket {
    std::list<HashNode<K, V> *> nodes;
};

template <class K, class V, class H = hashfunction<K>, class Eq = std::equal_to<K>>
class Hashtable {
  public:
    typedef HashNode<K, V> Node;
    typedef HashBucket<K, V> Bucket;
    typedef typename std::list<Node *>::iterator ListIter;

    class iterator {
      public:
        iterator() : index(0), table(nullptr) {}
        Node &operator*() const { return **cur; }
        Node *operator->() const { return *cur; }
        iterator &operator++() {
            table->advance(*this);
            return *this;
        }
        bool operator==(const iterator &o) const { return index == o.index && cur == o.cur; }
        bool operator!=(const iterator &o) const { return !(*this == o); }

      private:
        friend class Hashtable;
        iterator(ListIter c, uint64_t i, Hashtable *t) : cur(c), index(i), table(t) {}
        ListIter cur;
        uint64_t index;
        Hashtable *table;
    };

    explicit Hashtable(int size = 19, float load = 0.75f) : count(0), load_factor(load) {
        uint64_t n = hash_bucket_count(size < 0 ? 0 : static_cast<uint64_t>(size));
        buckets.assign(n, nullptr);
        threshold = computeThreshold(n);
        buckets[n - 1] = new Bucket;
        end_bucket = buckets[n - 1];
    }
    ~Hashtable() {
        clear();
        for (Bucket *&b : buckets) {
            delete b;
            b = nullptr;
        }
    }
    Hashtable(const Hashtable &) = delete;
    Hashtable &operator=(const Hashtable &) = delete;

    uint64_t size() const { return count; }
    uint64_t bucket_count() const { return buckets.size(); }
    uint64_t get_threshold() const { return threshold; }

    // Growth check for a table about to hold n entries.
    void resize(uint64_t n) {
        if (threshold > n) return;
        uint64_t old = buckets.size();
        uint64_t nb = hash_bucket_count(old + 1);
        if (nb == old) return;  // already at the largest bucket count
        std::vector<Bucket *> fresh(nb, nullptr);
        for (Bucket *b : buckets) {
            if (b == nullptr) continue;
            for (Node *node : b->nodes) {
                Bucket *&slot = fresh[node->hash % nb];
                if (slot == nullptr) slot = new Bucket;
                slot->nodes.push_back(node);
            }
            delete b;
        }
        buckets.swap(fresh);
        threshold = computeThreshold(nb);
        if (buckets[nb - 1] == nullptr) buckets[nb - 1] = new Bucket;
        end_bucket = buckets[nb - 1];
    }

    // Adds the entry, or replaces the value of an equal key.
    void insert(const K &key, const V &value) {
        resize(count + 1);
        uint64_t h = hasher(key);
        Bucket *&b = buckets[h % buckets.size()];
        if (b == nullptr) b = new Bucket;
        for (Node *node : b->nodes) {
            if (equal(node->key, key)) {
                node->value = value;
                return;
            }
        }
        b->nodes.push_back(new Node{key, value, h});
        count++;
    }

    iterator find(const K &key) {
        uint64_t i = hasher(key) % buckets.size();
        Bucket *b = buckets[i];
        if (b != nullptr) {
            for (ListIter it = b->nodes.begin(); it != b->nodes.end(); ++it)
                if (equal((*it)->key, key)) return iterator(it, i, this);
        }
        return end();
    }

    // Removes the first entry with an equal key; the bucket stays.
    void erase(const K &key) {
        Bucket *b = buckets[hasher(key) % buckets.size()];
        if (b == nullptr) return;
        for (ListIter it = b->nodes.begin(); it != b->nodes.end(); ++it) {
            if (equal((*it)->key, key)) {
                delete *it;
                b->nodes.erase(it);
                count--;
                return;
            }
        }
    }

    iterator begin() {
        if (count == 0) return end();
        for (uint64_t i = 0; i < buckets.size(); i++)
            if (buckets[i] != nullptr && !buckets[i]->nodes.empty())
                return iterator(buckets[i]->nodes.begin(), i, this);
        return end();
    }
    iterator end() { return iterator(end_bucket->nodes.end(), buckets.size(), this); }

    // Exchanges the whole contents (buckets, count, load factor and
    // threshold) with o.
    void swap(Hashtable &o) {
        buckets.swap(o.buckets);
        std::swap(count, o.count);
        std::swap(load_factor, o.load_factor);
        std::swap(threshold, o.threshold);
        std::swap(end_bucket, o.end_bucket);
    }

    // Removes every entry; buckets stay allocated.
    void clear() {
        for (Bucket *b : buckets) {
            if (b == nullptr) continue;
            for (Node *node : b->nodes) delete node;
            b->nodes.clear();
        }
        count = 0;
    }

  private:
    uint64_t computeThreshold(uint64_t n) const {
        return static_cast<uint64_t>(static_cast<float>(n) * load_factor);
    }
    bool equal(const K &a, const K &b) const { return eq(a, b); }

    void advance(iterator &it) {
        ++it.cur;
        if (it.cur != buckets[it.index]->nodes.end()) return;
        for (uint64_t i = it.index + 1; i < buckets.size(); i++) {
            if (buckets[i] != nullptr && !buckets[i]->nodes.empty()) {
                it.cur = buckets[i]->nodes.begin();
                it.index = i;
                return;
            }
        }
        it = end();
    }

    std::vector<Bucket *> buckets;  // a null slot is a bucket never used
    uint64_t count;
    float load_factor;
    uint64_t threshold;  // bucket count x load factor, truncated
    H hasher;
    Eq eq;
    Bucket *end_bucket;  // the last slot's list; its end marks the end of iteration
};

#endif
