// The job environment: the job variables of a step, the selections each
// kind of process gets, what a program with the administrator's identity
// is kept from, and the user environment prolog's lines.
#include "starter/process/Environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/runtime/ProcessMgr.h"
#include "starter/process/QvrsHelperProcess.h"
#include "starter/process/StarterProcess.h"

namespace {

std::map<std::string, std::string> as_map(const std::vector<string> &v) {
    std::map<std::string, std::string> m;
    for (const string &s : v) {
        std::string t = s.data();
        size_t eq = t.find('=');
        m[t.substr(0, eq)] = eq == std::string::npos ? "" : t.substr(eq + 1);
    }
    return m;
}

std::vector<std::string> names(Environment::Env env) {
    std::vector<std::string> out;
    for (char **e = env.envp(); *e; ++e) {
        std::string t = *e;
        out.push_back(t.substr(0, t.find('=')));
    }
    return out;
}

struct StepFixture {
    StepFixture() {
        job = new Job;
        job->schedd_host = "sched";
        job->number = 7;
        job->name = "jobname";
        job->credential()->user_name = "ann";
        step = new JobStep;
        step->number = 2;
        step->name = "s";
        step->editStepVars().input = "in";
        step->editStepVars().output = "out";
        step->editStepVars().error = "err";
        step->editStepVars().initial_dir = "/home/ann";
        step->editStepVars().step_class = "small";
        step->editStepVars().group = "g";
        Node *n = new Node;
        Task *t = new Task;
        t->vars().executable = "/bin/prog";
        t->vars().exec_args = "a b";
        t->addInstance(new TaskInstance);
        n->addTask(t);
        step->addNode(n);
        job->addStep(step);
        Vector<string> env;
        env.insert(string("HOME=/elsewhere"));
        env.insert(string("LD_PRELOAD=/u/x.so"));
        step->editStepVars().env_ref._index = job->addEnvironment(env);
        job->get_ref("test");
    }
    ~StepFixture() { job->rel_ref("test"); }
    Job *job;
    JobStep *step;
};

TEST(EnvironmentTest, JobVariablesOfASerialStep) {
    StepFixture f;
    Environment e;
    e.initEnv(f.step);
    string error;
    EXPECT_EQ(0, e.initPrologEnv(f.step, "SERIAL", nullptr, error));
    auto vars = as_map(e.jobVars());
    const std::map<std::string, std::string> want = {{"MIROZBATCH", "yes"},
                                                     {"MIROZ_STEP_ID", "sched.7.2"},
                                                     {"MIROZ_JOB_NAME", "jobname"},
                                                     {"MIROZ_STEP_NAME", "s"},
                                                     {"MIROZ_STEP_OWNER", "ann"},
                                                     {"MIROZ_STEP_COMMAND", "/bin/prog"},
                                                     {"MIROZ_STEP_ARGS", "a b"},
                                                     {"MIROZ_STEP_IN", "in"},
                                                     {"MIROZ_STEP_OUT", "out"},
                                                     {"MIROZ_STEP_ERR", "err"},
                                                     {"MIROZ_STEP_INITDIR", "/home/ann"},
                                                     {"MIROZ_STEP_CLASS", "small"},
                                                     {"MIROZ_STEP_ACCT", ""},
                                                     {"MIROZ_STEP_GROUP", "g"},
                                                     {"MIROZ_STEP_TYPE", "SERIAL"},
                                                     {"MIROZ_PID", std::to_string(getpid())}};
    for (const auto &w : want) {
        ASSERT_TRUE(vars.count(w.first)) << w.first;
        EXPECT_EQ(w.second, vars[w.first]) << w.first;
    }
    // The processor list: up to 128 hosts, each followed by a blank.
    e.initResourceList({string("a"), string("b")}, nullptr);
    EXPECT_EQ("a b ", as_map(e.jobVars())["MIROZ_PROCESSOR_LIST"]);
    Environment many;
    many.initResourceList(std::vector<string>(129, string("h")), nullptr);
    EXPECT_TRUE(many.jobVars().empty());
}

TEST(EnvironmentTest, EachProcessGetsItsListsAndPrivilegedOnesNoLoaderOrShellVariables) {
    StepFixture f;
    Environment e;
    e.initEnv(f.step);
    string error;
    e.initPrologEnv(f.step, "SERIAL", nullptr, error);
    e.initTaskEnv();
    e.addUserVar(string("FOO=bar"));
    e.addUserVar(string("LD_LIBRARY_PATH=/tmp"));
    e.addUserVar(string("BASH_ENV=/tmp/rc"));
    e.addUserVar(string("IFS=x"));
    e.addUserVar(string("PATH=/tmp"));
    e.setMasterExitStatus(256, nullptr);

    // The prolog: the job variables only.
    std::vector<std::string> prolog = names(e.getPrologEnv());
    for (const std::string &n : prolog) EXPECT_EQ(0u, n.find("MIROZ")) << n;
    // The user's program: login, the step's own, the user's, the job's.
    std::vector<std::string> task = names(e.getTaskEnv());
    ASSERT_GE(task.size(), 8u);
    EXPECT_EQ((std::vector<std::string>{"USER", "HOME", "PATH", "SHELL", "HOME", "LD_PRELOAD",
                                        "FOO", "LD_LIBRARY_PATH"}),
              std::vector<std::string>(task.begin(), task.begin() + 8));
    // The epilog (administrator): neither the step's own environment nor a
    // user variable a loader or shell acts on; the job's and exit codes.
    Environment::Env epilog = e.getEpilogEnv();
    auto m = as_map(epilog.texts());
    EXPECT_EQ("bar", m["FOO"]);
    EXPECT_EQ("256", m["MIROZ_JOB_STEP_EXIT_CODE"]);
    EXPECT_EQ("sched.7.2", m["MIROZ_STEP_ID"]);
    EXPECT_EQ("/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11", m["PATH"]);
    for (const char *bad : {"LD_LIBRARY_PATH", "LD_PRELOAD", "BASH_ENV", "IFS"})
        EXPECT_EQ(0u, m.count(bad)) << bad;
    for (const char *text : {"LD_AUDIT=x", "BASH_FUNC_f%%=() {", "ENV=x", "CDPATH=/", "PS4=x"})
        EXPECT_TRUE(Environment::unsafeForPrivileged(text)) << text;
    for (const char *text : {"MIROZ_X=1", "ENVIRONMENT=1", "FOO=LD_"})
        EXPECT_FALSE(Environment::unsafeForPrivileged(text)) << text;
}

TEST(EnvironmentTest, APwdThatIsNoDirectoryIsLeftOutOfTheEpilogOnly) {
    Environment e;
    e.initTaskEnv();
    e.setPwdVar(string("/nonexistent/dir"));
    auto epilog = as_map(e.getEpilogEnv().texts());
    EXPECT_EQ(0u, epilog.count("PWD"));
    auto task = as_map(e.getTaskEnv().texts());
    EXPECT_EQ("/nonexistent/dir", task["PWD"]);
    e.setPwdVar(string("/tmp"));
    EXPECT_EQ("/tmp", as_map(e.getEpilogEnv().texts())["PWD"]);
    EXPECT_EQ(1u, e.userVars().size());  // replaced, not added
}

class PrologLinesTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!ProcessQueuedInterrupt::process_manager)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};

