// One running instance of a task on a machine.
#ifndef COREMZ_TASKINSTANCE_H
#define COREMZ_TASKINSTANCE_H

#include "coremz/model/MzAdapter.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"

class Task;

class TaskInstance : public Context {
  public:
    // States.
    enum { NEW = 0, READY = 1, STARTED = 2, ENDED = 3 };

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_TaskInstance;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "TaskInstance"; }
    Element *key() override { return allocate_int(task_id); }
    int matches(Element *k) override {
        int v = 0;
        return k && k->type() == MZ_IntegerElement && k->to_int(v) && v == task_id;
    }

    int task_id = -1;
    string machine_name;
    int state = NEW;
    int started_together = 0;
    string virtual_address;
    Task *task = nullptr;  // back pointer, not counted
    // The instance's adapter usages, as the negotiator assigned them.
    ContextList<MzAdapterUsage> adapter_usages;

  protected:
    void describe(FieldVisitor &v) override {
        v.field(MZ_TaskInstanceTaskId, task_id);
        v.field(MZ_TaskInstanceMachineName, machine_name);
        v.field(MZ_TaskInstanceState, state);
        v.field(MZ_TaskInstanceStartedTogether, started_together);
        v.field(MZ_TaskInstanceVirtualAddress, virtual_address);
        v.object(MZ_TaskInstanceAdapterUsages, &adapter_usages);
    }
};

#endif
