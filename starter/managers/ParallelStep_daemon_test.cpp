// Parallel and MPICH steps on two or three machines of one host: a real
// starter per machine (each with its own configuration, machine name,
// communication and execute directory, and a fake startd in the test),
// the schedd's starter services and MPICH handlers served from the test.
//   - the machine file's lines, order, mode and removal, MIROZ_HOSTFILE;
//   - ready first, the master task only on InitiateExecutable (64);
//   - the "_pos_sun" task requests and their answers (-13 while preempted),
//     other users kept out;
//   - task pids in task id order;
//   - MPICH: MpichReady (164) at the schedd, the master port (163) at every
//     starter, the task ends (168) counted on the master's machine and the
//     step completed; a 168 without credentials refused;
//   - checkpoint orders: SIGWINCH to the started tasks of an interactive
//     step (or a flush), the checkpoint program of a batch step.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <regex>

#include "coremz/model/CkptParms.h"
#include "coremz/model/MzLimit.h"
#include "coremz/net/StepLimitKind.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/FileRecordStream.h"
#include "coremz/wire/NetStream.h"
#include "starter/daemon/Starter.h"
#include "starter/testing/StarterLaunchFixture.h"

namespace {

using namespace startertest;

const char *const machine_a = "127.0.0.2";
const char *const machine_b = "127.0.0.3";

// One machine of the step: its directories, configuration and fake startd.
struct Machine_ {
    std::string name, dir, config;
    Received received;
    CommandTable *table = nullptr;
    Listener *listener = nullptr;
    std::unique_ptr<UnixListenInfo> unix_info;
    mztest::Child *child = nullptr;
    int pid = -1;
    std::string comm() const { return dir + "/comm"; }
    std::string execute() const { return dir + "/execute"; }
    ~Machine_() {
        if (listener) {
            listener->stop();
            delete listener;
        }
        delete table;
    }
};

// A request on a starter's "_pos_sun" socket, as a program of the job makes
// it: the command code, then the descriptor of one end of a socket pair,
// over which the request record goes and the answers come back.
struct TaskRequest {
    int fd = -1;  // the requester's end, -1 when the request failed
    ~TaskRequest() {
        if (fd >= 0) close(fd);
    }
};

bool pass_request(const std::string &path, int command, int passed) {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return false;
    }
    bool ok = write(s, &command, sizeof command) == ssize_t(sizeof command);
    char data[2] = {0, 0};
    struct iovec iov = {data, sizeof data};
    union {
        char buf[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed, sizeof passed);
    ok = ok && sendmsg(s, &msg, 0) == 2;
    // The starter has the descriptor once it closes its end.
    char byte;
    while (ok && read(s, &byte, 1) > 0) {
    }
    close(s);
    return ok;
}

// Writes the request record, passes the connection and reads the answers
// (INT_MIN for one that did not come).
std::vector<int> request(const std::string &pos_path, int command,
                         std::function<bool(NetRecordStream &)> body, int answers,
                         int *kept = nullptr) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    FileDesc *mine = new FileDesc(sv[0]);
    mine->setTimeout(10000);
    NetRecordStream s(mine, 0);
    s.encode();
    bool ok = body(s) && s.endofrecord(TRUE);
    std::vector<int> got;
    if (ok && pass_request(pos_path, command, sv[1])) {
        close(sv[1]);
        sv[1] = -1;
        s.decode();
        for (int i = 0; i < answers; i++) {
            int v = INT_MIN;
            if (!s.skiprecord() || !s.route(v)) break;
            got.push_back(v);
        }
    }
    if (sv[1] >= 0) close(sv[1]);
    if (kept) *kept = dup(sv[0]);
    delete mine;
    return got;
}

std::vector<int> parallel_request(const std::string &pos, int task, const std::string &cmd,
                                  int command = Starter::PASS_OPEN_SOCKET) {
    return request(
        pos, command,
        [&](NetRecordStream &s) -> bool {
            string c(cmd.c_str());
            int t = task;
            return (command == Starter::SPAWN_PARALLEL_TASK_MANAGER || s.route(t)) && s.route(c);
        },
        1);
}

class ParallelStepTest : public StarterLaunchTest {
  protected:
    void TearDown() override {
        for (auto &m : machines)
            if (m->pid > 0) kill(m->pid, SIGKILL);
        machines.clear();
        StarterLaunchTest::TearDown();
        for (MzMachine *m : dispatched) m->rel_ref("test");
    }

    // The schedd's service and two machines with their fake startds.
    void start_machines(const std::vector<std::string> &names, const std::string &extra = "") {
        start();
        std::string base = mztest::read_file(cluster.config_file()) + extra;
        for (const std::string &n : names) {
            auto m = std::make_unique<Machine_>();
            m->name = n;
            m->dir = cluster.dir() + "/m" + n;
            mkdir(m->dir.c_str(), 0755);
            for (const char *d : {"/comm", "/execute"}) {
                std::string p = m->dir + d;
                mkdir(p.c_str(), 0700);
                chmod(p.c_str(), 01777);
            }
            m->config = m->dir + "/Miroz_config";
            mztest::TestCluster::write_file(m->config, base + "STARTD_MACHINE = " + n +
                                                           "\nEXECUTE = " + m->execute() +
                                                           "\nCOMM = " + m->comm() + "\n");
            m->table = new CommandTable();
            m->table->registerCommand(MZ_CMD_AVAILABLE_STARTER, "AvailableStarter",
                                      CommandDriver<AvailableIn>::run);
            m->table->registerCommand(MZ_CMD_JOB_STATUS, "JobStatus", CommandDriver<StatusIn>::run);
            m->table->registerCommand(MZ_CMD_USER_TASKS_TERMINATED, "UserTasksTerminated",
                                      CommandDriver<TasksTerminatedIn>::run);
            m->table->registerCommand(MZ_CMD_CKPT_UPDATE, "CkptUpdate",
                                      CommandDriver<CkptUpdateIn>::run);
            m->unix_info = std::make_unique<UnixListenInfo>(
                (m->comm() + "/" + StartdUnixStreamFileName).c_str());
            m->listener = new Listener(m->table, &m->received);
            ASSERT_EQ(0, m->listener->startUnixStream(m->unix_info.get()));
            machines.push_back(std::move(m));
        }
    }

    // The schedd's job of the step, dispatched to the machines.
    void schedd_job(int number, const std::string &script) {
        QdJob *q = new QdJob();
        q->schedd_host = cluster.host().c_str();
        q->number = number;
        q->queue_key = number;
        q->credential()->user_name = "nobody";
        q->credential()->uid = owner_uid;
        q->credential()->gid = owner_gid;
        QdStep *qs = new QdStep();
        qs->number = 0;
        qs->job_type = 1;
        q->addStep(qs);
        q->get_ref("test");
        ASSERT_EQ(0, daemon->insertJob(q, 0));
        schedd_jobs.push_back(q);
        ScheddStep *r = daemon->findStep(string(step_id(number).c_str()), "test");
        ASSERT_NE(nullptr, r);
        r->machines = new MzMachine *[machines.size()];
        r->machineCount = int(machines.size());
        for (size_t i = 0; i < machines.size(); i++) {
            MzMachine *m = new MzMachine(string(machines[i]->name.c_str()));
            m->get_ref("test");
            r->machines[i] = m;
            dispatched.push_back(m);
        }
        r->rel_stepRef("test");
        char name[64];
        snprintf(name, sizeof name, "/spool/job%06d.ickpt.0", number);
        mztest::TestCluster::write_file(cluster.dir() + name, script);
    }
    std::string step_id(int number) const {
        return cluster.host() + "." + std::to_string(number) + ".0";
    }

