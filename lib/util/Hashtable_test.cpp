/*
 * Checks the hash table's growth, iteration order, hashing and ownership of values with
 * GoogleTest. No table is shared between tests. Most start at 19 buckets with load factor 0.75, so
 * the points of growth can be worked out by hand. Order is checked through one helper that walks a
 * table from begin to end and collects its keys. Keys of type string, int and adapter pointer
 * bring in the three hash functions.
 */
#include "util/Hashtable.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// Takes a non-const reference because the table's begin and end are not const.
template <class K, class V>
std::vector<K> keysInOrder(Hashtable<K, V> &t) {
    std::vector<K> out;
    for (auto it = t.begin(); it != t.end(); ++it) out.push_back(it->key);
    return out;
}

TEST(Hashtable, NewTableIsEmpty) {
    Hashtable<string, int> t(19, 0.75f);
    EXPECT_EQ(t.bucket_count(), 19u);
    EXPECT_EQ(t.size(), 0u);
    // 19 x 0.75 = 14.25, truncated to 14.
    EXPECT_EQ(t.get_threshold(), 14u);
    EXPECT_TRUE(t.begin() == t.end());
    EXPECT_TRUE(t.find("x") == t.end());
    t.erase("x");  // absent, in a never-used bucket
    EXPECT_EQ(t.size(), 0u);
}

TEST(Hashtable, ConstructionPicksFirstPrimeNotBelowSize) {
    // A negative size counts as 0, so -5 gives the smallest prime; 384 is just past 383 and moves
    // on to 743.
    const std::pair<int, uint64_t> cases[] = {{0, 19},    {19, 19},   {20, 53},
                                              {383, 383}, {384, 743}, {-5, 19}};
    for (const auto &c : cases) {
        Hashtable<int, int> t(c.first, 0.75f);
        EXPECT_EQ(t.bucket_count(), c.second) << "size " << c.first;
    }
    EXPECT_EQ(hash_bucket_count(5000000000ULL), 4294967291ULL);  // beyond the table: the last entry
}

// The insertion that starts with threshold - 1 entries rehashes into the
// next bucket count before adding its key.
TEST(Hashtable, GrowsWhenInsertionReachesThreshold) {
    struct Step {
        uint64_t entriesBefore, bucketsAfter, thresholdAfter;
    };
    // With 12 entries the check sees 13, below the threshold of 14, and keeps 19 buckets; with 13
    // it sees 14 and grows to 53.
    const Step steps[] = {{12, 19, 14},   {13, 53, 39},    {37, 53, 39},
                          {38, 151, 113}, {112, 383, 287}, {286, 743, 557}};
    Hashtable<int, int> t(19, 0.75f);
    int next = 0;
    for (const Step &s : steps) {
        while (t.size() < s.entriesBefore) t.insert(next, next * 3), next++;
        t.insert(next, next * 3);
        next++;
        EXPECT_EQ(t.bucket_count(), s.bucketsAfter)
            << "insertion starting with " << s.entriesBefore;
        EXPECT_EQ(t.get_threshold(), s.thresholdAfter);
    }
    for (int k = 0; k < next; k++) {
        // The assertion must stop the test on a miss, since the end iterator has no entry to read.
        auto it = t.find(k);
        ASSERT_TRUE(it != t.end()) << k;
        EXPECT_EQ(it->value, k * 3);
    }
    EXPECT_EQ(keysInOrder(t).size(), static_cast<size_t>(next));
}

TEST(Hashtable, ReplacingStillRunsTheGrowthCheck) {
    Hashtable<string, int> t(19, 0.75f);
    for (int i = 0; i < 13; i++) t.insert(string(i), i);
    EXPECT_EQ(t.bucket_count(), 19u);
    // The growth check runs before the search for an equal key, so it counts 13 + 1 = 14 and
    // rehashes though no entry is added.
    t.insert("5", 500);
    EXPECT_EQ(t.size(), 13u);
    EXPECT_EQ(t.bucket_count(), 53u);
    EXPECT_EQ(t.find("5")->value, 500);
}

TEST(Hashtable, StringHashTable) {
    hashfunction<string> h;
    // Bytes are read as unsigned, so "\x80" adds 128 rather than a negative number.
    const std::pair<const char *, uint64_t> cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", 5 * 97 + 98},
        {"abc", 5 * (5 * 97 + 98) + 99},
        {"\x80", 128},
        {"\xff\x01", 5 * 255 + 1},
    };
    for (const auto &c : cases) EXPECT_EQ(h(string(c.first)), c.second) << c.first;
    // Wraps modulo 2^64 without trouble.
    string longText;
    for (int i = 0; i < 200; i++) longText += 'z';
    EXPECT_EQ(h(longText), h(string(longText)));
}