TEST_F(PrologLinesTest, EnvLinesBecomeVariablesAndOthersAreSkipped) {
    Environment e;
    PrologProcess p(nullptr, StarterProcess::UE_PROLOG, &e, nullptr);
    char buf[256] = "env FOO=bar\nenv FOO = bar\nprint x\nenv  A_1=x y=z\nenv =x\nenvX B=1\nenv C=";
    int left = p.takeLines(buf, int(strlen(buf)));
    EXPECT_EQ("env C=", std::string(buf, size_t(left)));
    std::vector<std::string> got;
    for (const string &s : e.userVars()) got.push_back(s.data());
    EXPECT_EQ((std::vector<std::string>{"FOO=bar", "A_1=x y=z", "B=1"}), got);
}

TEST_F(PrologLinesTest, AnOverlongLineIsDroppedAndTheNextOnesAreRead) {
    Environment e;
    PrologProcess p(nullptr, StarterProcess::UE_PROLOG, &e, nullptr);
    ASSERT_EQ(0, p.initPipe(false));
    int w = p.processPipe(1);
    std::string data = "env A=1\n" + std::string(70000, 'x') + "\nenv B=2\n";
    pid_t writer = fork();
    if (writer == 0) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(w, data.data() + off, data.size() - off);
            if (n <= 0) _exit(1);
            off += size_t(n);
        }
        _exit(0);
    }
    p.closePipe(1);
    // Read until the end of the data (the last call sees it).
    for (int i = 0; i < 1000 && p.processPipe(0) >= 0; i++) p.readPipe();
    waitpid(writer, nullptr, 0);
    std::vector<std::string> got;
    for (const string &s : e.userVars()) got.push_back(s.data());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ("A=1", got.front());
    EXPECT_EQ("B=2", got.back());
    for (const std::string &g : got) EXPECT_EQ(std::string::npos, g.find("xxxx")) << g.size();
}

