// The negotiator scheduling workload: an in-process negotiator on the test
// fixture with synthetic execute machines, shaped as their startd updates
// leave them (the machine stanza's run policy, starters and consumables,
// then a routed startd update), and synthetic idle steps taken in through
// the schedd intake (receive_steps, process_received_steps). Every choice
// comes from a fixed seed, so a workload is the same on every run and every
// machine. Shared by the scheduling benchmarks and their unit test.
#ifndef BENCH_SCHEDWORKLOAD_H
#define BENCH_SCHEDWORKLOAD_H

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/JobStartPreemptCollection.h"
#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/backfill/TopDog.h"
#include "cm/state/ServerPathMoves.h"
#include "cm/state/cmMachineGroup.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmQueueSupport.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Task.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/Printer.h"
#include "coremz/wire/Element.h"
#include "coremz/runtime/ControlHold.h"
#include "testing/NegotiatorFixture.h"
#include "util/VirtualSpaces.h"

namespace sched_workload {

// A small deterministic generator (the standard distributions differ
// between library versions; this does not).
class Rng {
  public:
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // In [lo, hi].
    int range(int lo, int hi) {
        return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
    }
    bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }

  private:
    uint64_t s;
};

enum StepKind { SERIAL = 0, BY_NODES = 1, BLOCKING = 2, TASK_GEOMETRY = 3, KINDS = 4 };

inline const char *kind_name(int k) {
    static const char *names[] = {"serial", "by-nodes", "blocking", "task-geometry"};
    return k >= 0 && k < KINDS ? names[k] : "?";
}

struct Plan {
    int machines = 100;
    int steps = 1000;
    // Machines per homogeneous group (identical stanza and startd values);
    // 0: every machine distinct (its memory differs).
    int group_size = 0;
    int slots = 4;  // initiators of class batch per machine
    int cpus = 8;
    // START on the machines, REQUIREMENTS and PREFERENCES on the steps.
    bool expressions = false;
    // A cluster full of running steps (one per slot) with spread end times.
    bool full = false;
    int scheduler = Scheduler::HOLD_AND_DEFER;
    int max_top_dogs = 0;
    uint64_t seed = 1;
};

// One idle step as its job command file would have made it.
struct StepShape {
    int kind = SERIAL;
    int nodes = 1;           // node instances (min = max)
    int tasks_per_node = 1;  // by nodes: parallel tasks per node
    int total_tasks = 0;     // blocking and task geometry
    int blocking = 0;        // blocking factor
    std::string geometry;    // task geometry text
    int wall_clock = 3600;   // seconds, hard limit
    int cpus_per_task = 0;   // ConsumableCpus per task (0: none asked)
    std::string requirements;
    std::string preferences;
    bool fits = true;  // some machine set of the empty cluster can take it
    int user = 0;      // its owner, u00 .. u19
};

inline int memory_of(const Plan &plan, int machine) {
    int key = plan.group_size > 0 ? machine / plan.group_size : machine;
    return 16384 + key;  // megabytes
}

