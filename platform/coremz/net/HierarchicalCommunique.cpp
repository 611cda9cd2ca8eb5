/*
 * Carries one payload to many machines and gathers the failures into one report. rootSend queues a
 * transaction per destination; each routes the message with its own index, reads the answer and
 * ends in sendEnded, which counts down and reports when the count reaches zero. The encoded
 * payload block is shared by the sends under _frozen_mutex, while _m guards the count and the
 * failure list. References held by the transactions and the report thread keep the message alive
 * after the caller lets go. The same route functions decode on the receiving side.
 */
#include "coremz/net/HierarchicalCommunique.h"

#include <cstdlib>

#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

bool payload_type(int type) { return HierarchicalCommunique::isPayloadType(type); }

// Reads a count and checks it against its bound before anything is made.
int route_count(MzStream &s, int &n, int bound) {
    // The bound is tested for decoded counts, before the caller loops on them: with a bound of
    // 8192, a count of 8193 or -1 stops the decoding.
    if (!s.route(n)) return 0;
    if (s.isDecoding() && (n < 0 || n > bound)) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: a count of %d is outside 0 to %d.\n", n, bound);
        return 0;
    }
    return 1;
}

// A machine name, at most MAX_NAME bytes when read.
int route_name(MzStream &s, string &name) {
    // The stream's own limit is put back even when routing fails, because later items on the same
    // stream have other bounds.
    uint32_t saved = s.maxItemSize();
    if (s.isDecoding()) s.setMaxItemSize(HierarchicalCommunique::MAX_NAME);
    int ok = s.route(name);
    s.setMaxItemSize(saved);
    return ok;
}

// The payload block, at most MAX_PAYLOAD bytes when read.
int route_block(MzStream &s, datum &block) {
    uint32_t saved = s.maxItemSize();
    if (s.isDecoding()) s.setMaxItemSize(HierarchicalCommunique::MAX_PAYLOAD);
    int ok = s.route(block);
    s.setMaxItemSize(saved);
    return ok;
}

}  // namespace

HierarchicalCommunique::HierarchicalCommunique(int originKind, int destinationKind, int startOrder)
    : _origin_kind(originKind), _destination_kind(destinationKind), _start_order(startOrder) {}

HierarchicalCommunique::~HierarchicalCommunique() {
    // Goes through the setter so the payload gets its destroy() and loses the message's reference
    // in the same way as when it is replaced.
    data(nullptr);
    free(_frozen.dptr);
}

uint32_t HierarchicalCommunique::routeFlag() const {
    // Origin kind in the top four bits, destination kind in the next four, the command code below:
    // kinds 2 and 4 with code 103 (0x67) give 0x24000067. The casts come before the shifts so that
    // a kind of 8 or more does not shift into a sign bit.
    return (uint32_t(_origin_kind & 0xf) << 28) | (uint32_t(_destination_kind & 0xf) << 24) |
           HIERARCHICAL_MESSAGE;
}

int HierarchicalCommunique::freeze() {
    std::lock_guard<std::mutex> l(_frozen_mutex);
    // A former block is dropped first, so a payload changed since then reaches the sends only by
    // another freeze(). If encoding fails the block stays null, and the next send tries to encode
    // again.
    free(_frozen.dptr);
    _frozen.dptr = nullptr;
    _frozen.dsize = 0;
    return encodePayload(_data, routeFlag(), _frozen);
}

int HierarchicalCommunique::get_ref(const char *) { return ++_refs; }

// The creator's reference is the initial 1. The call that brings the count to 0 deletes the
// message, so a caller must not touch it after giving back its own reference.
int HierarchicalCommunique::rel_ref(const char *) {
    int n = --_refs;
    if (n == 0) delete this;
    return n;
}

void HierarchicalCommunique::destination(const Vector<string> &list) {
    // Queued transactions name their destination by position in this list, so it must not be
    // replaced or cleared while sends are outstanding.
    _destinations.clear();
    for (int i = 0; i < list.size(); i++) _destinations.insert(list[i]);
}

void HierarchicalCommunique::addDestination(const string &name) { _destinations.insert(name); }

bool HierarchicalCommunique::isDestination(const string &name) const {
    for (int i = 0; i < _destinations.size(); i++)
        if (_destinations[i] == name) return true;
    return false;
}

