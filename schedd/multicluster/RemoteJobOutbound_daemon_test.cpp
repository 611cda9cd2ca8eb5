// A job submitted with -X in one cluster travels to another: two schedd
// programs on loopback, each a cluster of its own (home, whose schedd is
// its outbound schedd; east, whose schedd is its inbound schedd), each with
// its own MUNGE key and key material, the link between them TLS. This
// process plays both central managers. The owner is "nobody".
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>
#include <future>
#include <thread>

#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "schedd/testing/RemoteJobFixture.h"

namespace {

class RemoteJobOutboundTest : public mztest_remote::RemoteJobFixture {
  protected:
    // A job submitted for east with both clusters up, once east has it:
    // its id and its submitting host.
    void submitted_to_east(std::string &id, std::string &submitHost) {
        configure_home(home.cluster.host());
        configure_east();
        ASSERT_NO_FATAL_FAILURE(start_east_then_home());
        mztest::Outcome sub = submit({"-X", "east"});
        ASSERT_EQ(0, sub.status) << sub.out;
        ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000));
        id = east.cm_fake.jobs[0]->id().data();
        submitHost = east.cm_fake.jobs[0]->submit_host.data();
    }
};
namespace fs = std::filesystem;

// The link between the clusters through this process: each connection
// made to port() is carried on to 127.0.0.1:to byte for byte (the TLS
// inside is the daemons' own), and cut, both ways at once, once more than
// cutAfter bytes went from the connecting side to the other.
class CuttingRelay {
  public:
    CuttingRelay(int to, size_t cutAfter) : _to(to), _cut_after(cutAfter) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        _port = mztest::free_loopback_port();
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(_port));
        _ok = bind(_fd, (struct sockaddr *)&a, sizeof a) == 0 && listen(_fd, 8) == 0;
        if (_ok) _thread = std::thread([this] { run(); });
    }
    ~CuttingRelay() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        close(_fd);
    }
    bool ok() const { return _ok; }
    int port() const { return _port; }
    int cuts() const { return _cuts.load(); }

  private:
    void run() {
        std::vector<std::thread> carried;
        while (!_stop) {
            struct pollfd p = {_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int in = accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (in < 0) continue;
            carried.emplace_back([this, in] { carry(in); });
        }
        for (std::thread &t : carried) t.join();
    }
    void carry(int in) {
        int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(_to));
        if (connect(out, (struct sockaddr *)&a, sizeof a) == 0) {
            size_t forward = 0;
            char buf[16384];
            bool open = true;
            while (open && !_stop) {
                struct pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
                if (poll(p, 2, 100) <= 0) continue;
                for (int i = 0; i < 2 && open; i++) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = read(p[i].fd, buf, sizeof buf);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    if (i == 0 && forward + size_t(n) > _cut_after) {
                        // Cut inside this piece: what is before the cut
                        // goes on, the rest never does.
                        size_t part = _cut_after > forward ? _cut_after - forward : 0;
                        if (part > 0 && write(out, buf, part) < 0) {
                        }
                        _cuts++;
                        open = false;
                        break;
                    }
                    if (i == 0) forward += size_t(n);
                    if (write(p[1 - i].fd, buf, size_t(n)) != n) open = false;
                }
            }
            // Reset rather than end: neither side reads an orderly end.
            struct linger hard = {1, 0};
            setsockopt(in, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            setsockopt(out, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(out);
        close(in);
    }

    int _to;
    size_t _cut_after;
    int _fd = -1;
    int _port = 0;
    bool _ok = false;
    std::atomic<bool> _stop{false};
    std::atomic<int> _cuts{0};
    std::thread _thread;
};

// Fills a for east's answer that job arrived, for the command at host:port.
void arrival_answer(RemoteCmdAnswer &a, const std::string &job, const std::string &host, int port) {
    a.data_kind = RemoteCmdAnswer::JOB_RESULT;
    a.command = MZ_CMD_JOB_ARRIVED;
    a.rc = 0;
    a.job_id = job.c_str();
    a.dest_host = host.c_str();
    a.dest_port = port;
}

// The user proxy children (mzuserproxy) whose parent is pid.
int proxy_children_of(pid_t pid) {
    int n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr) return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = mztest::read_file(std::string("/proc/") + e->d_name + "/stat");
        std::string::size_type open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::string name = stat.substr(open + 1, close - open - 1);
        int parent = 0;
        if (sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) continue;
        if (parent == pid && name.find("mzuserproxy") != std::string::npos) n++;
    }
    closedir(d);
    return n;
}