// The step shapes of a workload, in submission order: 55 % serial, 25 % by
// nodes, 10 % blocking, 10 % task geometry; wall-clock limits from ten
// minutes to twelve hours; with expressions, half carry REQUIREMENTS (one
// in ten of those asks for more memory than any machine has), a third
// PREFERENCES.
inline std::vector<StepShape> make_shapes(const Plan &plan) {
    Rng rng(plan.seed);
    std::vector<StepShape> out;
    out.reserve(static_cast<size_t>(plan.steps));
    const int max_nodes = plan.machines < 8 ? plan.machines : 8;
    const int max_memory = memory_of(plan, plan.machines - 1);
    for (int i = 0; i < plan.steps; i++) {
        StepShape s;
        int r = rng.range(0, 99);
        s.kind = r < 55 ? SERIAL : r < 80 ? BY_NODES : r < 90 ? BLOCKING : TASK_GEOMETRY;
        switch (s.kind) {
            case BY_NODES:
                s.nodes = rng.range(max_nodes < 2 ? 1 : 2, max_nodes);
                s.tasks_per_node = rng.range(1, plan.slots);
                break;
            case BLOCKING:
                s.blocking = rng.range(1, plan.slots);
                s.total_tasks = s.blocking * rng.range(1, max_nodes);
                break;
            case TASK_GEOMETRY: {
                s.nodes = rng.range(max_nodes < 2 ? 1 : 2, max_nodes < 4 ? max_nodes : 4);
                int task = 0;
                s.geometry = "{";
                for (int n = 0; n < s.nodes; n++) {
                    int per = rng.range(1, plan.slots);
                    s.geometry += n ? " (" : "(";
                    for (int t = 0; t < per; t++) {
                        if (t) s.geometry += ",";
                        s.geometry += std::to_string(task++);
                    }
                    s.geometry += ")";
                }
                s.geometry += "}";
                s.total_tasks = task;
                break;
            }
            default:
                break;
        }
        s.wall_clock = 600 * rng.range(1, 72);
        s.user = rng.range(0, 19);
        if (rng.chance(30)) s.cpus_per_task = 1;
        if (plan.expressions) {
            if (rng.chance(50)) {
                if (rng.chance(10)) {
                    s.requirements = "(Memory > " + std::to_string(max_memory) + ")";
                    s.fits = false;
                } else {
                    s.requirements =
                        "(Memory >= " + std::to_string(memory_of(plan, 0)) + ") && (Cpus >= 1)";
                }
            }
            if (rng.chance(33))
                s.preferences =
                    "(Memory >= " + std::to_string(memory_of(plan, plan.machines / 2)) + ")";
        }
        out.push_back(std::move(s));
    }
    return out;
}

// A printer that formats what is enabled and throws it away: the log's cost
// without its output.
class DiscardSink : public PrinterObj {
  public:
    int open(const char *) override { return 0; }
    int writeText(string *text) override {
        int n = text->length();
        bytes += n;
        delete text;
        return n;
    }
    int dcopy(const char *) override { return -1; }
    const string &getName() override { return name; }
    long long bytes = 0;

  private:
    string name{"discard"};
};

class QuietLog {
  public:
    explicit QuietLog(uint64_t flags) : saved(Printer::defPrinter()) {
        sink = new DiscardSink;
        printer = new Printer(sink, flags);
        Printer::setDefPrinter(printer);
    }
    ~QuietLog() {
        Printer::setDefPrinter(saved);
        delete printer;
    }
    QuietLog(const QuietLog &) = delete;
    QuietLog &operator=(const QuietLog &) = delete;
    DiscardSink *sink;

  private:
    Printer *saved;
    Printer *printer;
};

