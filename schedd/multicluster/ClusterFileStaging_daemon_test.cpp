// Cluster file staging with the real mzuserproxy as root for the owner
// "nobody": a job re-parsed in the receiving cluster gets its input files
// from the submitting side through the kept child, its output files go
// back, the copy flags follow what was copied, and the removal takes
// exactly the recorded copies.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "coremz/model/ClusterInfo.h"
#include "coremz/model/Credential.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/ProcessMgr.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/ClusterFileStaging.h"
#include "schedd/multicluster/UserProxyProcess.h"
#include "schedd/records/QdJob.h"
#include "testing/MzTestCluster.h"

namespace {

// Process-wide setup that must be in place before a test starts a proxy.
class ManagerEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        // A write to a peer that has closed its end then fails with EPIPE instead of ending the
        // whole test program.
        signal(SIGPIPE, SIG_IGN);
        // An existing manager is kept, so the setup does not replace one that is already in use.
        if (ProcessQueuedInterrupt::process_manager == nullptr)
            ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    }
};
// The initializer registers the environment during static initialization, before the tests run.
// The test framework takes ownership of the object.
const auto *env = ::testing::AddGlobalTestEnvironment(new ManagerEnv);

// A file that cannot be opened gives an empty string, so a comparison with expected text fails
// instead of stopping the test.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

uid_t owner_of(const std::string &p) {
    struct stat st;
    // lstat reports the entry itself and not the target of a link. The -1 of a missing file
    // matches no real owner.
    return lstat(p.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

class StagingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves the job list empty, so TearDown has nothing to release. Root is needed to
        // hand files to another user.
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        struct passwd *pw = getpwnam("nobody");
        if (pw == nullptr) GTEST_SKIP() << "no account nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        // The proxy works as "nobody" and must be able to pass through the directory to reach the
        // files below it.
        chmod(dir.path().c_str(), 0755);
        home = dir.path() + "/home";  // the submitting side's files
        away = dir.path() + "/away";  // the running side's copies
        spool = dir.path() + "/spool";
        for (const std::string &d : {home, away, spool}) ASSERT_EQ(0, mkdir(d.c_str(), 0755));
        // The owner must be able to create files in both directories, while the spool stays with
        // root.
        ASSERT_EQ(0, chown(home.c_str(), uid, gid));
        ASSERT_EQ(0, chown(away.c_str(), uid, gid));
        // Both sides share the program, the spool and the writer; they differ in the cluster name
        // alone, which is what isLocalJob compares.
        for (Settings *s : {&here, &there}) {
            s->program = MIROZ_BINARY_DIR "/auxiliary/mzuserproxy";
            s->timeoutSeconds = 60;
            s->spoolDir = spool.c_str();
            // Counts failed writes too. It reads writeOk at each call, so a test can change the
            // outcome midway.
            s->writeJob = [this](QdJob &) {
                writes++;
                return writeOk;
            };
        }
        here.clusterName = "home";
        there.clusterName = "away";
    }
    void TearDown() override {
        for (QdJob *j : jobs) j->rel_ref("test");
    }
    typedef ClusterFileStaging::Settings Settings;

    // The job as each side holds it: submitted in "home" with two input
    // and one output file; the side in "away" has its cluster information.
    QdJob *makeJob(bool remote) {
        // The fixture holds one reference to each job and gives it back in TearDown, so the tests
        // do not release jobs themselves.
        QdJob *j = new QdJob();
        j->get_ref("test");
        jobs.push_back(j);
        Credential *c = new Credential();
        c->user_name = "nobody";
        j->setCredential(c);
        j->number = 12;
        // The queue key yields the file name job000012.jcf, under which the re-parse test spools
        // its command file.
        j->queue_key = 12;
        j->submit_dir = home.c_str();
        j->executables.insert("job000012.exe");
        // Both lists are filled in the same step because the staging code pairs their entries by
        // index.
        for (const char *n : {"in1", "in2"}) {
            j->cluster_input_local.insert(string((home + "/" + n).c_str()));
            j->cluster_input_remote.insert(string((away + "/" + n).c_str()));
        }
        j->cluster_output_local.insert(string((home + "/out").c_str()));
        j->cluster_output_remote.insert(string((away + "/out").c_str()));
        // Without this information a job counts as local. With it, "home" differs from the side
        // named "away", so the job there counts as remote.
        if (remote) {
            ClusterInfo *info = new ClusterInfo();
            info->submitting_cluster = "home";
            info->schedd_host = "home.example";
            j->setClusterInfo(info);
        }
        // One step with one node and a master task, so that looking up the job's first step finds
        // something.
        Step *st = static_cast<Step *>(Context::allocate_context(MZ_Step));
        Node *n = new Node();
        Task *t = new Task();
        t->parallel_type = Task::MASTER;
        t->vars().executable = "/spool/job000012.exe";
        n->addTask(t);
        st->addNode(n);
        j->addStep(st);
        return j;
    }
    // Written as root and then given to the owner, whose proxy has to read it. A failed ASSERT
    // leaves this helper but not the calling test.
    void ownedFile(const std::string &path, const std::string &text) {
        mztest::TestCluster::write_file(path, text);
        ASSERT_EQ(0, chown(path.c_str(), uid, gid));
    }
    // A connection between the two schedd sides.
    struct Link {
        FileDesc *a = nullptr, *b = nullptr;
        MzStream *sa = nullptr, *sb = nullptr;
        Link() {
            // The two ends are joined directly, so what one side writes the other reads without a
            // network or a running schedd.
            EXPECT_EQ(0, FileDesc::socketpair(a, b));
            // Both ends get a timeout so that a side which stops answering leads to a failure
            // rather than an endless wait.
            a->setTimeout(60000);
            b->setTimeout(60000);
            sa = new MzStream(a, 1);
            sb = new MzStream(b, 1);
            for (MzStream *s : {sa, sb}) {
                s->decode();
                s->skiprecord();
            }
        }
        ~Link() {
            delete sa;
            delete sb;
        }
    };

    mztest::TempDir dir{"mzstaging"};
    std::string home, away, spool;
    uid_t uid = 0;
    gid_t gid = 0;
    Settings here, there;
    int writes = 0;
    bool writeOk = true;
    std::vector<QdJob *> jobs;
};

