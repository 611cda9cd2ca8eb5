// Starting and ending steps on an in-process negotiator: the classic
// assignment and the start order, the load-average move along the server
// path, the release of collecting steps, terminate and the preempt and
// resume orders. Orders stay on the machines' queues, which are blocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cm/state/ClassRec.h"
#include "cm/state/GroupRec.h"
#include "cm/state/UserRec.h"
#include "cm/outbound/JobStartCommand.h"
#include "cm/outbound/JobTerminateCommand.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/state/ScaleAcrossStepData.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/Node.h"
#include "coremz/model/TaskInstance.h"
#include "testing/StepFixture.h"

namespace {

// The alias gives the suite its name. Gtest builds a fresh fixture for each test, so state carries
// over only between the cases of one test, which is why the loops below reset counters themselves.
typedef StepFixture StepStartTest;

// Each row feeds machines one at a time and checks what assign reports after each. With 2/4 the
// first machine puts the step on the assigned queue, the second reaches the minimum and hands back
// both machines, the third hands back only itself, and the fourth reaches the maximum and returns
// 1. With 3/3 nothing is handed back until the third machine, which then returns all three.
TEST_F(StepStartTest, ClassicAssignmentCollectsMachinesUntilTheStepCanStart) {
    struct Case {
        int min, max;
        // Per machine given: the result, assigned queue, minimum queue and
        // the machines handed back for the load average.
        std::vector<std::vector<int>> steps;
    } cases[] = {
        {1, 1, {{1, 0, 0, 1}}},
        {2, 4, {{0, 1, 0, 0}, {0, 0, 1, 2}, {0, 0, 1, 1}, {1, 0, 0, 1}}},
        {3, 3, {{0, 1, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 3}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + "/" + std::to_string(c.max));
        cmStep *s = idle_step(c.min, c.max);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE("machine " + std::to_string(i + 1));
            // A new vector for each machine, so its size counts what this one call handed back and
            // not the sum so far.
            Vector<cmMachine *> out(0, 5);
            EXPECT_EQ(assign(s, machines[i], &out), c.steps[i][0]);
            EXPECT_EQ(negotiator->assigned_queue.count(), c.steps[i][1]);
            EXPECT_EQ(negotiator->minimumpath.count(), c.steps[i][2]);
            EXPECT_EQ(out.size(), c.steps[i][3]);
            // The run count rises with every machine given, whichever queue the step is on.
            EXPECT_EQ(s->_run_mach_count, static_cast<int>(i + 1));
            EXPECT_EQ(in_use(machines[i]), 1);
            EXPECT_TRUE(machines[i]->state_flags & cmMachine::STEPS_ASSIGNED);
        }
        EXPECT_EQ(s->_first_machine, machines[0]);
        // start_step does not take the step's context lock itself, so the caller holds it around
        // the call.
        s->contextLock(nullptr);
        negotiator->start_step(s);
        s->contextUnLock(nullptr);
        EXPECT_EQ(s->state_code, Step::PENDING);
        EXPECT_EQ(machines[0]->pending_steps.count(), 1);
        // Back to Idle: every machine is given back.
        move(s, Step::IDLE);
        for (size_t i = 0; i < c.steps.size(); i++) EXPECT_EQ(in_use(machines[i]), 0);
        EXPECT_EQ(machines[0]->pending_steps.count(), 0);
        // The machines are shared by all cases, so their running counts go back to zero before the
        // next step is assigned.
        for (cmMachine *m : machines) m->steps_running.setReal(0);
    }
}

// A limit of -1 means none, and the end times must then keep what they held before. The last case
// adds 0x7ffffff0 seconds to the present clock, which passes the largest 32-bit time, so both end
// times must stop at 0x7fffffff instead of wrapping.
TEST_F(StepStartTest, StartMakesTheStepPendingAndQueuesItsStartOrder) {
    struct Case {
        const char *what;
        int64_t hard, soft;
        bool saturated;
    } cases[] = {
        {"no limits", -1, -1, false},
        {"limits", 600, 300, false},
        {"a limit past the end of time", 0x7ffffff0LL, 0x7ffffff0LL, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The queue is blocked and keeps the orders of earlier cases, so the check further down is
        // for one more order than before, not for a total of one.
        const int before = schedd->schedd_queue->pending();
        cmStep *s = idle_step(1, 1, c.hard, c.soft);
        // Marker values: 11 and 22 must survive a start without limits and be replaced by a start
        // with them, while the passed mark must be cleared in both cases.
        s->_expected_end_time = 11;
        s->_soft_limit_end_time = 22;
        s->_soft_limit_passed = 1;
        Vector<cmMachine *> out(0, 5);
        ASSERT_EQ(assign(s, machines[0], &out), 1);
        // Read before the start, so the dispatch time, taken from the clock inside start_step, can
        // only be equal or later.
        const int64_t now = time(nullptr);
        s->contextLock(nullptr);
        negotiator->start_step(s);
        s->contextUnLock(nullptr);
        EXPECT_EQ(s->state_code, Step::PENDING);
        EXPECT_GE(s->dispatch_time, now);
        EXPECT_EQ(s->start_count, 1);
        EXPECT_EQ(s->_soft_limit_passed, 0);
        if (c.hard == -1) {
            EXPECT_EQ(s->_expected_end_time, 11);
            EXPECT_EQ(s->_soft_limit_end_time, 22);
            EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 0);
        } else if (c.saturated) {
            EXPECT_EQ(s->_expected_end_time, 0x7fffffff);
            EXPECT_EQ(s->_soft_limit_end_time, 0x7fffffff);
        } else {
            // start_step reads the clock itself, so the end times may differ from this test's
            // reading by a second or so; the tolerance of 2 covers that.
            EXPECT_NEAR(s->_expected_end_time, now + 600, 2);
            EXPECT_EQ(s->_start_end_time, s->_expected_end_time);
            EXPECT_NEAR(s->_soft_limit_end_time, now + 300, 2);
        }
        // A step with limits waits on both wall-clock queues from its start until it ends.
        if (c.hard != -1) {
            EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 1);
            EXPECT_EQ(negotiator->wallclock_soft_queue.count(), 1);
        }
        EXPECT_EQ(schedd->schedd_queue->pending(), before + 1);
        std::vector<JobStartCommand *> starts = orders<JobStartCommand>(s);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0]->command(), 3);
        EXPECT_EQ(starts[0]->retryLimit(), 5);
        EXPECT_EQ(starts[0]->runClusters(), nullptr);
        // Ending the step takes it off the wall-clock queues.
        move(s, Step::RUNNING);
        move(s, Step::COMPLETED);
        EXPECT_EQ(negotiator->wallclock_hard_queue.count(), 0);
        EXPECT_EQ(negotiator->wallclock_soft_queue.count(), 0);
        machines[0]->steps_running.setReal(0);
    }
}

