// A job for another cluster whose first inbound schedd is the submitting
// schedd itself is taken in there without a connection, and the include
// and exclude lists of the stanza of the sending cluster at the intake of
// a real inbound schedd. The clusters are those of RemoteJobFixture.
#include <gtest/gtest.h>

#include "schedd/testing/RemoteJobFixture.h"

namespace {

class RemoteJobLocalTest : public mztest_remote::RemoteJobFixture {
  protected:
    // The job id in mzsubmit's output, or "".
    static std::string job_of(const mztest::Outcome &sub) {
        std::string::size_type at = sub.out.find("job \"");
        if (at == std::string::npos) return "";
        return sub.out.substr(at + 5, sub.out.find('"', at + 5) - at - 5);
    }
    // The job id in the first answer the command printed, or "".
    static std::string job_told(const mztest::Outcome &sub) {
        std::string::size_type end = sub.out.find(" assigned to local outbound Schedd");
        std::string::size_type at = sub.out.rfind("Job ", end);
        if (end == std::string::npos || at == std::string::npos) return "";
        return sub.out.substr(at + 4, end - at - 4);
    }
    // A user mapper exit that maps every user to `to`, run as the daemons'
    // account.
    std::string mapper_to(const std::string &to) {
        std::string path = home.cluster.dir() + "/mapper.sh";
        mztest::TestCluster::write_file(path, "#!/bin/sh\nprintf " + to + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // east with its stanza of home carrying lists (stanza lines).
    void configure_east_with(const std::string &lists) {
        std::string host = east.cluster.host();
        east.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMAIL_DROP_DIR = " +
                east.mail_dir() + "\nMUNGE_SOCKET = " + home.cluster.munge_socket() +
                "\nBIN = " + bin() + "/auxiliary\n",
            "east: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\tinbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(east_port) +
                "\n"
                "home: type = cluster\n\tcentral_managers = " +
                host + "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n" + lists);
    }
    // home alone, east's inbound schedds (inbound, blank separated) all on
    // home's port for other clusters, with home_lines added to home's own
    // stanza; the user mapper maps every user to daemon.
    void configure_home_alone(const std::string &inbound, const std::string &home_lines = "") {
        std::string host = home.cluster.host();
        home.cluster.write_config(
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_MUSTER\nSCHEDD_INTERVAL = 300\n"
            "MIROZ_ADMIN = root\nMAIL_DROP_DIR = " +
                home.mail_dir() + "\nBIN = " + bin() +
                "/auxiliary\nMIROZ_USER = nobody\ncluster_user_mapper = " + mapper_to("daemon") +
                "\n",
            "home: type = cluster\n\tlocal = true\n\tcentral_managers = " + host +
                "\n\toutbound_hosts = " + host +
                "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n" + home_lines +
                "east: type = cluster\n\tcentral_managers = " + host + "\n\tinbound_hosts = " +
                inbound + "\n\tsecure_schedd_port = " + std::to_string(home_port) + "\n");
    }
    static std::string bin() { return mztest_remote::bin; }
};

TEST_F(RemoteJobLocalTest, AJobForAClusterWhoseFirstInboundScheddIsThisOneIsTakenInHere) {
    // east's first inbound schedd is home's schedd (this host, on the port
    // home's schedd serves other clusters on): a job sent to it would be
    // logged by its intake there.
    std::string host = home.cluster.host();
    configure_home_alone(host + " localhost");
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    ASSERT_EQ(0, sub.status) << sub.out;
    std::string job = job_of(sub);
    ASSERT_FALSE(job.empty()) << sub.out;

    // Announced to this schedd's central manager as the mapped user, a
    // job of east taken in here.
    ASSERT_TRUE(mztest::wait_for([&] { return home.cm_fake.job_count() == 1; }, 60000))
        << home.logText();
    Job *j = home.cm_fake.jobs[0];
    EXPECT_STREQ(job.c_str(), j->id().data());
    EXPECT_STREQ("daemon", j->credential()->user_name.data());
    EXPECT_STREQ(host.c_str(), j->schedd_host.data());
    ASSERT_NE(nullptr, j->clusterInfo());
    EXPECT_STREQ("east", j->clusterInfo()->cluster_list[0].data());
    EXPECT_STREQ("home", j->clusterInfo()->submitting_cluster.data());
    ASSERT_EQ(1, j->clusterInfo()->schedd_history.size());
    EXPECT_STREQ(host.c_str(), j->clusterInfo()->schedd_history[0].data());

    // The answers the command was given, in order, before its own line.
    std::string::size_type at = 0;
    for (const std::string &line :
         {"Job " + job + " assigned to local outbound Schedd " + host + ".",
          "Job " + job + " assigned to remote inbound Schedd " + host + ".",
          "Job " + job + " has been submitted to cluster \"east\"",
          std::string("has been submitted.")}) {
        at = sub.out.find(line, at);
        EXPECT_NE(std::string::npos, at) << line << "\n" << sub.out;
        if (at == std::string::npos) break;
    }
    // It stays, with its files; nothing went over a link, and no other
    // inbound schedd was tried.
    EXPECT_FALSE(home.job_files().empty());
    std::string log = home.logText();
    EXPECT_EQ(std::string::npos, log.find("to remote Schedd")) << log;
    EXPECT_EQ(std::string::npos, log.find("Receiving remote job from")) << log;

    // A restart keeps it as a job taken in here: it is not sent again.
    home.stop();
    std::filesystem::remove(home.log());
    home.start();
    EXPECT_FALSE(home.job_files().empty());
    EXPECT_EQ(std::string::npos, home.logText().find("is sent to cluster east again."))
        << home.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("Receiving remote job from"));
}

TEST_F(RemoteJobLocalTest, AfterAnUnreachableFirstInboundScheddTheWorkComesHereAndIsChecked) {
    // east's first inbound schedd never takes the link (it is home's own
    // port, which proves home, not east); the second is this schedd, whose
    // own stanza refuses the mapped user.
    std::string host = home.cluster.host();
    configure_home_alone("localhost " + host, "\texclude_users = daemon\n");
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    // The command hears the refusal made here as the job's end.
    EXPECT_EQ(255, sub.status) << sub.out;
    std::string job = job_told(sub);
    ASSERT_FALSE(job.empty()) << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("mzsubmit: 2539-850 The user daemon of job " + job +
                           " is not allowed to submit jobs from cluster home to cluster east."))
        << sub.out;
    EXPECT_TRUE(home.logged("to Schedd on localhost, 6 times.", 0)) << home.logText();
    EXPECT_TRUE(home.logged("mzsubmit: 2539-850 The user daemon of job " + job, 0))
        << home.logText();
    // Refused here: nothing of it stays, and no other schedd is tried.
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
    std::string log = home.logText();
    EXPECT_EQ(std::string::npos, log.find("2539-837")) << log;
    EXPECT_EQ(std::string::npos, log.find("Receiving remote job from")) << log;
}

