// mzpreempt, mzckpt, mzmovespool, mzmovejob and mzclusterauth: the request
// each command line builds, read as the central manager or the schedd
// (played on loopback) reads it, the reports of a request taken, refused
// and not delivered with their exit statuses, and the command-line
// refusals that send nothing; the key material mzclusterauth leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coremz/model/CkptParms.h"
#include "coremz/model/CkptUpdateData.h"
#include "coremz/model/Job.h"
#include "coremz/spool/JobQueue.h"
#include "coremz/wire/AdminParms.h"
#include "coremz/wire/Element.h"
#include "testing/NegotiatorPeers.h"
#include "testing/RunCommand.h"

namespace {

std::string joined(const Vector<string> &v) {
    std::string out;
    for (int i = 0; i < v.size(); i++) out += (i ? " " : "") + std::string(v[i].data());
    return out;
}

struct Request {
    int code = 0;
    std::string fields;
};

// What the peers read, and how they answer.
struct Peers {
    std::mutex m;
    std::vector<Request> requests;
    bool authenticated = true;
    // Set by the test while the peers' threads read them.
    std::atomic<int> answer{0};          // to 95 and 94
    std::atomic<int> ckpt_status{0};     // the checkpoint outcome's return code
    std::set<std::string> refused_jobs;  // 156: answered -1
    int count() {
        std::lock_guard<std::mutex> l(m);
        return int(requests.size());
    }
    std::vector<Request> all() {
        std::lock_guard<std::mutex> l(m);
        return requests;
    }
};

bool serve(MzStream &s, bool authenticated, Peers &peers) {
    s.decode();
    int code = 0;
    if (!s.skiprecord() || !s.route(code)) return true;
    std::string fields = "<unreadable>";
    bool ok = false;
    int answer = 0;
    bool outcome = false;
    int result_port = -1;
    std::string result_step;
    if (code == 95) {
        MzPreemptParms p(0);
        if ((ok = p.route(s)))
            fields = "type " + std::to_string(p.request_type) + " method " +
                     std::to_string(p.method) + " users[" + joined(p.users) + "] hosts[" +
                     joined(p.hosts) + "] jobs[" + joined(p.jobs) + "] steps[" + joined(p.steps) +
                     "] count " + std::to_string(p.step_count);
        answer = peers.answer;
    } else if (code == 94) {
        CkptParms p;
        if ((ok = p.route(s)))
            fields = "step " + std::string(p.step_id.data()) + " type " +
                     std::to_string(p.ckpt_type) + " wait " + std::to_string(p.wait_flag) +
                     " kind " + std::to_string(p.source) + " port " +
                     (p.requester_port > 0 ? "given" : std::to_string(p.requester_port));
        answer = peers.answer;
        outcome = ok && p.wait_flag && answer == 0;
        result_port = p.requester_port;
        result_step = p.step_id.data();
    } else if (code == 156) {
        // The header, the job, the job command file flag (the jobs have no
        // executables), each answered; then the job's report to the
        // caller's port: moved, or refused as by a drained schedd.
        int last = 0, port = -1, flag = 0;
        string old_host;
        auto reply = [&](int v) {
            s.encode();
            bool sent = s.route(v) && s.endofrecord(TRUE);
            s.decode();
            return sent;
        };
        if (!s.route(last) || !s.route(port) || !s.route(old_host) || !s.skiprecord() || !reply(1))
            return true;
        s.setRouteFlag(JobQueue::SPOOL_ROUTE_FLAG);
        Job *job = static_cast<Job *>(Job::allocate());
        job->get_ref("test");
        Element *e = job;
        std::string id;
        bool refused = false;
        if (Element::route_decode(s, e)) {
            ok = true;
            id = job->id().data();
            fields = id + " " + std::string(job->name.data());
            refused = peers.refused_jobs.count(id) > 0;
        }
        job->rel_ref("test");
        {
            std::lock_guard<std::mutex> l(peers.m);
            peers.requests.push_back({code, fields});
            peers.authenticated = peers.authenticated && authenticated;
        }
        if (!ok || !s.skiprecord()) return true;
        if (!refused && (!reply(1) || !reply(1) || !s.route(flag) || !s.skiprecord() || !reply(1)))
            return true;
        if (refused && !reply(2)) return true;
        mztest::exchange(port, 156, [&](MzStream &o) {
            string j = id.c_str();
            string text = refused ? "mzmovespool: 2512-726 The Miroz_schedd on host here is in "
                                    "the drained state."
                                  : "The records for job " + j + " were successfully transferred.";
            int type = 1, rc = refused ? -38 : 0, held = refused ? 0 : 1;
            return o.route(j) && o.route(type) && o.route(rc) && o.route(text) && o.route(held);
        });
        return true;
    }
    {
        std::lock_guard<std::mutex> l(peers.m);
        peers.requests.push_back({code, fields});
        peers.authenticated = peers.authenticated && authenticated;
    }
    if (!ok) return true;
    s.encode();
    if (!s.route(answer) || !s.endofrecord(TRUE)) return true;
    if (outcome) {
        // The outcome comes as a checkpoint update to the port the
        // request names.
        int status = peers.ckpt_status;
        mztest::exchange(result_port, 93, [&](MzStream &o) {
            CkptUpdateData d;
            d.step_id = result_step.c_str();
            d.event = CkptUpdateData::CKPT_END;
            d.return_code = status;
            d.primary_error = status == 0 ? 0 : 7;
            d.secondary_error = 0x1f;
            d.secondary_error2 = 0x2e;
            d.message = status == 0 ? "" : "the step's starter is gone";
            return Element::route_encode(o, &d) != 0;
        });
    }
    return true;
}

class AdminCommandsDaemonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        cluster.write_config();
    }
    void TearDown() override {
        cm.reset();
        schedd.reset();
        MzIdentity::setSocket(nullptr);
    }
    void listen() {
        cm = std::make_unique<mztest::FakePeer>(
            cluster.port("NEGOTIATOR_PORT"),
            [this](MzStream &s, bool a) { return serve(s, a, peers); });
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"),
            [this](MzStream &s, bool a) { return serve(s, a, peers); });
        ASSERT_TRUE(cm->ok());
        ASSERT_TRUE(schedd->ok());
    }
    mztest::Outcome run(const std::string &program, const std::vector<std::string> &args) {
        return mztest::run_command(MIROZ_BINARY_DIR "/commands/" + program, args,
                                   cluster.config_file());
    }
    static std::string shown(const std::string &program, const std::vector<std::string> &args) {
        std::string s = program;
        for (const std::string &a : args) s += " " + a;
        return s;
    }

    mztest::TestCluster cluster;
    Peers peers;
    std::unique_ptr<mztest::FakePeer> cm, schedd;
};

