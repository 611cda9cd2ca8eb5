// The schedd's intake across a crash between a write and its sync: eight
// clients submit at once, the schedd is killed at a chosen spool sync (the
// job queue put back as the crash of the machine would leave it: nothing
// written since the previous sync survives), and restarted on the same
// spool. Every job whose client was told it is queued is back, whole; no
// job is left in part.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/model/Job.h"
#include "coremz/wire/Element.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/config/MzConfig.h"
#include "coremz/spool/JobQueue.h"
#include "testing/MzTestCluster.h"

namespace {

const char *const schedd_program = MIROZ_BINARY_DIR "/schedd/Miroz_schedd";
const char *const submit_program = MIROZ_BINARY_DIR "/platform/testing/mz_sample_submit";

// The negotiator's side: every notice is read and acknowledged.
int take_notice(MzStream &s, Machine *, void *) {
    s.decode();
    for (;;) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, [](Element *x) { return x; }) || !e) return 0;
        bool job = dynamic_cast<Job *>(e) != nullptr;
        Element::discard(e);
        if (!job) break;
    }
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}
int take_reset(MzStream &, Machine *, void *) { return 1; }

size_t count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// Where the schedd is killed: the n-th time its spool reaches the point.
struct Fault {
    const char *point;
    int n;
};

std::ostream &operator<<(std::ostream &o, const Fault &f) { return o << f.point << ":" << f.n; }

class SyncFaultBase : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        table.registerCommand(MZ_CMD_JOB_NEW, "JobNew", &take_notice);
        table.registerCommand(22, "ScheddReset", &take_reset);
        negotiator = std::make_unique<Listener>(&table);
        negotiator->setConnectionTimeout(5000);
        info = std::make_unique<InetListenInfo>(cluster.port("NEGOTIATOR_PORT"));
        ASSERT_EQ(0, negotiator->startStream(info.get(), 1));
        cluster.write_config("SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\n");
        ASSERT_EQ(0, config.config(cluster.config_file().c_str(), 0));
        MzConfig::setCurrent(&config);
    }
    void TearDown() override {
        if (schedd && schedd->running()) {
            kill(schedd->pid(), SIGTERM);
            EXPECT_TRUE(schedd->wait_exit(10000));
        }
        // Both runs of the schedd were clean (sanitizer reports go to its
        // output).
        EXPECT_EQ("", mztest::read_file(cluster.dir() + "/Miroz_schedd.out"));
        if (HasFailure()) std::cerr << "ScheddLog:\n" << mztest::read_file(log()) << std::endl;
        negotiator.reset();
        MzConfig::setCurrent(nullptr);
        MzIdentity::setSocket(nullptr);
    }

    std::string spool() const { return cluster.dir() + "/spool"; }
    std::string log() const { return cluster.dir() + "/log/ScheddLog"; }

    // Starts the schedd and waits for the end of this start-up.
    void start(const std::vector<std::string> &env = {}) {
        size_t before = count_of(mztest::read_file(log()), "init_wakeup_timers:");
        schedd = cluster.start(schedd_program, {"-f"}, env);
        ASSERT_NE(nullptr, schedd);
        // A restart reads back the whole spool: on a loaded machine that
        // takes a while.
        bool up = mztest::wait_for(
            [&] {
                return count_of(mztest::read_file(log()), "init_wakeup_timers:") > before ||
                       !schedd->running();
            },
            90000);
        ASSERT_TRUE(up && schedd->running())
            << "no start-up: "
            << (schedd->running() ? std::string("still starting")
                                  : "ended with status " + std::to_string(schedd->wait_status()))
            << "\nend of its log:\n"
            << tail(mztest::read_file(log()), 40);
    }
    static std::string tail(const std::string &text, int lines) {
        size_t at = text.size();
        while (lines-- > 0 && at > 0) {
            at = text.rfind('\n', at - 1);
            if (at == std::string::npos) return text;
        }
        return text.substr(at);
    }

    // A submitting client, with its output in a file of its own.
    struct Client {
        mztest::Child child;
        std::string out;
    };
    std::unique_ptr<Client> submit(const std::string &jcf, int i) {
        auto c = std::make_unique<Client>();
        c->out = cluster.dir() + "/submit" + std::to_string(i) + ".out";
        EXPECT_TRUE(c->child.start(
            submit_program, {jcf},
            {"MIROZ_CONFIG=" + cluster.config_file(), "MZ_CLUSTER_LIST=", "MZ_CLUSTER_OPTION="},
            c->out));
        return c;
    }
    // The job id a client that ended was told is queued, "" when none.
    static std::string acknowledged(Client &c) {
        int st = c.child.wait_status();
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "";
        std::string text = mztest::read_file(c.out);
        const std::string tag = "submitted job ";
        size_t at = text.find(tag);
        if (at == std::string::npos) return "";
        size_t end = text.find('\n', at);
        return text.substr(at + tag.size(), end - at - tag.size());
    }

    // The job queue (the schedd stopped): queue key by job id.
    std::vector<std::pair<std::string, int>> spooled() {
        std::vector<std::pair<std::string, int>> out;
        JobQueue q((spool() + "/job_queue").c_str(), O_RDWR, 0600, nullptr, nullptr);
        std::unique_ptr<SimpleVector<Job *>> jobs(q.scan_all());
        EXPECT_TRUE(jobs);
        if (!jobs) return out;
        for (int i = 0; i < jobs->size(); i++) {
            out.push_back({(*jobs)[i]->id().data(), (*jobs)[i]->queue_key});
            (*jobs)[i]->get_ref("test");
            (*jobs)[i]->rel_ref("test");
        }
        return out;
    }
    // The job files of the spool.
    std::set<std::string> job_files() {
        std::set<std::string> out;
        DIR *d = opendir(spool().c_str());
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) out.insert(n);
        }
        closedir(d);
        return out;
    }

    mztest::TestCluster cluster;
    MzConfig config;
    CommandTable table;
    std::unique_ptr<Listener> negotiator;
    std::unique_ptr<InetListenInfo> info;
    mztest::Child *schedd = nullptr;

    // A job command file and its program, for every submission of a test.
    const std::string program_text = "#!/bin/sh\necho hello\n";
    std::string jcf_text;
    std::string write_job() {
        std::string prog = cluster.dir() + "/prog.sh";
        mztest::TestCluster::write_file(prog, program_text);
        std::string jcf = cluster.dir() + "/one.cmd";
        jcf_text = "# @ executable = " + prog + "\n# @ queue\n";
        mztest::TestCluster::write_file(jcf, jcf_text);
        return jcf;
    }
};