void HierarchicalCommunique::data(HierarchicalData *payload) {
    // Without this test, setting the payload already held would call destroy() on it while the
    // message keeps using it.
    if (payload == _data) return;
    if (payload) payload->get_ref("void HierarchicalCommunique::data(HierarchicalData*)");
    if (_data) {
        _data->destroy();
        _data->rel_ref("void HierarchicalCommunique::data(HierarchicalData*)");
    }
    _data = payload;
}

bool HierarchicalCommunique::isPayloadType(int type) {
    return type == MZ_JobStartOrder || type == MZ_HierJobCmd || type == MZ_HierMasterPort;
}

int HierarchicalCommunique::encodePayload(HierarchicalData *payload, uint32_t routeFlag,
                                          datum &out) {
    out.dptr = nullptr;
    out.dsize = 0;
    if (!payload) return 0;
    MzStream s(&out, 0);
    s.setRouteFlag(routeFlag);
    // On success the caller owns the block and must free it. On failure any partly written block
    // is freed and out is null with size 0, so callers can test dptr alone.
    if (Element::route_encode(s, payload) && s.endofrecord(1)) return 1;
    free(out.dptr);
    out.dptr = nullptr;
    out.dsize = 0;
    return 0;
}

HierarchicalData *HierarchicalCommunique::decodePayload(datum &in, uint32_t routeFlag) {
    if (!in.dptr || in.dsize <= 0) return nullptr;
    MzStream s(&in, 1);
    s.setRouteFlag(routeFlag);
    Element *e = nullptr;
    // Two checks guard the type: the filter limits which type codes are accepted, and the cast
    // below confirms that the object really is a HierarchicalData. The input block stays the
    // caller's to free.
    if (!Element::route_decode(s, e, &payload_type, nullptr) || !e) return nullptr;
    HierarchicalData *d = dynamic_cast<HierarchicalData *>(e);
    if (!d) {
        Element::discard(e);
        return nullptr;
    }
    d->get_ref("HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    return d;
}

int HierarchicalCommunique::route(MzStream &s, int destinationIndex) {
    if (!s.route(_origin_kind) || !s.route(_destination_kind) || !route_name(s, _originator) ||
        !s.route(_start_order))
        return 0;
    if (s.isEncoding()) {
        // With an index, a destination is told of itself alone: for three machines and index 1,
        // the count is 1 and the second name follows. With -1, the count is 3 and all the names
        // follow.
        int n = destinationIndex >= 0 ? 1 : _destinations.size();
        if (!s.route(n)) return 0;
        for (int i = 0; i < _destinations.size(); i++) {
            if (destinationIndex >= 0 && i != destinationIndex) continue;
            string name = _destinations[i];
            if (!route_name(s, name)) return 0;
        }
        // The payload is encoded once, by the first send, for every
        // destination.
        std::lock_guard<std::mutex> l(_frozen_mutex);
        // The lock is held until the block is on the stream, so freeze() cannot free it meanwhile.
        // It also makes simultaneous first sends encode the payload once, with the others waiting.
        if (!_frozen.dptr && !encodePayload(_data, routeFlag(), _frozen)) return 0;
        // Copies just the pointer and size; the bytes still belong to _frozen and must not be
        // freed here.
        datum copy = _frozen;
        return s.route(copy);
    }
    int n = 0;
    if (!route_count(s, n, MAX_DESTINATIONS)) return 0;
    _destinations.clear();
    for (int i = 0; i < n; i++) {
        string name;
        if (!route_name(s, name)) return 0;
        _destinations.insert(name);
    }
    datum block{nullptr, 0};
    if (!route_block(s, block)) return 0;
    // The holder takes over the reference decodePayload gave and returns it on every path out.
    // data() below takes the message's own, so the payload outlives the holder.
    RefHolder<HierarchicalData> d = RefHolder<HierarchicalData>::adopt(
        decodePayload(block, s.routeFlag()),
        "HierarchicalData *HierarchicalCommunique::decodePayload(datum&, uint32_t)");
    free(block.dptr);
    if (!d) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: the payload from %s cannot be read.\n",
                 _originator.data());
        return 0;
    }
    data(d.get());
    return 1;
}