struct LineCase {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
};

// Command lines refused before anything is sent: the message and the status.
TEST_F(AdminCommandsDaemonTest, CommandLineRefusalsSendNothing) {
    listen();
    const std::string step = cluster.host() + ".5.0";
    std::vector<LineCase> cases = {
        {"mzpreempt", {}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-q"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-?"}, 1, "Usage: mzpreempt"},
        {"mzpreempt", {"-H"}, 0, "Resumes preempted job steps"},
        {"mzpreempt", {"-m", "xx", "s1.5"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-m"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-u"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-h", "-r"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-o", "x", "s1.5"}, 255, "Usage: mzpreempt"},
        {"mzpreempt", {"-X", "all", "s1.5"}, 255, "Usage: mzpreempt"},
        {"mzckpt", {}, 255, "Usage: mzckpt"},
        {"mzckpt", {"-?"}, 0, "Usage: mzckpt"},
        {"mzckpt", {"-H"}, 0, "Puts the job step on user hold"},
        {"mzckpt", {"-k", "-u", step}, 255, "2512-038 The -u option and the -k option"},
        {"mzckpt", {"-u", "-k", step}, 255, "2512-038 The -k option and the -u option"},
        {"mzckpt", {step, "h.6.0"}, 255, "Usage: mzckpt"},
        {"mzckpt", {"-o", "x", step}, 255, "Usage: mzckpt"},
        {"mzckpt", {"-X"}, 255, "2512-284"},
        {"mzckpt", {"-X", "all", step}, 255, "The reserved word \"all\""},
        {"mzckpt", {"-X", "any", step}, 255, "The reserved word \"any\""},
        // Nothing asked for is no success.
        {"mzckpt", {"-X", "east", step}, 255, "No multicluster environment found."},
        {"mzckpt", {step}, 255, "2512-622"},
        {"mzckpt", {"-r", "-q", step}, 255, "2512-622"},
        {"mzmovespool",
         {},
         1,
         "Usage: mzmovespool { -? | -H | -v | [ -d directory ] -h hostname }"},
        {"mzmovespool", {"-d", "/tmp"}, 1, "Usage: mzmovespool"},
        {"mzmovespool", {"-h"}, 1, "Usage: mzmovespool"},
        {"mzmovespool", {"-h", "node1", "extra"}, 1, "Usage: mzmovespool"},
        {"mzmovespool", {"-x", "-h", "node1"}, 1, "Usage: mzmovespool"},
        {"mzmovespool", {"-?"}, 0, "Usage: mzmovespool"},
        {"mzmovespool", {"-H"}, 0, "Specifies a single hostname."},
        {"mzmovejob", {}, 1, "Usage: mzmovejob { -? | -H | -v | -C cluster_name -j job_id }"},
        {"mzmovejob", {"-j", "h.5"}, 1, "Usage: mzmovejob"},
        {"mzmovejob", {"-C", "east"}, 1, "Usage: mzmovejob"},
        {"mzmovejob", {"-q", "-C", "east", "-j", "h.5"}, 1, "Usage: mzmovejob"},
        {"mzmovejob", {"-C", "east", "-j", "-?"}, 0, "Usage: mzmovejob"},
        {"mzmovejob", {"-H"}, 0, "Specifies a job id to be moved."},
        {"mzmovejob",
         {"-C", "east", "-j", "h.5"},
         1,
         "cannot be moved to the cluster east: this installation has no multicluster"},
        {"mzclusterauth", {}, 1, "Usage: mzclusterauth { -? | -H | -v | -k }"},
        {"mzclusterauth", {"-k", "-k"}, 1, "Usage: mzclusterauth"},
        {"mzclusterauth", {"-k", "x"}, 1, "Usage: mzclusterauth"},
        {"mzclusterauth", {"-H"}, 0, "and a directory for authorized keys."},
        {"mzpreempt", {"h\xc3\xa9.5"}, 255, "2512-297"},
        {"mzckpt", {"h\xc3\xa9.5.0"}, 255, "2512-297"},
        {"mzmovespool", {"-h", "h\xc3\xa9"}, 1, "2512-297"},
        {"mzclusterauth", {"-k", "\xc3\xa9"}, 1, "2512-297"},
    };
    for (const LineCase &c : cases) {
        mztest::Outcome r = run(c.program, c.args);
        EXPECT_EQ(c.status, r.status) << shown(c.program, c.args) << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown(c.program, c.args) << "\n"
                                                        << r.out;
    }
    // Without a configuration.
    for (const LineCase &c : std::vector<LineCase>{{"mzpreempt", {"s1.5"}, 255, "2512-023"},
                                                   {"mzckpt", {step}, 255, "2512-023"}}) {
        mztest::Outcome r = mztest::run_command(MIROZ_BINARY_DIR "/commands/" + c.program, c.args,
                                                cluster.dir() + "/no_such_config");
        EXPECT_EQ(c.status, r.status) << c.program << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.out)) << c.program << "\n" << r.out;
    }
    EXPECT_EQ(0, peers.count());
    // No key material was made by the refused lines.
    struct stat st;
    EXPECT_NE(0, stat((cluster.dir() + "/security").c_str(), &st));
}