    // The step each starter gets: the master task on the first machine, and
    // the tasks: task id -> machine index, in list order within each
    // machine's node.
    Job *step_job(int number, const std::vector<std::pair<int, int>> &tasks, int flags,
                  int job_type = Job::BATCH, const std::string &ckpt_dir = "") {
        Job *j = new Job;
        j->job_type = job_type;
        j->schedd_host = cluster.host().c_str();
        j->number = number;
        j->name = "parallel";
        Credential *c = new Credential;
        c->user_name = "nobody";
        c->uid = owner_uid;
        c->gid = owner_gid;
        j->setCredential(c);
        JobStep *st = new JobStep;
        st->number = 0;
        st->name = "par";
        st->job_type = 1;
        st->umask = "022";
        StepVars &v = st->editStepVars();
        v.initial_dir = iwd.c_str();
        v.input = "/dev/null";
        v.output = "out.txt";
        v.error = "err.txt";
        v.step_class = "small";
        v.notification = StepVars::NOTIFY_NEVER;
        v.flags = flags;
        if (!ckpt_dir.empty()) {
            v.checkpoint = StepVars::CHECKPOINT_YES;
            v.ckpt_dir = ckpt_dir.c_str();
            v.ckpt_file = "img";
            // A checkpointed step names its execute directory (the master's
            // machine's).
            v.execute_dir_source = StepVars::EXEC_DIR_FROM_CONFIG;
            v.execute_dir = machines[0]->execute().c_str();
        }
        for (size_t k = 0; k < machines.size(); k++) {
            Node *node = new Node;
            node->index = int(k);
            if (k == 0) {
                Task *master = new Task;
                master->parallel_type = Task::MASTER;
                master->vars().executable = "/home/nobody/master.sh";
                TaskInstance *ti = new TaskInstance;
                ti->task_id = -1;
                ti->machine_name = machines[0]->name.c_str();
                master->addInstance(ti);
                node->addTask(master);
            }
            Task *t = new Task;
            t->index = 1;
            t->parallel_type = Task::PARALLEL;
            for (auto &p : tasks) {
                if (p.second != int(k)) continue;
                TaskInstance *ti = new TaskInstance;
                ti->task_id = p.first;
                ti->machine_name = machines[k]->name.c_str();
                t->addInstance(ti);
            }
            node->addTask(t);
            st->addNode(node);
        }
        j->addStep(st);
        j->get_ref("test");
        return j;
    }

    // Starts the machine's starter and hands it the step (a copy for each).
    void run_on(Machine_ &m, Job *job) {
        size_t before = m.received.get_pids().size();
        m.child =
            cluster.start(starter_bin, {"-p", "195", "-c", m.comm()}, {"MIROZ_CONFIG=" + m.config});
        ASSERT_NE(nullptr, m.child);
        stray.push_back(m.child->pid());
        ASSERT_TRUE(mztest::wait_for([&] { return m.received.get_pids().size() > before; }, 10000));
        m.pid = m.received.get_pids().back();
        int answer = INT_MIN;
        ASSERT_TRUE(to_starter(m, MZ_CMD_JOB_STEP, [&](MzStream &s) {
            if (!Element::route_encode(s, job) || !s.endofrecord(TRUE)) return 0;
            s.decode();
            return int(s.skiprecord() && s.route(answer));
        }));
        job->rel_ref("test");
        EXPECT_EQ(1, answer);
    }

    // Sends code to the machine's starter on its startd socket.
    bool ckpt_order(Machine_ &m, int type) {
        return to_starter(m, MZ_CMD_CKPT_ORDER, [=](MzStream &s) {
            CkptParms p;
            p.ckpt_type = type;
            return int(p.route(s) && s.endofrecord(TRUE));
        });
    }
    bool initiate(Machine_ &m) {
        return to_starter(m, MZ_CMD_INITIATE_EXECUTABLE,
                          [](MzStream &s) { return int(s.endofrecord(TRUE)); });
    }
    std::vector<int> ckpt_events(Machine_ &m) {
        std::vector<int> v;
        for (auto &c : m.received.get_ckpt()) v.push_back(c.event);
        return v;
    }
    bool updates(Machine_ &m, size_t n) {
        return mztest::wait_for([&] { return m.received.get_ckpt().size() >= n; }, 10000);
    }
    // A task that records each SIGWINCH in <iwd>/winch.<task>.
    std::string winch_task(int task) {
        std::string file = iwd + "/winch." + std::to_string(task);
        return "trap 'echo WINCH >> " + file +
               "' WINCH; i=0; while [ $i -lt 600 ]; do sleep 0.1; "
               "i=$((i+1)); done";
    }
    bool winched(int task, const std::string &want = "WINCH\n") {
        return mztest::wait_for(
            [&] { return mztest::read_file(iwd + "/winch." + std::to_string(task)) == want; },
            5000);
    }

    bool to_starter(Machine_ &m, int code, std::function<int(MzStream &)> body) {
        std::string path = m.comm() + "/." + std::to_string(m.pid) + "_startd_sun";
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        RawOut *tx = new RawOut(code, std::move(body));
        tx->get_ref("test");
        q->enQueue(tx, nullptr);
        bool done = mztest::wait_for([&] { return tx->done.load() != 0; }, 7000);
        tx->rel_ref("test");
        q->rel_ref("test");
        return done;
    }

    std::string log_of_machine(Machine_ &m) { return log(m.pid); }
    bool logged(Machine_ &m, const std::string &text, int ms = 10000) {
        return mztest::wait_for_log_line(log_of(m.pid), text, ms);
    }
    bool reported(Machine_ &m, int state, int ms = 15000) {
        return reported_since(m, 0, state, ms);
    }
    // The same among the reports after the first from (a later step's).
    bool reported_since(Machine_ &m, size_t from, int state, int ms = 15000) {
        return mztest::wait_for(
            [&] {
                std::vector<Report> reports = m.received.get_reports();
                for (size_t i = from; i < reports.size(); i++)
                    if (reports[i].state == state) return true;
                return false;
            },
            ms);
    }
    std::string pos_path(Machine_ &m) {
        return m.comm() + "/." + std::to_string(m.pid) + "_pos_sun";
    }
    std::string machine_file(Machine_ &m, int number) {
        return m.execute() + "/" + step_id(number) + ".machinefile";
    }
    int ended(Machine_ &m) {
        if (!m.child || !m.child->wait_exit(30000)) return -1;
        m.pid = -1;
        return WIFEXITED(m.child->wait_status()) ? WEXITSTATUS(m.child->wait_status()) : -1;
    }
    // The pid of the master task from the starter's log.
    int master_pid(Machine_ &m) {
        std::smatch match;
        std::string text = log(m.pid);
        std::regex re("Main task program started \\(pid=([0-9]+)");
        return std::regex_search(text, match, re) ? std::stoi(match[1]) : -1;
    }

    std::vector<std::unique_ptr<Machine_>> machines;
    std::vector<MzMachine *> dispatched;
};