TEST_F(PrologLinesTest, ThePwdCheckNamesTheDirectoryAndTheCommand) {
    string message;
    char ok[] = "PWD=/tmp", bad[] = "PWD=/nonexistent/x", file[] = "PWD=/etc/passwd";
    char *env1[] = {bad, ok, nullptr};
    EXPECT_EQ(0, StarterProcess::pwd_check(env1, "cmd", message));  // the last PWD counts
    char *env2[] = {ok, bad, nullptr};
    EXPECT_EQ(1, StarterProcess::pwd_check(env2, "cmd a", message));
    EXPECT_NE(std::string::npos,
              std::string(message.data())
                  .find("stat check of directory \"/nonexistent/x\" when setting up the "
                        "execution environment for command \"cmd a\" returned errno=2"));
    char *env3[] = {file, nullptr};
    EXPECT_EQ(1, StarterProcess::pwd_check(env3, "c", message));
    EXPECT_NE(std::string::npos, std::string(message.data()).find("errno=20"));
    EXPECT_EQ(0, StarterProcess::pwd_check(nullptr, "c", message));
}

}  // namespace

namespace {

// The Quiescor tools' variables: the job id replaced, never doubled; what
// the user's environment sets is kept; the helper's insert is the first
// line of its output, and a first line that overruns the buffer gives
// none.
TEST(EnvironmentTest, QuiescorVariablesKeepTheUsersValues) {
    StepFixture f;
    Vector<string> env;
    env.insert(string("QVR_FD_RESTORESTDIO=loose"));
    env.insert(string("QVRS_PHYSNET=10.9.0.0"));
    f.step->editStepVars().env_ref._index = f.job->addEnvironment(env);
    Environment e;
    e.initEnv(f.step);
    e.setCkptJobID("7002");
    e.setCkptJobID("7003");
    e.addUserVarUnlessSet("QVR_FD_RESTORESTDIO", "strict");
    e.addUserVarUnlessSet("QVR_PROC_IGNORE_ORPHANGROUPS", "1");
    e.setQvrsPhysnet();
    std::map<std::string, std::string> user = as_map(e.userVars());
    EXPECT_EQ("7003", user["QVRS_JOBID"]);
    EXPECT_EQ("1", user["QVR_PROC_IGNORE_ORPHANGROUPS"]);
    EXPECT_EQ(0u, user.count("QVR_FD_RESTORESTDIO"));
    EXPECT_EQ(0u, user.count("QVRS_PHYSNET"));
    int jobids = 0;
    for (const string &s : e.userVars())
        if (std::string(s.data()).rfind("QVRS_JOBID=", 0) == 0) jobids++;
    EXPECT_EQ(1, jobids);
}

TEST_F(PrologLinesTest, TheQuiescorHelpersInsertIsItsFirstOutputLine) {
    QvrsHelperProcess two(nullptr, StarterProcess::QVRS_EXECUTE);
    two.takeOutput("/t/mz_qvrs", 10);
    EXPECT_EQ("", std::string(two.insert().data()));
    two.takeOutput("-run 7\nsecond line\n", 20);
    EXPECT_EQ("/t/mz_qvrs-run 7", std::string(two.insert().data()));

    QvrsHelperProcess longer(nullptr, StarterProcess::QVRS_RESTART);
    std::string big(QvrsHelperProcess::BUFFER_SIZE + 100, 'x');
    longer.takeOutput(big.data(), int(big.size()));
    longer.takeOutput("\n", 1);
    EXPECT_EQ("", std::string(longer.insert().data()));
    EXPECT_EQ("mz_qvrs-restart", std::string(longer.name().data()));
}

}  // namespace