// mzpreempt: the block each command line sends; taken, refused, not delivered.
TEST_F(AdminCommandsDaemonTest, PreemptRequests) {
    listen();
    const std::string h = cluster.host();
    struct Case {
        std::vector<std::string> args;
        std::string fields;
    } cases[] = {
        // A step id goes among the steps, a job id among the jobs.
        {{"s1.5.0", "s1.6"}, "type 0 method -1 users[] hosts[] jobs[s1.6] steps[s1.5.0] count 0"},
        {{"-r", "-u", "ann", "bob"},
         "type 1 method -1 users[ann bob] hosts[] jobs[] steps[] count 0"},
        // -r and -m together go as given; the later -m wins.
        {{"-r", "-m", "su", "-m", "uh", "-h", "node1", "node2"},
         "type 1 method 4 users[] hosts[node1 node2] jobs[] steps[] count 0"},
        {{"-m", "vc", "s1.5"}, "type 0 method 1 users[] hosts[] jobs[s1.5] steps[] count 0"},
        {{"-m", "rm", "-u", "ann", "-h", h},
         "type 0 method 2 users[ann] hosts[" + h + "] jobs[] steps[] count 0"},
        {{"-q", "-m", "sh", "s1.5"}, "type 0 method 3 users[] hosts[] jobs[s1.5] steps[] count 0"},
    };
    for (const Case &c : cases) {
        int before = peers.count();
        mztest::Outcome r = run("mzpreempt", c.args);
        EXPECT_EQ(0, r.status) << shown("mzpreempt", c.args) << "\n" << r.out;
        bool quiet = c.args[0] == "-q";
        EXPECT_EQ(quiet ? "" : "mzpreempt: request has been sent to Mirozen.\n", r.out)
            << shown("mzpreempt", c.args);
        ASSERT_TRUE(mztest::wait_for([&] { return peers.count() == before + 1; }, 5000));
        Request got = peers.all().back();
        EXPECT_EQ(95, got.code);
        EXPECT_EQ(c.fields, got.fields) << shown("mzpreempt", c.args);
    }
    EXPECT_TRUE(peers.authenticated);

    // Refused: any code, a multiple of 256 too, exits non-zero.
    for (int answer : {-1, -256, 512}) {
        peers.answer = answer;
        mztest::Outcome r = run("mzpreempt", {"s1.5"});
        EXPECT_EQ(255, r.status) << answer << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("mzpreempt: request has not been sent to Mirozen."))
            << r.out;
        if (answer == -1) {
            EXPECT_NE(std::string::npos, r.out.find("only a Mirozen administrator")) << r.out;
        }
        mztest::Outcome q = run("mzpreempt", {"-q", "s1.5"});
        EXPECT_EQ(255, q.status);
        EXPECT_EQ(std::string::npos, q.out.find("has not been sent")) << q.out;
    }
    cm.reset();
    mztest::Outcome none = run("mzpreempt", {"s1.5"});
    EXPECT_EQ(255, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("Cannot reach the central manager")) << none.out;
}

