// The main cluster's scheduling of one scale-across step, with stand-ins
// for the scheduler and for local clusters that answer at once (or stay
// silent): a start now over both locals, the reasons and the top-dog
// attempt when it cannot start, the MAX_TOP_DOGS admission, no active
// cluster, a silent local, an old top dog withdrawn first.
#include "cm/scaleacross/ScaleAcrossMainStep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "cm/scaleacross/ScaleAcrossClusterResources.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/MetaData.h"
#include "cm/state/MetaResourceAllocation.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/Thread.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"
#include "coremz/runtime/SemaphoreHolder.h"

namespace {

const char *const kTest = "test";

class Negotiator : public ScaleAcrossMainStep::Services {
  public:
    ~Negotiator() override {
        for (auto &s : sent)
            for (MetaData *m : s.second) m->rel_ref(kTest);
    }
    time_t v0Time() override { return 1800000000; }
    void queue(MzMCluster *c, const std::vector<MetaData *> &messages) override {
        if (queue_throws) throw std::runtime_error("queue refused");
        for (MetaData *m : messages) {
            m->get_ref(kTest);
            sent[c->name().data()].push_back(m);
            auto *e = dynamic_cast<MetaOrderForScheduling *>(m);
            auto *ask = e ? dynamic_cast<MetaOrderScheduleMaxSubStep *>(e->_meta_data) : nullptr;
            if (ask == nullptr) continue;
            asked.push_back(c->name().data());
            auto found = nodes_now.find(c->name().data());
            if (found == nodes_now.end()) continue;  // silent
            if (late.count(c->name().data()) == 0) {
                answer(c, found->second);
                continue;
            }
            // Its answer comes from a thread that has the process-wide
            // control and the step's lock, as a report about the step has.
            reporter = std::thread([this, c, nodes = found->second] {
                Thread::gainControl();
                step->contextLock(nullptr);
                answer(c, nodes);
                step->contextUnLock(nullptr);
                Thread::loseControl();
            });
        }
    }
    void answer(MzMCluster *c, int nodes) {
        auto *answer = new MetaResponseMaxSubStep();
        answer->get_ref(kTest);
        answer->setCluster(c);
        auto *a = new MetaResourceAllocation();
        auto *g = new TaskNodeAllocation();
        g->_node_count = nodes;
        g->_tasks_per_node = 1;
        a->_task_allocations.insert_last(g);
        answer->_max_sub_steps.insert_last(a);
        MZ_WRITE_HOLD(hold, step->scaleAcrossLock(), "_scale_across_lock");
        data->pushMetaData(answer);
        data->_order_states.post(c);
    }
    // As the scheduler gives up and takes back its shared hold on the
    // step's lock, where a test holds it as the pass does.
    void releaseForWait(cmStep *s) override {
        waits.push_back("release");
        if (holds_step_lock) s->stepLock().v();
    }
    void retakeAfterWait(cmStep *s) override {
        waits.push_back("retake");
        if (holds_step_lock) s->stepLock().pr_promote();
    }
    void assignMainNode(cmStep *) override { calls.push_back("main node"); }
    void startStep(cmStep *) override { calls.push_back("start"); }
    bool hasTopDog(cmStep *) override { return had_top_dog; }
    bool withdrawTopDog(cmStep *) override {
        calls.push_back("withdraw");
        return true;
    }
    void clearTopDogFudge(cmStep *) override { calls.push_back("fudge 0"); }
    bool globalCheck(cmStep *, int &n, int &t) override {
        calls.push_back("global check");
        n = 3;
        t = 3;
        return fits;
    }
    int topDogCount() override { return top_dogs; }
    int maxTopDogs() override { return 2; }
    int classTopDogCount(cmStep *) override { return class_top_dogs; }
    int classMaxTopDogs(cmStep *) override { return 1; }
    string className(cmStep *) override { return string("small"); }
    int timeoutSeconds() override { return timeout; }
    void synchronize(cmStep *) override { calls.push_back("synchronize"); }
    void activeClusters(cmStep *, std::vector<MzMCluster *> &out) override {
        for (MzMCluster *c : active) {
            c->get_ref(kTest);
            out.push_back(c);
        }
    }
    void setQueryMessage(cmStep *, const string &text) override { messages.push_back(text.data()); }
    bool topDog(cmStep *, const std::vector<MzMCluster *> &clusters,
                ScaleAcrossClusterResources &) override {
        if (top_dog_throws) throw std::runtime_error("top-dog search failed");
        calls.push_back("top dog over " + std::to_string(clusters.size()));
        return top_dog_found;
    }

