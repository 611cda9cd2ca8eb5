// The submit call against a schedd stand-in in this process: a listener
// serving GetJobid (30) and JobArrived (34) on the configured schedd port,
// reading the job, its executables and its job command file as the schedd
// reads them, and answering as the test tells it to.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/net/AllCommands.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/net/InboundTransAction.h"
#include "coremz/model/Job.h"
#include "coremz/api/JobManagement.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/runtime/MzError.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/net/NetFile.h"
#include "testing/MzTestCluster.h"
#include "testing/RefusedThreadStarts.h"

namespace {

int peer_port(MzStream &s) {
    const struct sockaddr *a = s.peerAddress();
    if (s.peerAddressLength() == 0) return -1;
    if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in *>(a)->sin_port);
    if (a->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(a)->sin6_port);
    return -1;
}

// What the stand-in answers and what it was sent.
struct FakeSchedd {
    std::mutex m;
    // Answers.
    bool drained = false;
    int next_number = 41;
    int a1 = 1;
    int a2 = 1;
    std::string copy_error;
    // Takes the job and its files, then drops the connection instead of A2.
    bool drop_before_a2 = false;
    std::string host;
    std::string spool;
    // Seen.
    int jobid_requests = 0;
    int job_arrivals = 0;
    std::string job_id;
    std::string owner;
    std::string connection_user;
    int steps = 0;
    int executables_announced = 0;
    std::vector<std::string> executables;  // contents received
    int jcf_flag = -1;
    std::string jcf;
    int exported_creds = -1;
    std::string monitor_program, monitor_arg;
    std::vector<std::string> requested_clusters;
    std::string first_step_cluster_option;
    bool finished = false;  // the whole exchange went through
    // The client's port of each request's connection.
    std::vector<int> request_ports;

    int requests() {
        std::lock_guard<std::mutex> l(m);
        return jobid_requests + job_arrivals;
    }
};

class FakeGetJobid : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakeSchedd *f = static_cast<FakeSchedd *>(driverArgument());
        string name;
        int number;
        {
            std::lock_guard<std::mutex> l(f->m);
            f->jobid_requests++;
            f->request_ports.push_back(peer_port(*_stream));
            name = f->drained ? "Drained" : f->host.c_str();
            number = f->drained ? -1 : f->next_number++;
        }
        _stream->encode();
        _result = _stream->route(name) && _stream->route(number) && _stream->endofrecord(TRUE);
    }
};

std::string receive_file(MzStream &s, const std::string &path) {
    FileDesc *fd = FileDesc::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
    if (!fd) return "<cannot create>";
    NetFile nf(path.c_str(), fd, &s);
    int64_t n = nf.receive();
    delete fd;
    if (n < 0) return "<failed>";
    return mztest::read_file(path);
}

