// The shared cluster of the end-to-end tests: a central manager "cm" and
// three execute hosts "ex1", "ex2", "ex3", each in network and host-name
// namespaces of its own (testing/NetHosts.h), with a private munged, the
// programs in one bin folder, per-host directories and configuration, and
// a private /etc (an overlay on the whole directory, testing/PrivateEtc.h)
// that names the hosts and holds the test accounts "mzuser1" and "mzuser2"
// (homes in the scratch directory) and, when the machine has none, the
// product's account "miroz". Every host is started the way an
// administrator starts one: its own Miroz_master, which on "cm" starts the
// negotiator and the schedd and on each execute host a startd.
//
// Use it through the fixture, which gives every TEST_F a started cluster:
//
//     class MyE2eTest : public mztest::ClusterTest {
//       protected:
//         mztest::HostCluster::Options options() const override {
//             mztest::HostCluster::Options o;              // only where it matters
//             o.scheduler = "BACKFILL";
//             o.exec_stanzas[0] = "  class = default(2) long(1)\n";
//             o.admin_extra = "long: type = class\n  wall_clock_limit = 01:00:00\n";
//             o.config_extra["cm"] = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
//             return o;
//         }
//     };
//     TEST_F(MyE2eTest, Something) {
//         mztest::HostCluster &c = *cluster;
//         std::string script = c.write_file("mzuser1", "job.sh", "#!/bin/sh\nhostname\n", 0755);
//         std::string jcf = c.write_job("mzuser1", "job", script);  // ~mzuser1/job.cmd, job.out
//         std::string job = c.submit("mzuser1", jcf);          // "cm.1", or "" (see the log)
//         ASSERT_TRUE(c.wait_history(1, 120000)) << c.logs();
//         EXPECT_EQ(int(Step::COMPLETED), c.history()[job + ".0"].state);
//         mztest::Outcome q = c.run("mzuser1", "cm", "mzq", {"-l"});
//     }
//
// What a test has at hand (hosts by name; users by account name, "root"
// too): run() a command as a user on a host (exit status and output, with
// a bounded wait); write_file() and write_job() (a one-step job command
// file) into a user's home; submit(); history() and wait_history() (the
// schedd's job history); log(), wait_log() and logs() (every log of every
// host, for failure messages); mails() a host sent; kill_daemon() with a
// signal, which waits until the master has started it again; stop_master()
// (SIGTERM, or another signal) and start_master(); processes() of a user
// and processes_named() of a program on a host (a host's starters, one per
// step it runs, are processes_named(host, "Miroz_starter")); and
// sanitizer_reports() (the masters' outputs, which their daemons share,
// and the commands'), which the fixture checks at teardown.
//
// Why a cluster per test and no shared one per program: ctest runs every
// TEST of a program in a process of its own (gtest_discover_tests), so a
// cluster kept for the program would serve one test anyway, while a reset
// between tests (jobs, history, fair share, restarted daemons) would be
// slower than a fresh start and could leak one test's state into the next.
// Start-up is bounded and waits for events only: the negotiator's
// "MIROZ_NEGOTIATOR STARTING UP", the schedd's "init_wakeup_timers:" and the
// negotiator's "Marking startd available in machine object for <host>" for
// every execute host.
//
// The addresses (10.79.0.1-4) live in the cluster's own network namespaces,
// which are anonymous: two test programs running at once each have their
// own and do not meet. The ports, the Unix sockets (per-host COMM), the
// accounts (in the process's own /etc) and the scratch directory are per
// process too. A process runs one cluster at a time (one /etc overlay).
//
// By default every execute host runs one step of class "default" at a
// time, the negotiator cycles with Min_CM_cycle_delay 1 and
// Max_CM_cycle_delay 5, and the daemons log at D_FULLDEBUG. A test file
// named <Name>_e2e_test.cpp in platform/testing is built and registered
// with the label e2e by itself, and run by scripts/test.sh.
//
// Teardown (stop(), also when a test failed half-way): every master gets
// SIGTERM and a bounded wait, whatever still runs in a host's namespaces is
// killed, the namespaces and the /etc overlay go, then munged and the
// scratch directory. Should the test process die without that (a crash, a
// ctest time-out), a watchdog (testing/ClusterWatchdog.h) does the same.
// Skipped, with the reason, where the namespaces cannot be made (not root,
// no ip/nsenter/unshare, no overlay).
#ifndef TESTING_HOSTCLUSTER_H
#define TESTING_HOSTCLUSTER_H

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/spool/JobHistoryReader.h"
#include "testing/ClusterWatchdog.h"
#include "testing/MzTestCluster.h"
#include "testing/NetHosts.h"
#include "testing/RunCommand.h"

