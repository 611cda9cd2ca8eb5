#include "util/BTreeManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// A reference-counted object that destroys itself at its last reference.
struct Job {
    static std::atomic<int> destroyed;
    explicit Job(const char *i) : id(i) {}
    ~Job() { destroyed++; }
    int get_ref(const char *) { return ++refs; }
    int rel_ref(const char *) {
        int r = --refs;
        if (r == 0) delete this;
        return r;
    }
    string id;
    std::atomic<int> refs{0};
};
std::atomic<int> Job::destroyed{0};

// The test's own hold on a new job.
Job *newJob(const char *id) {
    Job *j = new Job(id);
    j->get_ref(nullptr);
    return j;
}

int jobById(const void *elem, const void *key) {
    return strcmpx(static_cast<const Job *>(elem)->id.data(),
                   static_cast<const string *>(key)->data());
}
int jobSelf(const void *elem, const void *key) {
    return strcmpx(static_cast<const Job *>(elem)->id.data(),
                   static_cast<const Job *>(key)->id.data());
}

// A plain record, not counted, created from its name.
struct Rec {
    explicit Rec(const char *n) : name(n) {}
    string name;
};
int recByName(const void *elem, const void *key) {
    return strcmpx(static_cast<const Rec *>(elem)->name.data(), static_cast<const char *>(key));
}
std::vector<std::string> printed;
void print_contents(Rec *r) { printed.push_back(r->name.data()); }

void collectId(Job *j, void *out, void *extra) {
    static_cast<std::vector<std::string> *>(out)->push_back(j->id.data());
    ++*static_cast<int *>(extra);
}

TEST(BTreeManager, ReferenceCountsThroughEnqueueFindDequeue) {
    int destroyedBefore = Job::destroyed;
    BTreeManager<Job, string> index(jobById);
    Job *a = newJob("a");
    Job *dup = newJob("a");
    EXPECT_EQ(index.enqueue(a, &a->id), 1);
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(index.enqueue(dup, &dup->id), 0);  // equal key refused, no reference taken
    EXPECT_EQ(dup->refs, 1);
    EXPECT_EQ(index.count(), 1);

    string absent("zz");
    EXPECT_EQ(index.find(&absent), nullptr);
    BT_Path::List list(0, 5);
    EXPECT_EQ(index.find(list, &absent), nullptr);
    EXPECT_EQ(index.find_r(&absent), nullptr);
    EXPECT_EQ(a->refs, 2);

    // Every found object carries a reference for the caller.
    string key("a");
    EXPECT_EQ(index.find(&key), a);
    EXPECT_EQ(index.find(list, &key), a);
    EXPECT_EQ(index.find_r(&key), a);
    EXPECT_EQ(index.do_find(&key), a);
    EXPECT_EQ(a->refs, 6);
    for (int i = 0; i < 4; i++) a->rel_ref(nullptr);

    EXPECT_EQ(index.dequeue(&key), 1);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(index.dequeue(&key), 0);
    EXPECT_EQ(index.count(), 0);

    // Dequeueing the last reference destroys the object.
    EXPECT_EQ(index.enqueue(dup, &dup->id), 1);
    dup->rel_ref(nullptr);  // the test's hold; the index's is the last
    EXPECT_EQ(Job::destroyed, destroyedBefore);
    EXPECT_EQ(index.dequeue(&key), 1);
    EXPECT_EQ(Job::destroyed, destroyedBefore + 1);
    a->rel_ref(nullptr);
    EXPECT_EQ(Job::destroyed, destroyedBefore + 2);
}

TEST(BTreeManager, NullKeyMeansTheObjectItself) {
    BTreeManager<Job, Job> index(jobSelf);
    Job *a = newJob("m");
    Job *b = newJob("m");
    Job *c = newJob("c");
    EXPECT_EQ(index.enqueue(a, nullptr), 1);
    EXPECT_EQ(index.enqueue(b, nullptr), 0);
    EXPECT_EQ(index.enqueue(c, nullptr), 1);
    Job probe("m");
    EXPECT_EQ(index.dequeue(&probe), 1);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(index.dequeue(c), 1);
    for (Job *j : {a, b, c}) j->rel_ref(nullptr);
}

TEST(BTreeManager, DestroyingTheIndexLeavesCounts) {
    Job *jobs[3] = {newJob("x"), newJob("y"), newJob("z")};
    {
        BTreeManager<Job, string> index(jobById);
        for (Job *j : jobs) ASSERT_EQ(index.enqueue(j, &j->id), 1);
    }
    for (Job *j : jobs) {
        EXPECT_EQ(j->refs, 2);
        j->rel_ref(nullptr);  // the reference the index kept
        j->rel_ref(nullptr);
    }
}