// Every cluster starts its share of a scale-across step under the dispatch
// time the main's commit ordered (the main too): the main's schedd starts
// the step only when every cluster reports that time. Ordinary steps and a
// start without an ordered time take the clock; an order serves one start.
TEST_F(StepStartTest, ALocalClusterStartsItsShareUnderTheMainsDispatchTime) {
    // An hour in the past, so an ordered dispatch time cannot be mistaken for one read from the
    // clock.
    const int64_t ordered = time(nullptr) - 3600;
    struct Case {
        const char *what;
        int flags;  // the multicluster object's scale-across flags
        bool scale_across;
        int64_t requested;
        bool takes_order;
    } cases[] = {
        {"local, ordered", 2, true, ordered, true},
        {"local, no time ordered", 2, true, 0, false},
        {"main", 3, true, ordered, true},
        {"ordinary step on a local", 2, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MzCluster *cluster = new MzCluster();
        // The test holds its own reference on the cluster, and below on the multicluster object,
        // so both live until the matching rel_ref calls at the end of the case.
        cluster->get_ref("test");
        cluster->multicluster = 1;
        MzMCluster *mc = new MzMCluster("west");
        mc->get_ref("test");
        mc->setFlags(c.flags, true);
        cluster->setMCluster(mc);
        // The pointer is static and therefore visible beyond this test, so it must be set before
        // the step is assigned and started, and cleared again when the case ends.
        PreemptResourcesTracker::cluster = cluster;

        cmStep *s = idle_step(1, 1);
        if (c.scale_across) {
            s->editStepVars().flags |= StepVars::FLAG_SCALE_ACROSS;
            // The scale-across data has to exist before the requested time can be stored in it.
            s->initializeScaleAcrossStepData();
            s->getScaleAcross()._requested_dispatch_time = static_cast<time_t>(c.requested);
        }
        Vector<cmMachine *> out(0, 5);
        ASSERT_EQ(assign(s, machines[0], &out), 1);
        const int64_t now = time(nullptr);
        s->contextLock(nullptr);
        negotiator->start_step(s);
        s->contextUnLock(nullptr);
        EXPECT_EQ(s->state_code, Step::PENDING);
        if (c.takes_order)
            EXPECT_EQ(s->dispatch_time, ordered);
        else
            EXPECT_GE(s->dispatch_time, now);
        // The requested time is used up by the start, so a later start of the same step would take
        // the clock unless a new time is ordered.
        if (c.scale_across) {
            EXPECT_EQ(s->getScaleAcross()._requested_dispatch_time, 0);
        }
        move(s, Step::RUNNING);
        move(s, Step::COMPLETED);
        machines[0]->steps_running.setReal(0);

        // Cleared before the references are dropped, so that no later code reaches the cluster
        // through the static pointer once it may be gone.
        PreemptResourcesTracker::cluster = nullptr;
        mc->rel_ref("test");
        cluster->rel_ref("test");
    }
}

// A parallel step's start names where its tasks run: the master task on
// the first machine, the tasks numbered from 0 in machine order, as many
// per machine as the node runs there. A second start places them anew.
TEST_F(StepStartTest, StartGivesAParallelStepsTasksTheirMachines) {
    struct Case {
        int nodes, tasks_per_node;
        std::vector<std::pair<int, int>> want;  // task id -> machine index
    } cases[] = {
        {2, 1, {{0, 0}, {1, 1}}},
        {3, 1, {{0, 0}, {1, 1}, {2, 2}}},
        {1, 2, {{0, 0}, {1, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.tasks_per_node) +
                     " tasks per node");
        cmStep *s = idle_step(c.nodes, c.nodes);
        s->job_type = 1;
        UiLink<Node> *nc = nullptr;
        Node *node = s->nodes._list.next(nc);
        // The fixture's node must come without tasks, so that the two added here are the only ones
        // the start can place.
        ASSERT_EQ(0, node->tasks.count());
        Task *task = new Task();
        node->addTask(task);
        task->parallel_type = Task::PARALLEL;
        // The task count is per machine: one node with 2 tasks puts ids 0 and 1 on machine 0,
        // while two nodes with 1 task each put id 0 on machine 0 and id 1 on machine 1.
        task->num_tasks = c.tasks_per_node;
        Task *master = new Task();
        master->parallel_type = Task::MASTER;
        master->index = 1;
        node->addTask(master);
        // The second round starts the same step again after it went back to Idle. If the instances
        // of the first round were kept, the master would have two and the parallel task twice the
        // wanted list.
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round ? "started again" : "first start");
            Vector<cmMachine *> out(0, 5);
            for (int i = 0; i < c.nodes; i++) assign(s, machines[size_t(i)], &out);
            s->contextLock(nullptr);
            negotiator->start_step(s);
            s->contextUnLock(nullptr);
            ASSERT_EQ(1, master->instances.count());
            UiLink<TaskInstance> *ic = nullptr;
            TaskInstance *mi = master->instances.next(ic);
            // The master stands outside the numbering of the parallel tasks, so its id is -1 and
            // the first parallel task still gets 0.
            EXPECT_EQ(-1, mi->task_id);
            EXPECT_EQ(machines[0]->name(), mi->machine_name);
            std::vector<std::pair<int, std::string>> got, want;
            // The cursor must be null to begin a walk; it still points into the master's list
            // here, so it is reset before the parallel task's instances are read.
            ic = nullptr;
            for (TaskInstance *ti = task->instances.next(ic); ti; ti = task->instances.next(ic))
                got.push_back({ti->task_id, ti->machine_name.data()});
            for (auto &w : c.want)
                want.push_back({w.first, machines[size_t(w.second)]->name().data()});
            EXPECT_EQ(want, got);
            // Going back to Idle gives the machines back, so the next round can assign the same
            // ones from the first on.
            move(s, Step::IDLE);
        }
        for (cmMachine *m : machines) m->steps_running.setReal(0);
    }
}