TEST_F(RemoteJobLocalTest, TheListsOfTheSendingClustersStanzaRefuseOrAdmitTheMappedUser) {
    // What the user is told comes from east, whose stanza of home holds
    // the lists: the user's refusal with the second answer, the groups'
    // with the third (east's last step, when it stores the job).
    const struct {
        const char *lists;
        bool taken;
        const char *told;  // after "mzsubmit: " and before the job id
    } rows[] = {
        {"\texclude_users = nobody\n", false, "2539-850 The user nobody of job "},
        {"\texclude_groups = nogroup\n", false,
         "2539-857 The groups of user nobody do not allow job "},
        {"\tinclude_users = somebody nobody\n\texclude_groups = wheel\n", true, ""},
    };
    configure_home(home.cluster.host());
    home.start();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.lists);
        configure_east_with(row.lists);
        std::filesystem::remove(east.log());
        east.start();
        ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
        size_t before = east.cm_fake.job_count();
        mztest::Outcome sub = submit({"-X", "east"});
        EXPECT_EQ(row.taken ? 0 : 255, sub.status) << sub.out;
        std::string job = job_told(sub);
        ASSERT_FALSE(job.empty()) << sub.out;
        if (!row.taken) {
            EXPECT_NE(std::string::npos, sub.out.find(std::string("mzsubmit: ") + row.told + job))
                << sub.out;
            EXPECT_EQ(std::string::npos, sub.out.find("2512-374")) << sub.out;
        }
        if (row.taken) {
            ASSERT_TRUE(
                mztest::wait_for([&] { return east.cm_fake.job_count() == before + 1; }, 60000))
                << east.logText();
            EXPECT_STREQ("nobody", east.cm_fake.jobs[before]->credential()->user_name.data());
            EXPECT_FALSE(east.job_files().empty());
        } else {
            EXPECT_TRUE(east.logged(std::string("mzsubmit: ") + row.told + job)) << east.logText();
            // home removes its copy, east keeps nothing.
            EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
            EXPECT_EQ(before, east.cm_fake.job_count());
        }
        EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        east.stop();
    }
}

}  // namespace