class FakeJobArrived : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        FakeSchedd *f = static_cast<FakeSchedd *>(driverArgument());
        // The answers are read under the lock: the test sets them for its
        // next case while this connection may still be ending.
        int a1, a2;
        bool drop_before_a2;
        std::string copy_error;
        {
            std::lock_guard<std::mutex> l(f->m);
            f->job_arrivals++;
            f->request_ports.push_back(peer_port(*_stream));
            f->connection_user = _stream->userName().data();
            a1 = f->a1;
            a2 = f->a2;
            drop_before_a2 = f->drop_before_a2;
            copy_error = f->copy_error;
        }
        _stream->decode();
        Element *e = nullptr;
        if (!Element::route_decode(
                *_stream, e, [](Element *x) -> Element * { return dynamic_cast<Job *>(x); })) {
            _result = 0;
            return;
        }
        Job *job = static_cast<Job *>(e);
        job->get_ref("fake schedd");
        int count = job->executables.size();
        {
            std::lock_guard<std::mutex> l(f->m);
            f->job_id = job->id().data();
            f->owner = job->credential()->user_name.data();
            f->steps = job->stepCount();
            f->executables_announced = count;
            f->monitor_program = job->monitor_program.data();
            f->monitor_arg = job->monitor_arg.data();
            for (int i = 0; i < job->requested_clusters.size(); i++)
                f->requested_clusters.push_back(job->requested_clusters[i].data());
            UiLink<Step> *cur = nullptr;
            if (Step *s = job->getFirstStep(cur))
                f->first_step_cluster_option = s->stepVars().cluster_option.data();
        }
        int key = job->queue_key;
        job->rel_ref("fake schedd");

        _stream->encode();
        _result = _stream->route(a1) && _stream->endofrecord(TRUE);
        if (!_result || a1 != 1) return;

        std::vector<std::string> got;
        for (int i = 0; i < count; i++) {
            _stream->decode();
            if (!_stream->skiprecord()) break;
            got.push_back(receive_file(
                *_stream, f->spool + "/job" + std::to_string(key) + ".ickpt." + std::to_string(i)));
        }
        int flag = -1;
        std::string jcf;
        if (_stream->remoteVersion() >= 100) {
            _stream->decode();
            if (_stream->skiprecord() && _stream->route(flag) && flag != 0 && _stream->skiprecord())
                jcf = receive_file(*_stream, f->spool + "/job" + std::to_string(key) + ".jcf");
        }
        {
            std::lock_guard<std::mutex> l(f->m);
            f->executables = got;
            f->jcf_flag = flag;
            f->jcf = jcf;
        }
        if (drop_before_a2) {
            _result = 0;  // the connection closes unanswered
            return;
        }
        _stream->encode();
        _result = _stream->route(a2);
        if (_result && a2 == 2) {
            string text(copy_error.c_str());
            _result = _stream->endofrecord(TRUE) && _stream->route(text);
        }
        _result = _result && _stream->endofrecord(TRUE);
        if (!_result || a2 != 1) return;
        int creds = -1;
        _stream->decode();
        _result = _stream->skiprecord() && _stream->route(creds);
        std::lock_guard<std::mutex> l(f->m);
        f->exported_creds = creds;
        f->finished = _result != 0;
    }
};

std::string user_name() {
    struct passwd *pw = getpwuid(getuid());
    return pw ? pw->pw_name : "";
}

class SubmitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge()) << mztest::read_file(cluster.dir() + "/munge/output");
        cluster.write_config();
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        setenv("MZ_CLUSTER_LIST", "", 1);
        setenv("MZ_CLUSTER_OPTION", "", 1);
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        fake.host = cluster.host();
        fake.spool = cluster.dir() + "/spool";
        table.registerCommand(MZ_CMD_GET_JOBID, "GetJobid", CommandDriver<FakeGetJobid>::run);
        table.registerCommand(MZ_CMD_JOB_ARRIVED, "JobArrived", CommandDriver<FakeJobArrived>::run);
        listener = std::make_unique<Listener>(&table, &fake);
        listener->setConnectionTimeout(5000);
        tcp = std::make_unique<InetListenInfo>(cluster.port("SCHEDD_PORT"));
        // Every address: the submit call reaches the schedd by this host's name.
        ASSERT_EQ(0, listener->startStream(tcp.get(), 1));
    }
    void TearDown() override {
        listener.reset();
        delete ApiProcess::theApiProcess;
        MzIdentity::setSocket(nullptr);
        unsetenv("MIROZ_CONFIG");
        unsetenv("MZ_CLUSTER_LIST");
        unsetenv("MZ_CLUSTER_OPTION");
    }

    std::string write(const std::string &name, const std::string &text) {
        std::string path = cluster.dir() + "/" + name;
        mztest::TestCluster::write_file(path, text);
        return path;
    }

    // Runs the call; the messages of severity 1 and 0 land in errors / notes.
    int submit(const std::string &file, const char *monitor = nullptr, const char *arg = nullptr) {
        std::vector<char> name(file.begin(), file.end());
        name.push_back('\0');
        MzError *err = nullptr;
        int rc = mz_submit_xtnd(name.data(), &jm, &job, const_cast<char *>(monitor),
                                const_cast<char *>(arg), 10, nullptr, &err, 1);
        errors.clear();
        notes.clear();
        if (err) {
            string e, n;
            err->explain(1, e);
            err->explain(0, n);
            errors = e.data();
            notes = n.data();
            delete err;
        }
        return rc;
    }

    mztest::TestCluster cluster;
    FakeSchedd fake;
    CommandTable table;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<InetListenInfo> tcp;
    JobManagement *jm = nullptr;
    Job *job = nullptr;
    std::string errors, notes;
};

