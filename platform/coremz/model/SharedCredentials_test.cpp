// The credentials a daemon's jobs share: one of each content, never changed
// in place through a job that reads or changes its own.
#include <gtest/gtest.h>

#include "coremz/model/Job.h"
#include "coremz/model/SharedCredentials.h"
#include "coremz/wire/MzStream.h"
#include "testing/ContextDump.h"

namespace {

Job *job_of(const char *user, int uid) {
    Job *j = new Job;
    j->get_ref("test");
    j->credential()->user_name = user;
    j->credential()->uid = uid;
    j->credential()->gid = 100;
    j->credential()->groups.insert(100);
    return j;
}

// Reads what w holds into the existing job j.
bool decode_into(WireRecord &w, Job *j) {
    MzStream in(&w.block, 1);
    Element *target = j;
    return Element::route_decode(in, target);
}

TEST(SharedCredentialsTest, JobsOfOneContentCarryOneCredential) {
    Job *a = job_of("ann", 1001), *b = job_of("ann", 1001), *c = job_of("ann", 1002);
    Job *d = job_of("bob", 1001);
    Job *tokened = job_of("ann", 1001);
    int token = 0;
    tokened->credential()->afs_token = &token;  // stands for no other
    {
        SharedCredentials table;
        for (Job *j : {a, b, c, d, tokened}) table.shareInto(*j);
        EXPECT_EQ(a->credential(), b->credential());
        EXPECT_NE(a->credential(), c->credential());  // another uid
        EXPECT_NE(a->credential(), d->credential());  // another name
        EXPECT_NE(a->credential(), tokened->credential());
        EXPECT_FALSE(tokened->credential()->shared.load());
        EXPECT_TRUE(a->credential()->shared.load());
        EXPECT_EQ(table.size(), 3u);
        EXPECT_EQ(b->credential()->user_name, "ann");
        EXPECT_EQ(b->credential()->groups.size(), 1);
    }
    // The table's end leaves the jobs their credentials.
    EXPECT_EQ(a->credential()->user_name, "ann");
    tokened->credential()->afs_token = nullptr;
    for (Job *j : {a, b, c, d, tokened}) j->rel_ref("test");
}

// A job read again from the wire, or changed through credentialToChange,
// takes a credential of its own; the other jobs keep the shared one as it
// was.
TEST(SharedCredentialsTest, AJobReadOrChangedLeavesTheSharedCredentialAlone) {
    SharedCredentials table;
    Job *a = job_of("ann", 1001), *b = job_of("ann", 1001);
    table.shareInto(*a);
    table.shareInto(*b);
    Credential *shared = a->credential();
    ASSERT_EQ(shared, b->credential());

    Job *sent = job_of("carl", 2002);
    WireRecord w;
    ASSERT_TRUE(encode_element(w, sent));
    ASSERT_TRUE(decode_into(w, b));
    EXPECT_EQ(b->credential()->user_name, "carl");
    EXPECT_EQ(b->credential()->uid, 2002);
    EXPECT_NE(b->credential(), shared);
    EXPECT_FALSE(b->credential()->shared.load());
    EXPECT_EQ(a->credential(), shared);
    EXPECT_EQ(shared->user_name, "ann");
    EXPECT_EQ(shared->uid, 1001);

    Credential *own = a->credentialToChange();
    EXPECT_NE(own, shared);
    EXPECT_EQ(own->user_name, "ann");
    EXPECT_EQ(own->groups.size(), 1);
    own->uid = 3003;
    EXPECT_EQ(shared->uid, 1001);
    // One of its own already: changed in place.
    EXPECT_EQ(b->credentialToChange(), b->credential());

    // A new job of the shared content still finds it as it was.
    Job *c = job_of("ann", 1001);
    table.shareInto(*c);
    EXPECT_EQ(c->credential(), shared);
    for (Job *j : {a, b, c, sent}) j->rel_ref("test");
}

}  // namespace
