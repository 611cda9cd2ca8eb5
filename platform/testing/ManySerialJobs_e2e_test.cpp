// Everyday work, under the default and the backfill scheduler: two
// ordinary users submit 50 short serial jobs between them. Every step ends Completed in the
// schedd's history, each ran once as its owner (its output file holds one line, its owner's; its
// run ledger one entry), mzq ends with none of them waiting or running, and no execute host keeps
// a run directory or status file of theirs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

// Under each scheduler (the parameter: SCHEDULER_TYPE, "" for the default
// one); two slots on every execute host.
class ManySerialJobsE2eTest : public mztest::ClusterTest,
                              public ::testing::WithParamInterface<std::string> {
  protected:
    HostCluster::Options options() const override {
        HostCluster::Options o;
        o.scheduler = GetParam();
        for (std::string &s : o.exec_stanzas) s = "  class = default(2)\n";
        return o;
    }
};

INSTANTIATE_TEST_SUITE_P(Schedulers, ManySerialJobsE2eTest, ::testing::Values("", "BACKFILL"),
                         [](const ::testing::TestParamInfo<std::string> &i) {
                             return i.param.empty() ? std::string("Default") : i.param;
                         });

TEST_P(ManySerialJobsE2eTest, FiftyShortJobsOfTwoUsersAllRunOnceAndEndCompleted) {
    HostCluster &c = *cluster;
    const int per_user = 25;
    std::map<std::string, std::string> owner_of;  // step -> user
    std::map<std::string, std::string> name_of;   // step -> job name
    for (const std::string &user : c.users()) {
        std::string home = c.home(user);
        // The job appends one line to its own ledger: a job run twice
        // leaves two.
        std::string script = c.write_file(
            user, "short.sh",
            "#!/bin/sh\necho \"$(id -un) $1\"\necho \"$(hostname)\" >> " + home + "/ledger.$1\n",
            0755);
        for (int n = 0; n < per_user; n++) {
            std::string name = "short" + std::to_string(n);
            std::string jcf = c.write_job(user, name, script, "# @ arguments = " + name + "\n");
            mztest::Outcome sub;
            std::string job = c.submit(user, jcf, &sub);
            ASSERT_NE("", job) << user << " " << name << ": " << sub.out << c.logs();
            std::string step = job + ".0";
            ASSERT_EQ(0u, owner_of.count(step)) << "job number given twice: " << step;
            owner_of[step] = user;
            name_of[step] = name;
        }
    }

    ASSERT_TRUE(c.wait_history(owner_of.size(), 240000))
        << c.history_records().size() << " of " << owner_of.size() << " steps in the history"
        << c.logs();
    std::vector<HostCluster::HistoryRecord> records = c.history_records();
    EXPECT_EQ(owner_of.size(), records.size()) << "a step was recorded more than once";
    std::map<std::string, HostCluster::HistoryRecord> by_step = c.history();
    for (const auto &[step, user] : owner_of) {
        ASSERT_EQ(1u, by_step.count(step)) << step << " is not in the history";
        EXPECT_EQ(int(Step::COMPLETED), by_step[step].state)
            << step << " " << Step::stateName(by_step[step].state);

        std::string home = c.home(user), name = name_of[step];
        std::string out_file = home + "/" + name + ".out";
        struct stat st;
        ASSERT_EQ(0, stat(out_file.c_str(), &st)) << step << " wrote no " << out_file;
        EXPECT_EQ(c.uid(user), st.st_uid) << out_file;
        EXPECT_EQ(user + " " + name + "\n", mztest::read_file(out_file)) << out_file;
        std::string ledger = mztest::read_file(home + "/ledger." + name);
        EXPECT_EQ(1u, HostCluster::count_of(ledger, "\n")) << step << " ran on:\n" << ledger;
    }

    // None of them is left waiting or running: mzq lists each Completed
    // (C), or no longer lists it.
    auto settled = [&](const std::string &listing) {
        for (const auto &entry : owner_of) {
            std::string::size_type at = listing.find(entry.first + " ");
            if (at == std::string::npos) continue;
            std::string line = listing.substr(at, listing.find('\n', at) - at);
            if (line.find(" C ") == std::string::npos) return false;
        }
        return true;
    };
    mztest::Outcome q;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            q = c.run("mzuser1", "cm", "mzq");
            return q.status == 0 && settled(q.out);
        },
        60000))
        << q.out << c.logs();

    // Each execute host lets go of an ended step's files once its starter
    // has ended: nothing of these steps stays under any EXECUTE.
    auto leftovers = [&] {
        std::string found;
        for (const char *host : {"ex1", "ex2", "ex3"}) {
            std::string execute = c.host_dir(host) + "/execute";
            DIR *d = opendir(execute.c_str());
            if (!d) continue;
            while (struct dirent *e = readdir(d)) {
                std::string name = e->d_name, step = name.substr(0, name.rfind('.'));
                if (owner_of.count(name) || owner_of.count(step))
                    found += execute + "/" + name + "\n";
            }
            closedir(d);
        }
        return found;
    };
    std::string left;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            left = leftovers();
            return left.empty();
        },
        60000))
        << "left behind:\n"
        << left << c.logs();
}

}  // namespace
