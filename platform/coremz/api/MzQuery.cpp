#include "coremz/api/MzQuery.h"

#include "coremz/api/MzMClusterQuery.h"
#include "coremz/api/ApiClient.h"
#include "coremz/api/MzClassQuery.h"
#include "coremz/api/MzFairShare.h"
#include "coremz/api/MzJobData.h"
#include "coremz/api/MzZorbaneQuery.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Reservation.h"
#include "coremz/model/TesselStat.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// Route levels: a library client to the central manager, a schedd or a
// startd.
constexpr int KIND_SCHEDD = WaitedOrder::KIND_SCHEDD, KIND_CM = WaitedOrder::KIND_CM,
              KIND_STARTD = WaitedOrder::KIND_STARTD;

// The most objects one answer may hold; a longer answer is refused.
enum { MAX_ANSWER_OBJECTS = 1000000 };

const char *daemon_name(int daemon) {
    switch (daemon) {
        case MZ_CM:
            return "Miroz_negotiator";
        case MZ_SCHEDD:
            return "Miroz_schedd";
        case MZ_STARTD:
            return "Miroz_startd";
    }
    return "(no daemon)";
}

// The query on the queue to the daemon, tried once; the caller sleeps
// until it has left the queue. The answer is read whole before anything is
// handed out: on any failure the objects read so far are freed.
class QueryOrder : public WaitedOrder {
  public:
    QueryOrder(int code, int lower, QueryParms &parms, Element::Filter accept, bool counted = false)
        : WaitedOrder(code, lower), _parms(parms), _accept(accept), _counted(counted) {}
    ~QueryOrder() override {
        drop();
        for (Element *e : _ready) Element::discard(e);
        for (Element *e : _spent) Element::discard(e);
    }

    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            broke_while = "sending the request";
            return;
        }
        _stream->decode();
        if (!_stream->skiprecord()) {
            _result = 0;
            broke_while = "waiting for the answer";
            return;
        }
        if (_counted) {
            read_counted();
            return;
        }
        // Objects, then the ending integer.
        while (true) {
            Element *e = nullptr;
            if (!Element::route_decode(*_stream, e, _accept)) {
                // The not-built answer is a bare -1: no element type.
                bad_reply = true;
                break;
            }
            if (e == nullptr) {
                bad_reply = true;
                break;
            }
            if (e->type() == MZ_IntegerElement) {
                int v = 0;
                e->to_int(v);
                Element::discard(e);
                ending = v;
                break;
            }
            if (_accept(e) == nullptr || _received >= size_t(MAX_ANSWER_OBJECTS)) {
                Element::discard(e);
                bad_reply = true;
                break;
            }
            _received++;
            if (_streaming) {
                // The waiter is woken for a batch, not for each object (a
                // wake per machine cost more than the machine's block on a
                // busy host); the order's end wakes it for the rest.
                std::vector<Element *> spent;
                {
                    std::lock_guard<std::mutex> l(_sm);
                    _ready.push_back(e);
                    if (_ready.size() >= HAND_OUT_BATCH) _scv.notify_one();
                    spent.swap(_spent);
                }
                for (Element *s : spent) Element::discard(s);
            } else {
                objs.push_back(e);
            }
        }
        if (bad_reply) {
            drop();
            _result = 0;
        }
    }

    // Objects are handed to the waiter as they are read (hand_out), not
    // kept to the end.
    void stream() { _streaming = true; }
    enum { HAND_OUT_BATCH = 64 };
    // Gives each object read to take, on the calling thread, as it arrives,
    // until the order has left the queue; the objects are take's. The
    // count handed out.
    size_t hand_out(const std::function<void(Element *)> &take) {
        size_t n = 0;
        for (;;) {
            std::vector<Element *> batch;
            bool left = false;
            {
                std::unique_lock<std::mutex> l(_sm);
                _scv.wait(l, [&] { return !_ready.empty() || _left; });
                batch.swap(_ready);
                left = _left;
            }
            for (Element *e : batch) {
                n++;
                take(e);
            }
            if (left && batch.empty()) return n;
        }
    }
    // An object handed out and given back, freed by the reader.
    void give_back(Element *e) {
        std::lock_guard<std::mutex> l(_sm);
        _spent.push_back(e);
    }
    void dequeued() override {
        WaitedOrder::dequeued();
        std::lock_guard<std::mutex> l(_sm);
        _left = true;
        _scv.notify_all();
    }

    // Hands the objects over.
    std::vector<Element *> take() {
        std::vector<Element *> out;
        out.swap(objs);
        return out;
    }

    bool bad_reply = false;
    int ending = -1;
    string broke_while;
    std::vector<Element *> objs;

  private:
    // The count and the end of its record, then that many objects.
    void read_counted() {
        int count = -1;
        bad_reply = !_stream->route(count) || count < 0 || count > MAX_ANSWER_OBJECTS ||
                    (count > 0 && !_stream->skiprecord());
        for (int i = 0; i < count && !bad_reply; i++) {
            Element *e = nullptr;
            if (!Element::route_decode(*_stream, e, _accept) || e == nullptr ||
                _accept(e) == nullptr) {
                if (e != nullptr) Element::discard(e);
                bad_reply = true;
                break;
            }
            objs.push_back(e);
        }
        ending = 0;
        if (bad_reply) {
            drop();
            _result = 0;
        }
    }
    void drop() {
        for (Element *e : objs) Element::discard(e);
        objs.clear();
    }
    bool _streaming = false;
    size_t _received = 0;
    // Read and not handed out yet (streaming), and whether the order has
    // left the queue; under _sm.
    std::mutex _sm;
    std::vector<Element *> _spent;  // given back, not freed yet; under _sm
    std::condition_variable _scv;
    std::vector<Element *> _ready;
    bool _left = false;
    QueryParms &_parms;
    Element::Filter _accept;
    bool _counted;
};

