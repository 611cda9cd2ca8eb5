#include "coremz/api/MzZorbaneQuery.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Machine.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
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
    int dummy_count = 0, dummy_err = 0;
    if (count == nullptr) count = &dummy_count;
    if (err == nullptr) err = &dummy_err;
    *count = 0;
    std::vector<Element *> none;
    holdAnswer(none);
    const char *cmd = dprintf_command();
    auto failed = [&](int code, MzError *why) -> Element * {
        MzError::setPending(why);
        *err = code;
        return nullptr;
    };
    if (parms().flags == 0)
        return failed(MZQ_BAD_REQUEST,
                      new MzError(0, MzError::ERROR, nullptr, 60, 30,
                                  "%1$s: The query has no selection; nothing was sent.\n", cmd));
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) return failed(MZQ_NO_CONFIG, no_config);
    if (!servedBy(daemon))
        return failed(MZQ_NOT_SERVED,
                      new MzError(0, MzError::ERROR, nullptr, 60, 32,
                                  "%1$s: The %2$s does not answer this kind of query.\n", cmd,
                                  daemon == MZ_SCHEDD ? "Miroz_schedd" : "Miroz_startd"));
    string target = host != nullptr && *host ? string(host) : process->cmHostName();
    const int port = process->negotiatorPort();
    QueryParms request(0);
    request.flags = parms().flags;
    request.partitions = parms().partitions;
    request.user_name = mzapi::invokingUser();
    ZorbaneAnswerOrder *order = new ZorbaneAnswerOrder(request);
    order->get_ref(__PRETTY_FUNCTION__);
    run_order(target.data(), port, order);
    const bool ran = order->ran(), answered = order->answered;
    const int status = order->status;
    ZbMachine *machine = order->machine;
    order->machine = nullptr;
    order->rel_ref(__PRETTY_FUNCTION__);
    if (!ran)
        return failed(MZQ_NO_CONNECTION,
                      new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 34,
                                  "%1$s: Cannot connect to the %2$s on %3$s (port %4$d).\n", cmd,
                                  "Miroz_negotiator", target.data(), port));
    if (!answered) {
        delete machine;
        return failed(MZQ_BAD_REPLY,
                      new MzError(0, MzError::ERROR, nullptr, 60, 36,
                                  "%1$s: The answer of the %2$s on %3$s could not be read; it "
                                  "may not serve this kind of query.\n",
                                  cmd, "Miroz_negotiator", target.data()));
    }
    if (status != 1) {
        delete machine;
        return failed(MZQ_NONE_MATCHED,
                      new MzError(0, MzError::ERROR, nullptr, 60, 38,
                                  "%1$s: The %2$s on %3$s has no Zorbane machine to show (Zorbane "
                                  "is not enabled or not active, or the request is not served).\n",
                                  cmd, "Miroz_negotiator", target.data()));
    }
    std::vector<Element *> objs{machine};
    *count = 1;
    *err = 0;
    return holdAnswer(objs);
}
