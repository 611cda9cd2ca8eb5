// mzsubmit against the schedd and negotiator programs: files and standard
// input are submitted and reach the negotiator and the schedd's job queue;
// a bad file is refused with the reader's message; the option errors.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coremz/api/StepNotify.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "testing/MzTestCluster.h"

namespace {

// MIROZ_BINARY_DIR has to be a string literal supplied by the build, because it is joined to the
// path text at compile time. The programs are therefore run straight from the build tree and must
// be built before these tests run.
const std::string mzsubmit_path = MIROZ_BINARY_DIR "/commands/mzsubmit";
const std::string negotiator_path = MIROZ_BINARY_DIR "/cm/Miroz_negotiator";
const std::string schedd_path = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";

// A run killed by a signal or by the time limit keeps status at -1, so it can equal neither an
// expected 0 nor an expected error status. The two texts are filled in either case, for use in
// failure messages.
struct SubmitRun {
    int status = -1;  // exit status, -1 when it did not end by itself
    std::string out, err;
};

// Starts mzsubmit with args, standard input from stdin_file ("" =
// /dev/null), env added to this process's environment; its output goes to
// dir/mzsubmit.stdout and .stderr.
pid_t start_mzsubmit(const std::string &dir, const std::vector<std::string> &args,
                     const std::string &stdin_file, const std::vector<std::string> &env) {
    std::string out = dir + "/mzsubmit.stdout", err = dir + "/mzsubmit.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        // With /dev/null, a command that does read its standard input sees end of file at once
        // instead of waiting on the terminal of the test run.
        int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
        // O_TRUNC and the fixed names mean that each run in a directory replaces the output of the
        // one before. A run has to be collected before the next one starts in the same directory.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 126 marks a failed setup and 127 a failed exec. _exit is used so that the forked copy of
        // the test program ends without running the parent's exit handlers or flushing its copied
        // output buffers.
        if (in < 0 || o < 0 || e < 0) _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        // putenv stores the pointer it is given rather than a copy, so each entry gets its own
        // strdup. This happens in the child, so the environment of the test program does not
        // change.
        for (const std::string &v : env) putenv(strdup(v.c_str()));
        // The argv entries borrow the characters of mzsubmit_path and args. Both outlive the execv
        // call, which needs the closing null pointer to find the end of the list.
        std::vector<char *> argv{const_cast<char *>(mzsubmit_path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits at most ms for a started mzsubmit and collects what it printed.
SubmitRun finish_mzsubmit(const std::string &dir, pid_t pid, int ms = 30000) {
    SubmitRun r;
    std::string out = dir + "/mzsubmit.stdout", err = dir + "/mzsubmit.stderr";
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the poll goes on. The call
    // that returns pid also reaps the child and leaves its exit state in st.
    bool ended = mztest::wait_for([&] { return waitpid(pid, &st, WNOHANG) == pid; }, ms);
    if (!ended) {
        // The blocking waitpid after SIGKILL leaves no zombie behind and makes sure the child has
        // stopped writing before its files are read. r.status stays -1.
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    } else if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    }
    r.out = mztest::read_file(out);
    r.err = mztest::read_file(err);
    return r;
}

// Runs mzsubmit to its end; bounded at 30 s.
SubmitRun run_mzsubmit(const std::string &dir, const std::vector<std::string> &args,
                       const std::string &stdin_file = "",
                       const std::vector<std::string> &env = {}) {
    return finish_mzsubmit(dir, start_mzsubmit(dir, args, stdin_file, env));
}

std::string runText(const SubmitRun &r) {
    return "status " + std::to_string(r.status) + "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// Names in dir that begin with prefix.
std::vector<std::string> files_with_prefix(const std::string &dir, const std::string &prefix) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        // rfind with position 0 can match only at the start of the name, which makes it a test for
        // the prefix. A directory that cannot be opened gives an empty list.
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// googletest builds a new fixture object for each TEST_F, so every test has its own cluster,
// daemons, log files and job queue. A test may therefore stop the schedd without disturbing the
// next one.
class MzsubmitDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal assertion in SetUp makes googletest skip the test body, so a test never goes on
        // with a daemon that failed to come up.
        ASSERT_TRUE(cluster.start_munge());
        cluster.write_config(
            "NEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\nSCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 30\n");
        ASSERT_NE(nullptr, cluster.start(negotiator_path, {"-f"}));
        // Each start is followed by a wait for a line in that daemon's log. The schedd is started
        // only after the negotiator has logged its start, and no job is submitted before the
        // schedd has reached its timers.
        ASSERT_TRUE(cluster.wait_for_log(cm_log_path(), "MIROZ_NEGOTIATOR STARTING UP", 5000));
        schedd = cluster.start(schedd_path, {"-f"});
        ASSERT_NE(nullptr, schedd);
        ASSERT_TRUE(
            cluster.wait_for_log(cluster.dir() + "/log/ScheddLog", "init_wakeup_timers:", 10000))
            << mztest::read_file(cluster.dir() + "/log/ScheddLog");
        prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, "#!/bin/sh\necho hello\n");
    }

    std::string cm_log_path() const { return cluster.dir() + "/log/CMLog"; }
    // The environment mzsubmit runs with: this cluster, temporary files in
    // its directory, and a cluster list of the caller's that must be ignored.
    std::vector<std::string> env() const {
        return {"MIROZ_CONFIG=" + cluster.config_file(), "TMPDIR=" + cluster.dir(),
                "MZ_CLUSTER_LIST=elsewhere", "MZ_CLUSTER_OPTION=scale_across"};
    }
    // Each queue line closes one job step. jcf(2) gives the job_name line followed by two pairs of
    // executable and queue lines, which is a job with two steps.
    std::string jcf(int steps) const {
        std::string text = "# @ job_name = j\n";
        for (int i = 0; i < steps; i++) text += "# @ executable = " + prog + "\n# @ queue\n";
        return text;
    }
    // Inside the fixture and its tests this name hides the system call write. send_raw is a free
    // function and still gets the system call.
    std::string write(const std::string &name, const std::string &text) {
        std::string path = cluster.dir() + "/" + name;
        mztest::TestCluster::write_file(path, text);
        return path;
    }
    // The job id from "mzsubmit: The job "<id>" ..." (empty when absent).
    static std::string job_id(const std::string &out) {
        // The mark ends with the opening quote, so the id begins right after it and runs to the
        // next quote. For The job "a.7" has been submitted, the result is a.7.
        std::string mark = "mzsubmit: The job \"";
        size_t at = out.find(mark);
        if (at == std::string::npos) return "";
        at += mark.size();
        return out.substr(at, out.find('"', at) - at);
    }
    // The ids in the schedd's job queue (stops the schedd).
    std::vector<std::string> spooled() {
        // The schedd is stopped before the queue is opened here, so it no longer writes while the
        // queue is scanned. Nothing restarts it, so whatever a test needs from a running schedd
        // has to come before this call.
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000));
        std::vector<std::string> ids;
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        SimpleVector<Job *> *jobs = q.scan_all();
        if (!jobs) return ids;
        for (int i = 0; i < jobs->size(); i++) {
            // The id is copied into a std::string before the get_ref and rel_ref pair, so the
            // returned ids do not depend on the Job objects.
            ids.push_back((*jobs)[i]->id().data());
            (*jobs)[i]->get_ref("test");
            (*jobs)[i]->rel_ref("test");
        }
        delete jobs;
        return ids;
    }

    // The monitor program and argument of the spooled job id (stops the
    // schedd).
    std::pair<std::string, std::string> monitor_of(const std::string &id) {
        kill(schedd->pid(), SIGTERM);
        EXPECT_TRUE(schedd->wait_exit(10000));
        std::pair<std::string, std::string> found;
        JobQueue q((cluster.dir() + "/spool/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        SimpleVector<Job *> *jobs = q.scan_all();
        if (!jobs) return found;
        for (int i = 0; i < jobs->size(); i++) {
            Job *j = (*jobs)[i];
            // The loop does not stop at a match, because every scanned job still has to go through
            // its get_ref and rel_ref pair. An id that is not in the queue gives two empty
            // strings.
            if (j->id().data() == id) found = {j->monitor_program.data(), j->monitor_arg.data()};
            j->get_ref("test");
            j->rel_ref("test");
        }
        delete jobs;
        return found;
    }

    mztest::TestCluster cluster;
    // Set from cluster.start in SetUp and not deleted by the fixture. spooled and monitor_of use
    // it to signal the daemon and wait for its end.
    mztest::Child *schedd = nullptr;
    std::string prog;
};

const std::string notifier_path = MIROZ_BINARY_DIR "/platform/stepnotify/mzstepnotify";

// Runs the notifier as the schedd would; its exit status.
int notify(const std::string &step, const std::string &arg, const std::string &state) {
    pid_t pid = fork();
    if (pid == 0) {
        // execl takes a variable argument list, so the end marker is cast to char * to be passed
        // with the width of a pointer.
        execl(notifier_path.c_str(), notifier_path.c_str(), step.c_str(), arg.c_str(),
              state.c_str(), "0", (char *)nullptr);
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sends text to the endpoint's port as a stranger would.
void send_raw(int port, const std::string &text) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) {
        EXPECT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
    }
    char c;
    // This read blocks until the command closes the connection, so the command has dealt with the
    // text by the time send_raw returns. An orderly close gives 0 and a reset gives -1; a byte
    // sent in reply would give 1 and fail the test.
    EXPECT_LE(read(fd, &c, 1), 0);  // closed by the command
    close(fd);
}

TEST_F(MzsubmitDaemonTest, FilesAndStandardInputAreSubmittedAndTakenIn) {
    SubmitRun one = run_mzsubmit(cluster.dir(), {write("one.cmd", jcf(1))}, "", env());
    ASSERT_EQ(0, one.status) << runText(one);
    std::string id1 = job_id(one.out);
    ASSERT_FALSE(id1.empty()) << runText(one);
    // The whole of standard output is compared, so any extra line fails too. A job with one step
    // is reported without a step count, unlike the three-step job below.
    EXPECT_EQ("mzsubmit: The job \"" + id1 + "\" has been submitted.\n", one.out);

    SubmitRun three = run_mzsubmit(cluster.dir(), {write("three.cmd", jcf(3))}, "", env());
    ASSERT_EQ(0, three.status) << runText(three);
    std::string id3 = job_id(three.out);
    EXPECT_EQ("mzsubmit: The job \"" + id3 + "\" with 3 job steps has been submitted.\n",
              three.out);

    // "-" with the file on standard input; the temporary file is gone after.
    SubmitRun in = run_mzsubmit(cluster.dir(), {"-"}, write("stdin.cmd", jcf(1)), env());
    ASSERT_EQ(0, in.status) << runText(in);
    EXPECT_NE(std::string::npos, in.out.find("mzsubmit: Stdin job command file written to \"" +
                                             cluster.dir() + "/mzsubmit."))
        << in.out;
    std::string idin = job_id(in.out);
    EXPECT_FALSE(idin.empty()) << runText(in);
    // env() sets TMPDIR to the cluster directory, where the two captured output files also begin
    // with this prefix. A count of 3 would mean the copy of standard input was still there.
    EXPECT_TRUE(files_with_prefix(cluster.dir(), "mzsubmit.").size() == 2)  // stdout, stderr
        << "temporary file left behind";

    // -q: nothing on standard output.
    SubmitRun quiet = run_mzsubmit(cluster.dir(), {"-q", "-"}, cluster.dir() + "/stdin.cmd", env());
    EXPECT_EQ(0, quiet.status) << runText(quiet);
    EXPECT_EQ("", quiet.out);

    // This has to come before spooled(), which stops the schedd.
    for (const std::string &id : {id1, id3, idin})
        EXPECT_TRUE(cluster.wait_for_log(cm_log_path(), "Job " + id + " added to jobpath.\n", 5000))
            << id << "\n"
            << mztest::read_file(cm_log_path());
    std::vector<std::string> ids = spooled();
    // Four submissions were made, but the -q run printed no id. That job is covered by the count
    // alone, while the other three are looked up by id.
    EXPECT_EQ(4u, ids.size());
    for (const std::string &id : {id1, id3, idin})
        EXPECT_NE(ids.end(), std::find(ids.begin(), ids.end(), id)) << id;
}

// -P prints the job the submit call handed back before the message; -q
// silences the message, not the dump.
TEST_F(MzsubmitDaemonTest, TheDumpComesBeforeTheMessageAndIgnoresQuiet) {
    const std::string head = "---------- print_job        ----------\n";
    std::string file = write("two.cmd", jcf(2));
    SubmitRun r = run_mzsubmit(cluster.dir(), {"-P", file}, "", env());
    ASSERT_EQ(0, r.status) << runText(r);
    EXPECT_EQ(0u, r.out.find(head)) << r.out;
    // The same banner line opens and closes the dump. The search from the front must find it at
    // position 0, and the search from the back finds the closing one, after which only the message
    // may follow.
    size_t end = r.out.rfind(head);
    ASSERT_NE(std::string::npos, end);
    std::string id = job_id(r.out);
    ASSERT_FALSE(id.empty()) << runText(r);
    EXPECT_EQ("mzsubmit: The job \"" + id + "\" with 2 job steps has been submitted.\n",
              r.out.substr(end + head.size()));
    EXPECT_NE(std::string::npos, r.out.find("Job::stepCount            :2\n"));
    EXPECT_NE(std::string::npos, r.out.find("TaskVars::executable      :" + prog + "\n"));
    EXPECT_NE(std::string::npos,
              r.out.find("Credential::uid           :" + std::to_string(getuid())));

    SubmitRun q = run_mzsubmit(cluster.dir(), {"-q", "-P", file}, "", env());
    ASSERT_EQ(0, q.status) << runText(q);
    EXPECT_EQ(0u, q.out.find(head)) << q.out;
    // With -q the closing banner must be the last text: its position plus its length equals the
    // size of the output.
    EXPECT_EQ(q.out.size(), q.out.rfind(head) + head.size()) << q.out;
}

// -s: the command names the notifier and its endpoint to the submit call
// and ends once both steps have reported their end; a connection with
// another token, and a step that only started, are not counted.
TEST_F(MzsubmitDaemonTest, WaitModeEndsAfterEveryStepHasEnded) {
    std::vector<std::string> e = env();
    std::string conf = mztest::read_file(cluster.config_file());
    // The notifier is added after the daemons have started but before mzsubmit does, and mzsubmit
    // is pointed at this same file through MIROZ_CONFIG.
    mztest::TestCluster::write_file(cluster.config_file(),
                                    conf + "STEP_NOTIFIER = " + notifier_path + "\n");
    // The command is started without waiting for its end, since with -s it stays alive until the
    // steps have ended. finish_mzsubmit collects it further down.
    pid_t pid = start_mzsubmit(cluster.dir(), {"-s", write("two.cmd", jcf(2))}, "", e);
    std::string out_file = cluster.dir() + "/mzsubmit.stdout";
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(out_file).find("has been submitted") != std::string::npos; },
        15000))
        << mztest::read_file(cluster.dir() + "/mzsubmit.stderr");
    std::string id = job_id(mztest::read_file(out_file));
    // monitor_of stops the schedd, so from here on the test plays its part and reports the step
    // states itself through notify.
    auto [program, arg] = monitor_of(id);
    EXPECT_EQ(notifier_path, program);
    std::string host, token;
    int port = 0;
    {
        string h, t;
        ASSERT_TRUE(stepnotify::parseEndpoint(arg.c_str(), h, port, t)) << arg;
        host = h.data();
        token = t.data();
    }
    EXPECT_EQ(32u, token.size());

    // The first line has a wrong token with a real step id. The second has 16 of the 32 token
    // characters, so a matching beginning must not be enough. Neither may count as the end of a
    // step.
    send_raw(port, "abcdef " + id + ".0\n");
    send_raw(port, token.substr(0, 16) + "\n");
    EXPECT_EQ(0, notify(id + ".0", arg, "Running"));
    EXPECT_EQ(0, notify(id + ".0", arg, "Completed"));
    int st = 0;
    // The pause gives a command that wrongly counted one of the earlier messages time to exit.
    // waitpid then returns 0 only if the command is still running.
    usleep(200 * 1000);
    EXPECT_EQ(0, waitpid(pid, &st, WNOHANG)) << "ended before the second step";
    // Removed counts as an end just as Completed does, so this second report lets the command
    // finish with status 0.
    EXPECT_EQ(0, notify(id + ".1", arg, "Removed"));
    SubmitRun r = finish_mzsubmit(cluster.dir(), pid, 10000);
    EXPECT_EQ(0, r.status) << runText(r);
    // Once the command is gone the notifier says it cannot reach it.
    EXPECT_EQ(2, notify(id + ".1", arg, "Completed"));
    // The notifier's exit statuses differ by cause: 2 when the endpoint is well formed but nobody
    // listens there, 1 when the argument is not an endpoint.
    EXPECT_EQ(1, notify(id + ".1", "no-endpoint", "Completed"));
}