Element *accept_job(Element *e) { return dynamic_cast<Job *>(e); }
Element *accept_machine(Element *e) { return dynamic_cast<MzMachine *>(e); }
Element *accept_tessel(Element *e) { return dynamic_cast<TesselStat *>(e); }
Element *accept_cluster(Element *e) { return dynamic_cast<MzCluster *>(e); }
Element *accept_reservation(Element *e) { return dynamic_cast<Reservation *>(e); }

// Texts of a null-terminated list, appended to v.
void append_list(Vector<string> &v, char **list) {
    for (int i = 0; list[i] != nullptr; i++) v.insert(string(list[i]));
}

}  // namespace

MzQuery::MzQuery(int kind, int code) : _kind(kind), _code(code) {
    ApiProcess::create(1);
    _parms.command_type = 0;
}

MzQuery::~MzQuery() { freeObjs(); }

int MzQuery::setRequest(int flags, char **list, int filter, int commandType) {
    static const struct {
        int flag;
        Vector<string> QueryParms::*list;
    } lists[] = {
        {QUERY_JOBID, &QueryParms::jobs},
        {QUERY_STEPID, &QueryParms::steps},
        {QUERY_USER, &QueryParms::users},
        {QUERY_GROUP, &QueryParms::groups},
        {QUERY_CLASS, &QueryParms::classes},
        {QUERY_HOST, &QueryParms::hosts},
        {QUERY_RESERVATION_ID, &QueryParms::reservations},
    };
    if (flags == QUERY_ALL) {
        // Everything: the selections made before no longer apply.
        _parms.flags = QUERY_ALL;
        for (auto &l : lists) (_parms.*(l.list)).clear();
        _filter = filter;
        _parms.command_type = commandType;
        return 0;
    }
    if (_kind == ZORBANE && (flags == QUERY_ZB_BASE_PARTITIONS || flags == QUERY_ZB_PARTITIONS)) {
        // One selection at a time, with its ids ("all" for every one).
        if (list == nullptr) return -1;
        _parms.flags = flags;
        _parms.partitions.clear();
        append_list(_parms.partitions, list);
        _filter = filter;
        _parms.command_type = commandType;
        return 0;
    }
    if (flags == QUERY_TOP_DOG) {
        _parms.flags = (_parms.flags & ~QUERY_ALL) | QUERY_TOP_DOG;
        _filter = filter;
        return 0;
    }
    for (auto &l : lists) {
        if (flags != l.flag) continue;
        if (list == nullptr) return -1;
        _parms.flags = (_parms.flags & ~QUERY_ALL) | flags;
        append_list(_parms.*(l.list), list);
        _filter = filter;
        _parms.command_type = commandType;
        return 0;
    }
    return -1;
}

