/*
 * Sends several terminate orders over one connection and keeps track of which ones the schedd has
 * answered. _orders holds a reference on each order and is guarded by _m, while settle, which
 * touches the step's list, runs outside that mutex. Sending closes the group to newcomers; orders
 * left without an answer stay in it for reInit to send again.
 */
#include "cm/outbound/JobTerminateGroup.h"

#include "cm/outbound/JobTerminateCommand.h"
#include "cm/outbound/ScheddOrderRetry.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"

namespace {
const char *const GROUP_LABEL = "JobTerminateGroup";
}  // namespace

JobTerminateGroup::JobTerminateGroup(JobTerminateCommand *first)
    : OutboundTransAction(MZ_CMD_JOB_TERMINATE, MZ_SOCKET_STREAM) {
    if (first != nullptr) take(first);
}

JobTerminateGroup::~JobTerminateGroup() {
    std::vector<JobTerminateCommand *> left;
    {
        std::lock_guard<std::mutex> l(_m);
        left.swap(_orders);
    }
    for (JobTerminateCommand *o : left) settle(o);
}

// The caller holds _m, except in the constructor, where no other thread knows the group yet.
void JobTerminateGroup::take(JobTerminateCommand *order) {
    order->get_ref(GROUP_LABEL);
    _orders.push_back(order);
}

bool JobTerminateGroup::add(JobTerminateCommand *order) {
    if (order == nullptr) return false;
    std::lock_guard<std::mutex> l(_m);
    if (_closed || _orders.size() >= MAX_ORDERS) return false;
    take(order);
    return true;
}

size_t JobTerminateGroup::size() {
    std::lock_guard<std::mutex> l(_m);
    return _orders.size();
}

void JobTerminateGroup::settle(JobTerminateCommand *order) {
    // The order leaves its step's list first, since rel_ref may drop the last reference and end
    // it.
    order->dequeued();
    order->rel_ref(GROUP_LABEL);
}

int JobTerminateGroup::executeCommand(MzStream *stream) {
    _stream = stream;
    _result = 1;
    std::vector<JobTerminateCommand *> live, purged;
    {
        std::lock_guard<std::mutex> l(_m);
        // Set in the same locked section that sorts the orders, so none can join after live has
        // been taken and be left out of the sending.
        _closed = true;
        for (JobTerminateCommand *o : _orders) (o->purged() ? purged : live).push_back(o);
        _orders = live;
    }
    for (JobTerminateCommand *o : purged) settle(o);
    // If all orders were purged there is nothing to send and the result is 1. A null stream gives
    // 0, and the live orders stay in the group.
    if (live.empty() || stream == nullptr) return _result = stream != nullptr;

    stream->setRouteFlag(routeFlag());
    stream->encode();
    for (size_t i = 0; i < live.size(); i++) {
        int code = MZ_CMD_JOB_TERMINATE;
        if (!stream->route(code) || !live[i]->writeOrder(stream, i + 1 == live.size()))
            return _result = 0;
    }
    // Answers carry no step id and are matched by position, so reading stops at the first failure.
    // With 5 orders and 3 answers, the first 3 are settled, 2 stay and the result is 0. A refused
    // order counts as answered.
    size_t answered = 0;
    while (answered < live.size() && live[answered]->readAnswer()) answered++;
    cmMachine *schedd = ScheddOrderRetry::destination(this, nullptr);
    for (size_t i = 0; i < answered; i++) {
        JobTerminateCommand *o = live[i];
        if (o->refused()) {
            cmStep *step = o->step();
            ScheddOrderRetry::decide(o, schedd, true, o->ack(), o->orderLabel(),
                                     step ? step->id() : string());
        }
    }
    {
        std::lock_guard<std::mutex> l(_m);
        _orders.erase(_orders.begin(), _orders.begin() + answered);
    }
    for (size_t i = 0; i < answered; i++) settle(live[i]);
    if (answered < live.size()) _result = 0;
    return _result;
}

int JobTerminateGroup::reInit(int retryCount) {
    _retry_count = retryCount;
    cmStep *first = nullptr;
    size_t left = 0;
    {
        std::lock_guard<std::mutex> l(_m);
        left = _orders.size();
        if (left > 0) first = _orders.front()->step();
    }
    if (left == 0) return 0;
    cmMachine *schedd =
        ScheddOrderRetry::destination(this, first ? first->_schedd_machine : nullptr);
    string what = first ? first->id() : string();
    if (left > 1) what += string(" and ") + string(int(left - 1)) + " more steps";
    // Refusals were dealt with in executeCommand, so what is left here failed on the way: hence
    // false and -1. With 3 orders left the text is the first step's id and " and 2 more steps".
    return ScheddOrderRetry::decide(this, schedd, false, -1, "JOB_TERMINATE", what);
}

void JobTerminateGroup::cancel() {
    std::vector<JobTerminateCommand *> left;
    {
        std::lock_guard<std::mutex> l(_m);
        _closed = true;
        left.swap(_orders);
    }
    for (JobTerminateCommand *o : left) {
        o->cancel();
        settle(o);
    }
}