TEST_F(MzsubmitDaemonTest, ABadFileIsNotSubmitted) {
    std::string bad = write("bad.cmd", "# @ job_name = j\n# @ no_such_keyword = 1\n# @ queue\n");
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{bad}, {"-"}}) {
        SubmitRun r = run_mzsubmit(cluster.dir(), args, bad, env());
        EXPECT_NE(0, r.status) << runText(r);
        EXPECT_NE(std::string::npos,
                  r.err.find("mzsubmit: 2512-051 This job has not been submitted to Mirozen.\n"))
            << runText(r);
        // The reader's message names the file and the line.
        std::string where = args[0] == "-" ? cluster.dir() + "/mzsubmit." : bad + ", line 2: ";
        EXPECT_NE(std::string::npos,
                  r.err.find("mzsubmit: The job command file has an error: " + where))
            << runText(r);
        EXPECT_NE(std::string::npos, r.err.find(", line 2: keyword \"no_such_keyword\""))
            << runText(r);
        EXPECT_EQ(std::string::npos, r.out.find("has been submitted")) << runText(r);
    }
    EXPECT_EQ(2u, files_with_prefix(cluster.dir(), "mzsubmit.").size())
        << "temporary file left behind";
    // Checked last because spooled() stops the schedd, and both refused runs must have been made
    // by then.
    EXPECT_TRUE(spooled().empty());
}