// The parallel step end to end on two machines: machine file and its
// variable, ready before the master, the master only on 64, the task
// requests and their answers, pids in task id order, and the end.
TEST_F(ParallelStepTest, AParallelStepOnTwoMachines) {
    start_machines({machine_a, machine_b});
    schedd_job(21, "#!/bin/sh\necho \"hostfile=$MIROZ_HOSTFILE\" > master.out\nsleep 60\n");
    // Task 0 with the master; tasks 3, 1, 2 (in that list order) on B.
    std::vector<std::pair<int, int>> tasks{{0, 0}, {3, 1}, {1, 1}, {2, 1}};
    Machine_ &a = *machines[0], &b = *machines[1];
    run_on(a, step_job(21, tasks, 0));
    run_on(b, step_job(21, tasks, 0));
    ASSERT_TRUE(reported(a, Status::READY)) << log(a.pid);
    ASSERT_TRUE(reported(b, Status::READY)) << log(b.pid);

    // Every machine's file: one host per task, by task id, mode 0644.
    for (Machine_ *m : {&a, &b}) {
        std::string path = machine_file(*m, 21);
        EXPECT_EQ(
            std::string(machine_a) + "\n" + machine_b + "\n" + machine_b + "\n" + machine_b + "\n",
            mztest::read_file(path))
            << log(m->pid);
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
    }
    EXPECT_TRUE(logged(a, "Received the full job")) << "the master's machine fetches the job";
    EXPECT_FALSE(logged(b, "Received the full job", 200));

    // Ready, and nothing started before the order.
    EXPECT_FALSE(logged(a, "Main task program started", 500));
    ASSERT_TRUE(to_starter(a, MZ_CMD_INITIATE_EXECUTABLE,
                           [](MzStream &s) { return int(s.endofrecord(TRUE)); }));
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            return mztest::read_file(iwd + "/master.out") ==
                   "hostfile=" + machine_file(a, 21) + "\n";
        },
        5000))
        << mztest::read_file(iwd + "/master.out");
    // A second order while the master runs starts nothing.
    ASSERT_TRUE(to_starter(a, MZ_CMD_INITIATE_EXECUTABLE,
                           [](MzStream &s) { return int(s.endofrecord(TRUE)); }));
    EXPECT_TRUE(logged(a, "Ignoring request to start executable"));

    // The task requests and their answers.
    struct Case {
        const char *what;
        Machine_ *m;
        int task;
        int command;
        int answer;
    } cases[] = {
        {"no such task", &b, 7, Starter::PASS_OPEN_SOCKET, -1},
        {"task 1", &b, 1, Starter::PASS_OPEN_SOCKET, 0},
        {"task 1 again", &b, 1, Starter::PASS_OPEN_SOCKET, -2},
        {"the master's task is not a task", &a, -1, Starter::PASS_OPEN_SOCKET, -1},
        {"any task", &b, -1, Starter::PASS_OPEN_SOCKET, 0},
        {"any task, none ready", &b, -1, Starter::PASS_OPEN_SOCKET, -2},
        {"the task manager's request", &a, -1, Starter::SPAWN_PARALLEL_TASK_MANAGER, 0},
    };
    cases[3].answer = 0;  // task 0 is A's ready task
    cases[3].what = "any task on A";
    for (const Case &c : cases) {
        std::vector<int> got = parallel_request(pos_path(*c.m), c.task, "sleep 60", c.command);
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(c.answer, got[0]) << c.what;
    }
    EXPECT_TRUE(logged(b, "Parallel task started, task id = 1"));
    EXPECT_TRUE(logged(b, "All parallel task started"));
    EXPECT_TRUE(logged(b, "task id not found"));

    // Another user may not pass a request.
    pid_t other = fork();
    if (other == 0) {
        struct passwd *pw = getpwnam("daemon");
        if (!pw || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        std::vector<int> got = parallel_request(pos_path(b), 2, "id");
        _exit(got.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(other, &status, 0);
    // (The socket is the owner's: the connection does not even get through.)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user was answered";

    // Pids reported in ascending task id go to the tasks 1, 2, 3.
    int ack = INT_MIN;
    ASSERT_TRUE(to_starter(b, MZ_CMD_TASK_INSTANCE_PIDS_UPDATE, [&](MzStream &s) {
        int n = 3, p1 = 101, p2 = 102, p3 = 103;
        if (!(s.route(n) && s.route(p1) && s.route(p2) && s.route(p3) && s.endofrecord(TRUE)))
            return 0;
        s.decode();
        return int(s.skiprecord() && s.route(ack));
    }));
    EXPECT_EQ(1, ack);
    std::string lb = log(b.pid);
    size_t t3 = lb.find("Task 3 has process id 103"), t1 = lb.find("Task 1 has process id 101"),
           t2 = lb.find("Task 2 has process id 102");
    EXPECT_NE(std::string::npos, t1) << lb;
    EXPECT_NE(std::string::npos, t2) << lb;
    EXPECT_NE(std::string::npos, t3) << lb;

    // The end: the machine files go with the step.
    kill(a.pid, SIGINT);
    kill(b.pid, SIGINT);
    EXPECT_EQ(0, ended(a));
    EXPECT_EQ(0, ended(b));
    EXPECT_NE(0, access(machine_file(a, 21).c_str(), F_OK));
    EXPECT_NE(0, access(machine_file(b, 21).c_str(), F_OK));
}

// An MPICH step on two machines: the master's port at the schedd, the
// port and host at each starter, each task's end counted on the master's
// machine, and the step completed when all have reported.
TEST_F(ParallelStepTest, AnMpichStepOnTwoMachines) {
    start_machines({machine_a, machine_b});
    schedd_job(22, "#!/bin/sh\nsleep 60\n");
    std::vector<std::pair<int, int>> tasks{{0, 0}, {1, 1}};
    Machine_ &a = *machines[0], &b = *machines[1];
    run_on(a, step_job(22, tasks, StepVars::FLAG_MPICH));
    run_on(b, step_job(22, tasks, StepVars::FLAG_MPICH));
    ASSERT_TRUE(reported(a, Status::READY)) << log(a.pid);
    ASSERT_TRUE(reported(b, Status::READY)) << log(b.pid);

    // 164 at the schedd: the port the master's starter listens on.
    int port = -1;
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            ScheddStep *r = daemon->findStep(string(step_id(22).c_str()), "test");
            if (!r) return false;
            port = r->mpichMasterPort;
            r->rel_stepRef("test");
            return port > 0;
        },
        10000));
    EXPECT_TRUE(logged(a, "Mpich Master Port is " + std::to_string(port)));

    // 163 at every starter, as the startds hand it on.
    for (Machine_ *m : {&a, &b}) {
        ASSERT_TRUE(to_starter(*m, MZ_CMD_SEND_MASTER_PORT, [&](MzStream &s) {
            string host(machine_a);
            int p = port;
            return int(s.route(p) && s.route(host) && s.endofrecord(TRUE));
        }));
        EXPECT_TRUE(logged(*m, "Mpich Master Host Name is " + std::string(machine_a) +
                                   " , master_port number " + std::to_string(port)));
    }

    // A task end on a bare connection, without a credential, is not taken.
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, (struct sockaddr *)&to, sizeof to));
        uint32_t record[] = {htonl(0x80000000u | 16), htonl(MZ_CMD_SEND_TASK_STATUS), htonl(1),
                             htonl(0), htonl(0)};
        EXPECT_EQ(ssize_t(sizeof record), write(fd, record, sizeof record));
        char byte;
        struct timeval tv = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (read(fd, &byte, 1) > 0) {
        }
        close(fd);
    }
    EXPECT_FALSE(logged(a, "task statuses received", 300));

    // The master (the process manager here) and the tasks.
    ASSERT_TRUE(to_starter(a, MZ_CMD_INITIATE_EXECUTABLE,
                           [](MzStream &s) { return int(s.endofrecord(TRUE)); }));
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);
    int manager = master_pid(a);
    ASSERT_GT(manager, 0);
    auto mpich = [&](Machine_ &m, bool master, const std::string &cmd, int io) {
        return request(
            pos_path(m), Starter::PASS_OPEN_SOCKET_MPICH,
            [&](NetRecordStream &s) -> bool {
                string c(cmd.c_str());
                int pid = manager, flag = io;
                return (!master || s.route(pid)) && s.route(c) && s.route(flag);
            },
            2);
    };
    // The master's machine acknowledges with 1, the other one with 0.
    EXPECT_EQ((std::vector<int>{0, 0}), mpich(b, false, "sleep 2", 1));
    // No ready task left on B while its task runs.
    EXPECT_EQ((std::vector<int>{0, -7}), mpich(b, false, "exit 0", 1));
    EXPECT_EQ((std::vector<int>{1, 0}), mpich(a, true, "exit 0", 0));

    ASSERT_TRUE(logged(a, "Every task of the step has reported its end")) << log(a.pid);
    EXPECT_TRUE(logged(a, "2 of 2 task statuses received"));
    EXPECT_TRUE(logged(b, "Sending SendTaskStatusCmd to master Starter"));
    // The manager is stopped, the master ends and the step completes.
    EXPECT_EQ(0, ended(a));
    EXPECT_NE(0, access(machine_file(a, 22).c_str(), F_OK));
    kill(b.pid, SIGINT);
    EXPECT_EQ(0, ended(b));
}

}  // namespace