TEST_F(RemoteJobOutboundTest, AJobSubmittedForAnotherClusterIsTakenThereAndLeavesHere) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(0, sub.status) << sub.out;
    // The command heard the job's road as it went, and ended once east
    // had it.
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) << sub.out;
    Job *j = east.cm_fake.jobs[0];
    std::string id = j->id().data(), host = home.cluster.host();
    std::string::size_type at = 0;
    for (const std::string &line :
         {"Job " + id + " assigned to local outbound Schedd " + host + ".",
          "Job " + id + " assigned to remote inbound Schedd " + east.cluster.host() + ".",
          "Job " + id + " has been submitted to cluster \"east\"",
          std::string("has been submitted.")}) {
        at = sub.out.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << sub.out;
    }
    EXPECT_STREQ("nobody", j->credential()->user_name.data());
    EXPECT_STREQ(east.cluster.host().c_str(), j->schedd_host.data());
    ASSERT_NE(nullptr, j->clusterInfo());
    EXPECT_STREQ("home", j->clusterInfo()->submitting_cluster.data());
    EXPECT_STREQ("home", j->clusterInfo()->sending_cluster.data());
    EXPECT_TRUE(east.logged("has been submitted to cluster \"east\""));
    // It left home: the local copy is removed and home's central manager
    // never heard of it.
    EXPECT_TRUE(home.logged("is removed.")) << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
    // Both speak the current form: east's third answer said the job was
    // processed there.
    EXPECT_TRUE(east.logged("Sending third ack.", 0)) << east.logText();
    EXPECT_TRUE(home.logged("Receiving third ack.", 0)) << home.logText();
}

// A protocol reset as each side's master passes it on: home learns that
// east's schedd speaks version 179, east that home's does. The job still
// travels with its three texts, in the older form: no distribution mark
// goes with it (east, reading that form, takes it), east sends no third
// answer and home waits for none.
TEST_F(RemoteJobOutboundTest, BetweenSchedds179SpeakingTheJobTravelsWithoutTheThirdAnswer) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    auto reset = [](mztest_remote::Side &to, const std::string &host) {
        return mztest_remote::send_order(to.cluster.host(), to.cluster.port("SCHEDD_PORT"),
                                         MZ_CMD_PROTOCOL_RESET, [host](MzStream &s) {
                                             string h(host.c_str());
                                             int v = 179;
                                             return s.route(h) && s.route(v);
                                         });
    };
    ASSERT_EQ(0, reset(home, east.cluster.host())) << home.logText();
    ASSERT_EQ(0, reset(east, home.cluster.host())) << east.logText();
    ASSERT_TRUE(home.logged(" of cluster east speaks protocol version 179.")) << home.logText();
    ASSERT_TRUE(east.logged(" of cluster home speaks protocol version 179.")) << east.logText();

    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(0, sub.status) << sub.out;
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000)) << sub.out;
    std::string id = east.cm_fake.jobs[0]->id().data();
    std::string::size_type at = 0;
    for (const std::string &line :
         {"Job " + id + " assigned to local outbound Schedd " + home.cluster.host() + ".",
          "Job " + id + " assigned to remote inbound Schedd " + east.cluster.host() + ".",
          "Job " + id + " has been submitted to cluster \"east\""}) {
        at = sub.out.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << sub.out;
    }
    // Its copy here goes once the conversation is over, which ends with
    // the files at this version.
    EXPECT_TRUE(home.logged("is removed.")) << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    // Their logs whole: neither said a third answer went or was awaited.
    east.stop();
    home.stop();
    EXPECT_EQ(std::string::npos, east.logText().find("Sending third ack.")) << east.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("Receiving third ack.")) << home.logText();
}

