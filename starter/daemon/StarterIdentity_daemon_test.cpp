// The starter's identities, with the real starter program as root: between
// its events the starter's effective ids are the product user's ("daemon")
// while its real and saved ids stay root; the step still runs as its owner
// ("nobody") and the administrator's prolog as the product user, real and
// effective alike.
#include <cstring>

#include "starter/testing/StarterLaunchFixture.h"

namespace {

using namespace startertest;

// The "Uid:" and "Gid:" lines of a process (real, effective, saved, file
// system), from one read of its status, so that both come from the same
// moment: the starter takes root back for each event it handles.
struct Ids {
    std::vector<long> uids, gids;
};
Ids ids_of(int pid) {
    std::istringstream in(mztest::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    Ids out;
    while (std::getline(in, line)) {
        std::vector<long> *to = line.compare(0, 4, "Uid:") == 0   ? &out.uids
                                : line.compare(0, 4, "Gid:") == 0 ? &out.gids
                                                                  : nullptr;
        if (to == nullptr) continue;
        std::istringstream f(line.substr(4));
        long v;
        while (f >> v) to->push_back(v);
    }
    return out;
}

TEST_F(StarterLaunchTest, TheStarterWaitsAsTheProductUserAndItsChildrenStartAsTheirOwners) {
    struct passwd *daemon_pw = getpwnam("daemon");
    ASSERT_NE(nullptr, daemon_pw);
    long admin_uid = long(daemon_pw->pw_uid), admin_gid = long(daemon_pw->pw_gid);
    std::string prolog = cluster.dir() + "/prolog.sh";
    mztest::TestCluster::write_file(prolog, "#!/bin/sh\necho \"$(id -ru) $(id -u) $(id -rg)\" > " +
                                                cluster.dir() + "/prolog/ran\n");
    chmod(prolog.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\n");
    StepSpec s;
    s.number = 21;
    // The program says who it is, then waits until the test lets it end.
    std::string gate = iwd + "/go";
    s.script = "#!/bin/sh\necho \"$(id -ru) $(id -u)\"\nn=0\nwhile [ ! -e " + gate +
               " ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        mztest::wait_for([&] { return !mztest::read_file(iwd + "/out.txt").empty(); }, 15000))
        << log(pid);

    // The step runs: the starter waits for its end as the product user.
    Ids ids;
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            ids = ids_of(pid);
            return ids.uids.size() == 4 && ids.uids[1] == admin_uid;
        },
        5000));
    EXPECT_EQ((std::vector<long>{0, admin_uid, 0, admin_uid}), ids.uids);
    EXPECT_EQ((std::vector<long>{0, admin_gid, 0, admin_gid}), ids.gids);

    std::string owner = std::to_string(owner_uid);
    EXPECT_EQ(owner + " " + owner + "\n", mztest::read_file(iwd + "/out.txt"));
    std::string admin = std::to_string(admin_uid);
    EXPECT_EQ(admin + " " + admin + " " + std::to_string(admin_gid) + "\n",
              mztest::read_file(cluster.dir() + "/prolog/ran"));

    // It still acts as root on the step's end: the step completes.
    mztest::TestCluster::write_file(gate, "");
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::COMPLETED, last().state) << log(pid);
}

}  // namespace