namespace {

// Three machines: every machine file lists the three hosts by task id and
// every machine reports ready; a preempted machine answers a task request
// with -13 and starts nothing.
TEST_F(ParallelStepTest, ThreeMachinesAndAPreemptedOne) {
    const char *machine_c = "127.0.0.4";
    start_machines({machine_a, machine_b, machine_c});
    schedd_job(23, "#!/bin/sh\nsleep 60\n");
    std::vector<std::pair<int, int>> tasks{{2, 2}, {0, 0}, {1, 1}};
    for (auto &m : machines) run_on(*m, step_job(23, tasks, 0));
    for (auto &m : machines) ASSERT_TRUE(reported(*m, Status::READY)) << log(m->pid);
    std::string want = std::string(machine_a) + "\n" + machine_b + "\n" + machine_c + "\n";
    for (auto &m : machines) EXPECT_EQ(want, mztest::read_file(machine_file(*m, 23)));

    Machine_ &c = *machines[2];
    ASSERT_TRUE(
        to_starter(c, MZ_CMD_PREEMPT_JOB, [](MzStream &s) { return int(s.endofrecord(TRUE)); }));
    ASSERT_TRUE(reported(c, Status::PREEMPTED)) << log(c.pid);
    EXPECT_EQ((std::vector<int>{-13}), parallel_request(pos_path(c), 2, "sleep 60"));
    EXPECT_FALSE(logged(c, "Parallel task started", 300));

    for (auto &m : machines) kill(m->pid, SIGINT);
    for (auto &m : machines) {
        EXPECT_EQ(0, ended(*m));
        EXPECT_NE(0, access(machine_file(*m, 23).c_str(), F_OK));
    }
}

// An interactive parallel step checkpoints itself: the order signals each
// started task with SIGWINCH on its machine, asks the startd nothing and
// runs no program; with no task started it is refused as not running.
TEST_F(ParallelStepTest, AnInteractiveStepsTasksAreSignalledToCheckpoint) {
    std::string tools = cluster.dir() + "/ckpt_tools";
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    schedd_job(24, "#!/bin/sh\nsleep 60\n");
    std::vector<std::pair<int, int>> tasks{{0, 0}, {1, 1}, {2, 1}};
    Machine_ &a = *machines[0], &b = *machines[1];
    run_on(a, step_job(24, tasks, 0, Job::INTERACTIVE));
    run_on(b, step_job(24, tasks, 0, Job::INTERACTIVE));
    ASSERT_TRUE(reported(a, Status::READY)) << log(a.pid);
    ASSERT_TRUE(reported(b, Status::READY)) << log(b.pid);
    ASSERT_TRUE(initiate(a));
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);

    // The master runs, no task yet: nothing to signal.
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 1)) << log(a.pid);
    auto ck = a.received.get_ckpt();
    EXPECT_EQ(4, ck[0].event);
    EXPECT_NE(std::string::npos,
              ck[0].message.find("is ignored because the job step is not running, current state = "
                                 "READY"))
        << ck[0].message;
    EXPECT_TRUE(logged(a,
                       "Checkpoint signal (28) for interactive job cannot be sent because no "
                       "parallel tasks are runing."));

    // With the tasks started every one of them gets the signal, once.
    for (auto [m, task] : {std::pair<Machine_ *, int>{&a, 0}, {&b, 1}, {&b, 2}})
        ASSERT_EQ((std::vector<int>{0}), parallel_request(pos_path(*m), task, winch_task(task)))
            << task;
    usleep(200000);  // the traps are set
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(ckpt_order(b, CkptParms::CKPT_AND_CONTINUE));
    for (int task : {0, 1, 2}) EXPECT_TRUE(winched(task)) << task << "\n" << log(b.pid);
    EXPECT_TRUE(logged(b, "Sending checkpoint signal 28 to task 2 process"));
    EXPECT_EQ(1u, a.received.get_ckpt().size()) << "the startd was asked nothing";
    EXPECT_TRUE(b.received.get_ckpt().empty());
    EXPECT_FALSE(logged(a, "Checkpoint program,", 100));

    for (auto &m : machines) kill(m->pid, SIGINT);
    for (auto &m : machines) EXPECT_EQ(0, ended(*m));
}

