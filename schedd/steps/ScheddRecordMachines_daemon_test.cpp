// The schedd's step records name the step's machines: the resend of all
// jobs to the central manager (SendAllJobs) and the answer to a job query
// (what mzq -x reads) carry each dispatched step's machines, read back the
// same after the schedd was killed and started again; a step never
// dispatched carries none. A query that lists fields gets only those: the
// machines go when listed, as the fields mzq -x asks for list them, and are
// left out when not.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/ListenInfo.h"
#include "coremz/net/Listener.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "schedd/records/QdStep.h"
#include "schedd/testing/ScheddDaemonFixture.h"
#include "testing/FakeCentralManager.h"

namespace {

Element *any_element(Element *e) { return e; }

// The machine names a step read back carries, whichever step class read
// it (a schedd step keeps them in its own list).
std::vector<std::string> machines_of(Step *s) {
    std::vector<std::string> out;
    if (QdStep *q = dynamic_cast<QdStep *>(s)) {
        for (int i = 0; MzMachine *m = q->machineAt(i); i++) out.push_back(m->name().data());
        return out;
    }
    for (const Step::AssignedMachine &a : s->assignedMachines()) out.push_back(a.name.data());
    return out;
}

// The schedd's startd stand-in: takes the start orders sent down the tree.
int take_message(MzStream &s, Machine *, void *) {
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(1);
}

// SendAllJobs (25): per job, the first step's id and machines.
class SendAll : public OutboundTransAction {
  public:
    SendAll() : OutboundTransAction(25, MZ_SOCKET_STREAM) { setRouteLevels(3, 2); }
    void do_command() override {
        MzStream &s = *_stream;
        if (!(_result = s.endofrecord(1))) return;
        s.decode();
        s.skiprecord();
        for (;;) {
            Element *e = nullptr;
            if (!Element::route_decode(s, e, &any_element) || !e) break;
            Job *j = dynamic_cast<Job *>(e);
            if (j == nullptr) {
                Element::discard(e);
                break;
            }
            UiLink<Step> *cur = nullptr;
            for (Step *st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
                steps.push_back({st->id().data(), machines_of(st)});
            Element::discard(e);
        }
        done = true;
    }
    int reInit(int) override { return 0; }
    std::vector<std::pair<std::string, std::vector<std::string>>> steps;
    std::atomic<bool> done{false};
};

class ScheddRecordMachinesTest : public mztest::ScheddDaemonFixture {
  protected:
    void SetUp() override {
        mztest::ScheddDaemonFixture::SetUp();
        if (HasFatalFailure()) return;
        startd_table.registerCommand(103, "HierarchicalMessage", &take_message);
        startd_listener = std::make_unique<Listener>(&startd_table);
        startd_listener->setConnectionTimeout(5000);
        startd_info = std::make_unique<InetListenInfo>(startd_port);
        ASSERT_EQ(0, startd_listener->startStream(startd_info.get(), 1));
        start_schedd();
    }
    void TearDown() override {
        stop_schedd();
        startd_listener.reset();
        mztest::ScheddDaemonFixture::TearDown();
    }

    std::vector<std::pair<std::string, std::vector<std::string>>> resent() {
        SendAll *all = new SendAll();
        all->get_ref("test");
        send(all);
        EXPECT_TRUE(all->done.load()) << logText();
        auto out = all->steps;
        all->rel_ref("test");
        return out;
    }

    // The job query as mzq -x asks it: per step, its id and machines;
    // fields, when given, the fields asked for (dates: the jobs' queue
    // dates).
    std::vector<std::pair<std::string, std::vector<std::string>>> queried(
        const std::vector<int> &fields = {}, std::vector<int64_t> *dates = nullptr) {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        MzQueryJobs q;
        q.setRequest(QUERY_ALL, nullptr, ALL_DATA, 0);
        q.setFields(fields);
        int count = 0, err = 0;
        Element *first = q.getObjs(MZ_SCHEDD, cluster.host().c_str(), &count, &err);
        for (Element *e = first; e; e = q.nextObj()) {
            Job *j = dynamic_cast<Job *>(e);
            if (j != nullptr && dates != nullptr) dates->push_back(j->queue_date);
            UiLink<Step> *cur = nullptr;
            for (Step *st = j ? j->getFirstStep(cur) : nullptr; st; st = j->getNextStep(cur))
                out.push_back({st->id().data(), machines_of(st)});
        }
        q.freeObjs();
        return out;
    }

    CommandTable startd_table;
    std::unique_ptr<Listener> startd_listener;
    std::unique_ptr<InetListenInfo> startd_info;
};

TEST_F(ScheddRecordMachinesTest, ResendAndQueryNameTheMachinesOfADispatchedStepAlsoAfterAKill) {
    Job *started = submit();
    ASSERT_NE(nullptr, started);
    QdStep *st = dispatched(started, 1700000000);
    ASSERT_NE(nullptr, st);
    std::string id = st->id().data();
    ASSERT_EQ(1, start(id, st));
    Job *idle = submit();
    ASSERT_NE(nullptr, idle);
    UiLink<Step> *cur = nullptr;
    std::string idle_id = idle->getFirstStep(cur)->id().data();

    const std::vector<std::string> here{cluster.host()};
    const std::vector<std::pair<std::string, std::vector<std::string>>> want{{id, here},
                                                                             {idle_id, {}}};
    EXPECT_EQ(want, resent());
    EXPECT_EQ(want, queried());
    // A list with the machines (as mzq -x asks) carries them but not the
    // job's queue date; a list without the machines leaves them out.
    const std::vector<int> ids{MZ_JobNumber, MZ_JobScheddHost, MZ_JobIdHost, MZ_JobSteps,
                               MZ_StepNumber};
    std::vector<int> with_machines = ids;
    with_machines.push_back(MZ_StepMachineAssignments);
    std::vector<int64_t> dates;
    EXPECT_EQ(want, queried(with_machines, &dates));
    EXPECT_EQ((std::vector<int64_t>{0, 0}), dates);
    const std::vector<std::pair<std::string, std::vector<std::string>>> bare{{id, {}},
                                                                             {idle_id, {}}};
    EXPECT_EQ(bare, queried(ids));
    dates.clear();
    queried({}, &dates);
    ASSERT_EQ(2u, dates.size());
    EXPECT_NE(0, dates[0]);

    // Killed and started again: the spool gives the machines back.
    kill(schedd->pid(), SIGKILL);
    ASSERT_TRUE(schedd->wait_exit(10000));
    launch_schedd();
    EXPECT_EQ(want, resent());
    EXPECT_EQ(want, queried());
    // The restarted schedd verifies the step with this machine's startd,
    // which the test only plays for start orders: it is stopped the way it
    // was stopped before.
    kill(schedd->pid(), SIGKILL);
    EXPECT_TRUE(schedd->wait_exit(10000));
}

}  // namespace