TEST_F(RemoteJobOutboundTest, InboundScheddsThatNeverAnswerAreEachTriedSixTimesThenTheJobGoes) {
    // Two inbound schedds of east, neither of which serves.
    configure_home("localhost " + home.cluster.host());
    home.start();
    mztest::Outcome sub = submit({"-X", "east"});
    // The command waited for the end: -2 and the reason.
    EXPECT_EQ(254, sub.status) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2539-837 The job")) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("2512-051")) << sub.out;
    EXPECT_TRUE(home.logged("to Schedd on localhost, 6 times.", 0));
    EXPECT_TRUE(home.logged("to Schedd on " + home.cluster.host() + ", 6 times.", 0));
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
}

TEST_F(RemoteJobOutboundTest, AJobForAClusterThisScheddDoesNotServeIsRefused) {
    configure_home(home.cluster.host());
    home.start();
    mztest::Outcome sub = submit({"-X", "north"});
    EXPECT_NE(0, sub.status) << sub.out;
    EXPECT_TRUE(home.logged("\"north\" is not a configured remote cluster")) << sub.out;
    EXPECT_TRUE(home.job_files().empty());
}

}  // namespace

namespace {

TEST_F(RemoteJobOutboundTest, AJobNotYetHandedOverGoesOnItsWayAfterARestart) {
    configure_home(home.cluster.host());
    configure_east();
    home.start();
    // The command waits for the job's end on its way: it is told when its
    // schedd ends before that.
    std::future<mztest::Outcome> waiting = std::async(std::launch::async, [&] {
        return submit({"-X", "east"});
    });
    // east is not up yet: the first attempts fail, then home stops.
    ASSERT_TRUE(home.logged("on port " + std::to_string(east_port) + ":")) << home.logText();
    home.stop();
    mztest::Outcome sub = waiting.get();
    EXPECT_EQ(3, sub.status) << sub.out;
    EXPECT_NE(std::string::npos, sub.out.find("did not come before the schedd ended")) << sub.out;
    ASSERT_FALSE(home.job_files().empty());
    east.start();
    ASSERT_TRUE(east.logged("serves other clusters on port")) << east.logText();
    home.start();
    EXPECT_TRUE(home.logged("is sent to cluster east again.")) << home.logText();
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000));
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, home.cm_fake.job_count());
}

}  // namespace

