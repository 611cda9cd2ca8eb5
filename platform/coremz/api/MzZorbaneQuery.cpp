#include "coremz/api/MzZorbaneQuery.h"

#include <cstdlib>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"

namespace {

// The request, then the answer: the integer 1 and the machine in its fast
// form in the next record, or the integer 0 alone.
class ZorbaneAnswerOrder : public WaitedOrder {
  public:
    explicit ZorbaneAnswerOrder(QueryParms &parms)
        : WaitedOrder(MZ_CMD_QUERY_ZORBANE, WaitedOrder::KIND_CM), _parms(parms) {}
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        MzStream &s = *_stream;
        answered = s.skiprecord() && s.route(status);
        if (answered && status == 1) {
            machine = new ZbMachine();
            // The answer is written in the current form whatever the
            // negotiator knows of this host (its daemons' version says
            // nothing of this command's): it is read in that form, with no
            // peer machine in the thread's record.
            Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
            Machine *was = record != nullptr ? record->current_machine : nullptr;
            if (record != nullptr) record->current_machine = nullptr;
            s.setRouteFlag(ROUTE_FLAG);
            answered = s.skiprecord() && machine->routeFastPath(s);
            s.setRouteFlag(0);
            if (record != nullptr) record->current_machine = was;
        }
        if (!answered) _result = 0;
    }
    ~ZorbaneAnswerOrder() override { delete machine; }
    enum { ROUTE_FLAG = 0x38000096 };
    bool answered = false;
    int status = 0;
    ZbMachine *machine = nullptr;

  private:
    QueryParms &_parms;
};

}  // namespace

MzQueryZorbane::MzQueryZorbane() : MzQuery(ZORBANE, MZ_CMD_QUERY_ZORBANE) {}

bool MzQueryZorbane::acceptsObject(Element *e) const {
    return dynamic_cast<ZbMachine *>(e) != nullptr;
}

Element *MzQueryZorbane::getObjs(int daemon, const char *host, int *count, int *err) {
    OrderQuery q;
    if (!startOrderQuery(q, daemon, host, count, err)) return nullptr;
    // Another cluster's negotiator answers through the schedds; a machine
    // it does not have is an empty answer there.
    string cluster = mzapi::otherCluster(getenv("MZ_CLUSTER_LIST"));
    if (!cluster.empty()) {
        Element *got = askCluster(cluster, daemon, nullptr, q.count, q.err, nullptr);
        if (got == nullptr && *q.err == MZQ_NONE_MATCHED)
            return q.fail(MZQ_NONE_MATCHED,
                          new MzError(0, MzError::ERROR, nullptr, 60, 38,
                                      "%1$s: The %2$s on %3$s has no Zorbane machine to show "
                                      "(Zorbane is not enabled or not active, or the request is "
                                      "not served).\n",
                                      q.cmd, "Miroz_negotiator", cluster.data()));
        return got;
    }
    QueryParms request(0);
    request.flags = parms().flags;
    request.partitions = parms().partitions;
    request.user_name = mzapi::invokingUser();
    RefHolder<ZorbaneAnswerOrder> order(new ZorbaneAnswerOrder(request), __PRETTY_FUNCTION__);
    run_order(q.target.data(), q.port, order.get());
    const bool ran = order->ran(), answered = order->answered;
    const int status = order->status;
    ZbMachine *machine = order->machine;
    order->machine = nullptr;
    order.release();
    if (!ran || !answered) {
        delete machine;
        return q.unanswered(ran);
    }
    if (status != 1) {
        delete machine;
        return q.fail(MZQ_NONE_MATCHED,
                      new MzError(0, MzError::ERROR, nullptr, 60, 38,
                                  "%1$s: The %2$s on %3$s has no Zorbane machine to show (Zorbane "
                                  "is not enabled or not active, or the request is not served).\n",
                                  q.cmd, "Miroz_negotiator", q.target.data()));
    }
    std::vector<Element *> objs{machine};
    return q.answer(objs);
}
