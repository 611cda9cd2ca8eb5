// The step's task instances as this machine sees them: which run here,
// the first one in a state or with a task id, how many there are, and the
// host list (one entry per task instance, by task id). The names of this
// machine are looked up once, before any fork: a forked child only reads
// them.
#ifndef STARTER_STEPTASKS_H
#define STARTER_STEPTASKS_H

#include <vector>

#include "coremz/runtime/string.h"

class JobStep;
class Step;
class Task;
class TaskInstance;

class StepTasks {
  public:
    // The master task is passed over by the searches of a parallel step:
    // it starts on the startd's order only.
    StepTasks(JobStep *step, Task *master) : _step(step), _master(master) {}

    // The master task of a step: the task marked as master, else the first
    // task of a serial or Zorbane step; null when none.
    static Task *findMaster(Step *step);
    // The first task instance of task t (null when none).
    static TaskInstance *firstInstance(Task *t);

    // The host name of this machine.
    static const string &localHost();
    // The name this machine goes by: its startd's STARTD_MACHINE, else the
    // host name.
    static const string &localMachine();
    // Whether instance runs on this machine.
    static bool onThisMachine(const TaskInstance *instance);

    // Every task instance of step with its task, on every machine (nodes,
    // tasks, instances order); none for a null step.
    struct Entry {
        Task *task;
        TaskInstance *instance;
    };
    static std::vector<Entry> allInstances(Step *step);
    // Those of them that run on this machine, in the same order.
    static std::vector<Entry> instancesHere(Step *step);

    // Number of task instances of the step on this machine.
    int instanceCount() const;
    // The first task instance of this machine in state (nodes, tasks,
    // instances order); the first one with task id; null when none.
    TaskInstance *findInState(int state) const;
    TaskInstance *findById(int task_id) const;
    // One host per task instance of the step, by task id (the master task
    // of a parallel step, which has none, left out).
    std::vector<string> hostList() const;

  private:
    template <class Match>
    TaskInstance *findHere(Match match) const;

    JobStep *_step;
    Task *_master;
};

#endif