namespace {

// The cluster metric exit chooses among the clusters a job names: it runs
// as the daemons' account with the job id, the count and the names, and
// the first line it prints is the cluster.
TEST_F(RemoteJobOutboundTest, TheClusterMetricExitChoosesTheClusterOrTheJobGoes) {
    std::string metric = home.cluster.dir() + "/metric.sh";
    std::string args = jobdir + "/metric.args";  // written as the daemons' account
    std::string mode = home.cluster.dir() + "/metric.mode";
    mztest::TestCluster::write_file(metric, "#!/bin/sh\necho \"$@\" > " + args + "\ncase `cat " +
                                                mode +
                                                "` in\n"
                                                "two) echo east; echo north ;;\n"
                                                "empty) ;;\n"
                                                "fails) echo east; exit 1 ;;\n"
                                                "slow) sleep 30; echo east ;;\n"
                                                "esac\n");
    chmod(metric.c_str(), 0755);
    chmod(home.cluster.dir().c_str(), 0755);
    configure_home(home.cluster.host(), "CLUSTER_METRIC = " + metric +
                                            "\nMIROZ_USER = nobody\nSCALE_ACROSS_TIMEOUT = 3\n");
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    const struct {
        const char *mode;
        const char *line;  // in home's log; "" when east takes the job
        const char *told;  // what the command says of the job's end
    } cases[] = {
        {"empty", "installation exit returned NULL cluster name",
         "installation exit returned NULL cluster name"},
        {"fails", "metric program exited with 1", "2539-827"},
        {"slow", "metric program did not end in 3 seconds", "2539-827"},
        {"two", "", "has been submitted to cluster \"east\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        mztest::TestCluster::write_file(mode, std::string(c.mode) + "\n");
        chmod(mode.c_str(), 0644);
        mztest::Outcome sub = submit({"-X", "east", "north"});
        EXPECT_NE(std::string::npos, sub.out.find(c.told)) << sub.out;
        if (*c.line) {
            EXPECT_EQ(255, sub.status) << sub.out;
            EXPECT_TRUE(home.logged(c.line)) << home.logText();
            EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        } else {
            EXPECT_EQ(0, sub.status) << sub.out;
        }
    }
    ASSERT_TRUE(mztest::wait_for([&] { return east.cm_fake.job_count() == 1; }, 60000))
        << home.logText();
    EXPECT_STREQ("east", east.cm_fake.jobs[0]->clusterInfo()->scheduling_cluster.data());
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    std::string given = mztest::read_file(args);
    EXPECT_NE(std::string::npos, given.find(" 2 east north")) << given;
    EXPECT_TRUE(home.logged("2539-827")) << home.logText();
}

}  // namespace

namespace {

TEST_F(RemoteJobOutboundTest, AJobTheInboundScheddRefusesIsRemovedHereAndNotSentAgain) {
    configure_home(home.cluster.host());
    configure_east(false);
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(255, sub.status) << sub.out;
    // The user reads the refusal in east's own words.
    EXPECT_NE(std::string::npos,
              sub.out.find("mzsubmit: 2539-845 The selected inbound Schedd " + east.cluster.host() +
                           " is not configured to receive remote jobs from cluster home."))
        << sub.out;
    EXPECT_EQ(std::string::npos, sub.out.find("(answer 5)")) << sub.out;
    EXPECT_TRUE(east.logged("2539-845")) << east.logText();
    EXPECT_TRUE(home.logged("2512-258 Remote Schedd")) << home.logText();
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
    EXPECT_EQ(0u, east.cm_fake.job_count());
    // One conversation: an answer is never a reason to try again.
    EXPECT_EQ(1u, count_in(east.logText(), "Receiving remote job from")) << east.logText();
}

}  // namespace

namespace {

// east cannot take a job's input file: the user reads east's own account
// of it, whether east refused the file before it came (no directory for
// it) or only after it had it whole (a directory stands in its place), and
// the job is in neither queue.
TEST_F(RemoteJobOutboundTest, AnInputFileTheInboundScheddCannotTakeEndsWithItsOwnWords) {
    configure_home(home.cluster.host());
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    std::string input = jobdir + "/in1";
    mztest::TestCluster::write_file(input, "input\n");
    chmod(input.c_str(), 0644);
    std::string taken = jobdir + "/taken";
    fs::create_directories(taken);
    chmod(taken.c_str(), 0755);
    std::string second = jobdir + "/second";
    fs::remove(second);
    const struct {
        const char *name;
        std::string files;  // the job's cluster input files, here and in east
        const char *told;   // east's words the command gives
        // east could not create the file and said so before it came: the
        // relay stopped where both sides knew; else the file came and
        // failed there, and east ended the connection instead of an answer.
        bool refused;
    } cases[] = {
        {"no directory", input + ",/nonexistent-miroz-dir/in1", "2539-866 Cannot open output file",
         true},
        {"a directory in its place", input + "," + taken, "cannot rename", false},
        // The first of two fails after it came: home, waiting to send the
        // second, reads the end of the connection (not an answer taken for
        // the second file's readiness).
        {"the first of two", input + "," + taken + "; cluster_input_file = " + input + "," + second,
         "cannot rename", false},
    };
    size_t passed_on = 0, closed = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        jcf = jobdir + "/staged.cmd";
        std::string files = c.files;
        for (size_t at = files.find("; "); at != std::string::npos; at = files.find("; "))
            files.replace(at, 2, "\n# @ ");
        mztest::TestCluster::write_file(jcf,
                                        "# @ job_name = staged\n# @ executable = /bin/true\n"
                                        "# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ initialdir = " +
                                            jobdir + "\n# @ cluster_input_file = " + files +
                                            "\n# @ queue\n");
        chmod(jcf.c_str(), 0644);
        mztest::Outcome sub = submit({"-X", "east"});
        EXPECT_NE(0, sub.status) << sub.out;
        EXPECT_NE(
            std::string::npos,
            sub.out.find("mzsubmit: 2539-890 The mzuserproxy child process of the Schedd on " +
                         east.cluster.host() + " could not copy all files."))
            << sub.out;
        EXPECT_NE(std::string::npos, sub.out.find(c.told)) << sub.out;
        // Not this side's account of it.
        EXPECT_EQ(std::string::npos, sub.out.find("could not be sent to the remote Schedd"))
            << sub.out;
        EXPECT_EQ(std::string::npos, sub.out.find("did not say whether it took job")) << sub.out;
        EXPECT_EQ(std::string::npos, sub.out.find("2539-880")) << sub.out;
        // home gave no account of its own: the last answer was east's,
        // passed on.
        passed_on++;
        EXPECT_EQ(passed_on, count_in(home.logText(), ", rc -1, passed on.")) << home.logText();
        // east ends the connection after a failed relay; home takes the
        // end as east's refusal.
        if (!c.refused) closed++;
        EXPECT_TRUE(mztest::wait_for(
            [&] { return count_in(east.logText(), "Closing the connection to") == passed_on; },
            20000))
            << east.logText();
        EXPECT_EQ(closed, count_in(home.logText(),
                                   "closed the connection: it did not take the "
                                   "cluster input files of job"))
            << home.logText();
        EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
        EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 20000));
        EXPECT_EQ(0u, east.cm_fake.job_count());
        EXPECT_TRUE(fs::is_directory(taken));
        EXPECT_FALSE(fs::exists(second));
    }
    // No attempt of home's counted as failed: each job was answered.
    EXPECT_EQ(0u, count_in(home.logText(), "Failed to send remote job")) << home.logText();
    // Nor any attempt at all: home ends its side of a connection east
    // ended, so the next job goes on a new one (not once into the old one,
    // then again).
    EXPECT_EQ(0u, count_in(home.logText(), "Cannot receive acknowledgement")) << home.logText();
    EXPECT_EQ(std::size(cases), count_in(home.logText(), "Sending job ")) << home.logText();
    // A transaction done with its job when its connection ended is let go
    // as done, not given up.
    EXPECT_EQ(0u, count_in(home.logText(), "Transaction RemoteJobCmd to ")) << home.logText();
}