class SyncFaultTest : public SyncFaultBase, public ::testing::WithParamInterface<Fault> {};

TEST_P(SyncFaultTest, EveryAcknowledgedJobIsWholeAfterACrashAtASync) {
    const Fault fault = GetParam();
    std::string jcf = write_job();

    std::ostringstream fault_text;
    fault_text << fault;
    ASSERT_NO_FATAL_FAILURE(start({"MIROZ_TEST_SPOOL_FAULT=" + fault_text.str()}));

    // One job alone first: all of its syncs come before the fault, so at
    // least one job is acknowledged and on disk when the crash comes.
    std::vector<std::unique_ptr<Client>> clients;
    clients.push_back(submit(jcf, 0));
    ASSERT_TRUE(clients[0]->child.wait_exit(30000));
    ASSERT_NE("", acknowledged(*clients[0])) << mztest::read_file(clients[0]->out);
    ASSERT_TRUE(schedd->running()) << "the fault came too early";

    // Eight at once; the schedd dies among them.
    for (int i = 1; i <= 8; i++) clients.push_back(submit(jcf, i));
    std::set<std::string> told;
    for (auto &c : clients) {
        ASSERT_TRUE(c->child.wait_exit(60000));
        std::string id = acknowledged(*c);
        if (!id.empty()) told.insert(id);
    }
    // Where the eight shared their syncs, fewer came than counted on: more
    // jobs, one at a time, until the fault comes.
    for (int more = 0; more < 20 && !schedd->wait_exit(more == 0 ? 2000 : 0); more++) {
        clients.push_back(submit(jcf, int(clients.size())));
        ASSERT_TRUE(clients.back()->child.wait_exit(30000));
        std::string id = acknowledged(*clients.back());
        if (!id.empty()) told.insert(id);
    }
    ASSERT_TRUE(schedd->wait_exit(60000)) << "the fault was never reached";
    ASSERT_TRUE(WIFSIGNALED(schedd->wait_status()) && WTERMSIG(schedd->wait_status()) == SIGKILL)
        << "status " << schedd->wait_status();
    EXPECT_LT(told.size(), clients.size()) << "every job was acknowledged before the fault";
    std::cerr << fault << ": " << told.size() << " of " << clients.size()
              << " jobs acknowledged before the crash\n";

    // The restart recovers the spool, and ends cleanly.
    ASSERT_NO_FATAL_FAILURE(start());
    std::string recovery = mztest::read_file(log());
    EXPECT_EQ(std::string::npos, recovery.find("SPOOL ERROR")) << recovery;
    // Beyond the schedd's own bound for a connection still being served.
    kill(schedd->pid(), SIGTERM);
    ASSERT_TRUE(schedd->wait_exit(60000));

    auto jobs = spooled();
    std::set<std::string> ids;
    std::set<std::string> files;
    for (auto &[id, key] : jobs) {
        ids.insert(id);
        char base[32];
        snprintf(base, sizeof base, "job%06d", key);
        files.insert(std::string(base) + ".ickpt.0");
        files.insert(std::string(base) + ".jcf");
    }
    EXPECT_EQ(jobs.size(), ids.size()) << "a job is in the queue twice";
    for (const std::string &id : told) EXPECT_EQ(1u, ids.count(id)) << id << " was lost";
    // Each job in the queue has its files, whole, and no file is left of a
    // job that is not.
    EXPECT_EQ(files, job_files());
    for (const std::string &f : files) {
        std::string text = mztest::read_file(spool() + "/" + f);
        EXPECT_EQ(f.find(".jcf") != std::string::npos ? jcf_text : program_text, text) << f;
    }
}

