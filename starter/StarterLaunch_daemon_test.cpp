// A serial step launched by the real starter program as its owner: the
// step arrives from a fake startd (JobStepCmd, 128; the startd's side lives
// in the test and records the status reports), the executable comes from
// the schedd's starter data service (59, served by a schedd in the test
// process from its spool), and the starter runs the set-up sequence:
// prolog, identity checks, execute directory, user environment prolog,
// mzcheckpriv, then the user's program. Runs as root only (the starter
// switches identities); the owner is "nobody", the product user "daemon".
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/DaemonNames.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/QdDaemon.h"
#include "schedd/QdJob.h"
#include "schedd/QdStep.h"
#include "schedd/ScheddCommands.h"
#include "schedd/ScheddStep.h"
#include "testing/MzTestCluster.h"

namespace {

// Runs the starter program as a child process and checks what it leaves behind: output files, log,
// mail, prolog traces and the status reports it sends. The fixture plays both peers: start()
// writes the configuration and opens the schedd's and the startd's listeners, make_jobs() builds
// the same step once for each side, and run() starts a starter, waits for its pid and hands it the
// job. Received is the state shared between the startd's handlers and the test, so it is locked. A
// test calls start() first, then run(make_jobs(spec)), then ended(), and reads reports and files
// after that.
const std::string starter_bin = MIROZ_BINARY_DIR "/starter/Miroz_starter";
const std::string aux_dir = MIROZ_BINARY_DIR "/auxiliary";

struct Report {
    int state;
    int exit_status;
    std::string messages;
};

// Filled by the command handlers of the fake startd while the test polls it. The getters return
// copies made under the lock, so a caller can walk the result while more reports arrive. Code that
// touches the vectors directly has to hold m itself.
struct Received {
    std::mutex m;
    std::vector<int> pids;
    std::vector<Report> reports;
    std::vector<int> get_pids() {
        std::lock_guard<std::mutex> l(m);
        return pids;
    }
    std::vector<Report> get_reports() {
        std::lock_guard<std::mutex> l(m);
        return reports;
    }
};

class AvailableIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    // Takes the one integer of the announcement and sends no answer. When the read fails nothing
    // is recorded, so run() keeps waiting until its own time limit. The Received it fills is the
    // one start() gives to the startd's Listener.
    void do_command() override {
        int pid = 0;
        _result = _stream->route(pid);
        if (!_result) return;
        Received *r = static_cast<Received *>(driverArgument());
        std::lock_guard<std::mutex> l(r->m);
        r->pids.push_back(pid);
    }
};

class StatusIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    // Reads the step id and the status, records the report and then answers 1. The report is
    // stored before the answer goes out, so a starter that has its answer can rely on the report
    // being visible to the test. The id is read only to move the stream on to the status.
    void do_command() override {
        string id;
        Status *st = new Status();
        st->get_ref("test");
        // The fields are read through st after the decode, so this relies on route_decode filling
        // the object that e already points to.
        Element *e = st;
        _result = _stream->route(id) && Element::route_decode(*_stream, e);
        if (_result) {
            Received *r = static_cast<Received *>(driverArgument());
            std::string msgs;
            // The messages are joined without a separator, which is enough for the tests because
            // they search the text for a fragment.
            for (int i = 0; i < st->messages.size(); i++) msgs += st->messages[i].data();
            {
                // The inner block ends the lock before the answer is sent, so a slow peer cannot
                // hold up a test thread that polls the reports.
                std::lock_guard<std::mutex> l(r->m);
                r->reports.push_back({st->state_code, st->exit_status, msgs});
            }
            _stream->encode();
            int one = 1;
            _result = _stream->route(one) && _stream->endofrecord(TRUE);
        }
        st->rel_ref("test");
    }
};