void MzQuery::setFields(const std::vector<int> &numbers) {
    _parms.fields.clear();
    for (int n : numbers) _parms.fields.insert(n);
}

int MzQuery::fail(int code, MzError *why) {
    MzError::setPending(why);
    return code;
}

Element *MzQuery::getObjs(int daemon, const char *host, int *count, int *err) {
    return ask(daemon, host, count, err, nullptr);
}

void MzQuery::release(Element *e) {
    if (e == nullptr) return;
    if (_give_back)
        _give_back(e);
    else
        Element::discard(e);
}

int MzQuery::getObjsEach(int daemon, const char *host, const std::function<void(Element *)> &take,
                         int *err) {
    int count = 0;
    ask(daemon, host, &count, err, &take);
    return count;
}

Element *MzQuery::ask(int daemon, const char *host, int *count, int *err,
                      const std::function<void(Element *)> *take) {
    freeObjs();
    int dummy_count = 0, dummy_err = 0;
    if (count == nullptr) count = &dummy_count;
    if (err == nullptr) err = &dummy_err;
    *count = 0;
    const char *cmd = dprintf_command();
    const char *dname = daemon_name(daemon);

    if (_parms.flags == 0) {
        *err = fail(MZQ_BAD_REQUEST,
                    new MzError(0, MzError::ERROR, nullptr, 60, 30,
                                "%1$s: The query has no selection; nothing was sent.\n", cmd));
        return nullptr;
    }
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        *err = fail(MZQ_NO_CONFIG, no_config);
        return nullptr;
    }
    string cluster = mzapi::otherCluster(getenv("MZ_CLUSTER_LIST"));
    if (!cluster.empty() && (_kind == MACHINES || _kind == CLUSTERS || _kind == JOBS))
        return askCluster(cluster, daemon, host, count, err, take);
    if (!cluster.empty()) {
        *err = fail(MZQ_OTHER_CLUSTER,
                    new MzError(0, MzError::ERROR, nullptr, 60, 31,
                                "%1$s: MZ_CLUSTER_LIST names the cluster %2$s; queries of "
                                "other clusters are not available.\n",
                                cmd, cluster.data()));
        return nullptr;
    }
    if (!servedBy(daemon)) {
        *err =
            fail(MZQ_NOT_SERVED,
                 new MzError(0, MzError::ERROR, nullptr, 60, 32,
                             "%1$s: The %2$s does not answer this kind of query.\n", cmd, dname));
        return nullptr;
    }

    string target;
    int port = 0, lower = KIND_CM;
    switch (daemon) {
        case MZ_CM:
            target = host != nullptr && *host ? string(host) : process->cmHostName();
            port = process->negotiatorPort();
            lower = KIND_CM;
            break;
        case MZ_SCHEDD:
            target = host != nullptr && *host ? string(host) : process->hostName();
            port = process->scheddPort();
            lower = KIND_SCHEDD;
            break;
        default:
            target = host != nullptr && *host ? string(host) : process->hostName();
            port = process->startdPort();
            lower = KIND_STARTD;
            break;
    }
    if (target.empty()) {
        *err = fail(MZQ_NO_CONNECTION,
                    new MzError(0, MzError::ERROR, nullptr, 60, 33,
                                "%1$s: No host is configured for the %2$s.\n", cmd, dname));
        return nullptr;
    }
    // Informative only: the daemon takes the requester from the
    // connection's credential.
    _parms.user_name = mzapi::invokingUser();
    Element::Filter accept = _kind == MACHINES       ? accept_machine
                             : _kind == TESSELSTAT   ? accept_tessel
                             : _kind == CLUSTERS     ? accept_cluster
                             : _kind == RESERVATIONS ? accept_reservation
                                                     : accept_job;

    RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
        new MachineQueue(target.data(), port, MZ_SOCKET_STREAM), __PRETTY_FUNCTION__);
    RefHolder<QueryOrder> order(new QueryOrder(_code, lower, _parms, accept, _kind == RESERVATIONS),
                                __PRETTY_FUNCTION__);
    if (take != nullptr) order->stream();
    queue->enQueue(order.get(), nullptr);
    // Handing out waits for the order's end too.
    order->dropIfNoThread();
    if (take != nullptr) _give_back = [o = order.get()](Element *e) { o->give_back(e); };
    size_t handed = take != nullptr ? order->hand_out(*take) : 0;
    _give_back = nullptr;
    order->wait();
    // Let the batch end before the queue goes.
    queue->waitIdle(5000);
    queue.release();

    int code = 0;
    MzError *why = nullptr;
    if (!order->ran()) {
        code = MZQ_NO_CONNECTION;
        why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 34,
                          "%1$s: Cannot connect to the %2$s on %3$s (port %4$d).\n", cmd, dname,
                          target.data(), port);
    } else if (!order->broke_while.empty()) {
        code = MZQ_NO_CONNECTION;
        why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 35,
                          "%1$s: The connection to the %2$s on %3$s failed while %4$s.\n", cmd,
                          dname, target.data(), order->broke_while.data());
    } else if (order->bad_reply) {
        code = MZQ_BAD_REPLY;
        why = new MzError(0, MzError::ERROR, nullptr, 60, 36,
                          "%1$s: The answer of the %2$s on %3$s could not be read; it may not "
                          "serve this kind of query.\n",
                          cmd, dname, target.data());
    } else if (_kind == TESSELSTAT && order->ending == MZQ_NOT_AUTHORISED) {
        code = MZQ_NOT_AUTHORISED;
        why =
            new MzError(0, MzError::ERROR, nullptr, 60, 38,
                        "%1$s: The %2$s on %3$s refused the request.\n", cmd, dname, target.data());
    } else {
        _objs = order->take();
    }
    int ending = order->ending;
    order.release();
    if (code != 0) {
        *err = fail(code, why);
        return nullptr;
    }
    *count = take != nullptr ? int(handed) : int(_objs.size());
    if (take != nullptr) {
        *err = handed == 0 ? MZQ_NONE_MATCHED : 0;
        return nullptr;
    }
    if (_kind == TESSELSTAT && ending > 0) {
        // A startd's own answer: no figures for this reason.
        freeObjs();
        *count = 0;
        *err = ending;
        return nullptr;
    }
    if (_objs.empty()) {
        *err = MZQ_NONE_MATCHED;
        return nullptr;
    }
    *err = 0;
    _next = 1;
    return _objs[0];
}