// The start of a parallel step checkpointed through the Quiescor product
// names its physical network, which its schedd takes the step's virtual
// addresses on: the network of its first machine's primary adapter.
TEST_F(StepStartTest, ACheckpointableParallelStepStartsOnItsFirstMachinesNetwork) {
    // Both machines are on one network and differ only in the host part, so the address check can
    // tell whether the first machine's adapter was used or the second's.
    for (cmMachine *m : {machines[0], machines[1]}) {
        MzAdapter *a = new MzAdapter("eth0", "ethernet");
        a->interface_address = m == machines[0] ? "10.1.2.3" : "10.1.2.4";
        a->interface_netmask = "255.255.255.0";
        // The adapter list is changed only while the machine's lock is held.
        m->machine_lock.p();
        m->adapter_list.insert_last(a);
        m->machine_lock.v();
    }
    for (bool quiescor : {true, false}) {
        SCOPED_TRACE(quiescor ? "Quiescor" : "plain");
        cmStep *s = idle_step(2, 2);
        s->job_type = 1;
        // Both cases ask for checkpointing; only the Quiescor flag differs, so a plain
        // checkpointable step shows that checkpointing alone does not fill the three fields.
        s->editStepVars().checkpoint = StepVars::CHECKPOINT_YES;
        if (quiescor) s->editStepVars().flags |= StepVars::FLAG_QUIESCOR_CKPT;
        Vector<cmMachine *> out(0, 5);
        for (int i = 0; i < 2; i++) assign(s, machines[size_t(i)], &out);
        s->contextLock(nullptr);
        negotiator->start_step(s);
        s->contextUnLock(nullptr);
        // The network is the adapter's address masked with its netmask: a host ending in 3 under a
        // 24-bit mask gives the network ending in 0. Without Quiescor the fields stay empty.
        EXPECT_EQ(quiescor ? "10.1.2.0" : "", std::string(s->physnet.data()));
        EXPECT_EQ(quiescor ? machines[0]->name().data() : "", std::string(s->tarn_machine.data()));
        EXPECT_EQ(quiescor ? "10.1.2.3" : "", std::string(s->tarn_address.data()));
        ASSERT_EQ(orders<JobStartCommand>(s).size(), 1u);
        move(s, Step::IDLE);
        for (cmMachine *m : machines) m->steps_running.setReal(0);
    }
}

