/*
 * Finds the step's tasks and instances by walking its nodes, tasks and instances in list order.
 * allInstances flattens that walk, and the counting, searching and host list build on its result.
 * onThisMachine compares an instance's machine name with localMachine, and findHere adds the rule
 * for the master task.
 */
#include "starter/process/StepTasks.h"

#include <algorithm>
#include <utility>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/MzNetProcess.h"
#include "coremz/model/Job.h"
#include "coremz/net/Listener.h"

// A task marked as master wins wherever it stands, so the whole step is walked before the first
// task is used instead.
Task *StepTasks::findMaster(Step *step) {
    if (!step) return nullptr;
    Task *first = nullptr;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n; n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            if (t->parallel_type == Task::MASTER) return t;
            if (!first) first = t;
        }
    }
    // With another job type and no marked master the result is null, even when the step has tasks.
    return step->job_type == 0 || step->job_type == 4 ? first : nullptr;
}

TaskInstance *StepTasks::firstInstance(Task *t) {
    if (!t) return nullptr;
    UiLink<TaskInstance> *c = nullptr;
    return t->instances.next(c);
}

const string &StepTasks::localHost() {
    static const string name = Listener::local_host();
    return name;
}

const string &StepTasks::localMachine() {
    // The lambda runs once, on the first call, so a configuration loaded later does not change the
    // name.
    static const string name = [] {
        MzConfig *c = MzNetProcess::theConfig;
        string configured = c ? c->param_string("STARTD_MACHINE") : string();
        return configured.empty() ? localHost() : configured;
    }();
    return name;
}

bool StepTasks::onThisMachine(const TaskInstance *ti) {
    // An instance with no machine name counts as running here.
    return ti && (ti->machine_name.empty() || ti->machine_name == localMachine());
}

std::vector<StepTasks::Entry> StepTasks::allInstances(Step *step) {
    std::vector<Entry> out;
    if (!step) return out;
    UiLink<Node> *nc = nullptr;
    for (Node *n = step->nodes._list.next(nc); n; n = step->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            UiLink<TaskInstance> *ic = nullptr;
            for (TaskInstance *ti = t->instances.next(ic); ti; ti = t->instances.next(ic))
                out.push_back({t, ti});
        }
    }
    return out;
}

std::vector<StepTasks::Entry> StepTasks::instancesHere(Step *step) {
    std::vector<Entry> out;
    for (const Entry &e : allInstances(step))
        if (onThisMachine(e.instance)) out.push_back(e);
    return out;
}

int StepTasks::instanceCount() const { return int(allInstances(_step).size()); }

template <class Match>
TaskInstance *StepTasks::findHere(Match match) const {
    if (!_step) return nullptr;
    for (const Entry &e : allInstances(_step)) {
        // Compared by task, so all instances of the master are passed over.
        if (e.task == _master && _step->job_type == 1) continue;
        // A match on another machine does not end the search; a later one here can still be
        // returned.
        if (match(e.instance) && onThisMachine(e.instance)) return e.instance;
    }
    return nullptr;
}

TaskInstance *StepTasks::findInState(int state) const {
    return findHere([state](const TaskInstance *ti) { return ti->state == state; });
}

TaskInstance *StepTasks::findById(int task_id) const {
    return findHere([task_id](const TaskInstance *ti) { return ti->task_id == task_id; });
}

std::vector<string> StepTasks::hostList() const {
    std::vector<std::pair<int, string> > entries;
    for (const Entry &e : allInstances(_step)) {
        const TaskInstance *ti = e.instance;
        if (ti->task_id < 0 && _step->job_type == 1) continue;
        entries.emplace_back(ti->task_id,
                             ti->machine_name.empty() ? localHost() : ti->machine_name);
    }
    // Ids 2, 0, 1 on hosts c, a, b give a, b, c; the stable sort keeps instances with equal ids in
    // walk order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const std::pair<int, string> &a, const std::pair<int, string> &b) {
                         return a.first < b.first;
                     });
    std::vector<string> hosts;
    for (auto &e : entries) hosts.push_back(e.second);
    return hosts;
}