    cmStep *step = nullptr;
    ScaleAcrossStepData *data = nullptr;
    std::vector<MzMCluster *> active;
    std::map<std::string, int> nodes_now;
    bool had_top_dog = false, fits = true, top_dog_found = false;
    int top_dogs = 0, class_top_dogs = 0;
    std::map<std::string, std::vector<MetaData *>> sent;
    std::vector<std::string> asked, calls, messages, waits;
    std::set<std::string> late;
    std::thread reporter;
    bool holds_step_lock = false;
    bool top_dog_throws = false, queue_throws = false;
    int timeout = 1;
};

class MainStep : public ::testing::Test {
  protected:
    MainStep() : data(&step) {
        auto *n = new Node;
        n->min_instances = n->max_instances = 4;
        auto *t = new Task;
        t->num_tasks = 1;
        n->addTask(t);
        step.addNode(n);
        for (const char *name : {"B", "C"}) {
            auto *c = new MzMCluster(string(name));
            c->get_ref(kTest);
            clusters.push_back(c);
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.state(c, ScaleAcross::RECEIVED);
        }
        negotiator.step = &step;
        negotiator.data = &data;
        negotiator.active = clusters;
        data._prior_T_NOW = 1000;
        SchedulingReasons::clear();
    }
    ~MainStep() override {
        {
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._arrival_states.clear();
        }
        for (MzMCluster *c : clusters) c->rel_ref(kTest);
        SchedulingReasons::clear();
    }
    void run() { ScaleAcrossMainStep::schedule_scale_across_step_main(&step, data, negotiator); }
    std::string reasons() const {
        std::string all;
        for (auto &r : SchedulingReasons::reasons) all += r.data();
        return all;
    }
    // The kinds of the orders a cluster was sent, in order.
    std::vector<std::string> kinds(const char *cluster) {
        std::vector<std::string> out;
        for (MetaData *m : negotiator.sent[cluster]) {
            auto *e = dynamic_cast<MetaOrderForScheduling *>(m);
            out.push_back(e && e->_meta_data ? e->_meta_data->type_name() : m->type_name());
        }
        return out;
    }

