/*
 * Keeps the tasks' back pointers to their node set, on insertion and again in verify_content, and
 * counts initiators.
 */
#include "coremz/model/Node.h"

void Node::addTask(Task *t) {
    t->node = this;
    tasks.insert_last(t);
}

// A positive initiator_count wins; otherwise a MASTER task plus tasks of 2 and 3 give 5.
int Node::initiatorCount(int) const {
    if (initiator_count > 0) return initiator_count;
    int n = 0;
    UiLink<Task> *cur = nullptr;
    UiList<Task> &l = const_cast<UiList<Task> &>(tasks._list);
    for (int i = 0, c = l.count(); i < c; i++)
        if (Task *t = l.next(cur))
            if (t->parallel_type != Task::MASTER) n += t->num_tasks;
    return n;
}

int Node::verify_content() {
    UiLink<Task> *cur = nullptr;
    for (int i = 0, n = tasks._list.count(); i < n; i++)
        if (Task *t = tasks._list.next(cur)) t->node = this;
    return 1;
}