// An outbound command whose whole exchange is a function given by the test. The body writes the
// request, reads any answer and returns nonzero on success; that value becomes the transaction's
// result.
class RawOut : public OutboundTransAction {
  public:
    RawOut(int code, std::function<int(MzStream &)> body)
        : OutboundTransAction(code, MZ_SOCKET_STREAM), _body(std::move(body)) {
        setRouteLevels(4, 5);
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override { _result = _body(*_stream); }
    int reInit(int) override { return 0; }
    // Sets done whether or not the body succeeded. A waiter learns only that the exchange is over;
    // whether it worked shows in what the body stored, such as the answer in run().
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    // Atomic because the test polls it while the transaction is handled elsewhere.
    std::atomic<int> done{0};

  private:
    std::function<int(MzStream &)> _body;
};

// What a step of the test is made of.
struct StepSpec {
    // Becomes the job number on both sides and part of the spool file's name, so steps that share
    // a fixture need different numbers.
    int number = 1;
    // Empty selects the fixture's own directory, which belongs to the owner.
    std::string iwd;
    std::string input = "/dev/null";
    // Output and error name the same file by default, so a plain step exercises the shared-file
    // case and its standard error can be found in out.txt.
    std::string output = "out.txt";
    std::string error = "out.txt";
    std::string shell;
    std::string args;
    std::string script = "#!/bin/sh\necho hello\n";
    // A negative value selects the ids of nobody. Zero is a real value here: the refused root step
    // depends on it.
    int uid = -1, gid = -1;
    std::string user = "nobody";
    int notification = StepVars::NOTIFY_NEVER;
    int credential_flags = 0;
};

class StarterLaunchTest : public ::testing::Test {
  protected:
    // Googletest runs TearDown even when this skips or fails part way, which is why the pointers
    // start as null and TearDown checks those it calls through.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the starter switches identities: root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw) {
            owner_uid = int(pw->pw_uid);
            owner_gid = int(pw->pw_gid);
        }
        if (!pw || owner_uid == 0 || !getpwnam("daemon"))
            GTEST_SKIP() << "needs the accounts nobody and daemon";
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        for (const char *d : {"comm", "execute", "prolog"}) {
            std::string p = cluster.dir() + "/" + d;
            mkdir(p.c_str(), 0700);
            // The mode given to mkdir is cut by the umask, while chmod sets it exactly. The
            // directories must be open to every user because processes of other identities create
            // files in them; the prolog, for example, writes its trace as daemon.
            chmod(p.c_str(), 01777);
        }
        iwd = cluster.dir() + "/iwd";
        mkdir(iwd.c_str(), 0755);
        // The program runs as nobody and creates its output here, so the directory has to belong
        // to that user.
        ASSERT_EQ(0, chown(iwd.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    }
    // Starters are killed first, so none is still talking to the listeners while they are taken
    // down. Jobs leave the daemon before it is deleted, and each gives up the reference
    // make_jobs() took. theConfig points at a member of the fixture and must be cleared before
    // that member is destroyed.
    void TearDown() override {
        for (pid_t p : stray) kill(p, SIGKILL);
        if (listener) {
            listener->stop();
            delete listener;
        }
        for (QdJob *j : schedd_jobs) {
            daemon->deleteJob(j);
            j->rel_ref("test");
        }
        if (here) here->rel_ref("test");
        delete daemon;
        delete table;
        delete startd_listener;
        delete startd_table;
        MzNetProcess::theConfig = nullptr;
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }

    std::string comm() const { return cluster.dir() + "/comm"; }
    std::string log_of(int pid) const {
        return cluster.dir() + "/log/StarterLog." + std::to_string(pid);
    }
    std::string log(int pid) const { return mztest::read_file(log_of(pid)); }

    // The configuration, the schedd's service and the fake startd.
    void start(const std::string &extra = "") {
        // The extra lines go last, each ended by its own newline. A test that names prolog scripts
        // here knows their paths from cluster.dir() before calling start().
        cluster.write_config(
            "STARTER_DEBUG = D_STARTER D_FULLDEBUG\nPOLLING_FEQUENCY = 1\n"
            "BIN = " +
            aux_dir + "\nMIROZ_USER = daemon\n" + extra);
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        daemon = new QdDaemon();
        MzNetProcess::theConfig = &config;
        daemon->init_params();
        here = new MzMachine(string(cluster.host().c_str()));
        here->get_ref("test");
        table = new CommandTable();
        registerScheddCommands(table);
        listener = new Listener(table);
        info.port = cluster.port("SCHEDD_PORT");
        ASSERT_EQ(0, listener->startStream(&info, 1));
        startd_table = new CommandTable();
        startd_table->registerCommand(MZ_CMD_AVAILABLE_STARTER, "AvailableStarter",
                                      CommandDriver<AvailableIn>::run);
        startd_table->registerCommand(MZ_CMD_JOB_STATUS, "JobStatus", CommandDriver<StatusIn>::run);
        startd_unix =
            std::make_unique<UnixListenInfo>((comm() + "/" + StartdUnixStreamFileName).c_str());
        // The startd's socket has to be listening before run() starts a starter, because the
        // starter announces itself there. The Listener gets &received, which is what the handlers
        // find as their driver argument.
        startd_listener = new Listener(startd_table, &received);
        ASSERT_EQ(0, startd_listener->startUnixStream(startd_unix.get()));
    }

    // The schedd's job of the step (its executable in the spool), and the
    // job the startd hands the starter.
    Job *make_jobs(const StepSpec &s) {
        QdJob *q = new QdJob();
        q->schedd_host = cluster.host().c_str();
        q->number = s.number;
        q->queue_key = s.number;
        q->credential()->user_name = s.user.c_str();
        q->credential()->uid = s.uid >= 0 ? s.uid : owner_uid;
        q->credential()->gid = s.gid >= 0 ? s.gid : owner_gid;
        q->credential()->group_name = "from-schedd";
        QdStep *qs = new QdStep();
        qs->number = 0;
        q->addStep(qs);
        q->get_ref("test");
        EXPECT_EQ(0, daemon->insertJob(q, 0));
        schedd_jobs.push_back(q);
        std::string id = cluster.host() + "." + std::to_string(s.number) + ".0";
        // Looks the step up by the name the starter will use, for example <host>.11.0 for number
        // 11, which also proves that insertJob made it findable. The lookup takes a reference
        // under the name "test", released below once the machine list is set.
        ScheddStep *r = daemon->findStep(string(id.c_str()), "test");
        EXPECT_NE(nullptr, r);
        if (r) {
            r->machines = new MzMachine *[1] { here };
            r->machineCount = 1;
            r->rel_stepRef("test");
        }
        char name[64];
        // The number is padded to six digits: step 11 is read from /spool/job000011.ickpt.0.
        snprintf(name, sizeof name, "/spool/job%06d.ickpt.0", s.number);
        mztest::TestCluster::write_file(cluster.dir() + name, s.script);

        Job *j = new Job;
        j->schedd_host = cluster.host().c_str();
        j->number = s.number;
        j->name = "launch";
        Credential *c = new Credential;
        c->user_name = s.user.c_str();
        c->uid = s.uid >= 0 ? s.uid : owner_uid;
        c->gid = s.gid >= 0 ? s.gid : owner_gid;
        c->flags = s.credential_flags;
        j->setCredential(c);
        JobStep *st = new JobStep;
        st->number = 0;
        st->name = "first";
        st->job_type = 0;
        st->umask = "022";
        StepVars &v = st->vars;
        // The expression picks between two existing strings, so the pointer from c_str() stays
        // valid for the assignment.
        v.initial_dir = (s.iwd.empty() ? iwd : s.iwd).c_str();
        v.input = s.input.c_str();
        v.output = s.output.c_str();
        v.error = s.error.c_str();
        v.shell = s.shell.c_str();
        v.step_class = "small";
        v.notification = s.notification;
        Node *node = new Node;
        Task *t = new Task;
        // Nothing in the test creates this path. The contents come from the spool file, and only
        // the last component survives as the name of the staged copy, job.sh in the execute
        // directory.
        t->vars.executable = "/home/nobody/job.sh";
        t->vars.exec_args = s.args.c_str();
        TaskInstance *ti = new TaskInstance;
        ti->task_id = 0;
        ti->machine_name = cluster.host().c_str();
        t->addInstance(ti);
        node->addTask(t);
        st->addNode(node);
        j->addStep(st);
        j->get_ref("test");
        return j;
    }

    // Starts a starter, waits for its announcement and hands it job; the
    // starter's pid, or -1.
    int run(Job *job) {
        // Counted before the starter is launched, so an announcement that comes at once is still
        // seen as new. Earlier pids stay in the list when a test runs several starters.
        size_t before = received.get_pids().size();
        mztest::Child *c = cluster.start(starter_bin, {"-p", "195", "-c", comm()});
        if (!c) return -1;
        // Registered before the wait, so TearDown ends the starter even if it never announces
        // itself.
        stray.push_back(c->pid());
        starter = c;
        if (!mztest::wait_for([&] { return received.get_pids().size() > before; }, 10000))
            return -1;
        int pid = received.get_pids().back();
        // Each starter listens on a socket named after its own pid: pid 4711 gives
        // <comm>/.4711_startd_sun.
        std::string path = comm() + "/." + std::to_string(pid) + "_startd_sun";
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        // A value no starter is expected to send, so a missing answer cannot pass for the 1
        // checked below.
        int answer = INT_MIN;
        // The job fills one record and the answer comes in the next. After endofrecord the stream
        // is switched to decoding, and skiprecord has to step to the new record before the integer
        // can be read.
        RawOut *tx = new RawOut(MZ_CMD_JOB_STEP, [&](MzStream &s) {
            if (!Element::route_encode(s, job) || !s.endofrecord(TRUE)) return 0;
            s.decode();
            return int(s.skiprecord() && s.route(answer));
        });
        // The test's own reference keeps tx alive until done has been read, whatever the queue
        // does with the transaction when it is finished.
        tx->get_ref("test");
        q->enQueue(tx, nullptr);
        mztest::wait_for([&] { return tx->done.load() != 0; }, 7000);
        tx->rel_ref("test");
        q->rel_ref("test");
        job->rel_ref("test");
        EXPECT_EQ(1, answer);
        return pid;
    }

    // Waits for the starter to end; its exit status, or -1.
    int ended() {
        if (!starter || !starter->wait_exit(30000)) return -1;
        return WIFEXITED(starter->wait_status()) ? WEXITSTATUS(starter->wait_status()) : -1;
    }

    // The last report of the startd (state -1 when none came).
    Report last() {
        std::vector<Report> r = received.get_reports();
        return r.empty() ? Report{-1, 0, ""} : r.back();
    }

    // Declared first and so destroyed last: the test directory outlives the other members.
    mztest::TestCluster cluster;
    MzConfig config;
    QdDaemon *daemon = nullptr;
    MzMachine *here = nullptr;
    CommandTable *table = nullptr;
    Listener *listener = nullptr;
    InetListenInfo info;
    CommandTable *startd_table = nullptr;
    Listener *startd_listener = nullptr;
    std::unique_ptr<UnixListenInfo> startd_unix;
    Received received;
    std::vector<QdJob *> schedd_jobs;
    std::vector<pid_t> stray;
    // The starter of the latest run(), which is the one ended() waits for. A loop of steps has to
    // call ended() before the next run().
    mztest::Child *starter = nullptr;
    std::string iwd;
    int owner_uid = -1, owner_gid = -1;
};

// Picks the "var NAME=value" lines out of the program's mixed output and skips the rest. The split
// is at the first '=', so a value may contain more of them. In "var MIROZ_STEP_TYPE=SERIAL" the
// sign is at 19, which gives the 15 characters from position 4 as the name.
std::map<std::string, std::string> variables_of(const std::string &text) {
    std::map<std::string, std::string> vars;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos && line.compare(0, 4, "var ") == 0)
            vars[line.substr(4, eq - 4)] = line.substr(eq + 1);
    }
    return vars;
}