TEST(BTreeManager, ScanVisitsInKeyOrder) {
    BTreeManager<Job, string> index(jobById);
    std::vector<std::string> seen;
    int visits = 0;
    index.scan(collectId, &seen, &visits);
    EXPECT_EQ(visits, 0);  // empty index: visitor never called

    std::vector<Job *> jobs;
    for (const char *id : {"m", "c", "x", "a", "q", "b"}) {
        jobs.push_back(newJob(id));
        index.enqueue(jobs.back(), &jobs.back()->id);
    }
    index.scan(collectId, &seen, &visits);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "m", "q", "x"}));
    EXPECT_EQ(visits, 6);
    BT_Path::List list(0, 5);
    seen.clear();
    index.scan(list, collectId, &seen, &visits);
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(jobs[0]->refs, 2);            // visits take no reference
    index.scan(nullptr, nullptr, nullptr);  // no visitor and no print hook: nothing happens
    for (Job *j : jobs) {
        index.dequeue(&j->id);
        j->rel_ref(nullptr);
    }
}

TEST(BTreeManager, PlainRecordsAreCreatedByGetAndNotCounted) {
    BTreeManager<Rec, char> index(recByName);
    Rec *small = index.do_get("small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->name, string("small"));
    EXPECT_EQ(index.do_get("small"), small);
    Rec *big = index.do_get("big");
    EXPECT_EQ(index.count(), 2);
    EXPECT_EQ(index.do_find("big"), big);
    printed.clear();
    index.scan(nullptr, nullptr, nullptr);  // each record logged by its print hook
    EXPECT_EQ(printed, (std::vector<std::string>{"big", "small"}));
    EXPECT_EQ(index.dequeue("small"), 1);
    EXPECT_EQ(index.dequeue("big"), 1);
    delete small;
    delete big;
}

TEST(BTreeManagerDeathTest, GetOfMissingCountedObjectEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BTreeManager<Job, string> index(jobById);
    string key("nosuchjob");
    EXPECT_DEATH(index.do_get(&key), "");
}

// The locked forms that use the shared path list wait for readers; the
// forms with a caller's list share the lock with them.
TEST(BTreeManager, SharedAndExclusiveForms) {
    BTreeManager<Job, string> index(jobById);
    Job *a = newJob("a");
    index.enqueue(a, &a->id);
    index.lock.pr();
    string key("a");
    Job *found = index.find_r(&key);  // a second reader gets in
    EXPECT_EQ(found, a);
    found->rel_ref(nullptr);

    std::atomic<bool> done{false};
    Job *b = newJob("b");
    std::thread writer([&] {
        index.enqueue(b, &b->id);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);  // held off by the read hold
    index.lock.v();
    writer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(index.count(), 2);
    for (Job *j : {a, b}) {
        index.dequeue(&j->id);
        j->rel_ref(nullptr);
    }
}

// Readers scan and search with their own lists while a writer adds and
// removes entries: every scan sees the keys in order, the permanent entries
// are always found, and the counts come out right.
TEST(BTreeManager, ConcurrentReadersWalkInKeyOrder) {
    BTreeManager<Job, string> index(jobById);
    std::vector<Job *> permanent;
    for (int i = 0; i < 100; i += 2) {
        string id = string::format("k%03d", i);
        permanent.push_back(newJob(id.data()));
        ASSERT_EQ(index.enqueue(permanent.back(), &permanent.back()->id), 1);
    }
    std::atomic<int> failures{0};
    auto reader = [&](int seed) {
        BT_Path::List list(0, 5);
        for (int round = 0; round < 150; round++) {
            std::vector<std::string> ids;
            int visits = 0;
            index.scan(list, collectId, &ids, &visits);
            for (size_t i = 1; i < ids.size(); i++)
                if (!(ids[i - 1] < ids[i])) failures++;
            if (ids.size() < permanent.size()) failures++;
            Job *p = permanent[static_cast<size_t>((round * 7 + seed) % 50)];
            Job *f = (round % 2) ? index.find(list, &p->id) : index.find_r(&p->id);
            if (f != p) failures++;
            if (f != nullptr) f->rel_ref(nullptr);
        }
    };
    auto writer = [&] {
        for (int round = 0; round < 300; round++) {
            string id = string::format("k%03d", (round * 2 + 1) % 100);
            Job *j = newJob(id.data());
            int added = index.enqueue(j, &j->id);
            j->rel_ref(nullptr);  // the index's reference keeps it, or it goes now
            if (added && round % 3 != 0) index.dequeue(&id);
        }
    };
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; r++) threads.emplace_back(reader, r);
    threads.emplace_back(writer);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures, 0);
    for (Job *p : permanent) EXPECT_EQ(p->refs, 2);
    // Empty the index: every transient job goes with its last reference.
    std::vector<std::string> left;
    int visits = 0;
    index.scan(collectId, &left, &visits);
    for (const std::string &id : left) {
        string key(id.c_str());
        EXPECT_EQ(index.dequeue(&key), 1);
    }
    EXPECT_EQ(index.count(), 0);
    for (Job *p : permanent) {
        EXPECT_EQ(p->refs, 1);
        p->rel_ref(nullptr);
    }
}

}  // namespace