// mzckpt with checkpointing enabled: the request to the step's schedd and
// each outcome's report and status.
TEST_F(AdminCommandsDaemonTest, CheckpointRequests) {
    cluster.write_config("QUIESCOR_ENABLEMENT = true\n");
    listen();
    const std::string step = cluster.host() + ".5.0";
    struct Case {
        std::vector<std::string> args;
        int answer, ckpt_status;
        int status;
        std::string fields, out;
    } cases[] = {
        {{step},
         0,
         0,
         0,
         "step " + step + " type 1 wait 1 kind 0 port given",
         "mzckpt: The mzckpt command will wait for the results of the checkpoint operation on "
         "job step " +
             step + " before returning.\nmzckpt: Checkpoint of job step " + step +
             " completed successfully.\n"},
        {{"-k", "-q", step}, 0, 0, 0, "step " + step + " type 2 wait 1 kind 0 port given", ""},
        {{"-u", "-q", step}, 0, 0, 0, "step " + step + " type 3 wait 1 kind 0 port given", ""},
        {{"-r", step},
         0,
         0,
         0,
         "step " + step + " type 1 wait 0 kind 0 port -1",
         "mzckpt: The mzckpt command will not wait for the checkpoint of job step " + step +
             " to complete before returning.\nmzckpt: Sending request for checkpoint of job step " +
             step + " to the schedd machine.\n"},
        {{"-r", "-q", step}, 0, 0, 0, "step " + step + " type 1 wait 0 kind 0 port -1", ""},
        // The checkpoint failed: its reason, also with -q.
        {{"-q", step},
         0,
         3,
         255,
         "step " + step + " type 1 wait 1 kind 0 port given",
         "mzckpt: 2512-754 Checkpoint FAILED for job step " + step +
             ", with the following error:\nthe step's starter is gone\n"},
        {{step},
         -1,
         0,
         255,
         "step " + step + " type 1 wait 1 kind 0 port given",
         "refused the checkpoint"},
        {{"-r", step},
         -1,
         0,
         255,
         "step " + step + " type 1 wait 0 kind 0 port -1",
         "Initialization of checkpoint for job step " + step + " has been unsuccessful."},
    };
    for (const Case &c : cases) {
        peers.answer = c.answer;
        peers.ckpt_status = c.ckpt_status;
        int before = peers.count();
        mztest::Outcome r = run("mzckpt", c.args);
        EXPECT_EQ(c.status, r.status) << shown("mzckpt", c.args) << "\n" << r.out;
        if (c.out.empty()) {
            EXPECT_EQ("", r.out) << shown("mzckpt", c.args);
        } else if (c.status == 0) {
            EXPECT_EQ(c.out, r.out) << shown("mzckpt", c.args);
        } else {
            EXPECT_NE(std::string::npos, r.out.find(c.out)) << shown("mzckpt", c.args) << "\n"
                                                            << r.out;
        }
        ASSERT_TRUE(mztest::wait_for([&] { return peers.count() == before + 1; }, 5000));
        Request got = peers.all().back();
        EXPECT_EQ(94, got.code);
        EXPECT_EQ(c.fields, got.fields) << shown("mzckpt", c.args);
    }
    EXPECT_TRUE(peers.authenticated);
    // -X is refused on Linux; a step id that names no step sends nothing.
    int before = peers.count();
    mztest::Outcome x = run("mzckpt", {"-X", "east", step});
    EXPECT_EQ(255, x.status) << x.out;
    mztest::Outcome bad = run("mzckpt", {"-q", "h.x.0"});
    EXPECT_EQ(255, bad.status) << bad.out;
    EXPECT_NE(std::string::npos, bad.out.find("is not of the form host.jobid.stepid")) << bad.out;
    EXPECT_EQ(before, peers.count());
    // No schedd there.
    schedd.reset();
    mztest::Outcome none = run("mzckpt", {"-r", step});
    EXPECT_EQ(255, none.status) << none.out;
    EXPECT_NE(std::string::npos, none.out.find("Cannot reach the schedd")) << none.out;
}

