/*
 * Asks a schedd for the clusters it knows and turns the reply into a list of MzMCluster objects.
 * getObjs chooses between two ways: an order sent straight to the schedd, whose do_command reads
 * the answer off the connection, or, when MZ_CLUSTER_LIST leads to another cluster, a block of
 * bytes fetched by RemoteQueryAnswer. Both end in readAnswer, which must mirror writeAnswer record
 * by record. The objects belong to the order or to a local list until holdAnswer takes them over.
 */
#include "coremz/api/MzMClusterQuery.h"

#include <cstdlib>
#include <string>

#include "coremz/api/RemoteQueryAnswer.h"

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// Owns the clusters read until getObjs swaps them out; the parameters are held by reference and
// must outlive the order.
class MClusterOrder : public WaitedOrder {
  public:
    explicit MClusterOrder(QueryParms &p)
        : WaitedOrder(MZ_CMD_QUERY_MCLUSTER, KIND_SCHEDD), _p(p) {}
    ~MClusterOrder() override {
        for (Element *e : objs) Element::discard(e);
    }
    void do_command() override {
        _ran = true;
        MzStream &s = *_stream;
        s.encode();
        if (!_p.route(s) || !s.endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        answered = MzQueryMClusters::readAnswer(s, s.remoteVersion() > 131, objs, version);
        if (!answered) _result = 0;
    }
    bool answered = false;
    std::vector<Element *> objs;
    string version;

  private:
    QueryParms &_p;
};

}  // namespace

MzQueryMClusters::MzQueryMClusters() : MzQuery(MCLUSTERS, MZ_CMD_QUERY_MCLUSTER) {}

bool MzQueryMClusters::acceptsObject(Element *e) const {
    return dynamic_cast<MzMCluster *>(e) != nullptr;
}

// Writes the count in a record of its own, then the clusters and the version line in a second one.
// A count of 0 ends the answer after the first record, so readAnswer must not look for a version
// line then.
bool MzQueryMClusters::writeAnswer(MzStream &s, const std::vector<Element *> &objs,
                                   const string &version) {
    s.encode();
    int count = int(objs.size());
    bool ok = s.route(count) && s.endofrecord(1);
    for (Element *e : objs) ok = ok && Element::route_encode(s, e);
    string v = version;
    if (count > 0) ok = ok && s.route(v) && s.endofrecord(1);
    return ok;
}

bool MzQueryMClusters::readAnswer(MzStream &s, bool withVersion, std::vector<Element *> &objs,
                                  string &version, bool placed, int *countRead) {
    s.decode();
    int count = -1;
    // The short circuit matters: an answer in memory already stands at the count, and skipping a
    // record there would pass over it.
    bool ok = (placed || s.skiprecord()) && s.route(count);
    if (countRead != nullptr) *countRead = ok ? count : int(NO_COUNT);
    ok = ok && count >= 0;
    if (ok && count > 0) ok = s.skiprecord();
    for (int i = 0; ok && i < count; i++) {
        Element *e = nullptr;
        // The last cast also turns a null element into a failure, so the code after the test can
        // use e unchecked.
        ok = Element::route_decode(
                 s, e, [](int type) { return type == MZ_MCluster; },
                 [](Element *x) -> Element * { return dynamic_cast<MzMCluster *>(x); }) &&
             dynamic_cast<MzMCluster *>(e) != nullptr;
        if (!ok) {
            if (e) Element::discard(e);
            break;
        }
        // The first record is the answering schedd's own cluster.
        static_cast<MzMCluster *>(e)->local = i == 0 ? 1 : 0;
        objs.push_back(e);
    }
    if (ok && count > 0 && withVersion) ok = s.route(version);
    // A partial answer is not handed out: everything in objs is discarded, entries from before the
    // call included, so callers pass an empty list.
    if (!ok) {
        for (Element *e : objs) Element::discard(e);
        objs.clear();
    }
    return ok;
}

// Every failure returns null with *count at 0, a code in *err and the reason left pending in
// MzError. A count of 0 with *err at 0 is an empty answer.
Element *MzQueryMClusters::getObjs(int daemon, const char *host, int *count, int *err) {
    freeObjs();
    _version = "";
    int dummy_count = 0, dummy_err = 0;
    if (count == nullptr) count = &dummy_count;
    if (err == nullptr) err = &dummy_err;
    *count = 0;
    *err = 0;
    const char *cmd = dprintf_command();
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        MzError::setPending(no_config);
        *err = MZQ_NO_CONFIG;
        return nullptr;
    }
    if (!servedBy(daemon)) {
        MzError::setPending(new MzError(0, MzError::ERROR, nullptr, 60, 32,
                                        "%1$s: The %2$s does not answer this kind of query.\n", cmd,
                                        daemon == MZ_CM ? "central manager" : "startd"));
        *err = MZQ_NOT_SERVED;
        return nullptr;
    }
    QueryParms p;
    p.flags = QueryParms::ALL;
    p.user_name = mzapi::invokingUser();
    string cluster = mzapi::otherCluster(getenv("MZ_CLUSTER_LIST"));
    if (!cluster.empty()) {
        // Another cluster's schedd answers through the schedds' link.
        std::string payload;
        MzError *why = nullptr;
        int rc =
            RemoteQueryAnswer::ask(MZ_CMD_QUERY_MCLUSTER, p, cluster.data(), host, payload, &why);
        std::vector<Element *> objs;
        if (rc == 0) {
            datum block = {payload.empty() ? nullptr : &payload[0], int(payload.size())};
            MzStream s(&block, 1);
            // There is no connection here to give a remote version, so the version line is taken
            // as present, as writeAnswer writes it.
            if (!readAnswer(s, true, objs, _version, true)) {
                rc = -3;
                why = new MzError(0, MzError::ERROR, nullptr, 60, 43,
                                  "%1$s: The answer of cluster %2$s could not be read.\n", cmd,
                                  cluster.data());
            }
        }
        if (rc != 0) {
            MzError::setPending(why);
            *err = rc;
            return nullptr;
        }
        *count = int(objs.size());
        return holdAnswer(objs);
    }
    string target = host != nullptr && *host ? string(host) : process->hostName();
    int port = process->scheddPort();
    RefHolder<MClusterOrder> order(new MClusterOrder(p), __PRETTY_FUNCTION__);
    run_order(target.data(), port, order.get());
    // An order that never ran had no connection; one that ran without an answer broke off or got
    // something unreadable, a negative count included.
    if (!order->ran() || !order->answered) {
        *err = !order->ran() ? MZQ_NO_CONNECTION : MZQ_BAD_REPLY;
        MzError::setPending(
            !order->ran()
                ? new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 34,
                              "%1$s: Cannot connect to the %2$s on %3$s (port %4$d).\n", cmd,
                              "schedd", target.data(), port)
                : new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 35,
                              "%1$s: The connection to the %2$s on %3$s failed while %4$s.\n", cmd,
                              "schedd", target.data(), "reading the answer"));
        return nullptr;
    }
    std::vector<Element *> objs;
    // The swap leaves the order's list empty; otherwise its destructor would discard clusters that
    // are handed out below.
    objs.swap(order->objs);
    _version = order->version;
    order.release();
    *count = int(objs.size());
    return holdAnswer(objs);
}