// Bytes the heap holds (every arena) and the resident size.
inline long long heap_bytes() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long long>(mi.uordblks + mi.hblkhd);
}
inline long long resident_bytes() {
    long long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace sched_workload

// The negotiator of one workload. SetUp makes the negotiator; build() adds
// the machines and steps of a plan.
class SchedWorkload : public NegotiatorFixture {
  public:
    using NegotiatorFixture::negotiator;
    static constexpr int USERS = 20;  // owners of the idle steps: u00 .. u19
    static constexpr const char *FILLER = "filler";
    static constexpr int FILLER_JOBS = 5000000;  // job numbers of the filler

    void SetUp() override {
        NegotiatorFixture::SetUp();
        negotiator->Max_CM_cycle_delay = 60;  // asks for a cycle; none runs here
        schedd->state_flags |= cmMachine::CONNECTED;
        schedd->max_jobs_scheduled = -1;
        schedd->schedd_queue = blocked_queue();
        PreemptResourcesTracker::cluster = &cluster;
    }

    void TearDown() override {
        // The last cycle's top dogs, which the next cycle would have let go.
        std::set<TopDog *> dogs;
        for (int i = 0; i < negotiator->top_dogs.size(); i++) dogs.insert(negotiator->top_dogs[i]);
        for (int i = 0; i < negotiator->persistent_top_dogs.size(); i++)
            dogs.insert(negotiator->persistent_top_dogs[i]);
        negotiator->top_dogs.clear();
        negotiator->persistent_top_dogs.clear();
        for (TopDog *td : dogs) delete td;
        // Every step left is ended, as the negotiator ends one: with the
        // control (the end takes the step off its machines under its lock)
        // and under the queues' lock, which the timed queues take too. A
        // step the inactive queue's timer ended meanwhile (a long intake
        // gives it time) is left as it is; without the queues' lock the
        // timer could end a step a second time, or free one between the
        // walk below and its reference.
        with_control([&] {
            negotiator->update_queues_lock.p();
            std::vector<cmStep *> held;
            negotiator->global_steppath.do_scan(
                [&](cmStep *s, void *, void *) { held.push_back(s); }, nullptr, nullptr);
            for (cmStep *s : held) s->get_ref("workload");
            for (cmStep *s : held) {
                s->contextLock(nullptr);
                if (s->state_code != Step::TERMINATED) {
                    negotiator->dequeue_step(s);
                    s->changeState(Step::TERMINATED);
                    negotiator->enqueue_step(s);
                }
                s->contextUnLock(nullptr);
                s->rel_ref("workload");
            }
            negotiator->update_queues_lock.v();
        });
        if (schedd->schedd_queue) schedd->schedd_queue->cancelTransactions();
        // Out of every group, then the table lets the groups go.
        for (cmMachine *m : machines)
            if (cmMachineGroup *g = m->machine_group) g->delMachine(m);
        std::vector<cmMachineGroup *> groups;
        for (auto it = negotiator->machine_groups.begin(); it != negotiator->machine_groups.end();
             ++it)
            groups.push_back(it->value);
        negotiator->machine_groups.clear();
        for (cmMachineGroup *g : groups) g->rel_ref("workload");
        for (cmMachine *m : machines) {
            if (m->startd_queue) m->startd_queue->cancelTransactions();
            if (m->state_flags & cmMachine::ON_SERVERPATH) negotiator->serverpath.do_dequeue(m);
            Machine::remove_machine(m);
            m->rel_ref("workload");
        }
        machines.clear();
        PreemptResourcesTracker::cluster = nullptr;
        virtual_spaces()->reset(0);
        for (cmStep *s : taken) s->rel_ref("workload");
        for (cmStep *s : running) s->rel_ref("workload");
        taken.clear();
        queued.clear();
        running.clear();
        NegotiatorFixture::TearDown();
        negotiator = nullptr;
        config = nullptr;
    }

    // The administration file and configuration of a plan.
    void configure_for(const sched_workload::Plan &plan) {
        std::string admin =
            "default: type = user\n"
            "  maxqueued = -1\n  maxidle = -1\n  maxjobs = -1\n"
            "default: type = group\n"
            "  maxqueued = -1\n  maxidle = -1\n  maxjobs = -1\n"
            "default: type = class\n"
            "  maxjobs = -1\n"
            "batch: type = class\n"
            "  maxjobs = -1\n"
            "default: type = machine\n"
            "  class = batch(" +
            std::to_string(plan.slots) + ")\n  max_starters = " + std::to_string(plan.slots) +
            "\n  resources = ConsumableCpus(" + std::to_string(plan.cpus) +
            ") ConsumableMemory(65536)\n";
        if (plan.expressions) admin += "  start = (LoadAvg < 64.0) && (Cpus >= 1)\n";
        std::string global;
        if (plan.scheduler == Scheduler::BACKFILL)
            global =
                "SCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = " + std::to_string(plan.max_top_dogs) +
                "\n";
        configure(global, admin.c_str());
    }

    // Everything of a plan: configuration, scheduler, machines, the filler
    // steps of a full cluster and the idle steps. heap and resident are the
    // bytes the idle steps' intake added.
    void build(const sched_workload::Plan &plan) {
        this->plan = plan;
        configure_for(plan);
        delete negotiator->scheduler;
        if (plan.scheduler == Scheduler::BACKFILL)
            negotiator->scheduler = new Hard;
        else
            negotiator->scheduler = new HoldandDefer;
        negotiator->max_top_dogs = plan.max_top_dogs;
        virtual_spaces()->reset(time(nullptr));
        add_machines();
        if (plan.full) fill_cluster();
        shapes = sched_workload::make_shapes(plan);
        malloc_trim(0);  // what was freed before does not hide the growth
        const long long heap0 = sched_workload::heap_bytes();
        heap_before_intake = heap0;
        const long long rss0 = sched_workload::resident_bytes();
        take_in(shapes, nullptr, 1);
        for (cmStep *s : taken)
            if (s->state_code == Step::IDLE) queued.push_back(s);
        intake_heap = sched_workload::heap_bytes() - heap0;
        intake_resident = sched_workload::resident_bytes() - rss0;
        negotiator->scheduler->scheduler_init();
    }

    void add_machines() {
        std::vector<cmMachine *> moving;
        for (int i = 0; i < plan.machines; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            cmMachine *m = new cmMachine(string(name));
            m->get_ref("workload");
            Machine::add_machine(m);
            // As the negotiator's configuration makes a machine it names.
            m->machine_lock.p();
            m->cmInit(m->name());
            m->machine_lock.v();
            m->startd_queue = blocked_queue();
            machines.push_back(m);
            MzMachine r{string(name)};
            r.set_startd_state(string("Idle"));
            r.set_load_average(0.25);
            r.set_cpus(plan.cpus);
            r.set_startd_configtime(1000);
            r.set_real_memory(sched_workload::memory_of(plan, i));
            r.set_total_real_memory(sched_workload::memory_of(plan, i));
            r.set_free_real_memory(sched_workload::memory_of(plan, i));
            r.set_disk(1 << 20);
            r.set_swap_space(1 << 20);
            datum block{nullptr, 0};
            {
                MzStream out(&block, 0);
                Element::route_encode(out, &r);
                out.endofrecord(1);
            }
            {
                MzStream in(&block, 1);
                m->startdInfo(in);
            }
            std::free(block.dptr);
        }
        // The server-path moves run on the move worker.
        ServerPathMoves::wait_idle();
    }

    // One running serial step on every slot, ending between five minutes
    // and a day from now: taken in as idle steps, then placed on their
    // machine and queued as running, as the negotiator does with the
    // running steps a schedd sends after a restart (their counts and end
    // times are rebuilt from the dispatch time and the limit).
    void fill_cluster() {
        sched_workload::Rng rng(plan.seed + 7777);
        std::vector<sched_workload::StepShape> filler(static_cast<size_t>(plan.machines) *
                                                      static_cast<size_t>(plan.slots));
        take_in(filler, FILLER, FILLER_JOBS);
        const long now = time(nullptr);
        filled_at = now;
        size_t k = 0;
        // A step and its machine held together: with the control, as the
        // negotiator's threads that start steps hold it.
        ControlHold control;
        negotiator->update_queues_lock.p();
        for (cmStep *s : taken) {
            cmMachine *m = machines[k++ / static_cast<size_t>(plan.slots)];
            const int run = 300 * rng.range(1, 288);
            s->contextLock(nullptr);
            negotiator->dequeue_step(s);
            s->editStepVars().wall_clock_limit._hard = run + 60;
            s->editStepVars().wall_clock_limit._soft = run + 60;
            s->_node_usages.assign(1, {});
            s->_node_usages[0].push_back({m, 1});
            s->_first_machine = m;
            s->dispatch_time = now - 60;
            s->changeState(Step::RUNNING);
            negotiator->enqueue_step(s);
            s->contextUnLock(nullptr);
            running.push_back(s);
        }
        negotiator->update_queues_lock.v();
        taken.clear();
    }

    // Jobs of one step each, sent in batches of 100 as a schedd sends them;
    // owner null: the shape's user. One job a second, the newest now.
    void take_in(const std::vector<sched_workload::StepShape> &list, const char *owner,
                 int first_number) {
        size_t i = 0;
        int number = first_number;
        while (i < list.size()) {
            datum block{nullptr, 0};
            {
                MzStream out(&block, 0);
                for (size_t n = 0; n < 100 && i < list.size(); n++, i++) {
                    const std::string user = owner
                                                 ? owner
                                                 : "u" + std::string(list[i].user < 10 ? "0" : "") +
                                                       std::to_string(list[i].user);
                    Job *job = make_job(list[i], user.c_str(), number++,
                                        static_cast<long>(list.size() - i));
                    Element::route_encode(out, job);
                    job->rel_ref("workload");
                }
                Element *end = Element::allocate_int(9);
                Element::route_encode(out, end);
                end->deallocate();
                out.endofrecord(1);
            }
            Vector<cmJob *> got(0, 5);
            {
                MzStream in(&block, 1);
                in.setPeerMachine(schedd);
                negotiator->receive_steps(in, &got, 7, nullptr);
            }
            std::free(block.dptr);
            negotiator->update_queues_lock.p();
            negotiator->process_received_steps(&got);
            negotiator->update_queues_lock.v();
            for (int j = 0; j < got.size(); j++) {
                for (cmStep *s : steps_of(got[j])) {
                    s->get_ref("workload");
                    taken.push_back(s);
                }
                got[j]->rel_ref("workload");
            }
        }
    }

    Job *make_job(const sched_workload::StepShape &s, const char *owner, int number, long age) {
        Job *job = new Job;
        job->schedd_host = "sched1";
        job->number = number;
        job->queue_date = negotiator->start_time - age;
        Credential *cred = new Credential;
        cred->user_name = owner;
        job->setCredential(cred);
        JobStep *st = new JobStep;
        st->number = 0;
        st->editStepVars().step_class = "batch";
        st->editStepVars().group = "physics";
        st->editStepVars().wall_clock_limit._hard = s.wall_clock;
        st->editStepVars().wall_clock_limit._soft = s.wall_clock;
        st->state_code = Step::IDLE;
        Node *node = new Node;
        node->index = 0;
        node->requirements = s.requirements.c_str();
        node->preferences = s.preferences.c_str();
        node->min_instances = node->max_instances = s.nodes;
        auto task = [&](int index, int type, int count) {
            Task *t = new Task;
            t->index = index;
            t->parallel_type = type;
            t->num_tasks = count;
            if (type != Task::MASTER && s.cpus_per_task > 0)
                t->resources.insert_last(
                    new ResourceReq(string("ConsumableCpus"), s.cpus_per_task));
            node->addTask(t);
        };
        if (s.kind == sched_workload::SERIAL) {
            task(0, Task::UNSPECIFIED, 1);
        } else {
            st->job_type = 1;
            task(0, Task::MASTER, 1);
            task(1, Task::PARALLEL, s.kind == sched_workload::BY_NODES ? s.tasks_per_node : 1);
        }
        if (s.kind == sched_workload::BLOCKING) {
            st->total_tasks = s.total_tasks;
            st->editStepVars().blocking_type = 2;
            st->editStepVars().blocking_factor = s.blocking;
        }
        if (s.kind == sched_workload::TASK_GEOMETRY) {
            st->total_tasks = s.total_tasks;
            st->task_geometry = s.geometry.c_str();
        }
        st->addNode(node);
        job->addStep(st);
        job->get_ref("workload");
        return job;
    }

    // One in every `one_in` of the queued steps a cycle started (the first,
    // then every one_in-th in intake order) ends: its schedd's completion
    // report is applied as the negotiate thread applies the reports between
    // cycles, with the control, the server path and the queues held for
    // write and the start collection's lock. Returns the steps ended, once
    // the server path's moves are made.
    int end_started(size_t one_in) {
        static const char *sig = "SchedWorkload::end_started";
        std::vector<cmStep *> ending;
        size_t seen = 0;
        for (cmStep *s : queued) {
            if (s->state_code == Step::IDLE || s->state_code == Step::COMPLETED) continue;
            if (seen++ % one_in == 0) ending.push_back(s);
        }
        if (ending.empty()) return 0;
        JobStartPreemptCollection *coll = JobStartPreemptCollection::instance();
        ControlHold control;
        mz_write_lock(negotiator->serverpath.lock, "serverpath", sig);
        negotiator->update_queues_lock.p();
        mz_write_lock(coll->lock, "JobStartPreemptCollection", sig);
        for (cmStep *s : ending) JobCompletedCommand::do_work(s);
        mz_unlock(coll->lock, "JobStartPreemptCollection", sig);
        negotiator->update_queues_lock.v();
        mz_unlock(negotiator->serverpath.lock, "serverpath", sig);
        // The machines the last cycle's starts and these ends moved on the
        // server path are in their places before the next cycle, as the
        // time between cycles leaves them.
        ServerPathMoves::wait_idle();
        return static_cast<int>(ending.size());
    }

    static MachineQueue *blocked_queue() {
        MachineQueue *q = new MachineQueue("/nonexistent/miroz-bench-socket", MZ_SOCKET_STREAM);
        q->drain();
        return q;
    }

    // The queued steps that left Idle, and the top dogs the cycle made (the
    // negotiator keeps them until the next cycle), after a cycle.
    int started() const {
        int n = 0;
        for (cmStep *s : queued)
            if (s->state_code != Step::IDLE) n++;
        return n;
    }
    int top_dogs() const { return negotiator->top_dogs.size(); }
    // The start time of the top dog made for s, or 0.
    long top_dog_start(cmStep *s) const {
        for (int i = 0; i < negotiator->top_dogs.size(); i++)
            if (TopDog *td = negotiator->top_dogs[i]; td && td->step() == s)
                return td->getStartTime();
        return 0;
    }

    // One line per queued step that left Idle or holds a top dog, in
    // intake order: its id, its state, its machines with the node
    // instances placed on each, and for a top dog "topdog +<seconds after
    // the running steps' ends were set>".
    std::string decisions() const {
        std::ostringstream out;
        std::map<const cmStep *, long> starts;
        for (int i = 0; i < negotiator->top_dogs.size(); i++)
            if (TopDog *td = negotiator->top_dogs[i]; td && td->step())
                starts.emplace(td->step(), td->getStartTime());
        for (cmStep *s : queued) {
            auto td = starts.find(s);
            const long top_dog = td == starts.end() ? 0 : td->second;
            if (s->state_code == Step::IDLE && top_dog == 0) continue;
            out << s->id().data() << " " << Step::stateName(s->state_code);
            for (const auto &node : s->_node_usages) {
                out << " [";
                for (size_t i = 0; i < node.size(); i++)
                    out << (i ? " " : "") << node[i].machine->name().data() << "*"
                        << node[i].instances;
                out << "]";
            }
            if (top_dog != 0) out << " topdog +" << (top_dog - filled_at);
            out << "\n";
        }
        return out.str();
    }

    // The machines each top dog holds at its start, in the order the top
    // dogs were made: "<step> +<start> <machine> ...". The decisions give
    // the start alone.
    std::string top_dog_machines() const {
        std::ostringstream out;
        for (int i = 0; i < negotiator->top_dogs.size(); i++) {
            TopDog *td = negotiator->top_dogs[i];
            if (td == nullptr || td->step() == nullptr) continue;
            out << td->step()->id().data() << " +" << (td->getStartTime() - filled_at);
            for (cmMachine *m : td->listed_on) out << " " << m->name().data();
            out << "\n";
        }
        return out.str();
    }

    // Every queued step's query messages after a cycle, in intake order:
    // its id on a line, then the messages as the job query shows them.
    std::string reasons() const {
        std::ostringstream out;
        for (cmStep *s : queued) {
            string text;
            s->getMessages(text);
            out << "== " << s->id().data() << " " << Step::stateName(s->state_code) << "\n"
                << text.data();
        }
        return out.str();
    }

    sched_workload::Plan plan;
    std::vector<sched_workload::StepShape> shapes;
    std::vector<cmMachine *> machines;
    std::vector<cmStep *> taken;  // the idle steps, in intake order
    // Those the intake queued (the default scheduler refuses the shapes it
    // cannot place: blocking, task geometry, several tasks per node).
    std::vector<cmStep *> queued;
    std::vector<cmStep *> running;  // the filler of a full cluster
    long filled_at = 0;             // the time the running steps' ends count from
    long long intake_heap = 0;
    long long intake_resident = 0;
    // The heap's count before the idle steps' intake: what the heap holds
    // after a cycle beyond it is what the queued steps hold then (their
    // messages, schedule results and maps), with what the cycle itself
    // keeps (the started steps' orders, the top dogs).
    long long heap_before_intake = 0;
    MzCluster cluster;
};

#endif