TEST_F(SubmitTest, SubmittedJobComesBackWithItsScheddHostNumberAndSteps) {
    std::string prog = write("prog.sh", "#!/bin/sh\necho hello\n");
    std::string text =
        "#!/bin/ksh\n"
        "# @ job_name = two\n"
        "# @ executable = " +
        prog +
        "\n"
        "# @ step_name = first\n"
        "# @ user_priority = 150\n"
        "# @ queue\n"
        "# @ step_name = second\n"
        "# @ dependency = (first == 0)\n"
        "# @ queue\n"
        "echo the script of the second step\n";
    std::string jcf = write("two.cmd", text);
    setenv("MZ_CLUSTER_LIST", "east ", 1);

    ASSERT_EQ(submit(jcf, "/opt/notify", "host:1234"), 0) << errors;
    EXPECT_EQ(errors, "");
    // What the parser had to say comes back as information, with its place.
    EXPECT_NE(notes.find("two.cmd, line 5: keyword \"user_priority\""), std::string::npos) << notes;
    ASSERT_NE(jm, nullptr);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->schedd_host, cluster.host().c_str());
    EXPECT_EQ(job->number, 41);
    EXPECT_EQ(job->stepCount(), 2);
    std::string id = cluster.host() + ".41";
    EXPECT_EQ(jm->jobId(), id.c_str());
    EXPECT_EQ(jm->job(), job);

    // The credentials are the exchange's last word: no answer follows, so
    // the stand-in may still be reading them.
    EXPECT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(fake.m);
            return fake.finished;
        },
        5000));
    std::lock_guard<std::mutex> l(fake.m);
    EXPECT_EQ(fake.jobid_requests, 1);
    EXPECT_EQ(fake.job_arrivals, 1);
    EXPECT_TRUE(fake.finished);
    // The number and the job came on one connection.
    ASSERT_EQ(fake.request_ports.size(), 2u);
    EXPECT_GT(fake.request_ports[0], 0);
    EXPECT_EQ(fake.request_ports[0], fake.request_ports[1]);
    // The job as the schedd decoded it: number, owner, steps, monitor.
    EXPECT_EQ(fake.job_id, id);
    EXPECT_EQ(fake.owner, user_name());
    EXPECT_EQ(fake.connection_user, user_name());
    EXPECT_EQ(fake.steps, 2);
    EXPECT_EQ(fake.monitor_program, "/opt/notify");
    EXPECT_EQ(fake.monitor_arg, "host:1234");
    EXPECT_EQ(fake.requested_clusters, std::vector<std::string>{"east"});
    // One executable per step: the named program, then the file itself for
    // the step that names none; then the file, and no delegated credentials.
    ASSERT_EQ(fake.executables_announced, 2);
    EXPECT_EQ(fake.executables, (std::vector<std::string>{"#!/bin/sh\necho hello\n", text}));
    EXPECT_EQ(fake.jcf_flag, 1);
    EXPECT_EQ(fake.jcf, text);
    EXPECT_EQ(fake.exported_creds, MZ_SUBMIT_EXPORTED_CREDS_NONE);
    EXPECT_EQ(mztest::read_file(fake.spool + "/job41.jcf"), text);

    // The job stays valid until the management object goes.
    delete jm;
}