Element *MzQuery::holdAnswer(std::vector<Element *> &objs) {
    freeObjs();
    _objs.swap(objs);
    _next = _objs.empty() ? 0 : 1;
    return _objs.empty() ? nullptr : _objs[0];
}

Element *MzQuery::OrderQuery::fail(int code, MzError *why) {
    MzError::setPending(why);
    *err = code;
    return nullptr;
}

Element *MzQuery::OrderQuery::unanswered(bool ran) {
    if (!ran)
        return fail(MZQ_NO_CONNECTION,
                    new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 34,
                                "%1$s: Cannot connect to the %2$s on %3$s (port %4$d).\n", cmd,
                                "Miroz_negotiator", target.data(), port));
    return fail(MZQ_BAD_REPLY, new MzError(0, MzError::ERROR, nullptr, 60, 36,
                                           "%1$s: The answer of the %2$s on %3$s could not be "
                                           "read; it may not serve this kind of query.\n",
                                           cmd, "Miroz_negotiator", target.data()));
}

Element *MzQuery::OrderQuery::answer(std::vector<Element *> &objs) {
    *count = int(objs.size());
    *err = 0;
    return query->holdAnswer(objs);
}

bool MzQuery::startOrderQuery(OrderQuery &q, int daemon, const char *host, int *count, int *err,
                              const char *refusing,
                              const std::function<bool(OrderQuery &)> &extra) {
    q.query = this;
    q.count = count != nullptr ? count : &q.own_count;
    q.err = err != nullptr ? err : &q.own_err;
    *q.count = 0;
    std::vector<Element *> none;
    holdAnswer(none);
    q.cmd = dprintf_command();
    if (parms().flags == 0) {
        q.fail(MZQ_BAD_REQUEST,
               new MzError(0, MzError::ERROR, nullptr, 60, 30,
                           "%1$s: The query has no selection; nothing was sent.\n", q.cmd));
        return false;
    }
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        q.fail(MZQ_NO_CONFIG, no_config);
        return false;
    }
    if (extra && !extra(q)) return false;
    if (!servedBy(daemon)) {
        if (refusing == nullptr) refusing = daemon == MZ_SCHEDD ? "Miroz_schedd" : "Miroz_startd";
        q.fail(MZQ_NOT_SERVED, new MzError(0, MzError::ERROR, nullptr, 60, 32,
                                           "%1$s: The %2$s does not answer this kind of query.\n",
                                           q.cmd, refusing));
        return false;
    }
    q.target = host != nullptr && *host ? string(host) : process->cmHostName();
    q.port = process->negotiatorPort();
    return true;
}