namespace mztest {

// What a test may choose about its cluster (HostCluster::Options).
struct HostClusterOptions {
    // SCHEDULER_TYPE: "" for the default scheduler, or "BACKFILL".
    std::string scheduler;
    // The lines of each execute host's machine stanza (ex1, ex2, ex3).
    std::array<std::string, 3> exec_stanzas{"  class = default(1)\n", "  class = default(1)\n",
                                            "  class = default(1)\n"};
    // More administration file stanzas (classes, users, groups).
    std::string admin_extra;
    // More configuration lines per host ("cm", "ex1", ...; "*": every host).
    std::map<std::string, std::string> config_extra;
    int min_cycle_delay = 1;
    int max_cycle_delay = 5;
    // The ordinary accounts that own the test jobs.
    std::vector<std::string> users{"mzuser1", "mzuser2"};
};

class HostCluster {
  public:
    using Options = HostClusterOptions;

    // One step's record in the schedd's job history.
    struct HistoryRecord {
        std::string step;  // "cm.1.0"
        int state = -1;    // Step::COMPLETED, ...
        int completion_code = 0;
    };

    static constexpr const char *host_names[] = {"cm", "ex1", "ex2", "ex3"};
    static constexpr size_t host_count = 4;

    explicit HostCluster(Options o = Options()) : _options(std::move(o)), _masters(host_count) {}
    ~HostCluster() { stop(); }
    HostCluster(const HostCluster &) = delete;
    HostCluster &operator=(const HostCluster &) = delete;

    // Whether a cluster can be made here; false with the reason otherwise.
    static bool can_run(std::string &why);

    // Makes what the machine must allow: the private mount namespace, the
    // hosts' namespaces and links, the private /etc with the accounts, the
    // directories, the programs' folder and the configuration. False, with
    // the reason, when the machine does not allow it (the test is skipped).
    bool make(std::string &why);

    // Starts munged and every host's master, and waits until the negotiator
    // and the schedd run and every startd is known to the negotiator. False
    // when a piece did not come up in time (logs() says why).
    bool start(int timeout_ms = 90000);

    // What went wrong in make_*() or start() beyond the logs.
    const std::string &failure() const { return _failure; }

    // Stops everything (see the header comment); what went wrong on the
    // way (a master that did not end on SIGTERM, sanitizer reports: see
    // sanitizer_reports()), "" when all ended clean.
    std::string stop();

    // --- hosts, users and files ---------------------------------------

    static size_t host_index(const std::string &host);
    std::string dir() const { return _base.dir(); }
    std::string host_dir(const std::string &host) const { return _base.dir() + "/" + host; }
    std::string config(const std::string &host) const { return host_dir(host) + "/config"; }
    std::string admin_file() const { return _base.admin_file(); }
    std::string bin() const { return _base.dir() + "/bin"; }
    const std::vector<std::string> &users() const { return _options.users; }
    uid_t uid(const std::string &user) const { return account(user).uid; }
    gid_t gid(const std::string &user) const { return account(user).gid; }
    std::string home(const std::string &user) const { return account(user).home; }

    // Writes text to <home of user>/<name> (relative to the home, or an
    // absolute path), owned by the user; returns the path.
    std::string write_file(const std::string &user, const std::string &name,
                           const std::string &text, mode_t mode = 0644) const;

    // Writes <home>/<name>.cmd, a job command file of one step named name
    // that runs executable (with keyword lines such as
    // "# @ arguments = a b\n" before its queue line), its output and error
    // in <home>/<name>.out and .err, from the home directory, for at most
    // five minutes; returns the path.
    std::string write_job(const std::string &user, const std::string &name,
                          const std::string &executable, const std::string &keywords = "") const;

    // --- commands ---------------------------------------------------------

    // Runs program ("mzq": from the bin folder; or an absolute path) with
    // args as user on host, from the user's home, with the host's
    // configuration, and waits at most timeout_ms (then kills it: status
    // -1, and the output says so).
    Outcome run(const std::string &user, const std::string &host, const std::string &program,
                const std::vector<std::string> &args = {}, int timeout_ms = 60000) const;

    // Submits the job command file as user on host; the job's id ("cm.3"),
    // or "" when mzsubmit failed (its output in *out when given).
    std::string submit(const std::string &user, const std::string &jcf, Outcome *out = nullptr,
                       const std::string &host = "cm") const;
    // The job id in mzsubmit's answer ("... job \"cm.3\" has been submitted").
    static std::string job_id_of(const std::string &text);

    // --- history ----------------------------------------------------------

    // Every record of the schedd's job history, in file order.
    std::vector<HistoryRecord> history_records() const;
    // The history by step id (the last record of a step wins).
    std::map<std::string, HistoryRecord> history() const;
    // Calls fn with each record's job and step.
    void for_each_history(const std::function<void(Job &, Step &)> &fn) const;
    // Waits at most timeout_ms until the history holds at least n records.
    bool wait_history(size_t n, int timeout_ms) const;

    // --- logs -------------------------------------------------------------

