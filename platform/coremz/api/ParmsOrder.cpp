#include "coremz/api/ParmsOrder.h"

#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"

void run_order(const char *host, int port, WaitedOrder *order, int io_timeout_ms) {
    RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
        new MachineQueue(host, port, MZ_SOCKET_STREAM), __PRETTY_FUNCTION__);
    if (io_timeout_ms > 0) queue->setTimeout(io_timeout_ms);
    queue->enQueue(order, nullptr);
    order->wait();
    // Let the batch end before the queue goes.
    queue->waitIdle(5000);
}

void run_order_here(const char *host, int port, WaitedOrder *order, int io_timeout_ms) {
    RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
        new MachineQueue(host, port, MZ_SOCKET_STREAM, MachineQueue::CALLER), __PRETTY_FUNCTION__);
    if (io_timeout_ms > 0) queue->setTimeout(io_timeout_ms);
    queue->enQueue(order, nullptr);
    {
        ControlGiveUp give_up;
        queue->sendHere();
    }
    order->wait();
}