// A batch parallel step: the master's machine asks the startd, runs the
// checkpoint program and reports its end; a flush instead signals the tasks
// and, when the master task ends meanwhile, the step waits for the
// checkpoint rather than ending the remaining tasks.
TEST_F(ParallelStepTest, ABatchStepRunsTheCheckpointProgram) {
    std::string tools = cluster.dir() + "/ckpt_tools";
    start_machines({machine_a, machine_b},
                   "CHECKPOINT_TOOL_DIR = " + tools + "\nSTARTER_TERMINATE_WAIT = 2\n");
    mkdir(tools.c_str(), 0755);
    std::string dir = iwd + "/ckpt";
    mkdir(dir.c_str(), 0755);
    ASSERT_EQ(0, chown(dir.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    mztest::TestCluster::write_file(
        tools + "/mzckptstarter",
        "#!/bin/sh\n"
        "dir=$(dirname \"$1\")\n"
        "echo \"$1 $2 $3 $4\" >> \"$dir/args\"\n"
        "echo image > \"$1\"\n"
        "printf "
        "'\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000\\000'\n"
        "printf 'saved'\n");
    chmod((tools + "/mzckptstarter").c_str(), 0755);
    schedd_job(25, "#!/bin/sh\nsleep 60\n");
    std::vector<std::pair<int, int>> tasks{{0, 0}, {1, 1}};
    Machine_ &a = *machines[0], &b = *machines[1];
    run_on(a, step_job(25, tasks, 0, Job::BATCH, dir));
    run_on(b, step_job(25, tasks, 0, Job::BATCH, dir));
    ASSERT_TRUE(reported(a, Status::READY)) << log(a.pid);
    ASSERT_TRUE(reported(b, Status::READY)) << log(b.pid);
    ASSERT_TRUE(initiate(a));
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);
    int master = master_pid(a);
    ASSERT_GT(master, 0);

    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 2)) << log(a.pid);
    EXPECT_TRUE(logged(a, "for parallel batch job"));
    auto ck = a.received.get_ckpt();
    EXPECT_EQ((std::vector<int>{0, 3}), ckpt_events(a)) << log(a.pid);
    EXPECT_EQ(0, ck[1].rc);
    EXPECT_EQ("saved", ck[1].message);
    EXPECT_EQ(dir + "/img.0 " + dir + "/img.err " + dir + "/img.1 continue\n",
              mztest::read_file(dir + "/args"));
    EXPECT_EQ(0, kill(master, 0)) << "a continuing checkpoint keeps the step";

    // A flush: the tasks are signalled; the master ends; task 0 is kept
    // until the step's end.
    ASSERT_EQ((std::vector<int>{0}), parallel_request(pos_path(a), 0, winch_task(0)));
    usleep(200000);
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_FLUSH));
    EXPECT_TRUE(winched(0)) << log(a.pid);
    EXPECT_EQ(2u, a.received.get_ckpt().size()) << "the tasks checkpoint themselves";
    kill(master, SIGKILL);
    EXPECT_TRUE(logged(a, "master task completed, waiting for checkpoint and other tasks"))
        << log(a.pid);
    EXPECT_FALSE(logged(a, "waiting for all other tasks to terminate", 300));
    // The termination timer ends what is left.
    int starter_a = a.pid;
    EXPECT_EQ(0, ended(a)) << log(starter_a);
    EXPECT_NE(std::string::npos,
              log(starter_a).find("Timer waiting for all processes to terminated has expired."));
    kill(b.pid, SIGINT);
    EXPECT_EQ(0, ended(b));
}

// The Quiescor tools' launch of a parallel step checkpointed with them, with
// the stand-in tools of platform/quiescor: a new start runs mz_qvrs-execute
// as the owner and the program under its insert, with the tools' job id and
// variables; a restart runs mz_qvrs-restart and then the restarter, which
// gets the insert as QVRS_INSERT; a restart helper that fails rejects the
// step with its standard error as the message.
class QuiescorLaunchTest : public ParallelStepTest {
  protected:
    void SetUp() override {
        ParallelStepTest::SetUp();
        tools = cluster.dir() + "/qvrs_tools";
        mkdir(tools.c_str(), 0755);
        for (const char *t :
             {"mz_qvrs-execute", "mz_qvrs-run", "mz_qvrs-restart", "mz_qvrs-restarter",
              "mz_qvrs-checkpoint", "mz_qvrs-halt", "qvrs-common.sh"}) {
            std::string to = tools + "/" + t;
            mztest::TestCluster::write_file(
                to, mztest::read_file(std::string(MIROZ_SOURCE_DIR "/platform/quiescor/") + t));
            chmod(to.c_str(), 0755);
        }
        dir = iwd + "/qckpt";
        mkdir(dir.c_str(), 0755);
        ASSERT_EQ(0, chown(dir.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    }
    // Starts the step on both machines and the master on the first.
    // Each machine's reports up to the last launch.
    void launch(int number, int flags) {
        std::vector<std::pair<int, int>> tasks{{0, 0}, {1, 1}};
        marks.clear();
        for (auto &m : machines) marks.push_back(m->received.get_reports().size());
        for (auto &m : machines) run_on(*m, step_job(number, tasks, flags, Job::BATCH, dir));
        for (size_t i = 0; i < machines.size(); i++)
            ASSERT_TRUE(reported_since(*machines[i], marks[i], Status::READY))
                << log(machines[i]->pid);
        ASSERT_TRUE(initiate(*machines[0]));
    }
    // A checkpoint the tools left of the job id: its saved program.
    void plant_checkpoint(const std::string &name, const std::string &jobid,
                          const std::string &program) {
        std::string c = dir + "/img/" + name;
        mkdir((dir + "/img").c_str(), 0755);
        mkdir(c.c_str(), 0755);
        mztest::TestCluster::write_file(c + "/command", program + "\n");
        mztest::TestCluster::write_file(c + "/jobid", jobid + "\n");
        // The tools made them as the owner.
        for (const std::string &f : {dir + "/img", c, c + "/command", c + "/jobid"})
            ASSERT_EQ(0, chown(f.c_str(), uid_t(owner_uid), gid_t(owner_gid))) << f;
    }
    void stop_all() {
        for (auto &m : machines)
            if (m->pid > 0) kill(m->pid, SIGINT);
        for (auto &m : machines) {
            if (m->pid > 0) {
                EXPECT_EQ(0, ended(*m));
            }
        }
    }
    // The bound of a wait for what a removal sets going: the starter's
    // order to the tools, the tools' halt and the job's end are each a
    // few processes started by a sanitized starter, which a machine at a
    // load of a hundred and more can take well over ten seconds to run.
    static constexpr int kBusyBound = 60000;
    std::string tools, dir;
    std::vector<size_t> marks;
};

TEST_F(QuiescorLaunchTest, ANewStartRunsTheProgramUnderTheExecuteHelpersInsert) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    std::string out = iwd + "/qv.out";
    schedd_job(26,
               "#!/bin/sh\necho \"$QVRS_JOBID $QVR_FD_RESTORESTDIO "
               "$QVR_PROC_IGNORE_ORPHANGROUPS ${QVRS_RESTARTED:-new} $QVRS_INSERT\" > " +
                   out + "\necho \"$MIROZ_JOBINFO_FILE\" > " + out + ".info\nsleep 60\n");
    Machine_ &a = *machines[0];
    launch(26, StepVars::FLAG_QUIESCOR_CKPT);
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);
    std::string insert = tools + "/mz_qvrs-run 26000";
    ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(out).empty(); }, 10000))
        << log(a.pid);
    EXPECT_EQ("26000 strict 1 new " + insert + "\n", mztest::read_file(out));
    // The tools find the whole job in the step's job information file, the
    // owner's, in the communication directory.
    std::string info = a.comm() + "/mzjob." + step_id(26);
    EXPECT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(out + ".info") == info + "\n"; }, 10000))
        << mztest::read_file(out + ".info");
    struct stat ist;
    ASSERT_EQ(0, stat(info.c_str(), &ist)) << log(a.pid);
    EXPECT_EQ(uid_t(owner_uid), ist.st_uid);
    EXPECT_EQ(0600u, ist.st_mode & 0777);
    // One whole record, the job.
    FileDesc in(open(info.c_str(), O_RDONLY | O_CLOEXEC));
    FileRecordReader reader(&in);
    std::string record;
    EXPECT_EQ(1, reader.next(record)) << reader.error();
    EXPECT_GT(record.size(), 100u);
    EXPECT_EQ(0, reader.next(record)) << reader.error();
    std::string text = log(a.pid);
    EXPECT_NE(std::string::npos, text.find("-c exec " + insert + " ")) << text;
    EXPECT_TRUE(logged(a, "qvrs execute process exited, termsig=0, coredump=0, retcode=0"))
        << log(a.pid);
    // The wrapper noted the program for the checkpoint tool, as the owner.
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/img/command").c_str(), &st));
    EXPECT_EQ(uid_t(owner_uid), st.st_uid);
    EXPECT_EQ("26000\n", mztest::read_file(dir + "/img/jobid"));
    EXPECT_EQ(0, kill(master_pid(a), 0)) << "the program runs on";
    stop_all();
}