// The four machines start in the order m0 to m3 with priorities 0, -1, -2 and -3. Five tasks at
// 0.5 each raise the load of m0 by 2.5, so its priority falls to -2.5 and it lands between m2 and
// m3. With m1 left off, the path reads m2, m0, m3.
TEST_F(StepStartTest, LoadAverageMovesMachinesDownTheServerPath) {
    negotiator->loadavg_increment = 0.5;
    // MACHPRIO = 0 - (LoadAvg), evaluated again after the move.
    negotiator->set_machprio_expression(config);
    for (int i = 0; i < 4; i++) {
        machines[i]->set_load_average(i);
        machines[i]->machprio = static_cast<float>(-i);
        ASSERT_EQ(negotiator->serverpath.enqueue(machines[i], machines[i]), 1);
        // The flag has to go with the enqueue, because adjust_loadavg_machs treats a machine
        // without it as a fatal error.
        machines[i]->state_flags |= cmMachine::ON_SERVERPATH;
    }
    // m0 received 5 tasks (its load average 2.5 up, its priority down below
    // m2's); m1 has a move pending and stays off the path.
    machines[1]->state_flags |= cmMachine::SERVERPATH_MOVE;
    Vector<cmMachine *> list(0, 5);
    list.insert(machines[0]);
    list.insert(machines[1]);
    // Counts are matched to machines by position: 5 tasks for m0 and 1 for m1.
    Vector<int> counts(0, 5);
    counts.insert(5);
    counts.insert(1);
    // Taken before the move, so that the check below measures the rise and not an absolute load.
    const float load = machines[0]->adjusted_loadavg;
    negotiator->adjust_loadavg_machs(&list, &counts);
    std::vector<std::string> order;
    std::vector<float> prios;
    BT_Path::List path(0, 5);
    for (void *e = negotiator->serverpath.path.locate_first(path); e != nullptr;
         e = negotiator->serverpath.path.locate_next(path)) {
        order.push_back(static_cast<cmMachine *>(e)->name().data());
        prios.push_back(static_cast<cmMachine *>(e)->machprio);
    }
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], "m2") << "m0 moved down behind m2";
    // Walking the priorities backwards must give ascending values, which means the path itself
    // runs from the highest priority to the lowest.
    EXPECT_TRUE(std::is_sorted(prios.rbegin(), prios.rend())) << "in its new place";
    EXPECT_FLOAT_EQ(machines[0]->adjusted_loadavg, load + 2.5f);
    EXPECT_FALSE(machines[1]->state_flags & cmMachine::ON_SERVERPATH);
    // The pending move is used up by this one call; the flag does not keep the machine off the
    // path a second time.
    EXPECT_FALSE(machines[1]->state_flags & cmMachine::SERVERPATH_MOVE);
    EXPECT_TRUE(machines[0]->state_flags & cmMachine::ON_SERVERPATH);
}

