// A task of a node: how many of it run, what it runs, and its instances.
#ifndef COREMZ_TASK_H
#define COREMZ_TASK_H

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/model/LazyList.h"
#include "coremz/wire/LazyRecord.h"
#include "coremz/wire/LazyString.h"
#include "coremz/model/LastingReqStates.h"
#include "coremz/model/TaskInstance.h"

class Node;

// One consumable resource asked for: its name and amount (megabytes for
// memory resources, else a count).
class ResourceReq : public Context {
  public:
    ResourceReq() {}
    ResourceReq(const string &n, int64_t a) : name(n), amount(a) {}
    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_ResourceReq;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "ResourceReq"; }
    Element *key() override { return allocate_string(name); }
    int matches(Element *k) override {
        if (k == nullptr || k->type() != MZ_StringElement) return 0;
        string text;
        k->to_string(text);
        return text == name;
    }

    string name;
    int64_t amount = 0;

  protected:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(MZ_ResourceReqName, name);
        v.field(MZ_ResourceReqAmount, amount);
    }
};

// What a task executes.
class TaskVars : public Context {
  public:
    int sub_type() const override { return MZ_TaskVars; }
    const char *type_name() const override { return "TaskVars"; }

    string executable;
    string exec_args;
    string exec_base;
    string exec_path;
    string task_executable;
    string task_exec_args;
    string task_exec_base;
    string task_exec_path;
    int64_t exec_size = 0;
    int exec_size_flag = 0;

    // Nothing set: written exactly as a fresh record.
    bool holds_defaults() const {
        return executable.empty() && exec_args.empty() && exec_base.empty() && exec_path.empty() &&
               task_executable.empty() && task_exec_args.empty() && task_exec_base.empty() &&
               task_exec_path.empty() && exec_size == 0 && exec_size_flag == 0;
    }

  protected:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(MZ_TaskVarsExecutable, executable);
        v.field(MZ_TaskVarsExecArgs, exec_args);
        v.field(MZ_TaskVarsExecBase, exec_base);
        v.field(MZ_TaskVarsExecPath, exec_path);
        v.field(MZ_TaskVarsTaskExecutable, task_executable);
        v.field(MZ_TaskVarsTaskExecArgs, task_exec_args);
        v.field(MZ_TaskVarsTaskExecBase, task_exec_base);
        v.field(MZ_TaskVarsTaskExecPath, task_exec_path);
        v.field(MZ_TaskVarsExecSize, exec_size);
        v.field(MZ_TaskVarsExecSizeFlag, exec_size_flag);
    }
};

class Task : public Context {
  public:
    // Parallel types.
    enum { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_Task;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "Task"; }
    Element *key() override { return allocate_int(index); }
    int matches(Element *k) override {
        int v = 0;
        return k && k->type() == MZ_IntegerElement && k->to_int(v) && v == index;
    }
    int verify_content() override;
    // The instances are read without being made when none came.
    int decode(MZ_Specification specno, MzStream &s) override;

    int numTasks() const { return num_tasks; }
    // Appends an instance (the task holds a reference on it).
    void addInstance(TaskInstance *ti);

    LazyString name;
    int index = 0;
    int parallel_type = UNSPECIFIED;
    int num_tasks = 1;
    // What the task executes, made when first set (a negotiator never
    // sets it; a record that arrives holding nothing is not kept).
    TaskVars &vars() { return _vars.get(); }
    const TaskVars &vars() const { return _vars.peek(); }
    bool hasVars() const { return _vars.made(); }
    // Where the task runs: made when the step starts (a waiting step's
    // tasks have none).
    LazyList<TaskInstance> instances;
    ContextList<ResourceReq> resources;  // consumable resources of each task
    Node *node = nullptr;                // back pointer, not counted
    // The states of each task's requirements as a check left them.
    LastingReqStates req_states;

  protected:
    LazyRecord<TaskVars> _vars;

    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        name.visit(v, MZ_TaskName);
        v.field(MZ_TaskIndex, index);
        v.field(MZ_TaskParallelType, parallel_type);
        v.field(MZ_TaskNumTasks, num_tasks);
        v.object(MZ_TaskVarsRecord, _vars.visit(v, MZ_TaskVarsRecord));
        v.object(MZ_TaskInstances, instances.visit(v, MZ_TaskInstances));
        v.object(MZ_TaskResources, &resources);
    }
};

#endif
