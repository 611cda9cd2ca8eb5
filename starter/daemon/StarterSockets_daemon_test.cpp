// The step's own sockets of a starter (in a forked child of the test): the
// child socket and the passed-descriptor socket belong to the job owner and
// keep other users out; the passed-descriptor socket reads its command,
// checks the data that comes with the descriptor and hands the descriptor
// on; TaskInstancePidsUpdate is bounded by the step's task instances.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

#include "coremz/frame/SingleThread.h"
#include "coremz/model/Job.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "starter/managers/JobMgr.h"
#include "starter/daemon/Starter.h"
#include "starter/inbound/StarterInbound.h"
#include "starter/status/StarterStep.h"
#include "starter/status/StatusMgr.h"
#include "testing/MzTestCluster.h"
#include "testing/NetProcessHelpers.h"

namespace {

const uid_t owner = 65534;

Job *owned_job() {
    Job *j = new Job;
    j->schedd_host = "sched.example.com";
    j->number = 3;
    Credential *c = new Credential;
    c->user_name = "nobody";
    c->uid = int(owner);
    c->gid = int(owner);
    j->setCredential(c);
    StarterStep *st = new StarterStep;
    // A parallel step without a master task here: it is set up and waits.
    st->job_type = 1;
    Node *node = new Node;
    Task *t = new Task;
    for (int i = 0; i < 2; i++) {
        TaskInstance *ti = new TaskInstance;
        ti->task_id = i;
        t->addInstance(ti);
    }
    node->addTask(t);
    st->addNode(node);
    j->addStep(st);
    return j;
}

// Connects to path as uid and sends bytes (with fd passed, when not -1);
// the connect's errno, 0 when it went through.
int connect_as(const std::string &path, uid_t uid, const std::string &bytes = "", int fd = -1) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        int err = 0;
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) err = EPERM;
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a;
        memset(&a, 0, sizeof a);
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (!err && connect(s, (struct sockaddr *)&a, sizeof a) != 0) err = errno;
        // The command goes first on its own, then the data with the
        // descriptor.
        size_t head = bytes.size() >= 4 ? 4 : bytes.size();
        if (!err && head > 0 && write(s, bytes.data(), head) != ssize_t(head)) err = errno;
        std::string rest = bytes.substr(head);
        if (!err && !rest.empty()) {
            struct iovec iov = {const_cast<char *>(rest.data()), rest.size()};
            union {
                char buf[CMSG_SPACE(sizeof(int))];
                struct cmsghdr align;
            } control;
            memset(&control, 0, sizeof control);
            struct msghdr msg;
            memset(&msg, 0, sizeof msg);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (fd >= 0) {
                msg.msg_control = control.buf;
                msg.msg_controllen = sizeof control.buf;
                struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                memcpy(CMSG_DATA(c), &fd, sizeof fd);
            }
            if (sendmsg(s, &msg, 0) < 0) err = errno;
        }
        if (!err && !bytes.empty()) {
            char c;
            struct timeval tv = {2, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ssize_t n = read(s, &c, 1);  // until the starter closes it
            (void)n;
        }
        ssize_t n = write(p[1], &err, sizeof err);
        (void)n;
        _exit(0);
    }
    close(p[1]);
    int err = -1;
    ssize_t n = read(p[0], &err, sizeof err);
    (void)n;
    close(p[0]);
    waitpid(child, nullptr, 0);
    return err;
}

std::string with_command(int command, const std::string &data) {
    return std::string(reinterpret_cast<const char *>(&command), sizeof command) + data;
}

class PidsOut : public OutboundTransAction {
  public:
    explicit PidsOut(int n)
        : OutboundTransAction(MZ_CMD_TASK_INSTANCE_PIDS_UPDATE, MZ_SOCKET_STREAM), _n(n) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        _result = _stream->route(_n);
        for (int i = 0; _result && i < _n && i < 4; i++) {
            int pid = 100 + i;
            _result = _stream->route(pid);
        }
        _result = _result && _stream->endofrecord(TRUE);
        if (!_result) return;
        _stream->decode();
        _result = _stream->skiprecord() && _stream->route(answer);
    }
    int reInit(int) override { return 0; }
    void dequeued() override {
        done = 1;
        OutboundTransAction::dequeued();
    }
    int answer = -1;
    std::atomic<int> done{0};

  private:
    int _n;
};