TEST_F(StagingTest, AReparsedJobReceivesItsInputFilesAndItsCopiesGoAtItsRemoval) {
    ownedFile(home + "/in1", "one\n");
    // Far longer than the first file, so the transfer is tried with a large body as well as a tiny
    // one.
    ownedFile(home + "/in2", std::string(100000, '2'));
    // The command file names the same path pairs that makeJob puts in the lists, so both sides
    // still agree after the merge.
    mztest::TestCluster::write_file(spool + "/job000012.jcf",
                                    "# @ job_name = staged\n# @ executable = /bin/echo\n"
                                    "# @ cluster_input_file = " +
                                        home + "/in1," + away +
                                        "/in1\n"
                                        "# @ cluster_input_file = " +
                                        home + "/in2," + away +
                                        "/in2\n"
                                        "# @ cluster_output_file = " +
                                        home + "/out," + away + "/out\n# @ queue\n");
    // Two separate objects, as two schedds would hold them; what the receiving side changes does
    // not show in the sender's copy.
    QdJob *sent = makeJob(false);
    QdJob *received = makeJob(true);
    // With 0x1 set, the later mark must go through writeJob, which the write count checks.
    received->clusterFileFlags(0x1);
    Link link;
    // Starts at a value other than success, so a thread that did not set it cannot pass the check.
    int sendRc = 99;
    string sendMsg, msg;
    // The two sides answer each other over one connection, so they must run at the same time: the
    // sender here, the re-parse and the reception on the main thread.
    std::thread sender([&] {
        sendRc = ClusterFileStaging::sendClusterInputFiles(here, *sent, *link.sa, sendMsg);
    });
    UserProxyProcess *proxy = nullptr;
    // Mode "-w" because the kept child has to write the input files on this side.
    int rc = ClusterFileStaging::startUserProxy(there, *received, *link.sb, msg, &proxy, "-w");
    EXPECT_EQ(0, rc) << msg.data();
    ASSERT_NE(nullptr, proxy);
    if (rc == 0) {
        EXPECT_EQ(0, ClusterFileStaging::receiveClusterInputFiles(there, *received, proxy, msg))
            << msg.data();
    }
    // The kept child serves one reception and must have ended by the time that returns.
    EXPECT_TRUE(proxy->has_exited());
    // The reference that startUserProxy handed over.
    proxy->rel_ref("test");
    sender.join();
    EXPECT_EQ(0, sendRc) << sendMsg.data();
    // makeJob sets no name, so this one can only come from the re-parsed command file.
    EXPECT_STREQ("staged", received->name.data());
    EXPECT_EQ("one\n", slurp(away + "/in1"));
    EXPECT_EQ(std::string(100000, '2'), slurp(away + "/in2"));
    // The copies belong to the job's owner although the test runs as root.
    EXPECT_EQ(uid, owner_of(away + "/in1"));
    // 0x1 from the start plus 0x2 for the input copies.
    EXPECT_EQ(0x3, received->clusterFileFlags());
    EXPECT_EQ(1, writes);  // flag 0x1: the change went to the job queue

    // The removal after the job's end takes exactly the recorded copies,
    // as the owner; the submitting side's files stay.
    ownedFile(away + "/other", "not a copy\n");
    string dmsg;
    EXPECT_EQ(0, received->deleteClusterFiles(dmsg)) << dmsg.data();
    EXPECT_FALSE(exists(away + "/in1"));
    EXPECT_FALSE(exists(away + "/in2"));
    EXPECT_TRUE(exists(away + "/other"));
    EXPECT_TRUE(exists(home + "/in1"));
    // The removal takes 0x2 away again and leaves 0x1: 0x3 becomes 0x1.
    EXPECT_EQ(0x1, received->clusterFileFlags());
}

