// A checkpointable parallel step on a cluster that checkpoints through the
// Quiescor product, as its owner meets it on the shared cluster
// (testing/HostCluster.h): QUIESCOR_ENABLEMENT is on (the product's
// checkpoint tool lies beside the starter, a stand-in), the execute hosts'
// adapters are configured with their netmask, so that the negotiator finds
// the step's physical network ("10.79.0.0"), and the simulated virtual-IP
// server runs on "cm" with a pool of three addresses for that network.
// A step of two nodes takes them all (one per machine, one for its master
// process): the schedd writes them to ".ckpt_vip.dat" in the step's
// checkpoint directory, owned by the step's owner, and the starters mount
// them (a stand-in of the interface program, overlaid on /usr/libexec in
// this test's mount namespace only); mzq -l -x shows them while it runs,
// with the tools' job id of the step. The starter launches the program
// through the tools' stand-ins (platform/quiescor), beside the starter.
// When the step ends they are given back: a second such job starts only
// because it gets the same three.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/HostCluster.h"

namespace {

using mztest::HostCluster;

const char *const network = "10.79.0.0";
const char *const pool = "10.79.0.0=255.255.255.0=10.79.0.101-10.79.0.103";

// The lines of a text.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::string line;
    for (char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        out.push_back(line);
        line.clear();
    }
    return out;
}

// A directory overlaid, in this process's mount namespace, with one more
// executable file; the overlay goes with the object.
class OverlaidProgram {
  public:
    bool mount(const std::string &layers, const std::string &dir, const std::string &name,
               const std::string &text, std::string &why) {
        _layers = layers;
        mkdir(layers.c_str(), 0755);
        if (::mount("tmpfs", layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            why = std::string("tmpfs: ") + strerror(errno);
            return false;
        }
        _tmpfs = true;
        std::string upper = layers + "/upper", work = layers + "/work";
        mkdir(upper.c_str(), 0755);
        mkdir(work.c_str(), 0755);
        mztest::TestCluster::write_file(upper + "/" + name, text);
        chmod((upper + "/" + name).c_str(), 0755);
        std::string options = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) != 0) {
            why = "overlay on " + dir + ": " + strerror(errno);
            return false;
        }
        _dir = dir;
        return true;
    }
    ~OverlaidProgram() {
        if (!_dir.empty()) umount2(_dir.c_str(), MNT_DETACH);
        if (_tmpfs) umount2(_layers.c_str(), MNT_DETACH);
    }

  private:
    std::string _layers, _dir;
    bool _tmpfs = false;
};

class QuiescorStepsE2eTest : public ::testing::Test {
  protected:
    HostCluster::Options options() const {
        HostCluster::Options o;
        for (size_t i = 0; i < 3; i++) {
            std::string host = "ex" + std::to_string(i + 1);
            o.exec_stanzas[i] = "  class = default(1)\n  adapter_stanzas = " + host + "_eth\n";
            o.admin_extra += host + "_eth: type = adapter\n  adapter_name = eth0\n" +
                             "  network_type = ethernet\n  interface_address = 10.79.0." +
                             std::to_string(i + 2) + "\n  interface_netmask = 255.255.255.0\n";
        }
        o.config_extra["*"] =
            "QUIESCOR_ENABLEMENT = true\nQUIESCOR_VIPSERVER_PORT = " + std::to_string(_vip_port) +
            "\nQUIESCOR_VIPSERVER_HOSTS = *:cm\n"
            "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG D_CKPT\n"
            "STARTER_DEBUG = D_FULLDEBUG D_CKPT\n";
        return o;
    }