// Steps a and b hold the machine that leaves, and the third step holds another one. Each needs 2
// machines and has 1, so all three are still collecting on the assigned queue when the release
// runs.
TEST_F(StepStartTest, MachineLeavingTheServerPathRequeuesTheStepsThatHoldIt) {
    cmStep *a = idle_step(2, 4), *b = idle_step(2, 4), *other = idle_step(2, 4);
    Vector<cmMachine *> out(0, 5);
    assign(a, machines[0], &out);
    assign(b, machines[0], &out);
    assign(other, machines[1], &out);
    ASSERT_EQ(negotiator->assigned_queue.count(), 3);
    // Cleared first, so that finding it set afterwards proves the release asked for a new scan of
    // the class.
    small->flags &= ~ClassRec::FLAG_RESCAN;
    const double stamp = a->_rescan_time;
    negotiator->release_assigned(machines[0]);
    for (cmStep *s : {a, b}) {
        EXPECT_EQ(s->_run_mach_count, 0) << "its machines are given back";
        EXPECT_GT(s->_rescan_time, stamp);
    }
    EXPECT_EQ(in_use(machines[0]), 0);
    EXPECT_EQ(other->_run_mach_count, 1) << "a step on another machine keeps it";
    EXPECT_EQ(in_use(machines[1]), 1);
    EXPECT_TRUE(small->flags & ClassRec::FLAG_RESCAN);
    // Takes the steps off the assigned queue so that none is left waiting there when the test
    // ends.
    for (cmStep *s : {a, b, other}) negotiator->assigned_queue.dequeue(s);
}