    // A log of host's LOGDIR ("CMLog", "ScheddLog", "StartLog", "MasterLog",
    // "StarterLog.<pid>").
    std::string log(const std::string &host, const std::string &name) const;
    bool wait_log(const std::string &host, const std::string &name, const std::string &text,
                  int timeout_ms) const;
    // How many times text is in the log.
    size_t count_in_log(const std::string &host, const std::string &name,
                        const std::string &text) const;
    // Every host's master.out and logs (the last 40000 characters of each),
    // for a failure message.
    std::string logs() const;

    // The mails host's daemons sent (MAIL_DROP_DIR), oldest first by name.
    std::vector<std::string> mails(const std::string &host) const;

    // --- daemons and processes ------------------------------------------

    // The pid of the latest start of a daemon ("Miroz_schedd") by host's
    // master; 0 before its first start.
    pid_t daemon_pid(const std::string &host, const std::string &program) const;
    size_t daemon_starts(const std::string &host, const std::string &program) const;

    // Sends sig to the daemon on host and waits until its master has started
    // it again and the new one is up (its start-up line in its log once
    // more). False when it was not running or did not come back in time.
    bool kill_daemon(const std::string &host, const std::string &program, int sig,
                     int timeout_ms = 60000) const;

    // Stops host's master with SIGTERM (it stops its daemons), or kills it
    // with another signal (SIGKILL: its daemons stay), and waits for its
    // end: its wait status, or -1 when it did not end in time (it is then
    // killed) or was not running.
    int stop_master(const std::string &host, int timeout_ms = 60000, int sig = SIGTERM);
    // Starts host's master again and waits until its daemons are up again
    // (on "cm" the negotiator and the schedd, elsewhere the startd).
    bool start_master(const std::string &host, int timeout_ms = 90000);
    Child *master(const std::string &host) { return _masters[host_index(host)].get(); }

    // The processes of a program ("Miroz_starter", the first 15 characters
    // of its name as /proc/<pid>/comm has them) that run on host.
    std::vector<pid_t> processes_named(const std::string &host, const std::string &program) const;

    // The processes whose real user is user that run on host (in its
    // network namespace).
    std::vector<pid_t> processes(const std::string &user, const std::string &host) const;

    // Host's network namespace as /proc names it ("net:[4026532...]"), ""
    // once the cluster is stopped; and every process in it.
    std::string net_namespace(const std::string &host) const;
    static std::vector<pid_t> processes_in(const std::string &net_namespace);
    pid_t munged_pid() { return _base.munged() ? _base.munged()->pid() : 0; }

    // The sanitizer reports in the hosts' master.out files and in what the
    // commands run() ran printed, "" when none.
    std::string sanitizer_reports() const;

    static size_t count_of(const std::string &text, const std::string &what);

  private:
    struct Account {
        std::string name;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string home;
    };

    static std::string bin_dir() { return MIROZ_BINARY_DIR; }
    static std::string master_program() { return bin_dir() + "/master/Miroz_master"; }

    const Account &account(const std::string &user) const;

    bool make_accounts(std::string &why);

    // The programs, in one folder: the masters start the daemons from
    // there, the starters run their helpers from it, the tests the commands.
    void make_bin() const;

    bool make_host(size_t i, std::string &why);

    // Every host in the administration file; the execute hosts with their
    // stanzas' lines.
    void write_admin() const;

    bool spawn_master(size_t i);

    // What a daemon logs once it is up, and in which log.
    static void up_mark(const std::string &program, std::string &log_name, std::string &mark);

    // The master writes its daemons' starts to the terminal (-t) and to its log.
    std::string master_text(const std::string &host) const;

    static std::string tail(const std::string &title, const std::string &text);

    static std::vector<pid_t> all_pids();
    // The process's network namespace ("net:[4026532...]"), "" when gone.
    static std::string ns_of(pid_t pid);
    static long real_uid(pid_t pid);
    // Alive and not yet a zombie.
    static bool alive(pid_t pid);

    // Kills what still runs in the hosts' namespaces (steps, starters,
    // daemons a master left), leaving the namespaces' holders.
    void sweep_namespaces();
    // Whether pid is one of this cluster's live namespace holders.
    bool is_holder(pid_t pid) const;

    Options _options;
    TestCluster _base;  // scratch directory, ports, munged
    NetHosts _hosts;
    ClusterWatchdog _watchdog;
    std::vector<Account> _accounts;
    std::vector<std::unique_ptr<Child>> _masters;
    int _startd_port = 0;
    std::string _failure;
    mutable std::string _command_reports;
    bool _stopped = false;
    std::string _reports;
};

// A started HostCluster for every test (see the header comment); override
// options() where the defaults do not fit.
class ClusterTest : public ::testing::Test {
  protected:
    virtual HostCluster::Options options() const { return HostCluster::Options(); }

    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<HostCluster> cluster;
};

}  // namespace mztest

#endif