TEST_F(RemoteJobOutboundTest, ALinkCutInsideAnInputFileLeavesTheJobNowhereAndTellsTheUser) {
    // home reaches east's port for other clusters only through the relay,
    // which cuts the link one MiB into a four MiB input file (the job, its
    // executable and its command file come first, some tens of KiB).
    const int real = east_port;
    CuttingRelay link(real, 1 << 20);
    ASSERT_TRUE(link.ok());
    east_port = link.port();
    configure_home(home.cluster.host());
    east_port = real;
    configure_east();
    ASSERT_NO_FATAL_FAILURE(start_east_then_home());
    std::string input = jobdir + "/big";
    mztest::TestCluster::write_file(input, std::string(4 << 20, 'x'));
    chmod(input.c_str(), 0644);
    const std::string there = jobdir + "/big-there";
    jcf = jobdir + "/big.cmd";
    mztest::TestCluster::write_file(jcf,
                                    "# @ job_name = big\n# @ executable = /bin/true\n"
                                    "# @ output = /dev/null\n# @ error = /dev/null\n"
                                    "# @ initialdir = " +
                                        jobdir + "\n# @ cluster_input_file = " + input + "," +
                                        there + "\n# @ queue\n");
    chmod(jcf.c_str(), 0644);
    mztest::Outcome sub = submit({"-X", "east"});
    EXPECT_EQ(1, link.cuts()) << sub.out;
    // The sending side's account of the relay, with what broke it; the job
    // was never said to be there.
    EXPECT_NE(0, sub.status) << sub.out;
    EXPECT_NE(std::string::npos,
              sub.out.find("2539-877 The Schedd on " + home.cluster.host() +
                           " encountered the following error while attempting to transmit the "
                           "file " +
                           input))
        << sub.out << "\nhome:\n"
        << home.logText();
    EXPECT_EQ(std::string::npos, sub.out.find("has been submitted to cluster")) << sub.out;
    // Nothing is left of it on either side: no job in either queue or
    // spool, no part of the file where it was going, no proxy child.
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 30000));
    EXPECT_TRUE(mztest::wait_for([&] { return east.job_files().empty(); }, 30000))
        << east.logText();
    EXPECT_TRUE(east.logged("2539-877 The Schedd on " + east.cluster.host())) << east.logText();
    EXPECT_EQ(0u, east.cm_fake.job_count());
    EXPECT_EQ(0u, home.cm_fake.job_count());
    EXPECT_TRUE(mztest::wait_for([&] { return !fs::exists(there); }, 30000));
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return proxy_children_of(home.schedd->pid()) == 0 &&
                   proxy_children_of(east.schedd->pid()) == 0;
        },
        30000));
    EXPECT_TRUE(fs::exists(input));
}

}  // namespace