Element *MzQuery::nextObj() { return _next < _objs.size() ? _objs[_next++] : nullptr; }

void MzQuery::freeObjs() {
    for (Element *e : _objs) Element::discard(e);
    _objs.clear();
    _next = 0;
}

MzQueryJobs::MzQueryJobs() : MzQuery(JOBS, MZ_CMD_QUERY_JOBS) {}
bool MzQueryJobs::acceptsObject(Element *e) const { return accept_job(e) != nullptr; }

MzQueryMachines::MzQueryMachines() : MzQuery(MACHINES, MZ_CMD_QUERY_MACHINES) {}
bool MzQueryMachines::acceptsObject(Element *e) const { return accept_machine(e) != nullptr; }

MzQueryClusters::MzQueryClusters() : MzQuery(CLUSTERS, MZ_CMD_QUERY_CLUSTERS) {}
bool MzQueryClusters::acceptsObject(Element *e) const { return accept_cluster(e) != nullptr; }

MzQueryReservations::MzQueryReservations() : MzQuery(RESERVATIONS, MZ_CMD_QUERY_RESERVATIONS) {}
bool MzQueryReservations::acceptsObject(Element *e) const {
    return accept_reservation(e) != nullptr;
}

MzQueryTesselStat::MzQueryTesselStat() : MzQuery(TESSELSTAT, MZ_CMD_QUERY_TESSEL_STAT) {}
bool MzQueryTesselStat::acceptsObject(Element *e) const { return accept_tessel(e) != nullptr; }

// ------------------------------------------------------------ C interface

void *mz_query(int kind) {
    switch (kind) {
        case JOBS:
            return new MzQueryJobs();
        case MACHINES:
            return new MzQueryMachines();
        case CLUSTERS:
            return new MzQueryClusters();
        case TESSELSTAT:
            return new MzQueryTesselStat();
        case CLASSES:
            return new MzQueryClasses();
        case FAIRSHARE:
            return new MzQueryFairShare();
        case RESERVATIONS:
            return new MzQueryReservations();
        case ZORBANE:
            return new MzQueryZorbane();
        case MCLUSTERS:
            return new MzQueryMClusters();
    }
    MzError::setPending(new MzError(0, MzError::ERROR, nullptr, 60, 37,
                                    "%1$s: Queries of kind %2$d are not available.\n",
                                    dprintf_command(), kind));
    return nullptr;
}