TEST_F(StepStartTest, ReconfigurationUnderTheExternalSchedulerRequeuesAssignedSteps) {
    cmStep *s = idle_step(2, 4);
    Vector<cmMachine *> out(0, 5);
    assign(s, machines[0], &out);
    small->flags &= ~ClassRec::FLAG_RESCAN;
    // requeue_assigned_steps does not take this lock, unlike release_assigned, so the caller has
    // to hold it.
    negotiator->update_queues_lock.p();
    negotiator->starter.requeue_assigned_steps();
    negotiator->update_queues_lock.v();
    EXPECT_EQ(s->_run_mach_count, 0);
    EXPECT_EQ(in_use(machines[0]), 0);
    EXPECT_TRUE(small->flags & ClassRec::FLAG_RESCAN);
    negotiator->assigned_queue.dequeue(s);
}

// Mode 0 removes the step and modes 1 to 3 vacate it. Modes 2 and 3 also mark which wall-clock
// limit was passed: 2 the hard one with 0x10, 3 the soft one with 0x8.
TEST_F(StepStartTest, TerminateRemovesOrVacatesAndOrdersTheSchedd) {
    struct Case {
        int mode;
        int state;
        int flag;
    } cases[] = {
        {0, Step::REMOVE_PENDING, 0},
        {1, Step::VACATE_PENDING, 0},
        {2, Step::VACATE_PENDING, 0x10},
        {3, Step::VACATE_PENDING, 0x8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        cmStep *s = started_step(machines[0]);
        move(s, Step::RUNNING);
        // Reset after the step is running, so that a 1 found below comes from terminate itself;
        // only the removal asks for a new cycle.
        negotiator->cycle_wanted = 0;
        string reason("too long");
        s->contextLock(nullptr);
        s->terminate(reason, c.mode);
        s->contextUnLock(nullptr);
        EXPECT_EQ(s->state_code, c.state);
        // The mask 0x18 takes both limit flags, 0x10 and 0x8, so a mode that set the other flag,
        // or both, fails here too.
        EXPECT_EQ(s->flags & 0x18, c.flag);
        // The time is checked only in the mode that sets it; in the other modes the expression is
        // simply true.
        EXPECT_EQ(c.mode == 2 ? s->hardLimitExceededTime() != 0 : true, true);
        EXPECT_EQ(c.mode == 3 ? s->softLimitExceededTime() != 0 : true, true);
        EXPECT_EQ(negotiator->cycle_wanted.load(), c.mode == 0 ? 1 : 0);
        std::vector<JobTerminateCommand *> t = orders<JobTerminateCommand>(s);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0]->command(), 133);
        EXPECT_EQ(t[0]->mode, c.mode);
        EXPECT_STREQ(t[0]->reason.data(), "too long");
        // A removal drops the orders still queued for the step first.
        EXPECT_EQ(orders<JobStartCommand>(s).size(), c.mode == 0 ? 0u : 1u);
        machines[0]->steps_running.setReal(0);
    }
}

// Follows one step through a hold and its undoing: the hold puts it on the user preempted queue,
// the first unhold moves it to the system preempted queue, and the second finds it no longer where
// it looks and only logs that.
TEST_F(StepStartTest, PreemptHoldAndResumeByCommand) {
    cmStep *s = started_step(machines[0]);
    move(s, Step::RUNNING);
    // The step's start order may already be queued, so the preempt order is counted as one more.
    const int before = schedd->schedd_queue->pending();
    s->contextLock(nullptr);
    s->preempt_hold();
    s->contextUnLock(nullptr);
    EXPECT_EQ(s->state_code, Step::PREEMPT_PENDING);
    // The state the step was in before the hold is remembered while the preemption is pending.
    EXPECT_EQ(s->_queued_state, Step::RUNNING);
    EXPECT_EQ(s->_preempt_count, 1);
    EXPECT_EQ(s->mpl_id, -1);
    EXPECT_EQ(schedd->schedd_queue->pending(), before + 1) << "the preempt order";
    EXPECT_EQ(negotiator->userpreemptedpath.count(), 1);
    EXPECT_EQ(in_use(machines[0]), 0) << "the default scheduler releases at once";

    s->contextLock(nullptr);
    s->preempt_unhold();
    s->contextUnLock(nullptr);
    EXPECT_EQ(negotiator->userpreemptedpath.count(), 0);
    EXPECT_EQ(negotiator->systempreemptedpath.count(), 1);
    EXPECT_STREQ(s->preempt_reason.data(), "user-initiated-unpreempted");
    EXPECT_EQ(std::string(s->preemption_log.data()).substr(0, 2), "R#");

    // Capture begins only now, so the message found can come from the second unhold alone.
    LogCapture log(D_ALWAYS);
    s->contextLock(nullptr);
    s->preempt_unhold();
    s->contextUnLock(nullptr);
    EXPECT_TRUE(logged(log, "not found in user preempted queue"));
    // Moves the step from the system queue back to the user queue by hand, the reverse of what the
    // first unhold did.
    negotiator->dequeue_systempreempted(s);
    negotiator->enqueue_step_user_preempted(s);
}