// Iteration goes by bucket index (hash modulo bucket count, negative ints
// sign-extended), and within a bucket by insertion order.
TEST(Hashtable, IterationOrderByBucketThenInsertion) {
    Hashtable<int, int> t(19, 0.75f);
    // buckets of 19: 20 -> 1, -1 -> 16 (2^64 - 1 mod 19), 1 -> 1, 0 -> 0, 39 -> 1, -2 -> 15
    for (int k : {20, -1, 1, 0, 39, -2}) t.insert(k, 0);
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{0, 20, 1, 39, -2, -1}));
    // Taking 1 from the middle of bucket 1 leaves 20 and 39 in their order.
    t.erase(1);
    t.erase(1);  // absent now
    EXPECT_EQ(keysInOrder(t), (std::vector<int>{0, 20, 39, -2, -1}));
    EXPECT_EQ(t.size(), 5u);
}

// Growth walks the old buckets in ascending order, so keys that meet in one
// new bucket come in the order of their old buckets.
TEST(Hashtable, GrowthRebuildsListsFromOldBucketOrder) {
    Hashtable<int, int> t(19, 0.75f);
    // All three land in bucket 1 of 53; of 19 they sat in buckets 12, 1 and 16.
    for (int k : {107, 1, 54}) t.insert(k, k);
    // Fillers that do not land in bucket 1 of 53.
    for (int k = 2; t.size() < 14; k++) t.insert(k, k);
    // The fillers are 2 to 12; the last finds 13 entries and sets off the only growth, after the
    // three watched keys are in.
    ASSERT_EQ(t.bucket_count(), 53u);
    std::vector<int> ones;
    for (int k : keysInOrder(t))
        if (k % 53 == 1) ones.push_back(k);
    EXPECT_EQ(ones, (std::vector<int>{1, 107, 54}));
    for (int k : {107, 1, 54}) EXPECT_EQ(t.find(k)->value, k);
}

// Having adapterName() is what selects the hash specialization for pointers.
struct FakeAdapter {
    string name;
    string adapterName() const { return name; }
};

// Equal names put a and b in one bucket, but the default equality compares addresses, so both
// entries stay.
TEST(Hashtable, AdapterKeysHashByNameCompareByIdentity) {
    FakeAdapter a{"en0"}, b{"en0"}, c{"ib1"};
    EXPECT_EQ(hashfunction<FakeAdapter *>()(&a), hashfunction<string>()(string("en0")));
    Hashtable<FakeAdapter *, int> t(19, 0.75f);
    t.insert(&a, 1);
    t.insert(&b, 2);
    t.insert(&c, 3);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.find(&a)->value, 1);
    EXPECT_EQ(t.find(&b)->value, 2);
    EXPECT_EQ(t.find(&c)->value, 3);
}

// Counts live objects, so a delete by the table would show as a lower number.
struct Owned {
    static int live;
    Owned() { live++; }
    ~Owned() { live--; }
};
int Owned::live = 0;

TEST(Hashtable, PointerValuesAreNeverDeleted) {
    std::vector<Owned *> objs;
    {
        Hashtable<string, Owned *> t(19, 0.75f);
        for (int i = 0; i < 30; i++) {
            objs.push_back(new Owned);
            t.insert(string(i), objs.back());
        }
        t.erase("3");
        t.clear();
        EXPECT_EQ(t.size(), 0u);
        EXPECT_TRUE(t.begin() == t.end());
        t.insert("again", objs[0]);
        EXPECT_EQ(t.find("again")->value, objs[0]);
    }
    // By here erase, clear and the table's destructor have all run, and the 30 objects remain for
    // the test to delete.
    EXPECT_EQ(Owned::live, 30);
    for (Owned *o : objs) delete o;
}

TEST(Hashtable, StringValuesAreReleasedWithTheirEntries) {
    Hashtable<string, string> t(19, 0.75f);
    // 40 entries take the table through two rehashes, to 53 and then 151 buckets, which move the
    // nodes without copying their strings.
    for (int i = 0; i < 40; i++)
        t.insert(string(i), string("a value long enough for the heap ") + i);
    t.insert("7", "replaced");
    EXPECT_EQ(t.find("7")->value, string("replaced"));
    for (int i = 0; i < 20; i++) t.erase(string(i));
    EXPECT_EQ(t.size(), 20u);
    EXPECT_TRUE(t.find("7") == t.end());
    EXPECT_EQ(t.find("33")->value, string("a value long enough for the heap 33"));
}

}  // namespace