Job *spool_job(int number, const char *name) {
    Job *j = static_cast<Job *>(Job::allocate());
    j->schedd_host = "old1.example";
    j->number = number;
    j->queue_key = number;
    j->name = name;
    j->credential()->user_name = "ann";
    j->credential()->uid = 1001;
    j->get_ref("test");
    return j;
}

void no_callback(void *, const char *) {}

std::vector<std::string> stored_jobs(const std::string &queue_path) {
    JobQueue q(queue_path.c_str(), O_RDWR, 0600, no_callback, nullptr);
    std::unique_ptr<SimpleVector<Job *>> all(q.scan_all());
    std::vector<std::string> ids;
    for (int i = 0; all != nullptr && i < all->size(); i++) {
        (*all)[i]->get_ref("test");
        ids.push_back((*all)[i]->id().data());
        (*all)[i]->rel_ref("test");
    }
    return ids;
}

// mzmovespool: each job of the spool goes to the schedd named; the refused
// one is reported and stays in the spool, the moved ones leave it.
TEST_F(AdminCommandsDaemonTest, MoveSpoolReportsEachJobAndTheSummary) {
    listen();
    const std::string spool = cluster.dir() + "/oldspool";
    ASSERT_EQ(0, mkdir(spool.c_str(), 0700));
    const std::string queue_path = spool + "/job_queue";
    {
        JobQueue q(queue_path.c_str(), O_RDWR | O_CREAT, 0600, no_callback, nullptr);
        for (int n = 1; n <= 3; n++) {
            Job *j = spool_job(n, ("job" + std::to_string(n)).c_str());
            ASSERT_EQ(0, q.store(*j, 1));
            j->rel_ref("test");
        }
    }
    peers.refused_jobs = {"old1.example.2"};
    const std::string h = cluster.host();
    mztest::Outcome r =
        run("mzmovespool", {"-q", "-h", "elsewhere", "-d", "/none", "-d", spool, "-h", h});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_EQ(0u,
              r.out.find("The job spool records in " + spool + " are being moved to " + h + ".\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("2512-726")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The records for job old1.example.2 were not "
                                            "transferred.\n"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("old1.example.1 were not")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("1 of 3 jobs were not moved to " + h)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("The transfer is complete.")) << r.out;
    std::vector<Request> got = peers.all();
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(156, got[0].code);
    // The jobs before the last go side by side, in any order; the last
    // goes alone, after every other job's answer.
    std::set<std::string> before_last = {got[0].fields, got[1].fields};
    EXPECT_EQ((std::set<std::string>{"old1.example.1 job1", "old1.example.2 job2"}), before_last);
    EXPECT_EQ("old1.example.3 job3", got[2].fields);
    EXPECT_TRUE(peers.authenticated);
    EXPECT_EQ(std::vector<std::string>{"old1.example.2"}, stored_jobs(queue_path));

    // Once the schedd takes the last one, from the current directory.
    peers.refused_jobs.clear();
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof here));
    ASSERT_EQ(0, chdir(spool.c_str()));
    mztest::Outcome all = run("mzmovespool", {"-h", h});
    ASSERT_EQ(0, chdir(here));
    EXPECT_EQ(0, all.status) << all.out;
    EXPECT_EQ("The job spool records in " + spool + " are being moved to " + h +
                  ".\nThe records for job old1.example.2 were successfully transferred.\n"
                  "The transfer is complete.\n",
              all.out);
    EXPECT_TRUE(stored_jobs(queue_path).empty());

    // A directory without a job queue: nothing made there, nothing sent.
    int before = peers.count();
    mztest::Outcome missing = run("mzmovespool", {"-h", h, "-d", cluster.dir() + "/mail"});
    EXPECT_EQ(1, missing.status) << missing.out;
    EXPECT_NE(std::string::npos, missing.out.find("cannot be read")) << missing.out;
    struct stat st;
    EXPECT_NE(0, stat((cluster.dir() + "/mail/job_queue.dir").c_str(), &st));
    EXPECT_EQ(before, peers.count());
}