    void SetUp() override {
        std::string why;
        if (!HostCluster::can_run(why)) GTEST_SKIP() << why;
        _vip_port = mztest::free_loopback_port();
        ASSERT_GT(_vip_port, 0);
        cluster = std::make_unique<HostCluster>(options());
        if (!cluster->make(why)) GTEST_SKIP() << why;
        HostCluster &c = *cluster;
        // The product's checkpoint tool beside the starter: the masters
        // take QUIESCOR_ENABLEMENT only with it. It is never run here.
        // The tools' stand-ins the starter launches the step through.
        for (const char *t : {"mz_qvrs-execute", "mz_qvrs-run", "mz_qvrs-restart",
                              "mz_qvrs-restarter", "mz_qvrs-halt", "qvrs-common.sh"}) {
            std::string to = c.bin() + "/" + t;
            mztest::TestCluster::write_file(
                to, mztest::read_file(std::string(MIROZ_SOURCE_DIR "/platform/quiescor/") + t));
            chmod(to.c_str(), 0755);
        }
        std::string tool = c.bin() + "/mz_qvrs-checkpoint";
        mztest::TestCluster::write_file(tool, "#!/bin/sh\nexit 1\n");
        chmod(tool.c_str(), 0755);
        // The interface program names an interface that does not exist;
        // its later "down" fails, which the starter only logs.
        if (!_ifcfg.mount(c.dir() + "/libexec-layers", "/usr/libexec", "qvrs-ifcfg",
                          "#!/bin/sh\necho \"$1 $2 $3\" >> " + c.dir() +
                              "/ifcfg-calls\n"
                              "echo mzvip0\n",
                          why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(c.start()) << c.logs();
        ASSERT_TRUE(start_vipserver()) << "the virtual-IP server did not start";
    }

    void TearDown() override {
        stop_vipserver();
        if (!cluster) return;
        std::string reports = cluster->stop();
        if (!reports.empty()) ADD_FAILURE() << reports;
        cluster.reset();
    }

    // The simulated server in cm's network namespace, entered through a
    // descriptor of the negotiator's namespace checked to be cm's.
    bool start_vipserver() {
        HostCluster &c = *cluster;
        pid_t n = c.daemon_pid("cm", "Miroz_negotiator");
        if (n <= 0) return false;
        int ns = open(("/proc/" + std::to_string(n) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return false;
        char id[64] = {0};
        ssize_t len = readlink(("/proc/self/fd/" + std::to_string(ns)).c_str(), id, sizeof id - 1);
        if (len <= 0 || std::string(id, size_t(len)) != c.net_namespace("cm")) {
            close(ns);
            return false;
        }
        std::string program = std::string(MIROZ_BINARY_DIR) + "/platform/vipserver/mzvipserver";
        std::string out = c.dir() + "/vipserver.out";
        std::vector<std::string> words{program, "-a", "10.79.0.1", "-p", std::to_string(_vip_port),
                                       "-n",    pool};
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        _vip_pid = fork();
        if (_vip_pid == 0) {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            if (setns(ns, CLONE_NEWNET) != 0) _exit(125);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(ns);
        if (_vip_pid < 0) return false;
        return mztest::wait_for(
            [&] { return mztest::read_file(out).find("listening on port") != std::string::npos; },
            20000);
    }
    void stop_vipserver() {
        if (_vip_pid <= 0) return;
        // Still this process's unreaped child: the pid is its own.
        kill(_vip_pid, SIGTERM);
        int st = 0;
        waitpid(_vip_pid, &st, 0);
        _vip_pid = -1;
    }

    // Submits a parallel step of two nodes that checkpoints into
    // ~/ckpt/<name>; its master task runs until ~/<name>.go exists (for at
    // most two minutes), or until it is told to end (SIGTERM), which it
    // notes in ~/<name>.ended; each run notes in ~/<name>.runs "new" or the
    // checkpoint it was restarted from. The step's id, "" when mzsubmit
    // failed.
    std::string submit_step(const std::string &name, const std::string &extra = "") {
        HostCluster &c = *cluster;
        const std::string user = "mzuser1", home = c.home(user);
        std::string script =
            c.write_file(user, name + ".sh",
                         "#!/bin/sh\ntrap 'echo told to end > " + home + "/" + name +
                             ".ended; exit 0' TERM\nhostname\necho ${QVRS_RESTARTED:-new} >> " +
                             home + "/" + name + ".runs\ni=0\nwhile [ ! -f " + home + "/" + name +
                             ".go ] && [ $i -lt 1200 ]; do\n  sleep 0.1\n"
                             "  i=$((i + 1))\ndone\n",
                         0755);
        std::string jcf = c.write_file(
            user, name + ".cmd",
            "# @ job_name = " + name + "\n# @ job_type = parallel\n# @ node = 2\n" +
                "# @ tasks_per_node = 1\n# @ checkpoint = yes\n# @ ckpt_dir = " + home +
                "/ckpt\n# @ ckpt_file = " + name + "\n# @ executable = " + script +
                "\n# @ output = " + home + "/" + name + ".out\n# @ error = " + home + "/" + name +
                ".err\n# @ initialdir = " + home +
                "\n# @ shell = /bin/sh\n# @ wall_clock_limit = 00:05:00\n" + extra + "# @ queue\n");
        mztest::Outcome sub;
        std::string job = c.submit(user, jcf, &sub);
        EXPECT_NE("", job) << sub.out << c.logs();
        return job.empty() ? "" : job + ".0";
    }
    // Lets the step's master task end and waits for the step in the
    // history.
    bool finish_step(const std::string &name, const std::string &step) {
        HostCluster &c = *cluster;
        c.write_file("mzuser1", name + ".go", "");
        bool ended = mztest::wait_for([&] { return c.history().count(step) == 1; }, 180000);
        EXPECT_TRUE(ended) << step << " never ended" << c.logs();
        return ended;
    }

    // Every starter's log of the cluster, one after the other.
    std::string starter_logs() const {
        std::string all;
        for (const char *h : HostCluster::host_names) {
            std::string dir = cluster->host_dir(h) + "/log";
            if (DIR *d = opendir(dir.c_str())) {
                while (struct dirent *e = readdir(d))
                    if (std::string(e->d_name).rfind("StarterLog", 0) == 0)
                        all += mztest::read_file(dir + "/" + e->d_name);
                closedir(d);
            }
        }
        return all;
    }

    std::unique_ptr<HostCluster> cluster;
    OverlaidProgram _ifcfg;
    int _vip_port = 0;
    pid_t _vip_pid = -1;
};

TEST_F(QuiescorStepsE2eTest, AParallelStepRunsOnItsVirtualAddressesAndGivesThemBack) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1", home = c.home(user);
    const std::vector<std::string> addresses{"10.79.0.101", "10.79.0.102", "10.79.0.103"};

    std::string first = submit_step("vip1");
    ASSERT_NE("", first);
    // While it runs its owner sees it as a Quiescor step on its virtual
    // addresses: the master's and each machine's.
    mztest::Outcome q;
    bool listed = mztest::wait_for(
        [&] {
            q = c.run(user, "cm", "mzq", {"-l", "-x", first});
            return q.out.find("(VIP=" + addresses[1] + ")") != std::string::npos;
        },
        120000);
    ASSERT_TRUE(listed) << q.out << c.logs();
    EXPECT_NE(std::string::npos, q.out.find("Quiescor Job: yes")) << q.out;
    // The tools know it by its job number times 1000 plus its step number,
    // and its program ran under their wrapper with that id.
    std::string job_number = first.substr(0, first.rfind('.'));
    job_number = job_number.substr(job_number.rfind('.') + 1);
    std::string tools_id = job_number + "000";
    EXPECT_NE(std::string::npos, q.out.find("Quiescor JobID: " + tools_id + "\n")) << q.out;
    EXPECT_NE(std::string::npos, q.out.find("(VIP=" + addresses[0] + ")")) << q.out;
    EXPECT_NE(std::string::npos, q.out.find("VIP=" + addresses[2])) << q.out;
    ASSERT_TRUE(finish_step("vip1", first));
    EXPECT_EQ(int(Step::COMPLETED), c.history()[first].state) << c.logs();
    EXPECT_EQ(tools_id + "\n", mztest::read_file(home + "/ckpt/vip1/jobid"));

    // The file in the checkpoint directory, the owner's: each machine's
    // address, then the master's, on the step's physical network.
    std::string file = home + "/ckpt/vip1/.ckpt_vip.dat";
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st)) << file << c.log("cm", "ScheddLog");
    EXPECT_EQ(c.uid(user), st.st_uid);
    std::vector<std::string> lines = lines_of(mztest::read_file(file));
    ASSERT_EQ(7u, lines.size()) << mztest::read_file(file);
    EXPECT_EQ("MZ_API_VERSION::version=340", lines[0]);
    EXPECT_EQ("STEP_TARN::virtual_ip=" + addresses[2], lines[1]);
    EXPECT_EQ("STEP::step_zpx_count=2", lines[2]);
    EXPECT_EQ("STEP_ZPX::virtual_ip=" + addresses[0] + ":task_instance_count=1", lines[3]);
    EXPECT_EQ("TASK_INSTANCE::task_id=0:task_instance_adapter_count=0", lines[4]);
    EXPECT_EQ("STEP_ZPX::virtual_ip=" + addresses[1] + ":task_instance_count=1", lines[5]);
    EXPECT_EQ("TASK_INSTANCE::task_id=1:task_instance_adapter_count=0", lines[6]);
    std::string schedd = c.log("cm", "ScheddLog");
    EXPECT_NE(std::string::npos,
              schedd.find("Got 3 virtual addresses for network " + std::string(network)))
        << schedd;
    // Each starter mounted its machine's address on the step's network
    // with the server's netmask, and the master's machine the master's.
    std::vector<std::string> calls = lines_of(mztest::read_file(c.dir() + "/ifcfg-calls"));
    std::sort(calls.begin(), calls.end());
    std::vector<std::string> mounted;
    for (const std::string &a : addresses)
        mounted.push_back(std::string(network) + " " + a + " 255.255.255.0");
    EXPECT_EQ(mounted, calls);

    // The pool holds three addresses: the second step runs only on the
    // ones the first gave back.
    std::string second = submit_step("vip2");
    ASSERT_NE("", second);
    ASSERT_TRUE(finish_step("vip2", second));
    EXPECT_EQ(int(Step::COMPLETED), c.history()[second].state) << c.logs();
    std::string again = mztest::read_file(home + "/ckpt/vip2/.ckpt_vip.dat");
    EXPECT_NE(std::string::npos, again.find("STEP_TARN::virtual_ip=" + addresses[2])) << again;
    EXPECT_NE(std::string::npos, again.find("STEP_ZPX::virtual_ip=" + addresses[0])) << again;
}

// A step its owner cancels is ended by the tools' halt: its program is told
// to end (the halt's SIGTERM, which it notes), the step ends removed, and
// its addresses go back to the pool. The halt ends that job on the step's
// machine only: a program of the owner's outside the cluster's hosts that
// carries the same tools' job id (as a job of another cluster on this
// kernel does: each numbers its jobs from 1) runs on.
TEST_F(QuiescorStepsE2eTest, ACancelledStepIsHaltedByTheTools) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1", home = c.home(user);
    std::string step = submit_step("halt1");
    ASSERT_NE("", step);
    std::string job_number = step.substr(0, step.rfind('.'));
    job_number = job_number.substr(job_number.rfind('.') + 1);
    const std::string tools_id = job_number + "000";
    // Running: its program wrote its host.
    ASSERT_TRUE(
        mztest::wait_for([&] { return !mztest::read_file(home + "/halt1.out").empty(); }, 120000))
        << c.logs();
    const std::string stranger_out = home + "/stranger.ended";
    pid_t stranger = fork();
    if (stranger == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(c.gid(user)) != 0 || setuid(c.uid(user)) != 0)
            _exit(125);
        std::string script = "trap 'echo told to end > " + stranger_out +
                             "; exit 0' TERM\nwhile :; do sleep 0.1; done\n";
        std::string env_id = "QVRS_JOBID=" + tools_id;
        char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), script.data(),
                        nullptr};
        char *envp[] = {env_id.data(), const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        execve("/bin/sh", argv, envp);
        _exit(127);
    }
    ASSERT_GT(stranger, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            // Still this process's unreaped child: the pid is its own.
            kill(pid, SIGKILL);
            int st = 0;
            waitpid(pid, &st, 0);
        }
    } reap{stranger};
    mztest::Outcome cancel = c.run(user, "cm", "mzcancel", {step});
    EXPECT_EQ(0, cancel.status) << cancel.out;
    ASSERT_TRUE(mztest::wait_for([&] { return c.history().count(step) == 1; }, 180000))
        << step << " never ended" << c.logs();
    EXPECT_EQ(int(Step::REMOVED), c.history()[step].state) << c.logs();
    EXPECT_EQ("told to end\n", mztest::read_file(home + "/halt1.ended")) << c.logs();
    // The administrator reads in the starters' logs that the tools were
    // asked to halt the step's job, and the program was not signalled.
    std::string starters = starter_logs();
    EXPECT_NE(std::string::npos,
              starters.find("Sending mz_qvrs-halt command to quiescor jobid " + tools_id + "."))
        << starters;
    // The program outside the cluster was not the job's.
    int st = 0;
    EXPECT_EQ(0, waitpid(stranger, &st, WNOHANG)) << "the other host's program ended";
    EXPECT_EQ("", mztest::read_file(stranger_out));
    EXPECT_EQ(std::string::npos, starters.find("to the master task process")) << starters;
    // The next step gets the three addresses again.
    std::string next = submit_step("halt2");
    ASSERT_NE("", next);
    ASSERT_TRUE(finish_step("halt2", next));
    EXPECT_EQ(int(Step::COMPLETED), c.history()[next].state) << c.logs();
}