TEST_F(QuiescorLaunchTest, ARestartRunsTheRestarterWithTheRestartHelpersInsert) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    std::string out = iwd + "/resumed.out";
    std::string resumed = iwd + "/resumed.sh";
    mztest::TestCluster::write_file(
        resumed, "#!/bin/sh\necho \"$QVRS_RESTARTED $QVRS_INSERT\" > " + out + "\nsleep 60\n");
    chmod(resumed.c_str(), 0755);
    schedd_job(27, "#!/bin/sh\necho not restarted > " + out + "\nsleep 60\n");
    // The older checkpoint is another program: the newest one is taken.
    plant_checkpoint("ckpt_1", "27000", "/bin/false");
    struct timespec older[2] = {{1, 0}, {1, 0}};
    utimensat(AT_FDCWD, (dir + "/img/ckpt_1/command").c_str(), older, 0);
    plant_checkpoint("ckpt_0", "27000", resumed);
    Machine_ &a = *machines[0];
    launch(27, StepVars::FLAG_QUIESCOR_CKPT | StepVars::FLAG_RESTART_FROM_CKPT);
    ASSERT_TRUE(logged(a, "Main task program started")) << log(a.pid);
    std::string image = dir + "/img/ckpt_0";
    ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(out).empty(); }, 10000))
        << log(a.pid) << mztest::read_file(iwd + "/err.txt");
    EXPECT_EQ(image + " " + image + "\n", mztest::read_file(out));
    std::string text = log(a.pid);
    EXPECT_NE(std::string::npos, text.find("-c exec " + tools + "/mz_qvrs-restarter\", for user"))
        << text;
    EXPECT_TRUE(logged(a, "qvrs restart process exited, termsig=0, coredump=0, retcode=0"));
    EXPECT_FALSE(logged(a, "Restarting from checkpoint", 100)) << "not the system's restart";
    stop_all();
}

TEST_F(QuiescorLaunchTest, ARestartWithoutItsCheckpointIsRejectedWithTheHelpersText) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    schedd_job(28, "#!/bin/sh\nsleep 60\n");
    // A checkpoint of another job id is not this step's.
    plant_checkpoint("ckpt_0", "99000", "/bin/true");
    Machine_ &a = *machines[0];
    launch(28, StepVars::FLAG_QUIESCOR_CKPT | StepVars::FLAG_RESTART_FROM_CKPT);
    ASSERT_TRUE(reported(a, Status::REJECTED)) << log(a.pid);
    bool found = false;
    for (const Report &r : a.received.get_reports())
        if (r.messages.find("mz_qvrs-restart gave no command line for the job step.") !=
                std::string::npos &&
            r.messages.find("is not of job 28000") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << log(a.pid);
    EXPECT_FALSE(logged(a, "Main task program started", 100));
    stop_all();
}

// A checkpoint order of such a step runs the tools' checkpoint program as
// the owner with the step's tools id and the next checkpoint directory; its
// exit code and text end the checkpoint; the step started again from its
// checkpoint runs the saved program through the restarter.
TEST_F(QuiescorLaunchTest, ACheckpointIsTakenWithTheToolAndTheStepRestartsFromIt) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    std::string out = iwd + "/cycle.out";
    schedd_job(29, "#!/bin/sh\necho \"${QVRS_RESTARTED:-new}\" >> " + out + "\nsleep 60\n");
    Machine_ &a = *machines[0];
    launch(29, StepVars::FLAG_QUIESCOR_CKPT);
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(out) == "new\n"; }, 10000))
        << log(a.pid);

    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 2)) << log(a.pid);
    EXPECT_EQ((std::vector<int>{0, 3}), ckpt_events(a)) << log(a.pid);
    EXPECT_EQ(0, a.received.get_ckpt()[1].rc) << a.received.get_ckpt()[1].message;
    std::string image = dir + "/img/ckpt_0";
    // The tool found the program noted under the step's tools id and
    // saved it in the next checkpoint directory.
    EXPECT_EQ("29000\n", mztest::read_file(image + "/jobid"));
    struct stat st;
    ASSERT_EQ(0, stat(image.c_str(), &st));
    EXPECT_EQ(uid_t(owner_uid), st.st_uid) << "made as the owner";
    EXPECT_EQ(0, kill(master_pid(a), 0)) << "a continuing checkpoint keeps the step";

    // A tool that fails gives its exit code and text.
    std::string failing = tools + "/mz_qvrs-checkpoint";
    mztest::TestCluster::write_file(failing, "#!/bin/sh\necho 'no room for it' >&2\nexit 3\n");
    chmod(failing.c_str(), 0755);
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 4)) << log(a.pid);
    auto ck = a.received.get_ckpt();
    EXPECT_EQ(3, ck[3].event);
    EXPECT_EQ(3, ck[3].rc);
    EXPECT_EQ("no room for it\n", ck[3].message);

    // An abort interrupts the running tool, whose end ends the checkpoint;
    // the tasks are not signalled.
    mztest::TestCluster::write_file(failing,
                                    "#!/bin/sh\ntrap 'echo interrupted; exit 4' INT\n"
                                    "echo started > " +
                                        iwd +
                                        "/tool.started\n"
                                        "while :; do sleep 0.1; done\n");
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 5)) << log(a.pid);
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(iwd + "/tool.started") == "started\n"; }, 10000));
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_ABORT));
    ASSERT_TRUE(updates(a, 6)) << log(a.pid);
    ck = a.received.get_ckpt();
    EXPECT_EQ(3, ck[5].event);
    EXPECT_EQ(4, ck[5].rc);
    EXPECT_EQ("interrupted\n", ck[5].message);
    EXPECT_TRUE(logged(a, "Sending SIGINT to mz_qvrs-checkpoint"));
    EXPECT_FALSE(logged(a, "Sending checkpoint signal 28", 100));
    stop_all();

    // Started again from its checkpoint on the same machines, where the
    // first run's execute directory and executable still are.
    ASSERT_EQ(0, access((a.execute() + "/" + step_id(29) + "/master.sh").c_str(), F_OK));
    launch(29, StepVars::FLAG_QUIESCOR_CKPT | StepVars::FLAG_RESTART_FROM_CKPT);
    ASSERT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(out) == "new\n" + image + "\n"; }, 10000))
        << log(machines[0]->pid) << mztest::read_file(iwd + "/err.txt");
    stop_all();
}