// Runs one step end to end and checks it from four sides: what the program saw, which files it
// left, what the startd was told and what the log says.
TEST_F(StarterLaunchTest, ASerialStepRunsAsItsOwnerWithTheJobVariablesAndNoStarterDescriptor) {
    start();
    StepSpec s;
    s.number = 11;
    s.args = "one two";
    // The program reports its identity, its variables, its arguments and
    // every descriptor it has beyond the standard three; it writes on
    // standard error too, which goes into the same file.
    s.script =
        "#!/bin/sh\n"
        "echo \"uid=$(id -u) gid=$(id -g) args=$*\"\n"
        "for v in MIROZBATCH MIROZ_STEP_ID MIROZ_STEP_TYPE MIROZ_STEP_ACCT MIROZ_STEP_OWNER "
        "MIROZ_STEP_NAME MIROZ_JOB_NAME MIROZ_STEP_INITDIR MIROZ_STEP_OUT MIROZ_STEP_CLASS USER "
        "HOME PWD; do\n"
        "  eval \"echo var $v=\\${$v-unset}\"\n"
        "done\n"
        "ls -l /proc/$$/fd/ > fds.txt\n"
        "echo to-stderr >&2\n"
        "exit 3\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    // Zero although the script ends with exit 3: the program's status belongs in the report,
    // checked at the end.
    EXPECT_EQ(0, ended()) << log(pid);
    std::string out_path = iwd + "/out.txt";
    struct stat st;
    ASSERT_EQ(0, stat(out_path.c_str(), &st)) << log(pid);
    EXPECT_EQ(uid_t(owner_uid), st.st_uid);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string out = mztest::read_file(out_path);
    EXPECT_NE(std::string::npos, out.find("uid=" + std::to_string(owner_uid) +
                                          " gid=" + std::to_string(owner_gid) + " args=one two\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("to-stderr\n")) << out;

    std::string id = cluster.host() + ".11.0";
    auto vars = variables_of(out);
    // The script prints ${NAME-unset}, which tells a missing variable from an empty one.
    // MIROZ_STEP_ACCT must therefore be set and empty; if it were missing, the text would be
    // "unset" and the comparison would fail.
    const std::map<std::string, std::string> want = {{"MIROZBATCH", "yes"},
                                                     {"MIROZ_STEP_ID", id},
                                                     {"MIROZ_STEP_TYPE", "SERIAL"},
                                                     {"MIROZ_STEP_ACCT", ""},
                                                     {"MIROZ_STEP_OWNER", "nobody"},
                                                     {"MIROZ_STEP_NAME", "first"},
                                                     {"MIROZ_JOB_NAME", "launch"},
                                                     {"MIROZ_STEP_INITDIR", iwd},
                                                     {"MIROZ_STEP_OUT", "out.txt"},
                                                     {"MIROZ_STEP_CLASS", "small"},
                                                     {"USER", "nobody"},
                                                     {"HOME", "/nonexistent"},
                                                     {"PWD", iwd}};
    for (const auto &w : want) EXPECT_EQ(w.second, vars[w.first]) << w.first << "\n" << out;

    // Beyond 0, 1 and 2 the program holds only the shell's own: its script
    // and its saved copy of a standard file.
    std::string fds = mztest::read_file(iwd + "/fds.txt");
    std::istringstream in(fds);
    std::string line;
    int listed = 0;
    while (std::getline(in, line)) {
        // The "total" line that ls prints has no arrow and is passed over.
        size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        ++listed;
        // The descriptor number is the word just before the arrow. With the arrow at 50 and the
        // preceding blank at 47, this takes 2 characters from 48, such as "10".
        std::string fd =
            line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
        if (fd == "0" || fd == "1" || fd == "2") continue;
        EXPECT_TRUE(line.find("/job.sh") != std::string::npos ||
                    line.find(iwd + "/out.txt") != std::string::npos)
            << line << "\n"
            << fds;
    }
    // Without this, an empty or missing fds.txt would pass, since the loop above would have had
    // nothing to object to.
    EXPECT_GE(listed, 3) << fds;

    // The staged executable: in the step's execute directory, the owner's.
    std::string exe = cluster.dir() + "/execute/" + id + "/job.sh";
    ASSERT_EQ(0, stat(exe.c_str(), &st));
    EXPECT_EQ(uid_t(owner_uid), st.st_uid);
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // Reports: ready, running, then completed with the program's status.
    std::vector<Report> r = received.get_reports();
    // Only the first two reports and the last have fixed places; others may come between them.
    ASSERT_GE(r.size(), 3u) << log(pid);
    EXPECT_EQ(Status::READY, r[0].state);
    EXPECT_EQ(Status::RUNNING, r[1].state);
    EXPECT_EQ(Status::COMPLETED, r.back().state);
    // The report carries a wait status, with the exit code in the second byte: exit 3 is 3 << 8,
    // or 768.
    EXPECT_EQ(3 << 8, r.back().exit_status);
    std::string text = log(pid);
    EXPECT_NE(std::string::npos, text.find("Prolog not run, no program was specified.\n"));
    EXPECT_LT(text.find("Prolog not run"), text.find("Using execv to start mzcheckpriv program"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Using setpenv to start task, \"/bin/sh -c exec " + cluster.dir() +
                        "/execute/" + id + "/job.sh one two\", for user nobody.\n"))
        << text;
}

TEST_F(StarterLaunchTest, OutputAndErrorNamedAlikeAreOneFileTruncatedOnce) {
    start();
    StepSpec s;
    s.number = 12;
    s.output = "sub/both";
    s.error = "sub/both";
    std::string sub = iwd + "/sub";
    mkdir(sub.c_str(), 0755);
    ASSERT_EQ(0, chown(sub.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    // The old text has 26 bytes and the new output 13, so a file that was not truncated would
    // still show the tail of the old one. It belongs to the owner, like its directory, because the
    // step's files are opened with the owner's rights.
    mztest::TestCluster::write_file(sub + "/both", "old contents that must go\n");
    ASSERT_EQ(0, chown((sub + "/both").c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    s.script = "#!/bin/sh\necho out\necho err >&2\necho out2\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    // The order proves that both descriptors share one file offset. Had the file been opened
    // twice, "err" would have been written over "out" at offset 0, and "out2" would have followed
    // at 4, leaving "err\nout2\n".
    EXPECT_EQ("out\nerr\nout2\n", mztest::read_file(sub + "/both"));
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
}

TEST_F(StarterLaunchTest, TheOwnersCredentialIsFetchedTheStartMailSentAnEmptyErrorFileRemoved) {
    start();
    StepSpec s;
    s.number = 14;
    // The two names differ here, so the error file stays empty and can be removed without touching
    // the output.
    s.output = "o.txt";
    s.error = "e.txt";
    s.notification = StepVars::NOTIFY_START;
    s.credential_flags = 0x1;
    s.script = "#!/bin/sh\necho only-out\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
    EXPECT_EQ("only-out\n", mztest::read_file(iwd + "/o.txt"));
    EXPECT_NE(0, access((iwd + "/e.txt").c_str(), F_OK)) << "the empty error file is removed";
    std::string text = log(pid);
    EXPECT_NE(std::string::npos, text.find("cleanupStdErr: removing " + iwd + "/e.txt.\n"));
    EXPECT_NE(std::string::npos, text.find("Received the credentials of nobody from the Schedd."))
        << text;
    std::string mail;
    // Polls for up to 5 s and counts an empty file as not yet there, so a mail that is still being
    // written is read again. The rfind at position 0 is a prefix test on the file name.
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            if (DIR *d = opendir((cluster.dir() + "/mail").c_str())) {
                while (struct dirent *e = readdir(d))
                    if (std::string(e->d_name).rfind("mail.", 0) == 0)
                        mail = mztest::read_file(cluster.dir() + "/mail/" + e->d_name);
                closedir(d);
            }
            return !mail.empty();
        },
        5000))
        << text;
    EXPECT_NE(std::string::npos, mail.find("nobody")) << mail;
    EXPECT_NE(std::string::npos,
              mail.find("Your job step, \"" + cluster.host() + ".14.0\" has started."))
        << mail;
    EXPECT_NE(std::string::npos, mail.find("NonParallel")) << mail;
}

TEST_F(StarterLaunchTest, PrologsRunInTheirOrderAndTheUserPrologSetsVariables) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    std::string ue = cluster.dir() + "/ue_prolog.sh";
    mztest::TestCluster::write_file(prolog, "#!/bin/sh\n{ id -u; echo \"$MIROZ_STEP_ID\"; } > " +
                                                cluster.dir() + "/prolog/ran\n");
    // Each line tries one case: a good assignment, one with blanks around the sign, an unknown
    // command, another good assignment and a last line without a newline. The bad ones must be
    // logged and passed over without stopping the step or changing FOO.
    mztest::TestCluster::write_file(ue,
                                    "#!/bin/sh\n"
                                    "echo env FOO=bar\n"
                                    "echo env FOO = bar\n"
                                    "echo print x\n"
                                    "echo env BASH_ENV=/nonexistent/rc\n"
                                    "printf 'env LAST=unfinished'\n");
    chmod(prolog.c_str(), 0755);
    chmod(ue.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\nJOB_USER_PROLOG = " + ue + "\n");
    StepSpec s;
    s.number = 13;
    s.script = "#!/bin/sh\necho \"foo=$FOO last=${LAST-unset} rc=$BASH_ENV\"\n";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    // The administrator's prolog ran as the product user and with the job's
    // variables; the user's prolog's variables reached the program.
    std::string ran = mztest::read_file(cluster.dir() + "/prolog/ran");
    // The first line is the uid the prolog ran under, the second the step id from its environment.
    EXPECT_EQ(std::to_string(getpwnam("daemon")->pw_uid) + "\n" + cluster.host() + ".13.0\n", ran);
    EXPECT_EQ("foo=bar last=unset rc=/nonexistent/rc\n", mztest::read_file(iwd + "/out.txt"))
        << log(pid);
    std::string text = log(pid);
    EXPECT_NE(std::string::npos,
              text.find("env command syntax error (expecting id=value) : env FOO = bar\n"))
        << text;
    EXPECT_NE(std::string::npos,
              text.find("Unknown command from user environment prolog: print x\n"));
    // The unfinished line is not treated as a command, so LAST stays unset in the program. Its
    // length is logged: "env " is 4, "LAST=" 5 and "unfinished" 10, together 19.
    EXPECT_NE(std::string::npos, text.find("Command data left in pipe buffer : 19 env LAST"));
    // Positions in the log stand for the order of events: administrator's prolog, user environment
    // prolog, then mzcheckpriv.
    size_t p = text.find("Prolog program, " + prolog + ", started");
    size_t u = text.find("User environment prolog program, " + ue + ", started");
    size_t c = text.find("Using execv to start mzcheckpriv program");
    ASSERT_NE(std::string::npos, p) << text;
    EXPECT_LT(p, u);
    EXPECT_LT(u, c);
    EXPECT_EQ(Status::COMPLETED, last().state) << last().messages << "\n" << log(pid);
}

TEST_F(StarterLaunchTest, RefusedStepsEndRejectedWithTheirReason) {
    std::string prolog = cluster.dir() + "/prolog.sh";
    // The prolog leaves a file behind, and its presence after a refusal tells whether the step was
    // turned down before or after the prolog.
    mztest::TestCluster::write_file(prolog,
                                    "#!/bin/sh\necho x >> " + cluster.dir() + "/prolog/ran\n");
    chmod(prolog.c_str(), 0755);
    start("JOB_PROLOG = " + prolog + "\n");
    std::string secret = cluster.dir() + "/secret";
    mztest::TestCluster::write_file(secret, "root only\n");
    // Only root can read this file. The starter is started as root, so the expected "Permission
    // denied" shows that it opens the step's input as the owner.
    chmod(secret.c_str(), 0600);

    struct Case {
        const char *what;
        std::function<void(StepSpec &)> shape;
        std::string message;
        // False just for root's job, which is refused before any prolog is started; the other
        // cases get past it and fail in later steps of the set-up.
        bool prolog_runs;
    } cases[] = {
        {"root's job",
         [](StepSpec &s) {
             s.user = "root";
             s.uid = 0;
             s.gid = 0;
         },
         "Cannot run a job for root, uid=0, gid=0.", false},
        {"unreadable input", [&](StepSpec &s) { s.input = secret; },
         "Cannot open stdin file. " + secret + ": Permission denied (13)", true},
        {"missing initial directory", [&](StepSpec &s) { s.iwd = cluster.dir() + "/none"; },
         "Cannot open stdout file. " + cluster.dir() + "/none/out.txt: No such file or directory",
         true},
        {"uid that is not the user's", [&](StepSpec &s) { s.uid = owner_uid == 1 ? 2 : 1; },
         "Uid cannot be verified on", true},
    };
    // The cases share one schedd and one spool, so each takes its own number, 20 to 23.
    int number = 20;
    for (const Case &c : cases) {
        // Removes the trace of the previous case, which would otherwise count as a prolog run of
        // this one.
        unlink((cluster.dir() + "/prolog/ran").c_str());
        StepSpec s;
        s.number = number++;
        c.shape(s);
        {
            // Clears the reports so that last() cannot return the rejection of the case before.
            // The lock is taken by hand because the vector is used directly.
            std::lock_guard<std::mutex> l(received.m);
            received.reports.clear();
        }
        int pid = run(make_jobs(s));
        ASSERT_GT(pid, 0) << c.what;
        EXPECT_EQ(0, ended()) << c.what << "\n" << log(pid);
        Report r = last();
        EXPECT_EQ(Status::REJECTED, r.state) << c.what << "\n" << log(pid);
        EXPECT_NE(std::string::npos, r.messages.find(c.message)) << c.what << "\n"
                                                                 << r.messages << "\n"
                                                                 << log(pid);
        EXPECT_EQ(c.prolog_runs, access((cluster.dir() + "/prolog/ran").c_str(), F_OK) == 0)
            << c.what;
        EXPECT_NE(0, access((iwd + "/out.txt").c_str(), F_OK)) << c.what;
    }
}

TEST_F(StarterLaunchTest, AChildThatCannotExecReportsOnceAndEndsWith255) {
    start();
    StepSpec s;
    s.number = 30;
    // The missing shell lets the set-up succeed and makes the failure happen in the child, at its
    // exec. The child has to pass the reason back to the starter, which then rejects the step and
    // itself ends with 0.
    s.shell = "/nonexistent/shell";
    int pid = run(make_jobs(s));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, ended()) << log(pid);
    Report r = last();
    EXPECT_EQ(Status::REJECTED, r.state) << log(pid);
    EXPECT_NE(std::string::npos, r.messages.find("Cannot exec process for program. errno=2"))
        << r.messages;
    EXPECT_NE(std::string::npos,
              r.messages.find("stat check of command \"/nonexistent/shell\" returned errno=2"))
        << r.messages;
    std::string text = log(pid);
    size_t first = text.find("Received startup failure message from child starter");
    ASSERT_NE(std::string::npos, first) << text;
    // Searching again from one character past the first hit shows that the child's message arrived
    // once and was not repeated.
    EXPECT_EQ(std::string::npos,
              text.find("Received startup failure message from child starter", first + 1));
    // The 255 is the exit code of the child that could not exec, with no signal and no core, and
    // not the starter's own.
    EXPECT_NE(std::string::npos, text.find("Task exited, termsig = 0, coredump = 0, retcode = 255"))
        << text;
}

}  // namespace