// A step its owner checkpoints and holds (mzckpt -u), then releases,
// starts again from its checkpoint, where its first run's execute
// directory and executable still are.
TEST_F(QuiescorStepsE2eTest, AStepCheckpointedAndHeldRestartsFromItsCheckpoint) {
    HostCluster &c = *cluster;
    const std::string user = "mzuser1", home = c.home(user);
    std::string tool = c.bin() + "/mz_qvrs-checkpoint";
    mztest::TestCluster::write_file(
        tool,
        mztest::read_file(std::string(MIROZ_SOURCE_DIR "/platform/quiescor/mz_qvrs-checkpoint")));
    chmod(tool.c_str(), 0755);
    // Its executable is staged into a directory of its own, which every
    // machine sees: the restart finds the first run's copy there.
    std::string exec_dir = home + "/ckx";
    ASSERT_EQ(0, mkdir(exec_dir.c_str(), 0700));
    ASSERT_EQ(0, chown(exec_dir.c_str(), c.uid(user), gid_t(-1)));
    std::string step = submit_step("ck1", "# @ ckpt_execute_dir = " + exec_dir + "\n");
    ASSERT_NE("", step);
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(home + "/ck1.runs") == "new\n"; }, 120000))
        << c.logs();
    mztest::Outcome ck = c.run(user, "cm", "mzckpt", {"-u", step});
    EXPECT_EQ(0, ck.status) << ck.out << c.logs();
    mztest::Outcome q;
    bool held = mztest::wait_for(
        [&] {
            q = c.run(user, "cm", "mzq", {step});
            return q.out.find(" H ") != std::string::npos;
        },
        60000);
    EXPECT_TRUE(held) << q.out << c.logs();
    mztest::Outcome rel = c.run(user, "cm", "mzhold", {"-r", step});
    EXPECT_EQ(0, rel.status) << rel.out;
    std::string image = home + "/ckpt/ck1/ckpt_0";
    EXPECT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(home + "/ck1.runs") == "new\n" + image + "\n"; }, 120000))
        << mztest::read_file(home + "/ck1.runs") << c.logs();
    ASSERT_TRUE(finish_step("ck1", step));
    EXPECT_EQ(int(Step::COMPLETED), c.history()[step].state) << c.logs();
    // The restart took the executable the first run left (no 2512-939
    // refusal, nor another of its kind) and left no copy of the new one.
    std::string starters = starter_logs();
    EXPECT_EQ(std::string::npos, starters.find("2512-9")) << starters;
    EXPECT_EQ(0, access((exec_dir + "/ck1.sh").c_str(), F_OK));
    EXPECT_NE(0, access((exec_dir + "/ck1.sh.tmp").c_str(), F_OK));
}

}  // namespace