    cmStep step;
    ScaleAcrossStepData data;
    std::vector<MzMCluster *> clusters;
    Negotiator negotiator;
};

TEST_F(MainStep, AStepStartsNowAcrossBothLocals) {
    negotiator.nodes_now = {{"B", 2}, {"C", 2}};
    run();
    const std::vector<std::string> orders{"MetaOrderScheduleMaxSubStep", "MetaOrderAssignResources",
                                          "MetaOrderStartStep"};
    EXPECT_EQ(kinds("B"), orders);
    EXPECT_EQ(kinds("C"), orders);
    EXPECT_EQ(negotiator.calls, (std::vector<std::string>{"fudge 0", "global check", "synchronize",
                                                          "main node", "start"}));
    EXPECT_TRUE(negotiator.messages.empty());
    EXPECT_EQ(data._total_nodes, 4);
    EXPECT_EQ(data._prior_T_NOW, 1000);
    EXPECT_EQ(data._order_states.entries().size(), 0u);  // cleaned up
    EXPECT_EQ(data._timer.armed(), 0);
}

// A local's answer comes from a thread that holds the process-wide control
// and takes the step's lock while the main waits for it. The wait gives the
// step's lock up with the control: else the main, woken by its timer, would
// wait for the control while that thread waits for the lock.
TEST_F(MainStep, AnAnswerThatNeedsTheStepsLockArrivesWhileTheMainWaits) {
    negotiator.nodes_now = {{"B", 2}, {"C", 2}};
    negotiator.late = {"C"};
    negotiator.holds_step_lock = true;
    negotiator.timeout = 600;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The pass: the control, then the step's lock shared, around the step.
    std::thread cycle([&] {
        Thread::gainControl();
        step.stepLock().pr_promote();
        run();
        step.stepLock().v();
        Thread::loseControl();
        std::lock_guard<std::mutex> l(m);
        done = true;
        cv.notify_all();
    });
    bool ended;
    {
        std::unique_lock<std::mutex> l(m);
        ended = cv.wait_for(l, std::chrono::seconds(60), [&] { return done; });
    }
    if (!ended) {
        // The threads cannot be ended; nothing else can run in this process.
        std::fprintf(stderr, "The main's wait and the answering thread wait for each other\n");
        std::_Exit(1);
    }
    cycle.join();
    negotiator.reporter.join();
    EXPECT_EQ(negotiator.calls.back(), "start");
    EXPECT_EQ(data._total_nodes, 4);
    ASSERT_FALSE(negotiator.waits.empty());
    EXPECT_EQ(negotiator.waits.size() % 2, 0u);
    EXPECT_EQ(negotiator.waits.front(), "release");
    EXPECT_EQ(negotiator.waits.back(), "retake");
}

TEST_F(MainStep, AStepThatCannotStartNowShowsWhyAndTriesToBecomeATopDog) {
    negotiator.nodes_now = {{"B", 2}, {"C", 1}};
    negotiator.top_dog_found = true;
    run();
    EXPECT_EQ(kinds("B"), (std::vector<std::string>{"MetaOrderScheduleMaxSubStep"}));
    ASSERT_EQ(negotiator.messages.size(), 1u);
    const std::string &m = negotiator.messages[0];
    EXPECT_NE(m.find("\nCluster B: can provide 2 nodes with 1 tasks per node"), std::string::npos)
        << m;
    EXPECT_NE(m.find("Not enough resources to start now.\n"), std::string::npos) << m;
    EXPECT_EQ(negotiator.calls.back(), "top dog over 2");
    EXPECT_EQ(data._prior_T_NOW, 1000);  // a top dog keeps it
    EXPECT_TRUE(SchedulingReasons::reasons.empty());

    // No top dog either: the previous T_NOW is cleared.
    negotiator.top_dog_found = false;
    run();
    EXPECT_EQ(data._prior_T_NOW, 0);
}

TEST_F(MainStep, MaxTopDogsReachedSendsNoOrderAndGivesItsText) {
    struct Case {
        int global, in_class;
        const char *reason;
    };
    const Case cases[] = {
        {2, 0, "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 2 reached.\n"},
        {0, 1,
         "This step can not become a top-dog. MAX_TOP_DOGS limit of 1 reached for class "
         "\"small\".\n"},
    };
    for (const Case &c : cases) {
        negotiator.calls.clear();
        negotiator.messages.clear();
        SchedulingReasons::clear();
        negotiator.fits = false;
        negotiator.top_dogs = c.global;
        negotiator.class_top_dogs = c.in_class;
        run();
        EXPECT_TRUE(negotiator.sent.empty());
        EXPECT_EQ(negotiator.calls, (std::vector<std::string>{"fudge 0", "global check"}));
        EXPECT_EQ(negotiator.messages,
                  (std::vector<std::string>{"Not enough resources to start now.\n"}));
        EXPECT_EQ(reasons(), c.reason);  // left for the dispatch pass
        EXPECT_EQ(data._prior_T_NOW, 0);
    }
}

TEST_F(MainStep, AFailedGlobalCheckWithRoomForATopDogGoesStraightToIt) {
    negotiator.fits = false;
    negotiator.top_dog_found = true;
    run();
    EXPECT_TRUE(negotiator.asked.empty());  // no order for now
    EXPECT_EQ(negotiator.calls, (std::vector<std::string>{"fudge 0", "global check", "synchronize",
                                                          "top dog over 2"}));
}

TEST_F(MainStep, NoActiveClusterNoTopDog) {
    negotiator.active.clear();
    run();
    ASSERT_EQ(negotiator.messages.size(), 1u);
    EXPECT_EQ(negotiator.messages[0], "No active clusters available for scale-across step " +
                                          std::string(step.id().data()) +
                                          "\nNot enough resources to start now.\n");
    EXPECT_EQ(negotiator.calls.back(), "synchronize");
    EXPECT_EQ(data._prior_T_NOW, 0);
}

TEST_F(MainStep, ASilentLocalIsLeftOutOfTheDivision) {
    // C never answers; the step's timer (T = 1 s) ends the wait and B
    // alone is enough.
    negotiator.nodes_now = {{"B", 4}};
    run();
    EXPECT_EQ(negotiator.asked, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(kinds("B"),
              (std::vector<std::string>{"MetaOrderScheduleMaxSubStep", "MetaOrderAssignResources",
                                        "MetaOrderStartStep"}));
    EXPECT_EQ(kinds("C"), (std::vector<std::string>{"MetaOrderScheduleMaxSubStep"}));
    EXPECT_EQ(negotiator.calls.back(), "start");
}

TEST_F(MainStep, AnOldTopDogIsWithdrawnBeforeTheCheck) {
    negotiator.had_top_dog = true;
    negotiator.nodes_now = {{"B", 2}, {"C", 2}};
    run();
    ASSERT_GE(negotiator.calls.size(), 2u);
    EXPECT_EQ(negotiator.calls[0], "withdraw");
    EXPECT_EQ(negotiator.calls[1], "global check");
}

// A throw out of the scheduler's services gives back the active clusters'
// references the pass was handed.
TEST_F(MainStep, AThrowInThePassGivesBackTheActiveClusters) {
    struct Case {
        const char *name;
        bool fits, top_dog_throws, queue_throws;
    };
    const Case cases[] = {
        {"the top-dog search throws", false, true, false},
        {"a queue to a local throws", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> before;
        for (MzMCluster *cl : clusters) before.push_back(cl->display_ref());
        negotiator.fits = c.fits;
        negotiator.top_dog_throws = c.top_dog_throws;
        negotiator.queue_throws = c.queue_throws;
        EXPECT_THROW(run(), std::runtime_error);
        // The step's exchange keeps its order states (with their clusters)
        // until its next pass clears them.
        data._timer.cancel();
        {
            MZ_WRITE_HOLD(hold, step.scaleAcrossLock(), "_scale_across_lock");
            data._order_states.clear();
        }
        for (size_t i = 0; i < clusters.size(); i++)
            EXPECT_EQ(clusters[i]->display_ref(), before[i]) << clusters[i]->name().data();
    }
}

}  // namespace
