// The job query against the negotiator program while ended jobs leave it:
// jobs of this host's schedd (the test) are taken in, their steps reported
// removed, and the removal of ended jobs (kept one second) takes them out
// while several clients query every job again and again, some of them with
// every field (their replies bring the queue positions up to date). Every
// reply is whole (its jobs well formed, its ending integer read), the
// negotiator stays up and a sanitizer build finds nothing in it.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Specification.h"
#include "testing/JobQueryClient.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

class QueryDuringRemovalDaemonTest : public mztest::NegotiatorDaemonFixture {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::string text = log();
            std::cerr << out() << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
        }
        NegotiatorDaemonFixture::TearDown();
    }

    std::string job_id(int number) const { return cluster.host() + "." + std::to_string(number); }

    // One transaction with generous bounds (a sanitizer build on a busy
    // machine is slow): the int answered, INT_MIN when none came.
    int call(int code, const std::function<bool(MzStream &)> &write) {
        return mztest::exchange(port, code, write, "", 60000, 30000);
    }

    // Jobs first..last of root from this host's schedd, each with `steps`
    // steps, in one JobNew; the answer.
    int send_jobs(int first, int last, int steps) {
        std::vector<Job *> jobs;
        for (int n = first; n <= last; n++) {
            Job *job = new Job;
            job->schedd_host = cluster.host().c_str();
            job->submit_host = job->schedd_host;
            job->number = n;
            job->queue_date = time(nullptr);
            Credential *cred = new Credential;
            cred->user_name = "root";
            job->setCredential(cred);
            for (int i = 0; i < steps; i++) {
                JobStep *st = new JobStep;
                st->number = i;
                st->editStepVars().step_class = "small";
                Node *node = new Node;
                node->max_instances = 1;
                st->addNode(node);
                job->addStep(st);
            }
            job->get_ref("test");
            jobs.push_back(job);
        }
        int answer = call(7, [&](MzStream &s) {
            for (Job *j : jobs) {
                Element *e = j;
                if (!Element::route_encode(s, e)) return false;
            }
            Element *end = Element::allocate_int(9);
            bool ok = Element::route_encode(s, end);
            end->deallocate();
            return ok;
        });
        for (Job *j : jobs) j->rel_ref("test");
        return answer;
    }

    // The schedd's report that a step was removed (code 8); the answer.
    int report_removed(const std::string &step) {
        return call(8, [&](MzStream &s) {
            string sid = step.c_str();
            int dispatched = 0;
            return s.route(sid) && s.route(dispatched);
        });
    }

    // A reply is whole when it ends with the administrator integer and each
    // job carries some of its own steps (all of them for a query of every
    // job), in order.
    static bool whole(const JobQueryReply &r, const std::string &host, int steps, bool all) {
        if (r.ending != 1) return false;
        for (const auto &job : r.jobs) {
            if (job.first.compare(0, host.size() + 1, host + ".") != 0) return false;
            int n = int(job.second.size());
            if (n == 0 || n > steps || (all && n != steps)) return false;
            for (int i = 0, last = -1; i < n; i++) {
                const std::string prefix = job.first + ".";
                if (job.second[i].compare(0, prefix.size(), prefix) != 0) return false;
                int number = std::stoi(job.second[i].substr(prefix.size()));
                if (number <= last || number >= steps) return false;
                last = number;
            }
        }
        return true;
    }

    int port = -1;
};

TEST_F(QueryDuringRemovalDaemonTest, QueriesOfEveryJobStayWholeWhileEndedJobsAreRemoved) {
    mztest::FakeScheddPort schedd(cluster.port("SCHEDD_PORT"));
    ASSERT_TRUE(schedd.ok());
    mztest::Child *negotiator = start_negotiator(
        "NEGOTIATOR_DEBUG = D_FULLDEBUG\nSCHEDULER_TYPE = API\nMIROZ_ADMIN = root\n"
        "CM_COMPLETED_KEEP_SECONDS = 1\n",
        "small: type = class\n");
    ASSERT_NE(nullptr, negotiator);
    port = cluster.port("NEGOTIATOR_PORT");
    // Its listeners come up after the line that says it started: the
    // clients start once it serves a session (on a busy machine that may
    // take a while).
    {
        std::unique_ptr<MzStream> first = mztest::wait_for_session(port, 120000);
        ASSERT_TRUE(first) << "the negotiator never served a session";
        mztest::end_session(*first);
    }

    const int rounds = 6, per_round = 40, steps = 3;
    const std::string host = cluster.host();
    std::atomic<bool> stop{false};
    std::atomic<int> replies{0}, broken{0};
    std::mutex broken_m;
    std::string broken_replies;  // the first few broken replies
    std::vector<std::thread> clients;
    // Queries of every job, and of root's jobs (selected step by step);
    // half of them name the fields this test reads (the reply then carries
    // only those), the others none: a query of every field brings the queue
    // positions up to date before its reply, while the other queries send
    // the same steps.
    for (int c = 0; c < 4; c++)
        clients.emplace_back([&, c] {
            QueryParms request;
            if (c < 2)
                for (int f :
                     {MZ_JobScheddHost, MZ_JobIdHost, MZ_JobNumber, MZ_JobSteps, MZ_StepNumber})
                    request.fields.insert(f);
            bool all = c % 2 == 0;
            if (all) {
                request.flags = QueryParms::ALL;
            } else {
                request.flags = QueryParms::BY_USER;
                request.users.insert("root");
            }
            while (!stop.load()) {
                JobQueryReply r;
                const char *stage = "no session";
                if (std::unique_ptr<MzStream> s = mztest::open_session(port, "", 60000)) {
                    stage = "not written";
                    if (write_job_query(*s, request)) {
                        stage = "read";
                        r = read_job_query_reply(*s);
                    }
                    mztest::end_session(*s);
                }
                replies++;
                if (!whole(r, host, steps, all) && broken++ < 3) {
                    std::string what = std::string(all ? "every job" : "root's jobs") + " (" +
                                       stage + ", reply " + std::to_string(replies.load()) +
                                       "): ending " + std::to_string(r.ending) + ",";
                    for (const auto &job : r.jobs) {
                        what += " " + job.first + " [";
                        for (const std::string &st : job.second) what += " " + st;
                        what += " ]";
                    }
                    std::lock_guard<std::mutex> l(broken_m);
                    broken_replies += what + "\n";
                }
            }
        });

    for (int round = 0; round < rounds && negotiator->running(); round++) {
        int first = round * per_round + 1, last = first + per_round - 1;
        int taken = send_jobs(first, last, steps);
        EXPECT_EQ(1, taken) << "round " << round;
        if (taken != 1) break;
        for (int n = first; n <= last; n++)
            for (int i = 0; i < steps; i++)
                EXPECT_EQ(1, report_removed(job_id(n) + "." + std::to_string(i)));
        // Wait for the last of this round's jobs to leave.
        EXPECT_TRUE(
            cluster.wait_for_log(log_file(), "Job " + job_id(last) + " terminated\n", 120000))
            << "round " << round;
    }
    stop = true;
    for (std::thread &t : clients) t.join();

    EXPECT_TRUE(negotiator->running()) << "the negotiator ended";
    EXPECT_GT(replies.load(), 0);
    EXPECT_EQ(0, broken.load()) << "of " << replies.load() << " replies:\n" << broken_replies;
    EXPECT_EQ(0, mztest::count_of(log(), "EXCEPTION"));
    // A sanitizer build's daemon writes what it finds to its output.
    EXPECT_EQ(0, mztest::count_of(out(), "Sanitizer")) << out();
}

}  // namespace
