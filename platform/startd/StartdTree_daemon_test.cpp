// The startd program's end of the fan-out tree on loopback, with a schedd
// of the test's own: a message for another machine is refused, a job
// command it cannot carry out and a start order without its step come back
// to the sending machine as HierarchicalFailure (102) naming this machine.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "coremz/model/HierJobCmd.h"
#include "coremz/model/Job.h"
#include "coremz/model/JobStartOrder.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/net/HierarchicalCommunique.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/net/MzIdentity.h"
#include "coremz/wire/MzStream.h"
#include "testing/MzTestCluster.h"
#include "testing/NegotiatorPeers.h"

namespace {

const std::string startd_path = MIROZ_BINARY_DIR "/platform/startd/Miroz_startd";
const std::string fake_starter = MIROZ_BINARY_DIR "/platform/startd/startd_fake_starter";

// The schedd's side: each failure report read and answered 1.
struct FailureReports {
    std::mutex m;
    std::vector<std::pair<std::string, int>> failed;
    std::vector<int> payload_types;
    bool serve(MzStream &s) {
        for (;;) {
            s.decode();
            int code = 0;
            if (!s.skiprecord() || !s.route(code) || code != 102) return true;
            HierarchicalCommunique::Failures f;
            HierarchicalData *payload = nullptr;
            if (!HierarchicalCommunique::routeFailure(s, f, payload)) return true;
            {
                std::lock_guard<std::mutex> l(m);
                for (auto &p : f) failed.emplace_back(p.first.data(), p.second);
                payload_types.push_back(payload->sub_type());
            }
            payload->rel_ref(
                "HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
            s.encode();
            int one = 1;
            if (!s.route(one) || !s.endofrecord(1)) return true;
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return failed.size();
    }
};

// A command payload that keeps what the root reports to it.
class NotedCmd : public HierJobCmd {
  public:
    void reportFailure() override {
        std::lock_guard<std::mutex> l(m);
        string name;
        int code = 0;
        for (int i = 0; getErrorMachine(i, name, code); i++)
            reported.emplace_back(name.data(), code);
    }
    std::mutex m;
    std::vector<std::pair<std::string, int>> reported;
};

MachineQueue *the_queue(const string &, void *arg) {
    MachineQueue *q = static_cast<MachineQueue *>(arg);
    q->get_ref("test");
    return q;
}

class StartdTreeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(cluster.start_munge());
        MzIdentity::setSocket(cluster.munge_socket().c_str());
        port = mztest::free_loopback_port();
        cluster.write_config(
            "STARTD_DEBUG = D_FULLDEBUG\nSTARTD_INTERVAL = 60\n"
            "MIROZ_STARTD_PORT = " +
            std::to_string(port) + "\nSTARTER = " + fake_starter + "\n");
        setenv("MIROZ_CONFIG", cluster.config_file().c_str(), 1);
        schedd = std::make_unique<mztest::FakePeer>(
            cluster.port("SCHEDD_PORT"), [this](MzStream &s, bool) { return seen.serve(s); });
        ASSERT_TRUE(schedd->ok());
        startd = cluster.start(startd_path, {"-f", "-c", cluster.dir() + "/comm"});
        ASSERT_NE(nullptr, startd);
        ASSERT_TRUE(mztest::wait_for_log_line(cluster.dir() + "/log/StartLog",
                                              "reporting to the central manager", 10000));
        queue = new MachineQueue("127.0.0.1", port, MZ_SOCKET_STREAM);
        queue->setRetryDelay(100);
    }
    void TearDown() override {
        if (queue) {
            mztest::wait_for([&] { return queue->pending() == 0; }, 5000);
            queue->rel_ref("test");
        }
        if (startd) startd->stop();
        schedd.reset();
        unsetenv("MIROZ_CONFIG");
        MzIdentity::setSocket(nullptr);
    }
    // Sends payload to the startd as a message for destination.
    void send(HierarchicalData *payload, const std::string &destination) {
        HierarchicalCommunique *m = new HierarchicalCommunique(2, 4, 0);
        m->addDestination(string(destination.c_str()));
        m->originator(string(cluster.host().c_str()));
        m->data(payload);
        ASSERT_EQ(1, m->rootSend(&the_queue, queue));
        m->rel_ref("test");
    }

    mztest::TestCluster cluster;
    int port = 0;
    FailureReports seen;
    std::unique_ptr<mztest::FakePeer> schedd;
    mztest::Child *startd = nullptr;
    MachineQueue *queue = nullptr;
};

TEST_F(StartdTreeTest, AMessageForAnotherMachineIsRefused) {
    NotedCmd *cmd = new NotedCmd();
    cmd->get_ref("test");
    cmd->stepId = "vm.1.0";
    cmd->command = 55;
    send(cmd, "elsewhere.example");
    ASSERT_TRUE(mztest::wait_for(
        [&] {
            std::lock_guard<std::mutex> l(cmd->m);
            return !cmd->reported.empty();
        },
        5000));
    {
        std::lock_guard<std::mutex> l(cmd->m);
        EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"elsewhere.example", 0x1}}),
                  cmd->reported);
    }
    EXPECT_EQ(0u, seen.count());
    cmd->rel_ref("test");
}

TEST_F(StartdTreeTest, WhatCannotBeDeliveredGoesBackToTheSenderAsAFailureReport) {
    std::string host = cluster.host();
    // A verification of a step that does not run here.
    NotedCmd *cmd = new NotedCmd();
    cmd->get_ref("test");
    cmd->stepId = (host + ".1.0").c_str();
    cmd->command = 55;
    cmd->dispatchTime = 1700000000;
    send(cmd, host);
    // A start order whose job lacks the step it names.
    JobStartOrder *order = new JobStartOrder(1);
    order->get_ref("test");
    Job *job = new Job();
    job->get_ref("test");
    job->schedd_host = host.c_str();
    job->number = 2;
    Step *st = new Step();
    st->addNode(new Node());
    job->addStep(st);
    order->setJob(job);
    job->rel_ref("test");
    order->stepId = (host + ".2.5").c_str();
    send(order, host);
    ASSERT_TRUE(mztest::wait_for([&] { return seen.count() == 2; }, 10000));
    std::lock_guard<std::mutex> l(seen.m);
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{host, 0xa}, {host, 0x2}}), seen.failed);
    EXPECT_EQ((std::vector<int>{MZ_HierJobCmd, MZ_JobStartOrder}), seen.payload_types);
    {
        std::lock_guard<std::mutex> c(cmd->m);
        EXPECT_TRUE(cmd->reported.empty()) << "the startd took both messages";
    }
    cmd->rel_ref("test");
    order->rel_ref("test");
}

}  // namespace