// Option errors: nothing reaches a daemon, so no cluster is needed.
TEST(MzsubmitOptions, OptionErrors) {
    mztest::TempDir dir;
    std::string f = dir.path() + "/job.cmd";
    mztest::TestCluster::write_file(f, "# @ queue\n");
    std::vector<std::string> ten(10, f);
    // Ten file names alone are refused with the usage text. With -v in front there are eleven
    // arguments, yet the run succeeds, so -v takes effect before the arguments are counted.
    std::vector<std::string> v_ten{"-v"};
    v_ten.insert(v_ten.end(), ten.begin(), ten.end());
    const std::string usage = "mzsubmit: Usage: mzsubmit [-H]";
    // An empty err or out matches any output, because find of an empty string returns 0. An empty
    // out therefore does not require standard output to be empty.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // expected in standard error
        std::string out;  // expected in standard output
    } cases[] = {
        {{}, 1, usage, ""},
        {ten, 1, usage, ""},
        {v_ten, 0, "", "mzsubmit"},
        {{"-?"}, 0, usage, ""},
        {{"-H"}, 0, "Provides extended help information.", ""},
        {{"-x", f}, 1, usage, ""},
        {{f, f}, 1, usage, ""},
        {{"-q"}, 1, usage, ""},
        {{"-X"}, 1, usage, ""},
        {{f, "-X", "c1"}, 1, usage, ""},
        {{"-", "-X", "c1"}, 1, usage, ""},
        {{"-X", "-q", f}, 1, usage, ""},
        {{"-X", "c1", "-z"}, 1, usage, ""},
        {{"-X", "c1", f}, 1, "needs a multicluster environment", ""},
        {{"-X", "c1", "c2", "-"}, 1, "(-X c1 c2 )", ""},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        SubmitRun r = run_mzsubmit(dir.path(), c.args, "", {"MIROZ_CONFIG=/nonexistent"});
        EXPECT_EQ(c.status, r.status) << shown << "\n" << runText(r);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << shown << "\n" << runText(r);
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown << "\n" << runText(r);
        if (c.status != 0) {
            EXPECT_EQ(std::string::npos, r.out.find("has been submitted")) << shown;
        }
    }
}

}  // namespace