// Terminating such a step: the master is not signalled, the tools' halt
// ends the job (as the owner, the tools' job id its one argument), and the
// step ends removed. A halt that ends nothing leaves it to the termination
// timer, which kills the master.
TEST_F(QuiescorLaunchTest, ARemovedStepIsHaltedByTheToolsAndKilledWhenTheHaltFails) {
    struct Case {
        const char *what;
        bool halt_works;
    } cases[] = {{"the halt ends the program", true}, {"a halt that ends nothing", false}};
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    Machine_ &a = *machines[0];
    int number = 731;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = iwd + "/halt." + std::to_string(number);
        if (!c.halt_works) {
            mztest::TestCluster::write_file(
                tools + "/mz_qvrs-halt",
                "#!/bin/sh\necho \"$# $1 $(id -u) $(env | grep -c -e QVRS -e MIROZ)\" > " + out +
                    ".args\nexit 0\n");
            // A short wait for this one.
            mztest::TestCluster::write_file(
                a.config, mztest::read_file(a.config) + "STARTER_TERMINATE_WAIT = 2\n");
        }
        schedd_job(number, "#!/bin/sh\ntrap 'echo halted > " + out +
                               "; exit 0' TERM\necho running > " + out +
                               "\nwhile :; do sleep 0.1; done\n");
        launch(number, StepVars::FLAG_QUIESCOR_CKPT);
        ASSERT_TRUE(
            mztest::wait_for([&] { return mztest::read_file(out) == "running\n"; }, kBusyBound))
            << log(a.pid);
        int starter = a.pid;
        kill(starter, SIGINT);  // a remove order
        std::string jobid = std::to_string(number * 1000);
        EXPECT_TRUE(
            logged(a, "Sending mz_qvrs-halt command to quiescor jobid " + jobid + ".", kBusyBound));
        EXPECT_TRUE(reported_since(a, marks[0], Status::REMOVED, kBusyBound)) << log(starter);
        if (c.halt_works) {
            EXPECT_TRUE(
                mztest::wait_for([&] { return mztest::read_file(out) == "halted\n"; }, kBusyBound))
                << log(starter);
        } else {
            // The tool had its one argument, the owner's identity and
            // nothing of the starter's environment.
            ASSERT_TRUE(mztest::wait_for([&] { return !mztest::read_file(out + ".args").empty(); },
                                         kBusyBound));
            EXPECT_EQ("1 " + jobid + " " + std::to_string(owner_uid) + " 0\n",
                      mztest::read_file(out + ".args"));
            EXPECT_TRUE(
                logged(a, "Timer waiting for all processes to terminated has expired.", kBusyBound))
                << log(starter);
        }
        EXPECT_EQ(0, ended(a)) << log(starter);
        std::string text = log(starter);
        EXPECT_EQ(std::string::npos, text.find("Sending signal 15 to the master task process"))
            << text;
        EXPECT_EQ(c.halt_works,
                  text.find("Sending signal 9 to the master task process") == std::string::npos)
            << text;
        if (!c.halt_works) {
            EXPECT_EQ("running\n", mztest::read_file(out)) << "killed, not asked";
        }
        kill(machines[1]->pid, SIGINT);
        EXPECT_EQ(0, ended(*machines[1]));
        number++;
    }
}

// The master's set-up of such a step: the checkpoint directory is made
// before the first start (a file in its place refuses the step); an
// executable an earlier run left in the execute directory must be the
// owner's and the same as the one staged now (another step refuses any).
TEST_F(QuiescorLaunchTest, AnExecutableLeftByAnEarlierRunMustBeTheOwnersAndTheSame) {
    const std::string script = "#!/bin/sh\nsleep 60\n";
    struct Case {
        const char *what;
        int flags;
        std::function<void(const std::string &exe)> plant;
        const char *refusal;  // null: the step starts
    } cases[] = {
        {"the same program, and a copy an interrupted start left", StepVars::FLAG_QUIESCOR_CKPT,
         [&](const std::string &exe) {
             mztest::TestCluster::write_file(exe, script);
             mztest::TestCluster::write_file(exe + ".tmp", "stale");
         },
         nullptr},
        {"another program", StepVars::FLAG_QUIESCOR_CKPT,
         [&](const std::string &exe) { mztest::TestCluster::write_file(exe, script + "# no\n"); },
         "2512-940 The new staged executable "},
        {"another user's program", StepVars::FLAG_QUIESCOR_CKPT,
         [&](const std::string &exe) { mztest::TestCluster::write_file(exe, script); },
         "2512-941 The executable "},
        {"a step without the tools", 0,
         [&](const std::string &exe) { mztest::TestCluster::write_file(exe, script); },
         "2512-939 The staged executable "},
        {"a file where the checkpoint directory goes", StepVars::FLAG_QUIESCOR_CKPT,
         [&](const std::string &) {
             std::filesystem::remove_all(dir + "/img");
             mztest::TestCluster::write_file(dir + "/img", "x");
         },
         "Cannot create the ckpt_subdir directory, "},
    };
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    Machine_ &a = *machines[0], &b = *machines[1];
    std::vector<std::pair<int, int>> tasks{{0, 0}, {1, 1}};
    int number = 741;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        schedd_job(number, script);
        std::string run = a.execute() + "/" + step_id(number);
        std::string exe = run + "/master.sh";
        mkdir(run.c_str(), 0700);
        ASSERT_EQ(0, chown(run.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
        c.plant(exe);
        // What the earlier run left is the owner's (but another user's
        // program, written by root).
        for (const std::string &f : {exe, exe + ".tmp"}) {
            if (access(f.c_str(), F_OK) == 0 && !strstr(c.what, "another user")) {
                ASSERT_EQ(0, chown(f.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
            }
        }
        std::string before = mztest::read_file(exe);
        size_t mark_a = a.received.get_reports().size(), mark_b = b.received.get_reports().size();
        for (auto &m : machines) run_on(*m, step_job(number, tasks, c.flags, Job::BATCH, dir));
        ASSERT_TRUE(reported_since(b, mark_b, Status::READY)) << log(b.pid);
        if (c.refusal) {
            ASSERT_TRUE(reported_since(a, mark_a, Status::REJECTED)) << log(a.pid);
            bool found = false;
            for (const Report &r : a.received.get_reports())
                if (r.messages.find(c.refusal) != std::string::npos) found = true;
            EXPECT_TRUE(found) << log(a.pid);
            EXPECT_EQ(0, ended(a));
        } else {
            ASSERT_TRUE(reported_since(a, mark_a, Status::READY)) << log(a.pid);
            ASSERT_TRUE(initiate(a));
            EXPECT_TRUE(logged(a, "Main task program started")) << log(a.pid);
            kill(a.pid, SIGINT);
            EXPECT_EQ(0, ended(a));
        }
        EXPECT_EQ(before, mztest::read_file(exe)) << "the earlier run's executable is kept";
        EXPECT_NE(0, access((exe + ".tmp").c_str(), F_OK)) << "no copy is left";
        kill(b.pid, SIGINT);
        EXPECT_EQ(0, ended(b));
        number++;
    }
}

// The soft checkpoint time limit interrupts the tools' checkpoint program;
// its end with code 1 reports the limit's text, and the step runs on. A
// tool killed by a signal ends its checkpoint with -1 and the abnormal-end
// text.
TEST_F(QuiescorLaunchTest, TheSoftLimitOrASignalEndsTheToolsCheckpointWithItsText) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    std::string out = iwd + "/soft.out";
    schedd_job(751, "#!/bin/sh\necho running > " + out + "\nwhile :; do sleep 0.1; done\n");
    Machine_ &a = *machines[0];
    launch(751, StepVars::FLAG_QUIESCOR_CKPT);
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(out) == "running\n"; }, 10000))
        << log(a.pid);
    std::string tool = tools + "/mz_qvrs-checkpoint";
    mztest::TestCluster::write_file(tool, "#!/bin/sh\ntrap 'exit 1' INT\necho started > " + iwd +
                                              "/soft.started\nwhile :; do sleep 0.1; done\n");
    chmod(tool.c_str(), 0755);
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(iwd + "/soft.started") == "started\n"; }, 10000));
    ASSERT_TRUE(to_starter(a, MZ_CMD_JOB_LIMIT, [](MzStream &s) {
        MzLimit *l = new MzLimit(MzLimit::RES_CKPT_TIME);
        l->get_ref("test");
        l->_soft = 30;
        l->_hard = 60;
        Element *e = l;
        int kind = MZ_LIMIT_CKPT_SOFT;
        int ok = s.route(kind) && Element::route_encode(s, e) && s.endofrecord(TRUE);
        l->rel_ref("test");
        return ok;
    }));
    ASSERT_TRUE(updates(a, 2)) << log(a.pid);
    auto ck = a.received.get_ckpt();
    EXPECT_EQ(3, ck[1].event);
    EXPECT_EQ(1, ck[1].rc);
    EXPECT_NE(std::string::npos, ck[1].message.find("Soft ")) << ck[1].message;
    EXPECT_NE(std::string::npos, ck[1].message.find("limit exceeded. Soft limit 30, Hard limit 60"))
        << ck[1].message;
    EXPECT_TRUE(logged(a,
                       "Soft checkpoint time limit has been exceeded, sending SIGINT to "
                       "mz_qvrs-checkpoint"));
    EXPECT_EQ(0, kill(master_pid(a), 0)) << "the step runs on";

    // A tool killed by a signal gives -1 and says so.
    mztest::TestCluster::write_file(tool, "#!/bin/sh\nkill -KILL $$\n");
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(updates(a, 4)) << log(a.pid);
    ck = a.received.get_ckpt();
    EXPECT_EQ(3, ck[3].event);
    EXPECT_EQ(-1, ck[3].rc);
    EXPECT_NE(std::string::npos,
              ck[3].message.find(": 2512-841 Checkpoint operation failed because the process "
                                 "initiating the checkpoint terminated abnormally (exit code = 0 "
                                 "signal = 9).\n"))
        << ck[3].message;
    stop_all();
}

