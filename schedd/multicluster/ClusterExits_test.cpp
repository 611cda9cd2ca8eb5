// The checks around the exits that run no program: step identifiers, the
// credential a received job is given, and the cluster metric check.
#include <gtest/gtest.h>

#include <pwd.h>

#include <memory>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "schedd/multicluster/ClusterExits.h"

namespace {

// Each row pairs an identifier with the expected verdict. The accepted forms end in two numeric
// parts after a host part, which may itself hold dots: "east.example.com.12.0" passes, while
// "host.1" is one part short and "host..0" has an empty one.
TEST(ClusterExits, StepIdentifiers) {
    struct Case {
        const char *id;
        bool ok;
    } cases[] = {
        {"east.example.com.12.0", true},
        {"host.1.0", true},
        {"h-1_a.3.4", true},
        {"-x", false},
        {"a b", false},
        {"host.1", false},
        {"host..0", false},
        {"host.1.x", false},
        {"-host.1.0", false},
        {".host.1.0", false},
        {"ho$t.1.0", false},
        {"host.1.0;rm", false},
        {"", false},
        {"host.1.0 ", false},
        {"h'x.1.0", false},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed id tells which row
    // failed.
    for (const Case &c : cases) EXPECT_EQ(c.ok, ClusterExits::validStepId(c.id)) << c.id;
}

class MapCredentialTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown still runs after a skip, and job is then null, hence the test there before the
        // release.
        if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
        job = new Job();
        job->get_ref("test");
    }
    void TearDown() override {
        if (job) job->rel_ref("test");
    }
    // Gives the job a fresh credential, so the name, ids and flags set in one row do not reach the
    // next. The uid doubles as gid.
    void brought(const char *user, int uid) {
        Credential *c = new Credential();
        c->user_name = user;
        c->uid = uid;
        c->gid = uid;
        job->setCredential(c);
    }
    Job *job = nullptr;
};

TEST_F(MapCredentialTest, TheJobRunsOnlyAsALocalUserThatIsNotRoot) {
    struct passwd *nobody = getpwnam("nobody");
    ClusterExits::Settings none;  // no mapper configured
    none.clusterName = "east";
    // Copied after clusterName is set, so refusals under both settings name cluster "east".
    ClusterExits::Settings mapper = none;
    mapper.userMapper = "/opt/site/mapper";

    struct Case {
        const ClusterExits::Settings *s;
        const char *brought;
        int rc;
        const char *mapped;
        const char *user;  // the job's user afterwards; null: refused
        int flags;
    } cases[] = {
        {&none, "nobody", -1, "", "nobody", 0},  // the result is ignored without a mapper
        {&none, "root", 0, "", nullptr, 0},
        {&none, "no-such-user-here", 0, "", nullptr, 0},
        {&mapper, "alice", 1, "", nullptr, 0},  // 1: the brought name, which is not local
        {&mapper, "nobody", 1, "", "nobody", 0},
        {&mapper, "alice", 0, "nobody", "nobody", Credential::FLAG_2000},
        {&mapper, "alice", 0, "root", nullptr, 0},
        {&mapper, "alice", 0, "", nullptr, 0},
    };
    for (const Case &c : cases) {
        // The other cluster's ids are never kept.
        brought(c.brought, 4242);
        // The returned message belongs to the caller. Null means the user was accepted; otherwise
        // it holds the reason for the refusal.
        std::unique_ptr<string> msg(
            ClusterExits::mapUserCredential(*c.s, job, c.rc, c.mapped, "mapper said no\n"));
        if (c.user) {
            EXPECT_EQ(nullptr, msg.get()) << c.brought << "/" << c.mapped;
            EXPECT_STREQ(c.user, job->credential()->user_name.data());
            // The brought uid 4242 must have been replaced by the local account's.
            EXPECT_EQ(int(nobody->pw_uid), job->credential()->uid);
            // The flag is expected just where the mapper supplied another name: "alice" mapped to
            // "nobody" with result 0. Result 1 with "nobody" leaves it 0.
            EXPECT_EQ(c.flags, job->credential()->flags);
        } else {
            ASSERT_NE(nullptr, msg.get()) << c.brought << "/" << c.mapped;
            // The refused name is the brought one without a mapper or on result 1, else the mapped
            // one. In the last row that is empty, so two spaces stand before "for job".
            std::string want = std::string("2539-829 The mapped user name ") +
                               (c.s == &none || c.rc == 1 ? c.brought : c.mapped) + " for job ";
            // Position 0 demands that the message begins with this text, not merely contains it.
            EXPECT_EQ(0u, std::string(msg->data()).find(want)) << msg->data();
            EXPECT_NE(nullptr, strstr(msg->data(), "is not a valid user on cluster east.\n"));
            EXPECT_STREQ(c.brought, job->credential()->user_name.data());  // unchanged
        }
    }
    // A failed mapper's message is handed back as it is.
    brought("alice", 4242);
    std::unique_ptr<string> msg(
        ClusterExits::mapUserCredential(mapper, job, -1, "", "2539-831 no name\n"));
    ASSERT_NE(nullptr, msg.get());
    EXPECT_STREQ("2539-831 no name\n", msg->data());
}

TEST(ClusterExits, TheClusterMetricIsCheckedBeforeItsThreadStarts) {
    ClusterExits::Settings s;
    int invoked = 0;
    // Both callables count their calls in the shared counter, which shows whether a refusal came
    // before or after the invocation.
    auto ok = [&] {
        invoked++;
        return 0;
    };
    auto fails = [&] {
        invoked++;
        return 1;
    };
    string msg;
    EXPECT_EQ(3, ClusterExits::processClusterMetric(s, "h.4", ok, msg));
    EXPECT_STREQ(
        "mzsubmit: 2539-828 The job h.4 requested cluster_metric decision, but the "
        "cluster is not configured for CLUSTER_METRIC.\n",
        msg.data());
    EXPECT_EQ(0, invoked);
    s.clusterMetric = "/no/such/metric";
    EXPECT_EQ(3, ClusterExits::processClusterMetric(s, "h.4", ok, msg));
    // errno 2 is ENOENT, for the path that does not exist.
    EXPECT_EQ(0u, std::string(msg.data())
                      .find("mzsubmit: 2539-826 The Schedd cannot access the cluster_metric "
                            "installation exit /no/such/metric. errno=2"));
    EXPECT_EQ(0, invoked);
    s.clusterMetric = "/bin/true";
    // Cleared because the refusals above filled it; the later check then shows that success adds
    // no text.
    msg = "";
    EXPECT_EQ(0, ClusterExits::processClusterMetric(s, "h.4", ok, msg));
    EXPECT_EQ(1, invoked);
    EXPECT_STREQ("", msg.data());
    // A callable that fails gives the same 3 as the configuration errors, so the message alone
    // tells the cases apart.
    EXPECT_EQ(3, ClusterExits::processClusterMetric(s, "h.4", fails, msg));
    EXPECT_STREQ(
        "mzsubmit: 2539-827 The job h.4 requested cluster_metric decision, but an error "
        "occurred invoking the cluster_metric installation exit.\n",
        msg.data());
}

}  // namespace