int mz_set_request(void *query, int flags, char **list, int filter) {
    if (query == nullptr) return -1;
    return static_cast<MzQuery *>(query)->setRequest(flags, list, filter, 0);
}

void *mz_get_objs(void *query, int daemon, char *host, int *count, int *err) {
    if (query == nullptr) {
        if (count) *count = 0;
        if (err) *err = MZQ_BAD_REQUEST;
        return nullptr;
    }
    return static_cast<MzQuery *>(query)->getObjs(daemon, host, count, err);
}

void *mz_next_obj(void *query) {
    return query != nullptr ? static_cast<MzQuery *>(query)->nextObj() : nullptr;
}

int mz_free_objs(void *query) {
    if (query == nullptr) return -1;
    static_cast<MzQuery *>(query)->freeObjs();
    return 0;
}

int mz_deallocate(void *query) {
    if (query == nullptr) return -1;
    delete static_cast<MzQuery *>(query);
    return 0;
}

int mz_get_data(void *object, int field, void *result) {
    if (object == nullptr || result == nullptr) return -1;
    int placed = 0;
    if (mz_job_data(object, field, result, &placed)) return placed;
    Context *c = dynamic_cast<Context *>(static_cast<Element *>(object));
    if (c == nullptr) return -1;
    Element *e = c->fetch(MZ_Specification(field));
    if (e == nullptr) return -1;
    int rc = 0;
    switch (e->type()) {
        case MZ_IntegerElement: {
            int v = 0;
            rc = e->to_int(v) ? 0 : -1;
            if (rc == 0) *static_cast<int *>(result) = v;
            break;
        }
        case MZ_Int64Element: {
            long v = 0;
            rc = e->to_int64(v) ? 0 : -1;
            if (rc == 0) *static_cast<int64_t *>(result) = v;
            break;
        }
        case MZ_FloatElement: {
            double v = 0;
            rc = e->to_float(v) ? 0 : -1;
            if (rc == 0) *static_cast<double *>(result) = v;
            break;
        }
        case MZ_StringElement: {
            string v;
            e->to_string(v);
            char *copy = strdup(v.data());
            if (copy == nullptr)
                rc = -1;
            else
                *static_cast<char **>(result) = copy;
            break;
        }
        case MZ_ArrayElement: {
            ArrayElement *a = static_cast<ArrayElement *>(e);
            if (a->member_type == MZ_IntegerElement) {
                // Numbers: a malloc'd array of ints (at least one element).
                std::vector<int> values;
                a->ints(values);
                int *out = static_cast<int *>(calloc(values.size() + 1, sizeof(int)));
                if (out == nullptr) {
                    rc = -1;
                    break;
                }
                for (size_t i = 0; i < values.size(); i++) out[i] = values[i];
                *static_cast<int **>(result) = out;
                break;
            }
            std::vector<string> texts;
            a->texts(texts);
            char **list = static_cast<char **>(calloc(texts.size() + 1, sizeof(char *)));
            if (list == nullptr) {
                rc = -1;
                break;
            }
            for (size_t i = 0; i < texts.size(); i++) {
                list[i] = strdup(texts[i].data());
                if (list[i] == nullptr) {
                    for (size_t j = 0; j < i; j++) free(list[j]);
                    free(list);
                    list = nullptr;
                    rc = -1;
                    break;
                }
            }
            if (list != nullptr) *static_cast<char ***>(result) = list;
            break;
        }
        default:
            // An object of the answer: handed out as it is.
            if (dynamic_cast<Context *>(e) != nullptr) {
                *static_cast<void **>(result) = e;
                return 0;
            }
            rc = -1;
    }
    e->deallocate();
    return rc;
}
