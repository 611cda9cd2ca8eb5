// The launch tests' fixture: the real starter program, a fake startd in
// the test process (it records the announcements, the status reports, the
// tasks-terminated notices and the checkpoint updates, and hands out the
// step a recovering starter asks for) and a schedd's starter data service
// served from the test's spool.
#ifndef STARTER_TESTING_STARTERLAUNCHFIXTURE_H
#define STARTER_TESTING_STARTERLAUNCHFIXTURE_H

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
#include "coremz/model/CkptUpdateData.h"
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
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/commands/ScheddCommands.h"
#include "schedd/records/ScheddStep.h"
#include "starter/testing/FakeStartd.h"
#include "testing/MzTestCluster.h"
#include "testing/SeenProcess.h"

namespace startertest {

// Drives the real starter binary through a launch while the test process answers as both its
// startd and its schedd. A test calls start() to bring up the two services, make_jobs() to build
// matching job records from one StepSpec, and run() to launch a starter and send it the startd's
// copy; ended(), last() and received then show the outcome. The order is fixed: make_jobs() uses
// the daemon and machine that start() creates, and run() learns the starter's pid from the
// announcement recorded by the fake startd. TearDown() undoes this, ending the child processes
// before the services.
const std::string starter_bin = MIROZ_BINARY_DIR "/starter/Miroz_starter";
const std::string aux_dir = MIROZ_BINARY_DIR "/auxiliary";

// What a step of the test is made of.
struct StepSpec {
    // Goes into the step ids and the spool file name, so two jobs in one test need different
    // numbers or the second script overwrites the first.
    int number = 1;
    // Empty means the fixture's own iwd, which belongs to the job owner.
    std::string iwd;
    std::string input = "/dev/null";
    std::string output = "out.txt";
    // Same name as output by default, so both streams of a step go to one file.
    std::string error = "out.txt";
    std::string shell;
    std::string args;
    std::string script = "#!/bin/sh\necho hello\n";
    // Negative means the ids of nobody found in SetUp(). 0 is taken as given, so a spec can ask
    // for root.
    int uid = -1, gid = -1;
    std::string user = "nobody";
    int notification = StepVars::NOTIFY_NEVER;
    int credential_flags = 0;
    int checkpoint = StepVars::CHECKPOINT_NO;
    std::string ckpt_dir;
    std::string ckpt_file;
    // Steps of the job: 0, 1, ...; step n > 0 runs script with "echo step
    // n" added and writes "step<n>." before its output and error names.
    int steps = 1;
};

// Fixture for one launch scenario per test. It needs root, and it skips instead of failing where
// the machine can't provide the accounts.
class StarterLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the starter switches identities: root only";
        struct passwd *pw = getpwnam("nobody");
        if (pw) {
            // Copied out at once, because the getpwnam("daemon") call below may overwrite the
            // static record pw points to.
            owner_uid = int(pw->pw_uid);
            owner_gid = int(pw->pw_gid);
        }
        // The job runs as nobody and start() configures MIROZ_USER as daemon, so both must exist.
        // A nobody with uid 0 would make the identity switch invisible.
        if (!pw || owner_uid == 0 || !getpwnam("daemon"))
            GTEST_SKIP() << "needs the accounts nobody and daemon";
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        for (const char *d : {"comm", "execute", "prolog"}) {
            std::string p = cluster.dir() + "/" + d;
            mkdir(p.c_str(), 0700);
            // mkdir's mode is filtered by the umask and chmod's is not, so this gives exactly
            // 01777: any identity may create entries, and the sticky bit keeps others from
            // removing them.
            chmod(p.c_str(), 01777);
        }
        iwd = cluster.dir() + "/iwd";
        mkdir(iwd.c_str(), 0755);
        // The step runs under the owner's ids and creates its output here; with mode 0755 only the
        // owner (or root) can.
        ASSERT_EQ(0, chown(iwd.c_str(), uid_t(owner_uid), gid_t(owner_gid)));
    }
    // Also runs when SetUp() skipped or start() was never called, hence the null checks; delete
    // accepts null by itself.
    void TearDown() override {
        // First, so that no starter is still talking to the services while they are taken down.
        stray.kill_all();
        if (listener) {
            listener->stop();
            delete listener;
        }
        // Needs the daemon alive, so it precedes its deletion. The "test" reference from
        // make_jobs() keeps j valid across deleteJob().
        for (QdJob *j : schedd_jobs) {
            daemon->deleteJob(j);
            j->rel_ref("test");
        }
        // After the jobs, since their steps' machine arrays point to this object.
        if (here) here->rel_ref("test");
        delete daemon;
        delete table;
        fake_startd.reset();
        // The global points to the config member, which dies with the fixture; the next test must
        // not find it.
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
        // Registered before the listener starts, so the first connection already finds its
        // handlers.
        registerScheddCommands(table);
        listener = new Listener(table);
        info.port = cluster.port("SCHEDD_PORT");
        ASSERT_EQ(0, listener->startStream(&info, 1));
        // Port 0 means only the Unix-domain socket in comm() is served. What arrives is recorded
        // in the fixture's received, which outlives the fake startd.
        fake_startd = std::make_unique<FakeStartd>(comm(), 0, &received);
        ASSERT_TRUE(fake_startd->ok);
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
        // Set only in the schedd's copy; the credential built for the startd's job below gets no
        // group name.
        q->credential()->group_name = "from-schedd";
        for (int n = 0; n < s.steps; n++) {
            QdStep *qs = new QdStep();
            qs->number = n;
            q->addStep(qs);
        }
        q->get_ref("test");
        EXPECT_EQ(0, daemon->insertJob(q, 0));
        schedd_jobs.push_back(q);
        for (int n = 0; n < s.steps; n++) {
            // Host, job number and step number: job 1 has the steps <host>.1.0, <host>.1.1 and so
            // on.
            std::string id =
                cluster.host() + "." + std::to_string(s.number) + "." + std::to_string(n);
            ScheddStep *r = daemon->findStep(string(id.c_str()), "test");
            EXPECT_NE(nullptr, r);
            if (r) {
                // The step is placed on this one machine. The array borrows here without taking a
                // reference, so here has to outlive the job.
                r->machines = new MzMachine *[1] { here };
                r->machineCount = 1;
                r->rel_stepRef("test");
            }
            char name[64];
            // Job 1, step 0 gives /spool/job000001.ickpt.0; the number is padded to six digits.
            snprintf(name, sizeof name, "/spool/job%06d.ickpt.%d", s.number, n);
            mztest::TestCluster::write_file(
                cluster.dir() + name,
                n == 0 ? s.script : s.script + "echo step " + std::to_string(n) + "\n");
        }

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
        for (int n = 0; n < s.steps; n++) {
            // Keeps the steps' files apart: step 0 writes out.txt, step 1 writes step1.out.txt.
            // The prefix goes before the whole name, so a spec with several steps needs plain file
            // names, not paths.
            std::string prefix = n == 0 ? "" : "step" + std::to_string(n) + ".";
            JobStep *st = new JobStep;
            st->number = n;
            st->name = n == 0 ? "first" : ("step" + std::to_string(n)).c_str();
            st->job_type = 0;
            st->umask = "022";
            StepVars &v = st->editStepVars();
            v.initial_dir = (s.iwd.empty() ? iwd : s.iwd).c_str();
            v.input = s.input.c_str();
            v.output = (prefix + s.output).c_str();
            v.error = (prefix + s.error).c_str();
            v.shell = s.shell.c_str();
            v.step_class = "small";
            v.notification = s.notification;
            v.checkpoint = s.checkpoint;
            v.ckpt_dir = s.ckpt_dir.c_str();
            v.ckpt_file = s.ckpt_file.c_str();
            if (s.checkpoint != StepVars::CHECKPOINT_NO) {
                // A checkpointable step's executable is staged in the
                // configured execute directory.
                v.execute_dir_source = StepVars::EXEC_DIR_FROM_CONFIG;
                v.execute_dir = (cluster.dir() + "/execute").c_str();
            }
            Node *node = new Node;
            Task *t = new Task;
            t->vars().executable = "/home/nobody/job.sh";
            t->vars().exec_args = s.args.c_str();
            TaskInstance *ti = new TaskInstance;
            ti->task_id = 0;
            ti->machine_name = cluster.host().c_str();
            t->addInstance(ti);
            node->addTask(t);
            st->addNode(node);
            j->addStep(st);
        }
        j->get_ref("test");
        return j;
    }

    // Starts a starter, waits for its announcement and hands it job; the
    // starter's pid, or -1.
    int run(Job *job) {
        // Counted before the launch, so that announcements of earlier starters don't end the wait
        // below.
        size_t before = received.get_pids().size();
        mztest::Child *c = cluster.start(starter_bin, {"-p", "195", "-c", comm()});
        if (!c) return -1;
        stray.push_back(c->pid());
        // Set before the wait, so ended() also works for a starter that never announced itself.
        starter = c;
        if (!mztest::wait_for([&] { return received.get_pids().size() > before; }, 10000))
            return -1;
        int pid = received.get_pids().back();
        // The socket name is built from the announced pid: pid 1234 gives .1234_startd_sun in the
        // communication directory.
        std::string path = comm() + "/." + std::to_string(pid) + "_startd_sun";
        MachineQueue *q = new MachineQueue(path.c_str(), MZ_SOCKET_STREAM);
        // Stays INT_MIN when no answer is read, so the check for 1 below tells silence from
        // acceptance.
        int answer = INT_MIN;
        // Sends the job as one record, then turns the stream round and reads the starter's integer
        // answer. Returning 0 marks the transaction as failed.
        RawOut *tx = new RawOut(MZ_CMD_JOB_STEP, [&](MzStream &s) {
            if (!Element::route_encode(s, job) || !s.endofrecord(TRUE)) return 0;
            s.decode();
            return int(s.skiprecord() && s.route(answer));
        });
        // Keeps tx alive after it leaves the queue, because the wait below still reads its done
        // flag.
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
        return r.empty() ? Report{-1, 0, "", ""} : r.back();
    }

    mztest::TestCluster cluster;
    MzConfig config;
    QdDaemon *daemon = nullptr;
    MzMachine *here = nullptr;
    CommandTable *table = nullptr;
    Listener *listener = nullptr;
    InetListenInfo info;
    // Declared before fake_startd, which holds a reference to it and is therefore destroyed first.
    Received received;
    std::unique_ptr<FakeStartd> fake_startd;
    std::vector<QdJob *> schedd_jobs;
    mztest::StrayProcesses stray;
    // The child of the latest launch; ended() looks only at this one, while stray holds the pids
    // of all launches.
    mztest::Child *starter = nullptr;
    std::string iwd;
    int owner_uid = -1, owner_gid = -1;
};

}  // namespace startertest

#endif
