// The job query against the negotiator program on loopback: a job taken in
// from this host's schedd (JobNew), then queried by an administrator and by
// another user. Whether the reply ends with 1 comes from the user of the
// connection's MUNGE credential, so the other user's query runs in a child
// process under another uid. Needs root (to be that schedd and to change
// uid); skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "testing/JobQueryClient.h"
#include "coremz/model/Credential.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/model/Job.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Node.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const uid_t other_uid = 65534;  // nobody

// The same query from a child process running as other_uid: the ending
// integer and the number of jobs, through a pipe; -2 when the child failed.
std::pair<int, int> query_as_other_user(int port, QueryParms &request) {
    int p[2];
    if (pipe(p) != 0) return {-2, -2};
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int out[2] = {-2, -2};
        if (setresgid(other_uid, other_uid, other_uid) == 0 &&
            setresuid(other_uid, other_uid, other_uid) == 0) {
            JobQueryReply r = query_jobs(port, request);
            out[0] = r.ending;
            out[1] = int(r.jobs.size());
        }
        ssize_t w = write(p[1], out, sizeof out);
        (void)w;
        _exit(0);
    }
    close(p[1]);
    int got[2] = {-2, -2};
    if (pid > 0) {
        ssize_t n = read(p[0], got, sizeof got);
        if (n != ssize_t(sizeof got)) got[0] = got[1] = -2;
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(p[0]);
    return {got[0], got[1]};
}

class UserScanDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: sends as this host's schedd and queries as another uid";
        NegotiatorDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        // The external scheduler takes new jobs into the queues as they
        // arrive, without a negotiation cycle.
        ASSERT_NE(nullptr,
                  start_negotiator(
                      "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDULER_TYPE = API\nMIROZ_ADMIN = root\n",
                      "default: type = user\ndefault: type = group\ndefault: type = class\n"));
        port = cluster.port("NEGOTIATOR_PORT");
    }
    void TearDown() override {
        if (HasFailure()) std::cerr << log();
        NegotiatorDaemonFixture::TearDown();
    }

    std::string job_id(int number) const { return cluster.host() + "." + std::to_string(number); }

    // A job of this host's schedd with the given number of steps, sent as
    // JobNew; the schedd's answer (1 taken), or -1.
    int send_job(int number, int steps) {
        Job *job = new Job;
        job->schedd_host = cluster.host().c_str();
        job->submit_host = job->schedd_host;
        job->number = number;
        job->queue_date = time(nullptr);
        Credential *cred = new Credential;
        cred->user_name = "root";
        job->setCredential(cred);
        for (int i = 0; i < steps; i++) {
            JobStep *st = new JobStep;
            st->number = i;
            st->editStepVars().step_class = "small";
            st->editStepVars().group = "physics";
            Node *node = new Node;
            node->max_instances = 1;
            st->addNode(node);
            job->addStep(st);
        }
        job->get_ref("test");
        int answer = -1;
        if (std::unique_ptr<MzStream> s = mztest::wait_for_session(port)) {
            s->encode();
            int code = 7;
            IntegerElement end(0);
            if (s->route(code) && Element::route_encode(*s, job) &&
                Element::route_encode(*s, &end) && s->endofrecord(TRUE)) {
                s->decode();
                int a = -1;
                if (s->skiprecord() && s->route(a)) answer = a;
            }
            mztest::end_session(*s);
        }
        job->rel_ref("test");
        return answer;
    }

    int port = -1;
};

TEST_F(UserScanDaemonTest, AJobQueryEndsWithOneForAnAdministratorAndZeroForAnotherUser) {
    QueryParms all;
    all.flags = QueryParms::ALL;

    // On an empty negotiator: no jobs, and the administrator integer.
    JobQueryReply empty = query_jobs(port, all);
    EXPECT_TRUE(empty.jobs.empty());
    EXPECT_EQ(1, empty.ending);
    EXPECT_EQ((std::pair<int, int>{0, 0}), query_as_other_user(port, all));

    ASSERT_EQ(1, send_job(1, 2));
    ASSERT_EQ(1, send_job(2, 1));
    std::string j1 = job_id(1), j2 = job_id(2);

    JobQueryReply reply = query_jobs(port, all);
    EXPECT_EQ(1, reply.ending);
    ASSERT_EQ(2u, reply.jobs.size());
    EXPECT_EQ(j1, reply.jobs[0].first);
    EXPECT_EQ((std::vector<std::string>{j1 + ".0", j1 + ".1"}), reply.jobs[0].second);
    EXPECT_EQ(j2, reply.jobs[1].first);

    // A step list: the job of the step, with that step only.
    QueryParms one;
    one.steps.insert((j1 + ".1").c_str());
    one.steps.insert((j1 + ".7").c_str());
    JobQueryReply listed = query_jobs(port, one);
    EXPECT_EQ(1, listed.ending);
    ASSERT_EQ(1u, listed.jobs.size());
    EXPECT_EQ((std::vector<std::string>{j1 + ".1"}), listed.jobs[0].second);
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "Step " + j1 + ".7 does not exist", 5000));

    // Another user gets the same jobs, ending with 0.
    EXPECT_EQ((std::pair<int, int>{0, 2}), query_as_other_user(port, all));
    EXPECT_EQ((std::pair<int, int>{0, 1}), query_as_other_user(port, one));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "mzq: by nobody from", 5000));
    EXPECT_TRUE(cluster.wait_for_log(log_file(), "mzq: by root from", 5000));
}

}  // namespace
