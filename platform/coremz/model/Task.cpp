#include "coremz/model/Task.h"

void Task::addInstance(TaskInstance *ti) {
    ti->task = this;
    instances.insert_last(ti);
}

int Task::verify_content() {
    UiLink<TaskInstance> *cur = nullptr;
    for (int i = 0, n = instances._list.count(); i < n; i++)
        if (TaskInstance *ti = instances._list.next(cur)) ti->task = this;
    _vars.drop_if_default();
    return 1;
}
