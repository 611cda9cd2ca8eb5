/*
 * Turns the model's cursor-walked lists into values a caller can loop over; the nodes come back as
 * borrowed pointers, not copies.
 */
#include "cm/scheduler/StepNodes.h"

#include "cm/state/cmStep.h"
#include "coremz/model/Node.h"
#include "coremz/model/Task.h"

std::vector<Node *> nodes_of(cmStep *s) {
    std::vector<Node *> out;
    UiLink<Node> *cur = nullptr;
    for (Node *n = s->nodes._list.next(cur); n != nullptr; n = s->nodes._list.next(cur))
        out.push_back(n);
    return out;
}

ResourceReqList first_task_reqs(Node *node) {
    ResourceReqList out;
    if (node == nullptr) return out;
    UiLink<Task> *tc = nullptr;
    Task *t = node->tasks._list.next(tc);
    if (t == nullptr) return out;
    UiLink<ResourceReq> *rc = nullptr;
    // Amounts of zero or below are dropped before the cast, which would turn -1 into a huge
    // unsigned request.
    for (ResourceReq *r = t->resources._list.next(rc); r != nullptr;
         r = t->resources._list.next(rc))
        if (r->amount > 0) out.add(r->name, static_cast<uint64_t>(r->amount));
    return out;
}