int HierarchicalCommunique::routeFailure(MzStream &s, Failures &failed,
                                         HierarchicalData *&payload) {
    if (s.isEncoding()) {
        int n = int(failed.size());
        if (!s.route(n)) return 0;
        for (auto &f : failed) {
            string name = f.first;
            int code = f.second;
            if (!route_name(s, name) || !s.route(code)) return 0;
        }
        datum block{nullptr, 0};
        // Encoded anew for each call and freed after it, unlike the shared block of the fan-out. A
        // null payload makes this fail.
        if (!encodePayload(payload, s.routeFlag(), block)) return 0;
        int ok = s.route(block);
        free(block.dptr);
        return ok;
    }
    // Cleared first, so payload is null after every failed decode. The failed list may then hold
    // the pairs read so far and should be ignored.
    payload = nullptr;
    failed.clear();
    int n = 0;
    if (!route_count(s, n, MAX_DESTINATIONS)) return 0;
    for (int i = 0; i < n; i++) {
        string name;
        int code = 0;
        if (!route_name(s, name) || !s.route(code)) return 0;
        failed.emplace_back(name, code);
    }
    datum block{nullptr, 0};
    if (!route_block(s, block)) return 0;
    payload = decodePayload(block, s.routeFlag());
    free(block.dptr);
    return payload ? 1 : 0;
}

int HierarchicalCommunique::rootSend(QueueFor queueFor, void *arg) {
    int n = _destinations.size();
    // Nothing has been counted or queued yet, so a 0 from here means that no report will follow.
    // The caller must hold its reference until this method returns, as all the transactions may
    // end and drop theirs during the loop.
    if (!_data || n == 0 || !queueFor) return 0;
    {
        std::lock_guard<std::mutex> l(_m);
        // One more than the sends: the report waits for the end of this loop.
        _outstanding = n + 1;
        // The count and the failure list belong to one fan-out, so a second rootSend must wait
        // until the first has ended.
        _failed.clear();
    }
    for (int i = 0; i < n; i++) {
        string name = _destinations[i];
        RefHolder<MachineQueue> q = RefHolder<MachineQueue>::adopt(
            queueFor(name, arg), "int HierarchicalCommunique::rootSend(QueueFor, void*)");
        if (!q) {
            dprintfx(D_ALWAYS, "HierarchicalCommunique: no queue for the destination %s.\n",
                     name.data());
            // Counts as an ended send, so the total still comes out. It cannot trigger the report
            // here, because the extra one is still outstanding.
            sendEnded(name, HierarchicalData::HIC_NO_ADDRESS, false);
            continue;
        }
        HierarchicalMessageOutboundTransaction *tx =
            new HierarchicalMessageOutboundTransaction(this, i);
        q->enQueue(tx, nullptr);
    }
    // The caller may hold locks the payload's report takes: a report that
    // is due now runs on a thread of its own.
    sendEnded(string(), 0, true);
    // Says that the fan-out was started, not that anything arrived: the result is 1 even if no
    // destination had a queue.
    return 1;
}

void HierarchicalCommunique::report_thread(void *arg) {
    HierarchicalCommunique *c = static_cast<HierarchicalCommunique *>(arg);
    Failures report;
    {
        std::lock_guard<std::mutex> l(c->_m);
        // The list is taken out under the lock and reported without it, so the payload's code
        // never runs while _m is held.
        report.swap(c->_failed);
    }
    c->report(report);
    // Gives back the reference sendEnded took for this thread; it may be the last one, so c must
    // not be used afterwards.
    c->rel_ref("HierarchicalCommunique::report_thread");
}

void HierarchicalCommunique::report(const Failures &failed) {
    if (failed.empty() || !_data) return;
    dprintfx(D_HIERARCHICAL, "HierarchicalCommunique: %d of %d destinations failed for %s.\n",
             int(failed.size()), _destinations.size(), _data->type_name());
    _data->reportFailures(failed);
}

void HierarchicalCommunique::sendEnded(const string &machine, int error, bool root) {
    Failures report_now;
    {
        std::lock_guard<std::mutex> l(_m);
        if (error) _failed.emplace_back(machine, error);
        // With two destinations the count starts at 3; the two sends and the end of the loop bring
        // it to 2, 1 and 0, in whatever order they come. Just the call that reaches 0 goes on,
        // which makes the report a single one.
        if (--_outstanding > 0) return;
        if (_failed.empty()) return;
        // A transaction's call takes the failures along and reports on its own thread. The root's
        // call leaves them in _failed, where the report thread picks them up.
        if (!root) report_now.swap(_failed);
    }
    if (!root) {
        report(report_now);
        return;
    }
    // Keeps the message alive for the new thread, since the caller may drop its reference at once.
    // If the thread does not start, the holder gives the reference back on return.
    RefHolder<HierarchicalCommunique> self(this, "HierarchicalCommunique::report_thread");
    if (Thread::start(Thread::default_attrs, &HierarchicalCommunique::report_thread, this, 0,
                      "HierarchicalCommunique::report") < 0) {
        dprintfx(D_ALWAYS, "HierarchicalCommunique: cannot start the failure report of %s.\n",
                 _data ? _data->type_name() : "a message");
        return;
    }
    self.detach();  // the report thread's now: it gives it back when done
}

