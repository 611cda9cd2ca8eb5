#include "coremz/api/ParmsOrder.h"

#include "coremz/net/MachineQueue.h"

void run_order(const char *host, int port, WaitedOrder *order) {
    MachineQueue *queue = new MachineQueue(host, port, MZ_SOCKET_STREAM);
    queue->enQueue(order, nullptr);
    order->wait();
    // Let the batch end before the queue goes.
    queue->waitIdle(5000);
    queue->rel_ref(__PRETTY_FUNCTION__);
}