TEST_F(SubmitTest, LargeExecutableArrivesWholeAndScaleAcrossMarksEverySteps) {
    std::string big(3 * NetFile::CHUNK + 123, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7 + 3);
    std::string prog = write("big.bin", big);
    std::string jcf = write("big.cmd", "# @ executable = " + prog + "\n# @ queue\n");
    setenv("MZ_CLUSTER_OPTION", "scale_across", 1);

    ASSERT_EQ(submit(jcf), 0) << errors;
    std::lock_guard<std::mutex> l(fake.m);
    ASSERT_EQ(fake.executables.size(), 1u);
    EXPECT_TRUE(fake.executables[0] == big);
    EXPECT_EQ(fake.first_step_cluster_option, "scale_across");
    delete jm;
}

TEST_F(SubmitTest, DrainedScheddRefusalComesBackAsAnError) {
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    {
        std::lock_guard<std::mutex> l(fake.m);
        fake.drained = true;
    }
    // The job never goes out after the refusal, however the call's thread
    // and the queue's are scheduled (the job was sent on a connection of
    // its own when the refusal came before the job was queued).
    const int tries = 10;
    for (int i = 0; i < tries; i++) {
        EXPECT_NE(submit(jcf), 0);
        EXPECT_NE(errors.find("Schedd is drained. No jobid returned."), std::string::npos)
            << errors;
        EXPECT_EQ(jm, nullptr);
        EXPECT_EQ(job, nullptr);
    }
    std::lock_guard<std::mutex> l(fake.m);
    EXPECT_EQ(fake.jobid_requests, tries);
    EXPECT_EQ(fake.job_arrivals, 0);
}

TEST_F(SubmitTest, ScheddRefusalsAfterTheJobAreReported) {
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    struct Case {
        int a1, a2;
        const char *copy_error;
        const char *want;
    } cases[] = {
        {0, 1, "", "refused the job"},
        {1, 0, "", "could not take the files of the job"},
        {1, 2, "cannot copy /l/in1\n", "could not copy the cluster input files of the job"},
    };
    for (const Case &c : cases) {
        {
            std::lock_guard<std::mutex> l(fake.m);
            fake.a1 = c.a1;
            fake.a2 = c.a2;
            fake.copy_error = c.copy_error;
        }
        EXPECT_NE(submit(jcf), 0) << c.want;
        EXPECT_NE(errors.find(c.want), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.copy_error), std::string::npos) << errors;
        EXPECT_EQ(jm, nullptr);
        EXPECT_EQ(job, nullptr);
    }
    std::lock_guard<std::mutex> l(fake.m);
    EXPECT_EQ(fake.job_arrivals, 3);
    EXPECT_EQ(fake.exported_creds, -1);  // never reached
}

// The schedd may keep a job whose files it has: a connection that breaks
// before A2 is not a refusal, and the call says it cannot tell.
TEST_F(SubmitTest, ConnectionLostBeforeTheSecondAnswerIsReportedAsUnconfirmed) {
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    {
        std::lock_guard<std::mutex> l(fake.m);
        fake.drop_before_a2 = true;
    }
    EXPECT_EQ(submit(jcf), MZ_SUBMIT_UNCONFIRMED);
    EXPECT_NE(errors.find("Could not confirm that the schedd on"), std::string::npos) << errors;
    EXPECT_NE(errors.find(cluster.host() + ".41"), std::string::npos) << errors;
    EXPECT_NE(errors.find("look it up with mzq"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not queued"), std::string::npos) << errors;
    EXPECT_EQ(jm, nullptr);
    EXPECT_EQ(job, nullptr);
    // The sample command says the same, not that the job was not submitted.
    std::string out = cluster.dir() + "/sample.out";
    std::string cmd = std::string(MIROZ_BINARY_DIR "/platform/testing/mz_sample_submit ") + jcf +
                      " >" + out + " 2>&1";
    int status = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), MZ_SUBMIT_UNCONFIRMED);
    std::string said = mztest::read_file(out);
    EXPECT_NE(said.find("look it up with mzq"), std::string::npos) << said;
    EXPECT_EQ(said.find("not submitted"), std::string::npos) << said;
}

