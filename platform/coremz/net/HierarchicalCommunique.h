// The fan-out message: one payload (a HierarchicalData) from an originator
// daemon to a list of destination daemons, and the report of the
// destinations that could not be served back to the originator.
//
// The root sends the message to every destination itself (rootSend): one
// HierarchicalMessage (103) per destination, each on the queue the sender
// names for that machine; no destination forwards. When every send has
// ended, the destinations that could not be reached or that refused the
// message are reported to the payload in one report (its reportFailure).
// A destination that took the message and could not deliver its payload
// sends a HierarchicalFailure (102) back to the originator.
//
// 103 (originator to destination):
//   origin kind, destination kind (ints), originator (string), fan-out
//   (int), the destination count (int, at most MAX_DESTINATIONS) and the
//   names (each at most MAX_NAME bytes), the payload as one counted block
//   (at most MAX_PAYLOAD bytes) holding the routed payload in a record of
//   its own; the end of the record. Answered with one int in a record of
//   its own: 1 taken, -1 refused.
// 102 (destination to originator):
//   the failed count (int, at most MAX_DESTINATIONS), then per failed
//   destination its name and its error code (HierarchicalData's bits), the
//   payload's block as in 103; the end of the record. Answered with one
//   int: 1 taken, -1 refused.
// A bound is checked before anything is allocated for what it bounds.
#ifndef COREMZ_HIERARCHICALCOMMUNIQUE_H
#define COREMZ_HIERARCHICALCOMMUNIQUE_H

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "coremz/net/OutboundTransAction.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/HierarchicalData.h"
#include "coremz/wire/Vector.h"
#include "coremz/wire/datum.h"

class MachineQueue;
class MzStream;

class HierarchicalCommunique {
  public:
    enum {
        MAX_DESTINATIONS = 8192,
        MAX_NAME = 1024,
        MAX_PAYLOAD = 16 * 1024 * 1024,
        HIERARCHICAL_MESSAGE = 103,
        HIERARCHICAL_FAILURE = 102
    };
    typedef std::vector<std::pair<string, int> > Failures;

    // Daemon kinds as in the route flags (2 schedd, 4 startd); the third
    // argument asks for a start order's delivery (1) or a command's (0).
    HierarchicalCommunique(int originKind, int destinationKind, int startOrder);

    int get_ref(const char *label);
    int rel_ref(const char *label);

    int originKind() const { return _origin_kind; }
    int destinationKind() const { return _destination_kind; }
    int startOrder() const { return _start_order; }
    // The number of machines one node sends to (the root sends to all).
    int fanout() const { return _destinations.size(); }

    void destination(const Vector<string> &list);
    void addDestination(const string &name);
    int destinationCount() const { return _destinations.size(); }
    const string &destinationAt(int i) const { return _destinations[i]; }
    bool isDestination(const string &name) const;

    const string &originator() const { return _originator; }
    void originator(const string &name) { _originator = name; }

    // The payload (the message holds one reference).
    HierarchicalData *data() const { return _data; }
    void data(HierarchicalData *payload);

    // Encodes the payload now, for every destination, under the route flag
    // of the message's 103; later sends use that block (without it the
    // first send encodes it). The payload's encoding takes the locks of
    // what it reads (a job's steps), so the caller must not hold them.
    // 1 when encoded.
    int freeze();
    uint32_t routeFlag() const;

    // Picks the queue for a destination machine, with a reference for the
    // caller; null when the machine cannot be named (reported 0x4).
    typedef MachineQueue *(*QueueFor)(const string &machine, void *arg);
    // Sends the message to every destination (see above) and returns at
    // once; the message lives until the last send has ended. 0 when there
    // was nothing to send (no payload or no destination: nothing reported).
    int rootSend(QueueFor queueFor, void *arg);

    // The body of 103 on s in its direction; one destination only (index
    // >= 0) or the whole list (-1). Decoding checks the bounds first.
    int route(MzStream &s, int destinationIndex = -1);

    // A payload into a counted block (malloc'ed) and back. Decoding takes
    // only the payload types (149, 150, 151) and gives the payload with a
    // reference for the caller.
    static int encodePayload(HierarchicalData *payload, uint32_t routeFlag, datum &out);
    static HierarchicalData *decodePayload(datum &in, uint32_t routeFlag);
    static bool isPayloadType(int type);

    // The body of 102: encoding writes failed and payload; decoding fills
    // failed and gives the payload with a reference for the caller (null on
    // a broken or oversized report).
    static int routeFailure(MzStream &s, Failures &failed, HierarchicalData *&payload);

  private:
    ~HierarchicalCommunique();
    friend class HierarchicalMessageOutboundTransaction;
    // A send ended (error 0: delivered); root marks the end of rootSend's
    // loop. The last one reports the failures.
    void sendEnded(const string &machine, int error, bool root);
    void report(const Failures &failed);
    static void report_thread(void *arg);

    int _origin_kind;
    int _destination_kind;
    int _start_order;
    string _originator;
    Vector<string> _destinations{0, 5};
    HierarchicalData *_data = nullptr;
    std::mutex _frozen_mutex;
    datum _frozen{nullptr, 0};
    std::atomic<int> _refs{1};
    std::mutex _m;
    int _outstanding = 0;
    Failures _failed;
};

// One 103 to one destination of a message (holds a reference on it).
class HierarchicalMessageOutboundTransaction : public OutboundTransAction {
  public:
    HierarchicalMessageOutboundTransaction(HierarchicalCommunique *message, int index);
    ~HierarchicalMessageOutboundTransaction() override;
    void do_command() override;
    // Tried RETRIES times, then given up (the destination is unreachable).
    int reInit(int retryCount) override;
    void dequeued() override;
    enum { RETRIES = 3 };

  private:
    HierarchicalCommunique *_message;
    int _index;
    int _error = HierarchicalData::HIC_UNREACHABLE;
};

// One 102 to the originator of a message: the destinations that failed and
// the payload (a reference held).
class HierarchicalFailureOutboundTransaction : public OutboundTransAction {
  public:
    HierarchicalFailureOutboundTransaction(const HierarchicalCommunique::Failures &failed,
                                           HierarchicalData *payload, int originKind,
                                           int destinationKind);
    ~HierarchicalFailureOutboundTransaction() override;
    void do_command() override;
    int reInit(int retryCount) override { return retryCount < 3 ? 1 : 0; }
    int answer() const { return _answer; }

  private:
    HierarchicalCommunique::Failures _failed;
    HierarchicalData *_payload;
    int _answer = 0;
};

#endif
