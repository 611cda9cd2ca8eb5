// The user proxy's pipe protocol, both sides against each other: the
// schedd's UserProxyProcess driving the real mzuserproxy as root for an
// unprivileged owner ("nobody"). Files land owned by the owner, paths the
// owner cannot reach are refused, a planted link is not followed, a send
// and a receive meet over a connection, and a proxy that breaks off, sends
// garbage or never answers gives -2 with no child left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <csignal>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "testing/MzTestCluster.h"

namespace {

// gtest runs this SetUp once, before the first test's fixture. The process manager is therefore in
// place before a UserProxyProcess starts a child.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // As in the daemons: a write to a child that has gone fails
        // instead of ending the process.
        signal(SIGPIPE, SIG_IGN);
        // A manager that is already installed is kept. The one created here is never deleted and
        // lasts as long as the test program.
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
// The initializer does the work: it registers the environment during static initialization, before
// the tests are run. gtest takes ownership of the object, so nothing here may delete it.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

const char *const OWNER = "nobody";

// A missing or unreadable file gives "", the same as an empty one. A test that expects an empty
// file must therefore also check that it exists, as the transfer test does through names().
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps the order of the items. This matters because the copy calls pair the source at a position
// with the destination at the same position.
Vector<string> list(std::initializer_list<std::string> items) {
    Vector<string> v(0, 5);
    for (const std::string &s : items) v.insert(string(s.c_str()));
    return v;
}

// Gives each test a fresh directory tree, a Job whose credential names OWNER, and helpers that
// look at the results as root. Files the tests create as input are written by root and then handed
// to the owner where needed, so permission failures come from the proxy's side and not from the
// setup.
class UserProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip returns from SetUp, and gtest then leaves out the test body but still calls
        // TearDown. That is why TearDown has to cope with a job that is still null.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        struct passwd *pw = getpwnam(OWNER);
        if (pw == nullptr) GTEST_SKIP() << "no account " << OWNER;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ASSERT_FALSE(dir.path().empty());
        // The owner needs search permission on this parent to reach anything below it. With a
        // directory only root may enter, the cases meant to succeed would fail too.
        chmod(dir.path().c_str(), 0755);
        own = dir.path() + "/own";
        other = dir.path() + "/other";
        closed = dir.path() + "/closed";
        for (const std::string &d : {own, other, closed}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        // Only own and other change hands. closed stays root's without write permission for
        // others, so the owner can look into it but can neither create nor unlink names there.
        ASSERT_EQ(0, chown(own.c_str(), uid, gid));
        ASSERT_EQ(0, chown(other.c_str(), uid, gid));
        job = new Job();
        // The job is held by a counted reference, not deleted directly. TearDown gives the
        // reference back under the same tag, and a test that swaps the job must keep this balance.
        job->get_ref("test");
        setOwner(OWNER);
    }
    void TearDown() override {
        if (job) job->rel_ref("test");
    }
    // Can be called again to replace the credential, as the root test does. It changes only the
    // name in the job: uid and gid of the fixture stay those of OWNER, so ownedFile() still hands
    // files to that account.
    void setOwner(const char *user) {
        Credential *c = new Credential();
        c->user_name = user;
        job->setCredential(c);
    }
    // Written as root first and then given away, so it also works in directories the owner could
    // not write. The ASSERT needs a void function, and on failure it leaves only this helper, not
    // the calling test.
    void ownedFile(const std::string &path, const std::string &text) {
        mztest::TestCluster::write_file(path, text);
        ASSERT_EQ(0, chown(path.c_str(), uid, gid));
    }
    // Uses lstat so that a link is judged by its own owner and not by its target's. A missing path
    // gives uid_t(-1), which does not match the owner's id, so the comparison fails as it should.
    uid_t ownerOf(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    }
    // With lstat a link whose target is gone still counts as existing, so a leftover link cannot
    // pass for a deleted file.
    bool exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    // The names in a directory (temporaries left behind show here).
    std::vector<std::string> names(const std::string &d) {
        std::vector<std::string> out;
        if (DIR *dp = opendir(d.c_str())) {
            while (struct dirent *e = readdir(dp))
                if (e->d_name[0] != '.') out.push_back(e->d_name);
            closedir(dp);
        }
        // readdir gives names in no fixed order, so they are sorted to compare equal to a literal
        // list. A directory that cannot be opened gives an empty list, like an empty one.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Returns a process holding one reference tagged "test", which the caller must release. The
    // error text arrives in msg, so the caller's string has to outlive the calls. Program and
    // timeout are set before anything is started; a test may override both, as long as it does so
    // before the first request.
    UserProxyProcess *proxy(const char *mode, string &msg, MzStream *trans = nullptr) {
        UserProxyProcess *p = trans ? new UserProxyProcess(trans, mode, job, msg, -1)
                                    : new UserProxyProcess(mode, job, msg);
        p->get_ref("test");
        p->setProgram(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy");
        p->setTimeout(60);
        return p;
    }

    mztest::TempDir dir{"mzproxy"};
    std::string own, other, closed;
    uid_t uid = 0;
    gid_t gid = 0;
    Job *job = nullptr;
};

TEST_F(UserProxyTest, ALocalCopyAndADeleteRunAsTheOwner) {
    ownedFile(own + "/a", "alpha\n");
    ownedFile(own + "/b", std::string(200000, 'b'));
    string msg;
    UserProxyProcess *p = proxy("-rw", msg);
    // own/same is never created. If the equal pair were not skipped, opening its source would fail
    // and the call could not return 0.
    Vector<string> src = list({own + "/a", own + "/b", own + "/same"});
    Vector<string> dst = list({own + "/ca", other + "/cb", own + "/same"});
    EXPECT_EQ(0, p->copyLocalFiles(src, dst, 1)) << msg.data();
    // Asked before rel_ref, which may drop the last reference and with it the object.
    EXPECT_TRUE(p->has_exited());
    p->rel_ref("test");
    EXPECT_EQ("alpha\n", slurp(own + "/ca"));
    EXPECT_EQ(std::string(200000, 'b'), slurp(other + "/cb"));
    EXPECT_EQ(uid, ownerOf(own + "/ca"));
    EXPECT_EQ(uid, ownerOf(other + "/cb"));
    EXPECT_FALSE(exists(own + "/same"));  // equal paths are skipped

    string dmsg;
    UserProxyProcess *d = proxy("-d", dmsg);
    Vector<string> gone = list({own + "/ca", other + "/cb"});
    EXPECT_EQ(0, d->deleteFiles(gone)) << dmsg.data();
    EXPECT_TRUE(d->has_exited());
    d->rel_ref("test");
    EXPECT_FALSE(exists(own + "/ca"));
    EXPECT_FALSE(exists(other + "/cb"));
    // The sources survive both the copy and the delete, and a file left over from either run would
    // show up as an additional name.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names(own));
}

TEST_F(UserProxyTest, PathsOutsideTheOwnersReachAreRefused) {
    ownedFile(own + "/a", "alpha\n");
    ownedFile(own + "/b", "beta\n");
    ownedFile(own + "/kept", "old\n");
    mztest::TestCluster::write_file(closed + "/roots", "root's\n");

    // A copy into a directory the owner may not write: nothing is renamed,
    // so the destination that existed keeps its contents.
    {
        string msg;
        UserProxyProcess *p = proxy("-rw", msg);
        Vector<string> src = list({own + "/a", own + "/b"});
        // The order of the pairs is the point: own/kept is writable and comes first. A proxy that
        // renamed each file as soon as it was written would have replaced "old\n" before it
        // reached closed/b and failed.
        Vector<string> dst = list({own + "/kept", closed + "/b"});
        EXPECT_EQ(-2, p->copyLocalFiles(src, dst, 1));
        // msg carries two layers: the schedd's own statement that its child failed (2539-890) and
        // the child's reason (2539-866). Both must arrive.
        EXPECT_NE(nullptr, strstr(msg.data(), "2539-890 The mzuserproxy child process of the"));
        EXPECT_NE(nullptr, strstr(msg.data(), "2539-866 Cannot open output file"));
        EXPECT_TRUE(p->has_exited());
        p->rel_ref("test");
        EXPECT_EQ("old\n", slurp(own + "/kept"));
        EXPECT_EQ((std::vector<std::string>{"roots"}), names(closed));
        EXPECT_EQ((std::vector<std::string>{"a", "b", "kept"}), names(own));
    }
    // A delete of root's file, and a list with a relative path.
    struct Case {
        // paths is the list sent to the proxy, first the schedd's message and reason the child's.
        // Unlinking needs write permission on the directory, which the owner lacks in closed. The
        // relative path is refused while the list is read, although own/a names a file the owner
        // could delete.
        std::vector<std::string> paths;
        const char *first, *reason;
    } cases[] = {
        {{closed + "/roots"}, "2539-894", "2539-865 The unlink of file"},
        {{"own/a"}, "2539-894", "2539-863 Cannot read vector of filenames"},
    };
    for (const Case &c : cases) {
        string msg;
        UserProxyProcess *p = proxy("-d", msg);
        Vector<string> v(0, 5);
        for (const std::string &s : c.paths) v.insert(string(s.c_str()));
        EXPECT_EQ(-2, p->deleteFiles(v));
        EXPECT_NE(nullptr, strstr(msg.data(), c.first)) << msg.data();
        EXPECT_NE(nullptr, strstr(msg.data(), c.reason)) << msg.data();
        EXPECT_TRUE(p->has_exited());
        p->rel_ref("test");
    }
    EXPECT_EQ("root's\n", slurp(closed + "/roots"));
    EXPECT_TRUE(exists(own + "/a"));
}

TEST_F(UserProxyTest, APlantedLinkAtADestinationIsReplacedNotFollowed) {
    ownedFile(own + "/a", "new\n");
    // The victim belongs to the owner too, so permissions would not protect it. Only replacing the
    // link itself, and not writing through it, leaves its text unchanged.
    ownedFile(other + "/victim", "victim\n");
    ASSERT_EQ(0, symlink((other + "/victim").c_str(), (own + "/link").c_str()));
    string msg;
    UserProxyProcess *p = proxy("-rw", msg);
    Vector<string> src = list({own + "/a"});
    Vector<string> dst = list({own + "/link"});
    EXPECT_EQ(0, p->copyLocalFiles(src, dst, 1)) << msg.data();
    p->rel_ref("test");
    struct stat st;
    // stat would follow the link and report a regular file in either case; lstat tells a replaced
    // link from one that is still there.
    ASSERT_EQ(0, lstat((own + "/link").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ("new\n", slurp(own + "/link"));
    EXPECT_EQ("victim\n", slurp(other + "/victim"));
}

// Two schedd sides over one connection, each with its own child.
struct Transfer {
    // 99 is a result no test expects, so a side that never stored its return code fails the
    // comparison instead of passing by chance.
    int sendRc = 99, recvRc = 99;
    string sendMsg, recvMsg;
    bool childrenEnded = false;
};

// Joins a sending and a receiving proxy over a socket pair and reports how each side ended. The
// checks in here are EXPECT, since ASSERT cannot be used in a function that returns a value.
Transfer transfer(UserProxyTest *t, Job *job, Vector<string> &from, Vector<string> &to) {
    Transfer r;
    FileDesc *a = nullptr, *b = nullptr;
    EXPECT_EQ(0, FileDesc::socketpair(a, b));
    a->setTimeout(60000);
    b->setTimeout(60000);
    MzStream sa(a, 1), sb(b, 1);
    // Both streams are turned to reading and placed at a record boundary before the proxies get
    // them. Nothing has been sent yet, so no data is lost, and it has to happen before the second
    // thread starts using one of them.
    sb.decode();
    sb.skiprecord();
    sa.decode();
    sa.skiprecord();
    // The proxies get the addresses of streams local to this function, so both are released below
    // before sa and sb go out of scope.
    UserProxyProcess *sender = new UserProxyProcess(&sa, "-r", job, r.sendMsg, -1);
    UserProxyProcess *receiver = new UserProxyProcess(&sb, "-w", job, r.recvMsg, -1);
    for (UserProxyProcess *p : {sender, receiver}) {
        p->get_ref("test");
        p->setProgram(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy");
        p->setTimeout(60);
    }
    // Sender and receiver wait for each other, so running them one after the other in a single
    // thread would stall. The thread stores only sendRc and this one only recvRc, and the two
    // message strings are separate, so no lock is needed.
    std::thread st([&] { r.sendRc = sender->sendFiles(from); });
    r.recvRc = receiver->receiveFiles(to, 1);
    // The join must come before has_exited and rel_ref: until then the other thread is still using
    // the sender and writing into r.
    st.join();
    r.childrenEnded = sender->has_exited() && receiver->has_exited();
    sender->rel_ref("test");
    receiver->rel_ref("test");
    (void)t;
    return r;
}

// Covers three lengths in one exchange: 6 bytes, 300000 bytes (more than the 65536 a Linux pipe
// holds by default) and 0 bytes. The second destination exists beforehand and must be replaced
// whole.
TEST_F(UserProxyTest, FilesSentByOneSideAreWrittenByTheOtherAsTheOwner) {
    ownedFile(own + "/a", "first\n");
    ownedFile(own + "/b", std::string(300000, 'x'));
    ownedFile(own + "/c", "");
    ownedFile(other + "/rb", "to be replaced\n");
    Vector<string> from = list({own + "/a", own + "/b", own + "/c"});
    Vector<string> to = list({other + "/ra", other + "/rb", other + "/rc"});
    Transfer r = transfer(this, job, from, to);
    EXPECT_EQ(0, r.sendRc) << r.sendMsg.data();
    EXPECT_EQ(0, r.recvRc) << r.recvMsg.data();
    EXPECT_TRUE(r.childrenEnded);
    EXPECT_EQ("first\n", slurp(other + "/ra"));
    EXPECT_EQ(std::string(300000, 'x'), slurp(other + "/rb"));
    EXPECT_EQ("", slurp(other + "/rc"));
    for (const char *n : {"/ra", "/rb", "/rc"}) EXPECT_EQ(uid, ownerOf(other + n)) << n;
    // This list is what proves that the empty rc was created, because slurp() also gives "" for a
    // missing file.
    EXPECT_EQ((std::vector<std::string>{"ra", "rb", "rc"}), names(other));
}

// The third source exists and is readable, so the absence of rc shows that the exchange stopped at
// the second file and did not merely skip it.
TEST_F(UserProxyTest, ASenderNotReadyForTheSecondOfThreeFilesStopsBothSides) {
    ownedFile(own + "/a", "first\n");
    ownedFile(own + "/c", "third\n");
    Vector<string> from = list({own + "/a", own + "/missing", own + "/c"});
    Vector<string> to = list({other + "/ra", other + "/rb", other + "/rc"});
    Transfer r = transfer(this, job, from, to);
    EXPECT_EQ(-2, r.sendRc);
    EXPECT_NE(nullptr, strstr(r.sendMsg.data(), "2539-868 Cannot open the input file"))
        << r.sendMsg.data();
    // The two codes tell the sides apart: -2 on the side whose own child failed, -1 on the side
    // that was stopped by its peer. The test of the failing receiver expects them the other way
    // round.
    EXPECT_EQ(-1, r.recvRc) << r.recvMsg.data();
    EXPECT_TRUE(r.childrenEnded);
    // The file received before the stop stays; no temporary is left.
    EXPECT_EQ("first\n", slurp(other + "/ra"));
    EXPECT_EQ((std::vector<std::string>{"ra"}), names(other));
}

TEST_F(UserProxyTest, AReceiverThatCannotWriteStopsTheSender) {
    ownedFile(own + "/a", "first\n");
    // A directory the owner may not write, and one that does not exist.
    for (const std::string &dest : {closed + "/ra", own + "/missing/ra"}) {
        Vector<string> from = list({own + "/a"});
        Vector<string> to = list({dest});
        Transfer r = transfer(this, job, from, to);
        EXPECT_EQ(-1, r.sendRc) << dest << ": " << r.sendMsg.data();
        EXPECT_EQ(-2, r.recvRc) << dest;
        EXPECT_NE(nullptr, strstr(r.recvMsg.data(), "2539-866")) << r.recvMsg.data();
        EXPECT_TRUE(r.childrenEnded) << dest;
    }
    EXPECT_TRUE(names(closed).empty());
    // Besides leftover temporaries, this rules out that the proxy created own/missing to make room
    // for the file.
    EXPECT_EQ((std::vector<std::string>{"a"}), names(own));
}

// A copy whose lists differ in length (three sources, two destinations)
// is refused before anything is copied.
TEST_F(UserProxyTest, ACopyWithMoreSourcesThanDestinationsCopiesNothing) {
    // All three sources are readable and the destination directory is writable, which leaves the
    // differing counts, 3 against 2, as the only ground for refusal.
    ownedFile(own + "/a", "a\n");
    ownedFile(own + "/b", "b\n");
    ownedFile(own + "/c", "c\n");
    string msg;
    UserProxyProcess *p = proxy("-rw", msg);
    Vector<string> src = list({own + "/a", own + "/b", own + "/c"});
    Vector<string> dst = list({other + "/a", other + "/b"});
    EXPECT_EQ(-2, p->copyLocalFiles(src, dst, 1));
    EXPECT_NE(nullptr, strstr(msg.data(), "2539-864 The number of source files 3")) << msg.data();
    EXPECT_TRUE(p->has_exited());
    p->rel_ref("test");
    EXPECT_TRUE(names(other).empty());
}

// Stage 1 started by a user other than root gives the not-ready flag with
// 2539-871 and ends with status 1, reading nothing.
TEST_F(UserProxyTest, StageOneStartedByAnOrdinaryUserIsRefused) {
    // Two pipes keep the streams apart: standard output carries what the schedd would read,
    // standard error the message for people. Both are checked for 2539-871.
    int out[2], err[2];
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(err));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The group is changed first, because after setuid the process no longer has the right to
        // change it. Exit codes 99 (identity not changed) and 98 (program not started) differ from
        // the expected 1, so a broken setup is not taken for a refusal. _exit keeps the forked
        // copy of the test program from running its exit handlers.
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(99);
        execl(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy", "mzuserproxy", "-i", "-d", nullptr);
        _exit(98);
    }
    // The parent must give up its copies of the write ends, or the reads below would never see end
    // of file once the child is gone.
    close(out[1]);
    close(err[1]);
    std::string said, told;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(n));
    close(out[0]);
    close(err[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << told;
    EXPECT_NE(std::string::npos, told.find("2539-871")) << told;
    EXPECT_NE(std::string::npos, told.find("The program was not started by root.")) << told;
    EXPECT_NE(std::string::npos, said.find("2539-871")) << "the flag's reason goes to the schedd";
}

TEST_F(UserProxyTest, ARootCredentialIsRefused) {
    setOwner("root");
    ownedFile(own + "/a", "alpha\n");
    string msg;
    UserProxyProcess *p = proxy("-d", msg);
    Vector<string> v = list({own + "/a"});
    // Root could delete this file without trouble, so the file still being there at the end shows
    // that the proxy refused before it acted on the list.
    EXPECT_EQ(-2, p->deleteFiles(v));
    EXPECT_NE(nullptr, strstr(msg.data(), "2539-887 The mzuserproxy child process cannot continue"))
        << msg.data();
    EXPECT_NE(nullptr, strstr(msg.data(), "2539-871")) << msg.data();
    EXPECT_TRUE(p->has_exited());
    p->rel_ref("test");
    EXPECT_TRUE(exists(own + "/a"));
}

TEST_F(UserProxyTest, AProxyThatBreaksOffOrNeverAnswersGivesMinusTwo) {
    // What the schedd reads first fails: the credential write or the ready
    // flag for a child that is gone (which one depends on when it went),
    // the acknowledgement after a "ready" made of garbage, the ready flag
    // of a child that never answers, the start of a missing program.
    struct Case {
        const char *name, *script;
        std::vector<const char *> texts;
    } cases[] = {
        {"killed", "#!/bin/sh\nkill -9 $$\n", {"2539-885", "2539-886"}},
        {"garbage",
         "#!/bin/sh\nprintf 'garbage garbage garbage'\nexec sleep 600\n",
         {"2539-886", "2539-889"}},
        {"silent", "#!/bin/sh\nexec sleep 600\n", {"2539-886"}},
        // Ready (one record holding int 1), then gone half-way: whatever
        // the schedd is writing or reading when it goes fails.
        {"halfway",
         "#!/bin/sh\nprintf '\\200\\000\\000\\004\\000\\000\\000\\001'\nkill -9 $$\n",
         {"2539-885", "2539-879", "2539-889"}},
        {"missing", nullptr, {"2539-884"}},
    };
    for (const Case &c : cases) {
        std::string path = dir.path() + "/" + c.name;
        if (c.script) {
            mztest::TestCluster::write_file(path, c.script);
            chmod(path.c_str(), 0755);
        }
        string msg;
        UserProxyProcess *p = proxy("-d", msg);
        // Replaces the real program set by proxy(). It has to come before deleteFiles, which
        // starts the child.
        p->setProgram(path.c_str());
        p->setTimeout(3);  // the bound on the silent child's wait
        Vector<string> v = list({own + "/a"});
        EXPECT_EQ(-2, p->deleteFiles(v)) << c.name;
        bool named = false;
        for (const char *t : c.texts) named = named || strstr(msg.data(), t) != nullptr;
        EXPECT_TRUE(named) << c.name << ": " << msg.data();
        // The child (also one whose program could not be executed) has
        // ended and been reaped.
        EXPECT_EQ(1, p->wait_for_exit(60000)) << c.name;
        p->rel_ref("test");
    }
}

// The job as another cluster sent it: steps with a master task whose
// executable is the spooled one.
void received_steps(Job *job, int steps) {
    // Builds steps numbered from 0, each with one node holding one master task. It adds to the
    // steps the job already has and clears nothing, so repeated calls on the same job accumulate.
    for (int i = 0; i < steps; i++) {
        Step *st = static_cast<Step *>(Context::allocate_context(MZ_Step));
        st->number = i;
        Node *n = new Node();
        Task *t = new Task();
        t->parallel_type = Task::MASTER;
        t->vars().executable = "/spool/job000012.exe";
        t->vars().exec_args = "-spooled";
        n->addTask(t);
        st->addNode(n);
        job->addStep(st);
    }
}

// Each queue line ends a step, which makes two. The executables and arguments differ from the
// spooled ones set by received_steps(), so the values left after the merge show which side they
// came from. The mixed case of Scale_Across is deliberate input for the flag check.
const char *const TWO_STEPS =
    "# @ job_name = rp\n# @ executable = /bin/echo\n# @ arguments = mine\n"
    "# @ cluster_option = Scale_Across\n# @ queue\n"
    "# @ executable = /bin/date\n# @ cluster_option = none\n# @ queue\n";

TEST_F(UserProxyTest, AReparseAsTheOwnerMergesTheJobAndKeepsTheSpooledExecutables) {
    struct Case {
        // steps is the number the job arrives with, while TWO_STEPS always yields two; the row
        // with 3 must therefore fail. An empty text matches any message, since strstr finds ""
        // everywhere, so the rows expecting 0 put no condition on msg.
        const char *what;
        int version, steps;
        const char *jcf;  // null: no file
        int rc;
        const char *text;
    } cases[] = {
        {"version 140", 140, 2, TWO_STEPS, 0, ""},
        {"version 100", 100, 2, TWO_STEPS, 0, ""},
        {"other step count", 140, 3, TWO_STEPS, -3, "2539-878 The Schedd on"},
        {"parse failure", 140, 2, "# @ no_such_keyword = 1\n# @ queue\n", -3, "no_such_keyword"},
        {"no file", 140, 2, nullptr, -1, "2539-876 The Schedd on"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The merge changes the job, so each row starts with a new one. The old reference is
        // released and the new one taken under the same tag, which leaves exactly one for
        // TearDown.
        job->rel_ref("test");
        job = new Job();
        job->get_ref("test");
        setOwner(OWNER);
        job->submit_dir = own.c_str();
        job->number = 12;
        job->executables.insert("job000012.exe");
        ClusterInfo *info = new ClusterInfo();
        info->schedd_host = "east.example";
        job->setClusterInfo(info);
        received_steps(job, c.steps);
        std::string jcf = own + "/job.cmd";
        // Removes the previous row's file; otherwise the row without a file would read the one
        // left by the parse failure.
        unlink(jcf.c_str());
        if (c.jcf) ownedFile(jcf, c.jcf);

        string arg, msg;
        ASSERT_TRUE(UserProxyProcess::reparseArgument(*job, c.version, "", arg, "vm", msg));
        // For the first row this is "-p <own> 12 east.example 2 job000012.exe 140": directory, job
        // number, host, step count, executable and version. The empty fourth argument of
        // reparseArgument adds nothing at the end.
        EXPECT_EQ("-p " + own + " 12 east.example " + std::to_string(c.steps) + " job000012.exe " +
                      std::to_string(c.version),
                  arg.data());
        // There is no connection to another schedd here, hence the null stream. The version is
        // given twice, in the argument for the child and to the object on this side.
        UserProxyProcess *p = new UserProxyProcess(nullptr, arg.data(), job, msg, c.version);
        p->get_ref("test");
        p->setProgram(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy");
        p->setTimeout(60);
        // mergeJobObjects works with a child that is already running, so it is started explicitly
        // first, unlike in the copy and delete tests.
        ASSERT_EQ(0, p->spawnChild());
        EXPECT_EQ(c.rc, p->mergeJobObjects(jcf.c_str(), 0)) << msg.data();
        EXPECT_NE(nullptr, strstr(msg.data(), c.text)) << msg.data();
        EXPECT_TRUE(p->has_exited());
        p->rel_ref("test");
        if (c.rc != 0 || c.version != 140) continue;
        // Still two: the parsed steps are merged into the received ones. Had they been appended,
        // there would be 2 + 2 = 4.
        ASSERT_EQ(2, job->stepCount());
        UiLink<Step> *sc = nullptr;
        Step *first = job->getFirstStep(sc);
        Step *second = job->getNextStep(sc);
        // The file's settings arrive; every task keeps the spooled
        // executable of the master task.
        for (Step *st : {first, second}) {
            // A null cursor starts the walk at the first element; next() moves it on and returns
            // null after the last one. The inner list needs its own cursor, reset for each node.
            UiLink<Node> *nc = nullptr;
            for (Node *n = st->nodes._list.next(nc); n; n = st->nodes._list.next(nc)) {
                UiLink<Task> *tc = nullptr;
                for (Task *task = n->tasks._list.next(tc); task; task = n->tasks._list.next(tc)) {
                    EXPECT_STREQ("/spool/job000012.exe", task->vars().executable.data());
                    EXPECT_STREQ("-spooled", task->vars().exec_args.data());
                }
            }
        }
        EXPECT_STREQ("rp", job->name.data());
        // The scale-across flag follows cluster_option in any case.
        EXPECT_NE(0, first->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);
        // The second step sets the option to none, so a flag carried over from the first step
        // would be caught here.
        EXPECT_EQ(0, second->stepVars().flags & StepVars::FLAG_SCALE_ACROSS);
    }
}

TEST_F(UserProxyTest, AReparseArgumentRefusesFieldsThatWouldShiftTheOthers) {
    struct Case {
        // The argument is one line of fields separated by blanks, so a blank inside a field or an
        // empty field moves those behind it. With "/u/my jobs", for example, "jobs" would stand
        // where the job number belongs. A tab counts like a space.
        const char *dir, *host, *exe;
    } cases[] = {{"/u/my jobs", "h", "a.out"},
                 {"/u/ann", "", "a.out"},
                 {"/u/ann", "h", "a\tb"},
                 {"", "h", "a.out"},
                 {"/u/ann", "h x", "a.out"}};
    for (const Case &c : cases) {
        job->submit_dir = c.dir;
        job->executables.clear();
        job->executables.insert(c.exe);
        ClusterInfo *info = new ClusterInfo();
        info->schedd_host = c.host;
        job->setClusterInfo(info);
        // The same job is used for every row and its steps are not cleared, so the five rows leave
        // it with five steps.
        received_steps(job, 1);
        string arg, msg;
        EXPECT_FALSE(UserProxyProcess::reparseArgument(*job, 140, "-w", arg, "vm", msg)) << c.dir;
        EXPECT_STREQ(
            "2539-878 The Schedd on vm encountered an error during remote job submission "
            "parsing.\n",
            msg.data());
    }
    job->submit_dir = "/u/ann";
    job->executables.clear();
    job->executables.insert("a.out");
    // Repairs the cluster information left by the last row, whose host "h x" was one of the
    // refused values.
    job->clusterInfo()->schedd_host = "h";
    string arg, msg;
    EXPECT_TRUE(UserProxyProcess::reparseArgument(*job, 100, "-w", arg, "vm", msg));
    // The same job is accepted once its fields are clean: 0 is the job number, which this test
    // never sets, 5 the steps added by the five rows above, and "-w" the additional option, placed
    // after the version.
    EXPECT_STREQ("-p /u/ann 0 h 5 a.out 100 -w", arg.data());
}

}  // namespace