std::string read_all(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// mzclusterauth -k: the key files with their modes, a certificate of the
// public key, no key text in the output; a second run replaces nothing.
TEST_F(AdminCommandsDaemonTest, ClusterAuthMakesTheKeyMaterial) {
    mztest::Outcome r = run("mzclusterauth", {"-k"});
    ASSERT_EQ(0, r.status) << r.out;
    const std::string dir = cluster.dir() + "/security";
    struct Want {
        std::string path;
        mode_t mode;
        bool directory;
    } wants[] = {{dir, 0700, true},
                 {dir + "/cluster_key.pem", 0600, false},
                 {dir + "/cluster_key.pub", 0644, false},
                 {dir + "/cluster_cert.pem", 0644, false},
                 {dir + "/authorized_keys", 0700, true}};
    for (const Want &w : wants) {
        struct stat st;
        ASSERT_EQ(0, lstat(w.path.c_str(), &st)) << w.path;
        EXPECT_EQ(w.directory, S_ISDIR(st.st_mode)) << w.path;
        EXPECT_EQ(w.mode, st.st_mode & 07777) << w.path;
        EXPECT_EQ(getuid(), st.st_uid) << w.path;
    }
    EXPECT_NE(std::string::npos, r.out.find("Created the private key " + dir + "/cluster_key.pem"))
        << r.out;
    const std::string private_text = read_all(dir + "/cluster_key.pem");
    EXPECT_NE(std::string::npos, private_text.find("-----BEGIN PRIVATE KEY-----"));
    EXPECT_EQ(std::string::npos, r.out.find("-----BEGIN")) << r.out;
    // No line of the key's body shows anywhere.
    std::istringstream lines(private_text);
    std::string line;
    std::getline(lines, line);
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(std::string::npos, r.out.find(line.substr(0, 20)));

    // The certificate holds the public key and is signed with the private one.
    FILE *kf = fopen((dir + "/cluster_key.pem").c_str(), "r");
    FILE *cf = fopen((dir + "/cluster_cert.pem").c_str(), "r");
    FILE *pf = fopen((dir + "/cluster_key.pub").c_str(), "r");
    ASSERT_TRUE(kf && cf && pf);
    EVP_PKEY *key = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
    X509 *cert = PEM_read_X509(cf, nullptr, nullptr, nullptr);
    EVP_PKEY *pub = PEM_read_PUBKEY(pf, nullptr, nullptr, nullptr);
    fclose(kf);
    fclose(cf);
    fclose(pf);
    ASSERT_TRUE(key && cert && pub);
    EXPECT_EQ(1, X509_check_private_key(cert, key));
    EXPECT_EQ(1, X509_verify(cert, key));
    EXPECT_EQ(1, EVP_PKEY_eq(pub, key));
    EVP_PKEY_free(key);
    EVP_PKEY_free(pub);
    X509_free(cert);

    // Again: refused, and the key stays as it was.
    mztest::Outcome again = run("mzclusterauth", {"-k"});
    EXPECT_EQ(1, again.status) << again.out;
    EXPECT_NE(std::string::npos, again.out.find("exists already")) << again.out;
    EXPECT_EQ(private_text, read_all(dir + "/cluster_key.pem"));

    // A link where the private key goes is not followed.
    ASSERT_EQ(0, unlink((dir + "/cluster_key.pem").c_str()));
    ASSERT_EQ(0, unlink((dir + "/cluster_key.pub").c_str()));
    ASSERT_EQ(0, unlink((dir + "/cluster_cert.pem").c_str()));
    const std::string target = cluster.dir() + "/elsewhere";
    ASSERT_EQ(0, symlink(target.c_str(), (dir + "/cluster_key.pem").c_str()));
    mztest::Outcome link = run("mzclusterauth", {"-k"});
    EXPECT_EQ(1, link.status) << link.out;
    struct stat st;
    EXPECT_NE(0, stat(target.c_str(), &st));
    EXPECT_NE(0, lstat((dir + "/cluster_key.pub").c_str(), &st));
}

}  // namespace
