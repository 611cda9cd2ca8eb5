/*
 * Copies the positive resource amounts of a node's first task into a fresh list, ignoring later
 * tasks.
 */
#include "cm/scheduler/TaskRequests.h"

#include "coremz/model/Node.h"
#include "coremz/model/Task.h"

ResourceReqList first_task_reqs(Node *node) {
    ResourceReqList out;
    if (node == nullptr) return out;
    UiLink<Task> *tc = nullptr;
    Task *t = node->tasks._list.next(tc);
    if (t == nullptr) return out;
    UiLink<ResourceReq> *rc = nullptr;
    // Filtering precedes the unsigned cast, which would turn a negative amount into a huge
    // request.
    for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
         r = t->resources._list.next(rc))
        if (r->amount > 0) out.add(r->name, static_cast<uint64_t>(r->amount));
    return out;
}
