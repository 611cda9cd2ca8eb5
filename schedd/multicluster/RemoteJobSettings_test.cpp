// The include and exclude lists of a cluster stanza: the rule of a pair of
// lists, and the user, group and class checks of a job sent from that
// cluster as the stanzas of a configuration give them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/RefHolder.h"
#include "schedd/multicluster/RemoteJobSettings.h"
#include "testing/MzTestCluster.h"

namespace {

// Builds a list in the runtime's own vector type from literals. words({}) yields the empty list,
// which the rule reads as no restriction.
Vector<string> words(std::initializer_list<const char *> ws) {
    Vector<string> v(0, 5);
    for (const char *w : ws) v.insert(string(w));
    return v;
}

// Runs every row even after a failure, because EXPECT does not stop the test; the row's text is
// printed to tell which one failed. The rows cover each list empty and filled, a name in both
// lists, several names and no names.
TEST(RemoteJobListsTest, APairOfListsAdmitsAsItsIncludeAndExcludeSay) {
    const struct {
        const char *what;
        Vector<string> include, exclude;
        std::vector<string> names;
        bool admitted;
    } cases[] = {
        {"empty lists admit anyone", words({}), words({}), {"carl"}, true},
        {"empty lists admit a job without names", words({}), words({}), {}, true},
        {"include only: listed", words({"alice", "bob"}), words({}), {"bob"}, true},
        {"include only: not listed", words({"alice", "bob"}), words({}), {"carl"}, false},
        {"include only: no names", words({"alice"}), words({}), {}, false},
        {"exclude only: listed", words({}), words({"bob"}), {"bob"}, false},
        {"exclude only: not listed", words({}), words({"bob"}), {"alice"}, true},
        {"both: included and not excluded",
         words({"alice", "bob"}),
         words({"bob"}),
         {"alice"},
         true},
        {"both: the exclusion wins", words({"alice", "bob"}), words({"bob"}), {"bob"}, false},
        {"both: in neither", words({"alice"}), words({"bob"}), {"carl"}, false},
        {"a group of several matches the include",
         words({"staff"}),
         words({}),
         {"users", "staff"},
         true},
        {"one excluded group of several refuses",
         words({"staff"}),
         words({"guests"}),
         {"staff", "guests"},
         false},
        {"names match exactly", words({"Alice"}), words({}), {"alice"}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.admitted, RemoteJobSettings::listsAdmit(c.include, c.exclude, c.names))
            << c.what;
}

// Relies on the machine naming group 0 root. The second call returns on the negative gid before
// the system database is asked, so the invented user name is not what makes it empty.
TEST(RemoteJobListsTest, TheGroupsOfAUserBeginWithItsPrimaryGroup) {
    std::vector<string> g = RemoteJobSettings::userGroups(string("root"), 0);
    ASSERT_FALSE(g.empty());
    EXPECT_EQ(string("root"), g[0]);
    EXPECT_TRUE(RemoteJobSettings::userGroups(string("no-such-user-here"), -1).empty());
}

// A configuration whose stanza of east carries lists, and jobs from east.
class RemoteJobListChecksTest : public ::testing::Test {
  protected:
    // The stanzas are chosen for the checks below: home is the local cluster, east carries lists,
    // and open has none. A fourth name, north, is used by the tests but deliberately absent here.
    // The lists are written both with commas and with blanks, since both must be read as separate
    // words.
    void SetUp() override {
        std::string cfg = dir.path() + "/Miroz_config", adm = dir.path() + "/Miroz_admin";
        mztest::TestCluster::write_file(cfg, "ADMIN_FILE = " + adm + "\n");
        mztest::TestCluster::write_file(adm,
                                        "home: type = cluster\n\tlocal = true\n"
                                        "east: type = cluster\n"
                                        "\tinclude_users = root, nobody\n"
                                        "\texclude_users = daemon\n"
                                        "\texclude_groups = nogroup\n"
                                        "\tinclude_classes = small large\n"
                                        "open: type = cluster\n");
        // A fatal assertion, because the tests look the stanzas up in the cluster table that this
        // call fills.
        ASSERT_EQ(0, config.config(cfg.c_str(), 0)) << config.last_error().data();
    }
    // Gives back the reference that job() took for each job; until then the raw pointers held in
    // the test tables stay valid.
    void TearDown() override {
        for (Job *j : jobs) j->rel_ref("test");
    }
    // A job of user (its primary group gid) with steps of the classes.
    Job *job(const char *user, int gid, std::vector<const char *> classes = {"small"}) {
        Job *j = new Job();
        // Taken before the job is stored, so that the release in TearDown always has a matching
        // reference.
        j->get_ref("test");
        jobs.push_back(j);
        Credential *c = new Credential();
        c->user_name = user;
        c->gid = gid;
        j->setCredential(c);
        j->schedd_host = "out.east";
        // The job is already in the vector, so the first one gets number 1, the second 2, and the
        // ids in the messages differ within one test.
        j->number = int(jobs.size());
        for (const char *cls : classes) {
            Step *s = new Step();
            s->editStepVars().step_class = cls;
            j->addStep(s);
        }
        return j;
    }

    mztest::TempDir dir{"mzremotelists"};
    MzConfig config;
    std::vector<Job *> jobs;
};

// Checks the parsing on its own, so that a failure of the checks below can be told from lists that
// were read wrongly. For include_groups the stanza has no line, and the list must then be empty.
TEST_F(RemoteJobListChecksTest, TheStanzaReadsItsListsAsWords) {
    RefHolder<MzMCluster> east =
        RefHolder<MzMCluster>::adopt(MzMCluster::find_cluster("east"), "t");
    // Stops the test here when the stanza was not found; the lines below dereference the holder.
    ASSERT_TRUE(east);
    ASSERT_EQ(2, east->include_users.size());
    EXPECT_EQ(string("root"), east->include_users[0]);
    EXPECT_EQ(string("nobody"), east->include_users[1]);
    EXPECT_EQ(1, east->exclude_users.size());
    EXPECT_EQ(0, east->include_groups.size());
    EXPECT_EQ(2, east->include_classes.size());
}

// Each refusing row is built to pass the checks before the one it aims at: nobody is an included
// user, so the refusal comes from the group, and root passes user and group, so it comes from the
// class. The group row needs a machine where gid 65534 is named nogroup.
TEST_F(RemoteJobListChecksTest, EachCheckRefusesWithItsMessageAndAdmitsTheRest) {
    const string prefix("mzsubmit: ");
    const struct {
        const char *what;
        Job *job;
        const char *from;
        const char *refusal;  // "" when every check admits the job
    } cases[] = {
        {"an included user of an open group and class", job("root", 0), "east", ""},
        {"a user not included", job("daemon", 1), "east", "2539-850 The user daemon of job"},
        {"an included user whose group is excluded", job("nobody", 65534), "east",
         "2539-857 The groups of user nobody"},
        {"a step of a class not included", job("root", 0, {"small", "huge"}), "east",
         "2539-861 The class huge of job"},
        {"a stanza without lists", job("daemon", 1, {"huge"}), "open", ""},
        {"a cluster without a stanza", job("daemon", 1), "north", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        string message;
        // The checks are chained with &&, so the first refusal stops the chain and its message is
        // not overwritten by a later check.
        bool admitted = RemoteJobSettings::checkClusterUserExcludeInclude(*c.job, c.from, "home",
                                                                          prefix, message) &&
                        RemoteJobSettings::checkClusterGroupExcludeInclude(*c.job, c.from, "home",
                                                                           prefix, message) &&
                        RemoteJobSettings::checkClusterClassExcludeInclude(*c.job, c.from, "home",
                                                                           prefix, message);
        // An empty refusal text marks the rows that must be admitted, here the stanza without
        // lists and the cluster without a stanza.
        EXPECT_EQ(*c.refusal == '\0', admitted) << message.data();
        if (*c.refusal) {
            std::string m = message.data();
            // The prefix must stand at position 0, that is, before the message number and not
            // merely somewhere in the text.
            EXPECT_EQ(0u, m.find("mzsubmit: ")) << m;
            EXPECT_NE(std::string::npos, m.find(c.refusal)) << m;
            // A fixed name suffices, since the rows that expect a refusal all send from east.
            EXPECT_NE(std::string::npos, m.find("from cluster east")) << m;
        }
    }
}

}  // namespace