namespace {

// What east says of a job comes to home as answer records of their own;
// home passes on only those for a job it sent east, naming the command the
// job named: forged ones are acknowledged and dropped.
// home restarts after the hand-over: the job's record, and that its last
// answer was given, come back from the spool. A late final record for it
// is taken for what it is (an answer given already), not for one of a job
// never sent from here.
TEST_F(RemoteJobOutboundTest, AfterARestartTheRecordOfAJobHandedOverIsStillKnown) {
    std::string id, submitHost;
    ASSERT_NO_FATAL_FAILURE(submitted_to_east(id, submitHost));
    // The command's port, as home queued its answers to it.
    int apiPort = 0;
    {
        const std::string log = home.logText(), mark = "rc 0, queued to " + submitHost + ":";
        const size_t at = log.find(mark);
        ASSERT_NE(std::string::npos, at) << log;
        apiPort = atoi(log.c_str() + at + mark.size());
    }
    EXPECT_TRUE(mztest::wait_for([&] { return home.job_files().empty(); }, 20000));
    ASSERT_TRUE(restart_home()) << home.logText();
    EXPECT_EQ(1, answer_from_east([&](RemoteCmdAnswer &a) {
                  arrival_answer(a, id, submitHost, apiPort);
                  a.final_flag = 1;
                  a.messages.insert(string("late\n"));
              }));
    EXPECT_TRUE(home.logged("Return data for job " + id +
                            " from cluster east is dropped: the job's last answer was given "
                            "already"))
        << home.logText();
    EXPECT_EQ(std::string::npos, home.logText().find("no job of that id was sent from here"))
        << home.logText();
}

TEST_F(RemoteJobOutboundTest, AnswerRecordsForAJobNeverSentOrAnotherCommandAreDropped) {
    std::string id, submitHost;
    ASSERT_NO_FATAL_FAILURE(submitted_to_east(id, submitHost));
    // The command's last line came from east, passed on by home.
    EXPECT_TRUE(home.logged("final return data for job " + id + ", rc 0, passed on."))
        << home.logText();
    const struct {
        const char *name;
        std::string job;
        int port;
        const char *why;
    } forged[] = {
        {"a job never sent", "elsewhere.example.7", 4711, "no job of that id was sent from here"},
        {"another command's port", id, 1, "it names another command than the job did"},
    };
    for (const auto &f : forged) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(1, answer_from_east([&](RemoteCmdAnswer &a) {
                      arrival_answer(a, f.job, submitHost, f.port);
                      a.messages.insert(string("forged\n"));
                  }));
        EXPECT_TRUE(
            home.logged("Return data for job " + f.job + " from cluster east is dropped: " + f.why))
            << home.logText();
    }
    EXPECT_EQ(std::string::npos, home.logText().find("forged"));
}

}  // namespace
