// A node of a step: a group of machines with the tasks that run on them.
#ifndef COREMZ_NODE_H
#define COREMZ_NODE_H

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/LazyString.h"
#include "coremz/model/LastingReqStates.h"
#include "coremz/model/Task.h"

class Step;

class Node : public Context {
  public:
    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_Node;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "Node"; }
    Element *key() override { return allocate_int(index); }
    int matches(Element *k) override {
        int v = 0;
        return k && k->type() == MZ_IntegerElement && k->to_int(v) && v == index;
    }
    int verify_content() override;

    // Appends a task (the node holds a reference on it).
    void addTask(Task *t);
    // The number of initiators the node's tasks need on one machine.
    int initiatorCount(int) const;

    LazyString name;
    int min_instances = 1;
    int max_instances = 1;
    int index = 0;
    string requirements;
    string preferences;
    int host_list_index = -1;
    int initiator_count = 0;
    ContextList<Task> tasks;
    ContextList<ResourceReq> resources;  // consumable resources of the node as a whole
    Step *step = nullptr;                // back pointer, not counted
    // The states of the node's own requirements as a check left them.
    LastingReqStates req_states;

  protected:
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        name.visit(v, MZ_NodeName);
        v.field(MZ_NodeMinInstances, min_instances);
        v.field(MZ_NodeMaxInstances, max_instances);
        v.field(MZ_NodeIndex, index);
        v.field(MZ_NodeRequirements, requirements);
        v.field(MZ_NodePreferences, preferences);
        v.field(MZ_NodeHostListIndex, host_list_index);
        v.field(MZ_NodeInitiatorCount, initiator_count);
        v.object(MZ_NodeTasks, &tasks);
        v.object(MZ_NodeResources, &resources);
    }
};

#endif