TEST(StarterSocketsTest, TheStepSocketsBelongToTheJobOwnerAndCheckWhatTheyAreSent) {
    mztest::TestCluster cluster;
    ASSERT_TRUE(cluster.start_munge());
    std::string comm = cluster.dir() + "/comm";
    chmod(comm.c_str(), 01777);
    std::string execute = cluster.dir() + "/execute";
    mkdir(execute.c_str(), 0755);
    cluster.write_config("COMM = " + comm + "\nEXECUTE = " + execute + "\n");
    std::string config = cluster.config_file();
    std::string logfile = cluster.dir() + "/log/sockets.log";
    std::string munge = cluster.munge_socket();

    ForkedChild child;
    ASSERT_TRUE(child.start([&](int note) {
        setenv("MIROZ_CONFIG", config.c_str(), 1);
        MzIdentity::setSocket(munge.c_str());
        Printer::setDefPrinter(
            new Printer(new PrinterToLog(logfile.c_str()), D_ALWAYS | D_STARTER));
        Starter s;
        s.init_params();
        s.initCommandTable();
        registerStarterCommands(s.commandTable());
        // The step's reports reach no startd here: they count as sent.
        StatusMgr::enqueue = [](OutboundTransAction *t) {
            t->get_ref("test");
            t->rel_ref("test");
            return 0;
        };
        // The set-up of the parallel step opens both sockets and waits,
        // ready, for the order to start its master.
        Job *job = owned_job();
        s.assignJob(job);
        if (s.childSocketPath().empty()) {
            ForkedChild::note(note, "failed: the set-up opened no child socket");
            return 1;
        }
        ForkedChild::note(note, "ready " + std::to_string(getpid()));
        SingleThread::dispatcher();
        return 0;
    }));
    ASSERT_TRUE(child.wait_for_text("ready", 10000))
        << child.output() << mztest::read_file(logfile);
    std::string child_path = comm + "/.sched.example.com.3.0_child_sun";
    std::string pos_path = comm + "/." + std::to_string(child.pid()) + "_pos_sun";
    for (const std::string &p : {child_path, pos_path}) {
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st)) << p;
        EXPECT_EQ(0600u, st.st_mode & 0777) << p;
        EXPECT_EQ(owner, st.st_uid) << p;
        // Another user is kept out, the owner gets through.
        EXPECT_EQ(EACCES, connect_as(p, 1)) << p;
        EXPECT_EQ(0, connect_as(p, owner)) << p;
    }

    auto logged = [&](const std::string &text) {
        return mztest::wait_for_log_line(logfile, text, 5000);
    };
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    // The descriptor passed carries no request: the job manager reads its
    // end at once.
    close(pipefd[1]);
    // A passed descriptor with valid check data reaches the job manager.
    EXPECT_EQ(0, connect_as(pos_path, 0, with_command(76, std::string(2, '\0')), pipefd[0]));
    EXPECT_TRUE(logged("Received PassOpenSocket command.\n"));
    EXPECT_TRUE(logged("receiveOpenSocket: Received fd "));
    // Check data that is not two zero bytes is refused.
    EXPECT_EQ(0, connect_as(pos_path, owner, with_command(130, "xy"), pipefd[0]));
    EXPECT_TRUE(logged("Received SpawnParallelTaskManagerCmd command.\n"));
    EXPECT_TRUE(logged("receiveOpenSocket: error receiveing fd. Check data is invalid.\n"));
    // An unknown command, and a command cut short.
    EXPECT_EQ(0, connect_as(pos_path, owner, with_command(5, "")));
    EXPECT_TRUE(logged("Invalid command (5) read from unix domain socket for path, " + pos_path));
    EXPECT_EQ(0, connect_as(pos_path, owner, std::string("ab")));
    EXPECT_TRUE(logged("Unable to read command from unix domain socket for path, " + pos_path));
    close(pipefd[0]);

    // The pids of the step's two task instances are taken; more are not.
    MzIdentity::setSocket(munge.c_str());
    for (int n : {2, 3, -1}) {
        PidsOut *tx = new PidsOut(n);
        tx->get_ref("test");
        MachineQueue *q = new MachineQueue(child_path.c_str(), MZ_SOCKET_STREAM);
        q->setTimeout(5000);
        q->enQueue(tx, nullptr);
        EXPECT_TRUE(mztest::wait_for([&] { return tx->done.load() != 0; }, 7000));
        q->rel_ref("test");
        EXPECT_EQ(n == 2 ? 1 : 0, tx->answer) << n;
        tx->rel_ref("test");
    }
    EXPECT_TRUE(
        logged("TaskInstancePidsUpdate with 3 process ids refused: the step has 2 task "
               "instances here.\n"));
    MzIdentity::setSocket(nullptr);
    kill(child.pid(), SIGKILL);
}

}  // namespace