HierarchicalMessageOutboundTransaction::HierarchicalMessageOutboundTransaction(
    HierarchicalCommunique *message, int index)
    : OutboundTransAction(HierarchicalCommunique::HIERARCHICAL_MESSAGE, MZ_SOCKET_STREAM),
      _message(message),
      _index(index) {
    // Held until the destructor, so the message and its destination list outlast the caller's own
    // reference for as long as this send exists.
    _message->get_ref("HierarchicalMessageOutboundTransaction");
    setRouteLevels(message->originKind(), message->destinationKind());
}

HierarchicalMessageOutboundTransaction::~HierarchicalMessageOutboundTransaction() {
    _message->rel_ref("HierarchicalMessageOutboundTransaction");
}

// Sends the message and reads the answer. _result tells whether the exchange was completed, _error
// how the destination answered: a refusal is a completed exchange with HIC_REFUSED, while a broken
// one leaves _error at its initial HIC_UNREACHABLE.
void HierarchicalMessageOutboundTransaction::do_command() {
    const string &to = _message->destinationAt(_index);
    if (!_message->route(*_stream, _index) || !_stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "HierarchicalMessage: cannot send to %s.\n", to.data());
        _result = 0;
        return;
    }
    _stream->decode();
    int answer = 0;
    if (!_stream->skiprecord() || !_stream->route(answer)) {
        dprintfx(D_ALWAYS, "HierarchicalMessage: no answer from %s.\n", to.data());
        // The stream is turned back to encoding on this path as well, because route() picks its
        // direction from the stream and the next send must write.
        _stream->encode();
        _result = 0;
        return;
    }
    _stream->encode();
    // Just 1 means taken; -1 or any other number counts as a refusal.
    _error = answer == 1 ? 0 : HierarchicalData::HIC_REFUSED;
    if (_error)
        dprintfx(D_ALWAYS, "HierarchicalMessage: %s refused the message (answer %d).\n", to.data(),
                 answer);
    else
        dprintfx(D_HIERARCHICAL, "HierarchicalMessage: delivered to %s.\n", to.data());
    _result = 1;
}

int HierarchicalMessageOutboundTransaction::reInit(int retryCount) {
    // Counts 0, 1 and 2 allow another try; 3 ends them.
    return retryCount < RETRIES ? 1 : 0;
}

void HierarchicalMessageOutboundTransaction::dequeued() {
    // The one place where a queued send is counted as ended, so it must run exactly once per
    // transaction or the report would come early or never. An _error of 0 adds no failure.
    _message->sendEnded(_message->destinationAt(_index), _error, false);
    OutboundTransAction::dequeued();
}

HierarchicalFailureOutboundTransaction::HierarchicalFailureOutboundTransaction(
    const HierarchicalCommunique::Failures &failed, HierarchicalData *payload, int originKind,
    int destinationKind)
    : OutboundTransAction(HierarchicalCommunique::HIERARCHICAL_FAILURE, MZ_SOCKET_STREAM),
      _failed(failed),
      _payload(payload) {
    // The failure list is copied but the payload is shared, so a reference is needed to keep it
    // until this transaction is gone.
    if (_payload) _payload->get_ref("HierarchicalFailureOutboundTransaction");
    setRouteLevels(originKind, destinationKind);
}

HierarchicalFailureOutboundTransaction::~HierarchicalFailureOutboundTransaction() {
    if (_payload) _payload->rel_ref("HierarchicalFailureOutboundTransaction");
}

void HierarchicalFailureOutboundTransaction::do_command() {
    if (!HierarchicalCommunique::routeFailure(*_stream, _failed, _payload) ||
        !_stream->endofrecord(1)) {
        _result = 0;
        return;
    }
    _stream->decode();
    int v = 0;
    // _result covers just the exchange: a refusal of -1 still gives 1 here and is seen through
    // answer(). Without a readable answer, _answer keeps its former value, 0 at the start.
    _result = _stream->skiprecord() && _stream->route(v);
    _stream->encode();
    if (_result) _answer = v;
}