// A fault in the job queue's data sync, in a file's data sync and in the
// spool directory's sync, and once the job queue's sync of a job that came
// with its files has ended while its files' syncs may still run: at the
// first of the eight's and further on. The lone job's own syncs come
// first: two data syncs (the numbers put aside, its commit), two file
// syncs, one directory sync, and its commit's end.
INSTANTIATE_TEST_SUITE_P(Faults, SyncFaultTest,
                         ::testing::Values(Fault{"sync", 3}, Fault{"sync", 6}, Fault{"sync", 8},
                                           Fault{"sync", 10}, Fault{"file-sync", 3},
                                           Fault{"file-sync", 12}, Fault{"dir-sync", 2},
                                           Fault{"dir-sync", 5}, Fault{"synced", 2},
                                           Fault{"synced", 6}),
                         [](const ::testing::TestParamInfo<Fault> &p) {
                             std::string name = p.param.point;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name + std::to_string(p.param.n);
                         });

// The job queue reached the disk and a file of the job did not, as a machine
// that crashed while the two were synced side by side leaves them: the job
// was never acknowledged, and the start-up finds its file short of what
// was received, logs it and removes the job with its files.
class SyncFaultLostFileTest : public SyncFaultBase {};

TEST_F(SyncFaultLostFileTest, AJobWhoseFileNeverReachedTheDiskIsRemovedAtStartUp) {
    std::string jcf = write_job();
    ASSERT_NO_FATAL_FAILURE(start({"MIROZ_TEST_SPOOL_FAULT=file-lost:1"}));
    auto client = submit(jcf, 0);
    ASSERT_TRUE(client->child.wait_exit(60000));
    EXPECT_EQ("", acknowledged(*client)) << mztest::read_file(client->out);
    ASSERT_TRUE(schedd->wait_exit(60000)) << "the fault was never reached";
    ASSERT_TRUE(WIFSIGNALED(schedd->wait_status()) && WTERMSIG(schedd->wait_status()) == SIGKILL)
        << "status " << schedd->wait_status();
    // What the crash left: the job in the queue, one of its two files
    // (whichever was synced first) empty.
    auto left = spooled();
    ASSERT_EQ(1u, left.size());
    std::string id = left[0].first;
    char base[32];
    snprintf(base, sizeof base, "job%06d", left[0].second);
    int empty = 0;
    for (const char *suffix : {".ickpt.0", ".jcf"})
        if (mztest::read_file(spool() + "/" + base + suffix).empty()) empty++;
    EXPECT_EQ(1, empty);

    ASSERT_NO_FATAL_FAILURE(start());
    std::string recovery = mztest::read_file(log());
    EXPECT_EQ(std::string::npos, recovery.find("SPOOL ERROR")) << recovery;
    EXPECT_NE(std::string::npos,
              recovery.find("The spool files of job " + id + " did not all reach the disk"))
        << recovery;
    kill(schedd->pid(), SIGTERM);
    ASSERT_TRUE(schedd->wait_exit(60000));
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(std::set<std::string>(), job_files());
}

}  // namespace
