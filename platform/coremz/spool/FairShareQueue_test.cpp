// The fair-share queue on real files: a user and a group of the same name
// are separate records; records are replaced and removed and read back by a
// fresh queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "coremz/spool/FairShareQueue.h"

namespace {

// scan() takes a plain function pointer, which can carry no state, so take() finds its target
// vector here.
std::vector<FairShareData *> *delivered = nullptr;
// Keeps a reference on each object it is handed; the test drops it after reading the record.
int take(FairShareData *d) {
    d->get_ref("test");
    delivered->push_back(d);
    return 0;
}

// The record comes back with one reference, released at the end of the test.
FairShareData *record(const char *name, int type, double cpu) {
    FairShareData *d = new FairShareData(name, cpu, 1700000000, type);
    d->get_ref("test");
    return d;
}

TEST(FairShareQueue, UsersAndGroupsOfOneNameAreKeptApart) {
    char tmpl[] = "/tmp/fairsharequeue_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, path = dir + "/fair_share_queue";
    // Baseline for the leak check at the end, taken before the first record is made.
    int live_at_start = Context::live_objects();
    FairShareData *user = record("ann", FairShareData::USER, 10.5),
                  *group = record("ann", FairShareData::GROUP, 99),
                  *other = record("bob", FairShareData::USER, 1);
    {
        FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        EXPECT_EQ(q.store(user), 0);
        EXPECT_EQ(q.store(group), 0);
        EXPECT_EQ(q.store(other), 0);
        // Changes only the object in memory; the stored 10.5 stays until the next store() writes
        // 12.25 under the same key.
        user->cpu = 12.25;
        EXPECT_EQ(q.store(user), 0);  // replaces
        EXPECT_EQ(q.eliminate(other), 0);
        EXPECT_EQ(q.store(nullptr), -1);
    }
    {
        // The first queue has gone out of scope, so whatever this one finds must come from the
        // files.
        FairShareQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, nullptr);
        std::vector<FairShareData *> got;
        delivered = &got;
        // Three records were stored and bob was removed, which leaves ann the user and ann the
        // group.
        EXPECT_EQ(q.scan(take), 2);
        delivered = nullptr;
        std::vector<std::pair<std::string, double>> seen;
        for (FairShareData *d : got) {
            seen.push_back({FairShareData::formKey(d->type, d->name()).data(), d->cpu});
            d->rel_ref("test");
        }
        // Sorting frees the comparison from the order of the scan; GROUP_ann comes before
        // USER_ann.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"GROUP_ann", 99},
                                                                     {"USER_ann", 12.25}}));
    }
    for (FairShareData *d : {user, group, other}) d->rel_ref("test");
    EXPECT_EQ(Context::live_objects(), live_at_start);
    // The queue's one path stands for two files on disk, and both must go before rmdir can
    // succeed.
    for (const char *n : {"/fair_share_queue.dir", "/fair_share_queue.pag"})
        EXPECT_EQ(unlink((dir + n).c_str()), 0) << n;
    rmdir(tmpl);
}

}  // namespace