// A step terminated while the tools' checkpoint runs is halted once the
// checkpoint has ended, not when the termination timer runs out.
TEST_F(QuiescorLaunchTest, AStepRemovedDuringItsCheckpointIsHaltedWhenTheCheckpointEnds) {
    start_machines({machine_a, machine_b}, "CHECKPOINT_TOOL_DIR = " + tools + "\n");
    std::string out = iwd + "/during.out";
    schedd_job(733, "#!/bin/sh\ntrap 'echo halted >> " + out + "; exit 0' TERM\necho running > " +
                        out + "\nwhile :; do sleep 0.1; done\n");
    Machine_ &a = *machines[0];
    launch(733, StepVars::FLAG_QUIESCOR_CKPT);
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(out) == "running\n"; }, kBusyBound))
        << log(a.pid);
    // The checkpoint holds on until the test lets it go.
    std::string tool = tools + "/mz_qvrs-checkpoint", go = iwd + "/ckpt.go";
    mztest::TestCluster::write_file(tool, "#!/bin/sh\ntrap '' TERM\necho started > " + iwd +
                                              "/ckpt.started\nwhile [ ! -e " + go +
                                              " ]; do sleep 0.1; done\nexit 0\n");
    chmod(tool.c_str(), 0755);
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(mztest::wait_for(
        [&] { return mztest::read_file(iwd + "/ckpt.started") == "started\n"; }, kBusyBound));
    int starter = a.pid;
    kill(starter, SIGINT);
    ASSERT_TRUE(logged(a, "when checkpoint was in progress. Delaying step termination", kBusyBound))
        << log(starter);
    EXPECT_FALSE(logged(a, "Sending mz_qvrs-halt command", 300));
    EXPECT_EQ("running\n", mztest::read_file(out));
    mztest::TestCluster::write_file(go, "");
    EXPECT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(out) == "running\nhalted\n"; }, kBusyBound))
        << log(starter);
    EXPECT_TRUE(logged(a, "after checkpoint completed.", kBusyBound));
    EXPECT_EQ(0, ended(a)) << log(starter);
    std::string text = log(starter);
    EXPECT_LT(text.find("Quiescor checkpoint process exited"),
              text.find("Sending mz_qvrs-halt command"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Timer waiting for all processes")) << text;
    kill(machines[1]->pid, SIGINT);
    EXPECT_EQ(0, ended(*machines[1]));
}

// When the termination timer runs out while the checkpoint still runs, the
// checkpoint program is interrupted (SIGINT), never killed: it ends its
// checkpoint, and the step is halted after it.
TEST_F(QuiescorLaunchTest, ATimerThatRunsOutDuringTheCheckpointInterruptsTheTool) {
    start_machines({machine_a, machine_b},
                   "CHECKPOINT_TOOL_DIR = " + tools + "\nSTARTER_TERMINATE_WAIT = 2\n");
    std::string out = iwd + "/late.out";
    schedd_job(761, "#!/bin/sh\ntrap 'echo halted >> " + out + "; exit 0' TERM\necho running > " +
                        out + "\nwhile :; do sleep 0.1; done\n");
    Machine_ &a = *machines[0];
    launch(761, StepVars::FLAG_QUIESCOR_CKPT);
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(out) == "running\n"; }, 10000))
        << log(a.pid);
    std::string tool = tools + "/mz_qvrs-checkpoint", note = iwd + "/late.tool";
    mztest::TestCluster::write_file(tool, "#!/bin/sh\ntrap '' TERM\ntrap 'echo interrupted > " +
                                              note + "; exit 4' INT\necho started > " + note +
                                              "\nwhile :; do sleep 0.1; done\n");
    chmod(tool.c_str(), 0755);
    ASSERT_TRUE(ckpt_order(a, CkptParms::CKPT_AND_CONTINUE));
    ASSERT_TRUE(mztest::wait_for([&] { return mztest::read_file(note) == "started\n"; }, 10000));
    int starter = a.pid;
    kill(starter, SIGINT);
    EXPECT_TRUE(mztest::wait_for([&] { return mztest::read_file(note) == "interrupted\n"; }, 20000))
        << log(starter);
    EXPECT_TRUE(
        mztest::wait_for([&] { return mztest::read_file(out) == "running\nhalted\n"; }, 20000))
        << log(starter);
    EXPECT_EQ(0, ended(a)) << log(starter);
    std::string text = log(starter);
    EXPECT_NE(std::string::npos, text.find("Sending signal 2 to the mz_qvrs-checkpoint process"))
        << text;
    EXPECT_EQ(std::string::npos, text.find("Sending signal 9 to the mz_qvrs-checkpoint")) << text;
    auto ck = a.received.get_ckpt();
    ASSERT_EQ(2u, ck.size());
    EXPECT_EQ(4, ck[1].rc) << "the tool ended its checkpoint itself";
    kill(machines[1]->pid, SIGINT);
    EXPECT_EQ(0, ended(*machines[1]));
}

}  // namespace
