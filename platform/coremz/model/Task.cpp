/*
 * Adds instances to a task, restores their uncounted back pointers after a read, and lets go of
 * parts that arrived empty.
 */
#include "coremz/model/Task.h"

void Task::addInstance(TaskInstance *ti) {
    ti->task = this;
    instances.insert_last(ti);
}

int Task::verify_content() {
    UiLink<TaskInstance> *cur = nullptr;
    for (int i = 0, n = instances.count(); i < n; i++)
        if (TaskInstance *ti = instances.next(cur)) ti->task = this;
    _vars.drop_if_default();
    instances.drop_if_default();
    return 1;
}

int Task::decode(MZ_Specification specno, MzStream &s) {
    // Read through the lazy list itself, so an empty one need not be made.
    if (specno == MZ_TaskInstances) return instances.decode(s);
    return Context::decode(specno, s);
}