// Encodes the job into a flat map, decodes that into a second object and compares the ids.
TEST_F(StepStartTest, JobMapCarriesTheJobToItsReader) {
    cmStep *s = idle_step(1, 1);
    cmJob *job = s->_cm_job;
    datum *map = job->prepareMap(0x32000000u | 110);
    ASSERT_NE(map, nullptr);
    ASSERT_GT(map->dsize, 0);
    Element *got = nullptr;
    {
        // The callback accepts the decoded element only if it really is a Job; any other type
        // gives null.
        MzStream in(map, 1);
        EXPECT_TRUE(Element::route_decode(
            in, got, [](Element *e) -> Element * { return dynamic_cast<Job *>(e); }));
    }
    Job *copy = dynamic_cast<Job *>(got);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->id().data(), job->id().data());
    // Taking and dropping one reference disposes of the copy through its reference count instead
    // of a direct delete.
    copy->get_ref("test");
    copy->rel_ref("test");
    // The data goes first, because its pointer is kept in the map that the next line frees.
    free(map->dptr);
    free(map);
}

// Takes a step through start, preemption and completion and expects every counter to be back where
// it was. Completion follows directly from Preempted, so what the hold gave back at once must not
// be given back again at the end.
TEST_F(StepStartTest, StartPreemptionAndCompletionGiveEveryCountBack) {
    cmStep *s = idle_step(1, 1);
    UserRec *u = s->_user_rec;
    GroupRec *g = s->_group_rec;
    // One snapshot of all counters, compared as a whole, so a single one left too high or too low
    // fails the test.
    auto counts = [&] {
        return std::vector<long>{u->steps_running.getReal(),
                                 g->steps_running.getReal(),
                                 small->steps_running.getReal(),
                                 schedd->steps_scheduled.getReal(),
                                 in_use(machines[0]),
                                 machines[0]->steps_running.getReal(),
                                 machines[0]->assigned_steps.count(),
                                 u->running,
                                 negotiator->wallclock_hard_queue.count()};
    };
    const std::vector<long> before = counts();
    Vector<cmMachine *> out(0, 5);
    ASSERT_EQ(assign(s, machines[0], &out), 1);
    // Set before the start because start_step reads the limit there; without one the step would
    // not join the wall-clock queue and that count would prove nothing.
    s->editStepVars().wall_clock_limit._hard = 3600;
    s->contextLock(nullptr);
    negotiator->start_step(s);
    s->contextUnLock(nullptr);
    move(s, Step::RUNNING);
    EXPECT_EQ(u->steps_running.getReal(), 1);
    EXPECT_EQ(machines[0]->assigned_steps.count(), 1);
    s->contextLock(nullptr);
    s->preempt_hold();
    s->contextUnLock(nullptr);
    move(s, Step::PREEMPTED);
    move(s, Step::COMPLETED);
    EXPECT_EQ(counts(), before);
    // Drops the orders still queued for the step, since they would keep references to it and spoil
    // the comparison below.
    schedd->schedd_queue->cancelTransactions();
    // A step that never ran, completed, is held as often.
    cmStep *never = idle_step(1, 1);
    move(never, Step::COMPLETED);
    EXPECT_EQ(s->display_ref(), never->display_ref()) << "no order or queue keeps the step";
}

}  // namespace