TEST_F(StagingTest, InputCopiesAreMarkedBeforeTheyAreMadeAndAFailedMarkMakesNone) {
    ownedFile(home + "/in1", "one\n");
    ownedFile(home + "/in2", "two\n");
    QdJob *job = makeJob(false);
    job->clusterFileFlags(0x1);
    writeOk = false;
    string msg;
    // A null proxy makes the staging code create its own for the copy. The mark fails first here,
    // so nothing is copied.
    EXPECT_EQ(-2, ClusterFileStaging::copyLocalClusterInputFiles(here, *job, nullptr, msg));
    // The job has number 12 and no host name, so its id begins with the dot.
    EXPECT_STREQ("Cannot update job .12 in JobQueue.\n", msg.data());
    EXPECT_EQ(0x1, job->clusterFileFlags());
    EXPECT_FALSE(exists(away + "/in1"));

    writeOk = true;
    msg = "";
    EXPECT_EQ(0, ClusterFileStaging::copyLocalClusterInputFiles(here, *job, nullptr, msg))
        << msg.data();
    EXPECT_EQ(0x3, job->clusterFileFlags());
    EXPECT_EQ("two\n", slurp(away + "/in2"));
    EXPECT_EQ(uid, owner_of(away + "/in2"));

    // A failed copy keeps the mark, so that the removal takes partial
    // copies too.
    unlink((home + "/in2").c_str());
    // Without 0x1 the mark needs no write, which leaves the missing source file as the one cause
    // of failure.
    job->clusterFileFlags(0x0);
    EXPECT_EQ(-2, ClusterFileStaging::copyLocalClusterInputFiles(here, *job, nullptr, msg));
    EXPECT_EQ(0x2, job->clusterFileFlags());
}

TEST_F(StagingTest, OutputFilesGoBackAndOnlyAHandedOverCopyIsMarked) {
    QdJob *home_job = makeJob(false);
    QdJob *away_job = makeJob(true);
    // The round without an output file must come first: it expects no flag and no file in home,
    // and the second round leaves both behind.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        if (present) ownedFile(away + "/out", "result\n");
        // A new connection for each round, so nothing left over from the failed transfer reaches
        // the next.
        Link link;
        int recvRc = 99;
        string recvMsg, msg;
        std::thread receiver([&] {
            recvRc =
                ClusterFileStaging::receiveClusterOutputFiles(here, *home_job, *link.sa, recvMsg);
        });
        int rc = ClusterFileStaging::sendClusterOutputFiles(there, *away_job, *link.sb, msg);
        receiver.join();
        // The two sides report a missing file differently: the sender, who could not read it,
        // gives -2 and the receiver -1.
        EXPECT_EQ(present ? 0 : -2, rc) << msg.data();
        EXPECT_EQ(present ? 0 : -1, recvRc) << recvMsg.data();
        // The flag follows the completed transfer: 0x0 after the failed round, 0x4 after the
        // second.
        EXPECT_EQ(present ? 0x4 : 0x0, away_job->clusterFileFlags());
        EXPECT_EQ(present, exists(home + "/out"));
    }
    EXPECT_EQ("result\n", slurp(home + "/out"));
    EXPECT_EQ(uid, owner_of(home + "/out"));

    // Within one cluster the output is copied, and an equal pair is left.
    unlink((home + "/out").c_str());
    // A new job with clear flags, so the 0x4 checked below must come from the local copy. Removing
    // the earlier file likewise proves that the content was copied anew.
    QdJob *local = makeJob(false);
    string msg;
    EXPECT_EQ(0, ClusterFileStaging::copyLocalClusterOutputFiles(here, *local, msg)) << msg.data();
    EXPECT_EQ("result\n", slurp(home + "/out"));
    EXPECT_EQ(0x4, local->clusterFileFlags());
}

}  // namespace