TEST_F(SubmitTest, BadInputIsReportedAndNothingIsSent) {
    std::string good = "# @ executable = /bin/true\n# @ queue\n";
    struct Case {
        const char *what;
        std::string text;      // file contents ("" = no file)
        const char *clusters;  // MZ_CLUSTER_LIST
        const char *option;    // MZ_CLUSTER_OPTION
        std::vector<std::string> want;
    } cases[] = {
        {"unknown keyword",
         "# @ executable = /bin/true\n# @ colour = blue\n# @ queue\n",
         "",
         "",
         {"bad.cmd", "line 2", "colour"}},
        {"value that does not parse",
         "# @ executable = /bin/true\n# @ wall_clock_limit = soon\n# @ queue\n",
         "",
         "",
         {"bad.cmd", "line 2", "wall_clock_limit"}},
        {"dependency on a missing step",
         "# @ executable = /bin/true\n# @ dependency = (nosuch == 0)\n# @ queue\n",
         "",
         "",
         {"bad.cmd", "line 2", "dependency"}},
        {"executable that cannot be read",
         "# @ executable = /nonexistent/prog\n# @ queue\n",
         "",
         "",
         {"/nonexistent/prog"}},
        {"file that cannot be read", "", "", "", {"bad.cmd"}},
        {"several clusters",
         good,
         "east west ",
         "",
         {"2 clusters", "east west", "cluster metric exit"}},
        {"any cluster", good, "any ", "", {"any cluster", "cluster metric exit"}},
        {"unknown cluster option", good, "", "sideways", {"MZ_CLUSTER_OPTION", "sideways"}},
        {"several clusters in the file",
         "# @ cluster_list = east west\n" + good,
         "",
         "",
         {"cluster_list", "bad.cmd", "2 clusters", "cluster metric exit"}},
    };
    for (const Case &c : cases) {
        std::string path = cluster.dir() + "/bad.cmd";
        unlink(path.c_str());
        if (!c.text.empty()) write("bad.cmd", c.text);
        setenv("MZ_CLUSTER_LIST", c.clusters, 1);
        setenv("MZ_CLUSTER_OPTION", c.option, 1);
        EXPECT_NE(submit(path), 0) << c.what;
        for (const std::string &w : c.want)
            EXPECT_NE(errors.find(w), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(jm, nullptr) << c.what;
        EXPECT_EQ(job, nullptr) << c.what;
    }
    EXPECT_EQ(fake.requests(), 0);
}

// The process out of threads for the queue toward the schedd (its thread's
// start fails, as when the system has none to give): the call does not wait
// for good for an order nobody sends; it fails with its reason, and the
// schedd is asked nothing. The next submission, with threads again, goes.
TEST_F(SubmitTest, AQueueThatCannotStartItsThreadFailsTheCallWithItsReason) {
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    int rc;
    {
        mztest::RefusedThreadStarts no("queue port " + std::to_string(cluster.port("SCHEDD_PORT")));
        rc = submit(jcf);
        // At least the first order's start was refused (each later order
        // on the queue tries a thread of its own again).
        EXPECT_GE(no.refusals(), 1);
    }
    EXPECT_NE(rc, 0);
    EXPECT_NE(errors.find("no thread could be started to send it; nothing was sent"),
              std::string::npos)
        << errors;
    EXPECT_EQ(jm, nullptr);
    {
        std::lock_guard<std::mutex> l(fake.m);
        EXPECT_EQ(fake.jobid_requests, 0);
        EXPECT_EQ(fake.job_arrivals, 0);
    }
    EXPECT_EQ(submit(jcf), 0) << errors;
    delete jm;
}

TEST_F(SubmitTest, NoScheddListeningIsReported) {
    listener.reset();
    tcp.reset();  // closes the port
    std::string jcf = write("one.cmd", "# @ executable = /bin/true\n# @ queue\n");
    EXPECT_NE(submit(jcf), 0);
    EXPECT_NE(errors.find("Cannot connect to the schedd"), std::string::npos) << errors;
    EXPECT_EQ(jm, nullptr);
}

}  // namespace
