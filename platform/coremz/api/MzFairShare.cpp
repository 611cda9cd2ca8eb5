/*
 * Reads fair-share figures from the central manager and sends it fair-share orders. For a query,
 * getObjs runs an order whose do_command fills wire vectors, then copies them into a single info
 * object that holds all entries as parallel arrays. For an order, mz_fair_share checks the
 * caller's record, fills the wire parameters and turns the numeric answer into a message. Both
 * paths keep a failed exchange apart from a refusal, which arrives as a code from the central
 * manager.
 */
#include "coremz/api/MzFairShare.h"

#include <cstdlib>
#include <ctime>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzFairShareParms.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/Vector.h"

namespace {

// The fair-share answer: the entry count (negative: a refusal, nothing
// follows), the time, the two settings, five vectors, the ending integer.
class FairShareAnswerOrder : public WaitedOrder {
  public:
    explicit FairShareAnswerOrder(QueryParms &parms)
        : WaitedOrder(MZ_CMD_QUERY_FAIR_SHARE, WaitedOrder::KIND_CM), _parms(parms) {}
    void do_command() override {
        _ran = true;
        // The flag applies to this exchange only, and both ways out set it back to 0; a new early
        // return must do the same.
        _stream->setRouteFlag(ROUTE_CONTEXT);
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _stream->setRouteFlag(0);
            _result = 0;
            return;
        }
        _stream->decode();
        MzStream &s = *_stream;
        // The sign of entries decides what follows: zero or more brings the time, settings and
        // vectors, while a negative count skips them and goes straight to the ending integer.
        answered = s.skiprecord() && s.route(entries);
        if (answered && entries >= 0) {
            // The time travels as an int, while info->now is handed out as a 64-bit value, so it
            // is read into a local first.
            int now = 0;
            answered = s.route(now) && s.route(info->total_shares) && s.route(info->interval) &&
                       names.route(s) && types.route(s) && allocated.route(s) && used.route(s) &&
                       used_zb.route(s);
            info->now = now;
        }
        if (answered) {
            Element *e = nullptr;
            answered = Element::route_decode(s, e, nullptr) && e != nullptr &&
                       e->type() == MZ_IntegerElement;
            Element::discard(e);
        }
        // The arrays are read side by side, so each must be as long as names. With four names and
        // three types, the answer counts as not received.
        if (answered && entries >= 0) {
            const int n = names.size();
            answered = types.size() == n && allocated.size() == n && used.size() == n &&
                       used_zb.size() == n;
        }
        _stream->setRouteFlag(0);
        if (!answered) _result = 0;
    }
    enum { ROUTE_CONTEXT = 0x3800009a };
    bool answered = false;
    int entries = 0;
    // The order does not delete this object. getObjs takes it out after run_order and then either
    // deletes it or passes it on in the answer.
    MzFairShareInfo *info = new MzFairShareInfo;
    Vector<string> names{0, 5};
    Vector<int> types{0, 5}, allocated{0, 5}, used{0, 5}, used_zb{0, 5};

  private:
    QueryParms &_parms;
};

std::vector<int> copy_ints(const Vector<int> &v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); i++) out.push_back(v[i]);
    return out;
}

// Gives e to the caller, or deletes it when the caller passed no place for it, so e must not be
// used afterwards.
void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

}  // namespace

Element *MzFairShareInfo::fetch(MZ_Specification specno) {
    switch (int(specno)) {
        case 4900:
            return allocate_int64(now);
        case 4901:
            return allocate_int(total_shares);
        case 4902:
            return allocate_int(interval);
        case 4903:
            // The number of entries is taken from names, whose length the other arrays were
            // checked against.
            return allocate_int(int(names.size()));
        case 4904:
            return allocate_array(names);
        case 4905:
            return allocate_array(types);
        case 4906:
            return allocate_array(allocated);
        case 4907:
            return allocate_array(used);
        case 4908:
            return allocate_array(used_zb);
    }
    return nullptr;
}

MzQueryFairShare::MzQueryFairShare() : MzQuery(FAIRSHARE, MZ_CMD_QUERY_FAIR_SHARE) {}

bool MzQueryFairShare::acceptsObject(Element *e) const {
    return dynamic_cast<MzFairShareInfo *>(e) != nullptr;
}

// Produces one object however many entries there are, or null with the error set.
Element *MzQueryFairShare::getObjs(int daemon, const char *host, int *count, int *err) {
    OrderQuery q;
    if (!startOrderQuery(q, daemon, host, count, err)) return nullptr;
    QueryParms request(0);
    request.flags = parms().flags;
    request.users = parms().users;
    request.groups = parms().groups;
    request.user_name = mzapi::invokingUser();
    RefHolder<FairShareAnswerOrder> order(new FairShareAnswerOrder(request), __PRETTY_FUNCTION__);
    run_order(q.target.data(), q.port, order.get());
    MzFairShareInfo *info = order->info;
    // Cleared so that the order no longer points to an object that now belongs to this method.
    order->info = nullptr;
    // Copied out, like the vectors below, because the order may be gone after its release.
    const bool ran = order->ran(), answered = order->answered;
    const int entries = order->entries;
    if (ran && answered && entries >= 0) {
        for (int i = 0; i < order->names.size(); i++) info->names.push_back(order->names[i]);
        info->types = copy_ints(order->types);
        info->allocated = copy_ints(order->allocated);
        info->used = copy_ints(order->used);
        info->used_zb = copy_ints(order->used_zb);
    }
    order.release();
    if (!ran || !answered) {
        delete info;
        return q.unanswered(ran);
    }
    // The refusal code goes to the caller unchanged: a count of -40 becomes error -40. It must be
    // tested after the failed exchange, where entries may still hold its initial 0.
    if (entries < 0) {
        // The central manager's refusal: its code is the error.
        delete info;
        *q.err = entries;
        return nullptr;
    }
    // No entries is still an answer: the caller gets an object with empty arrays and a count of 0
    // under 4903.
    std::vector<Element *> objs{info};
    return q.answer(objs);
}

// Builds the name from local time down to the second, so a save at 14:07:09 ends in 140709. With a
// four-digit year the name has 30 characters and fits the buffer easily.
string fair_share_save_name(int64_t when) {
    time_t t = time_t(when);
    struct tm tm;
    localtime_r(&t, &tm);
    char text[64];
    strftime(text, sizeof text, "fair_share_data.%Y%m%d%H%M%S", &tm);
    return string(text);
}

int mz_fair_share(int version, MzError **err, MZ_FAIR_SHARE_PARMS *p) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    // Refused before anything is sent. Only SAVE needs a directory; the value of operation itself
    // is not checked here and goes on to the central manager.
    if (version != 340 || p == nullptr ||
        (p->operation == MzFairShareParms::SAVE && (p->savedir == nullptr || !*p->savedir))) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 120,
                                   "%1$s: The fair-share order is not valid.\n", cmd));
        return -1;
    }
    MzFairShareParms parms(0);
    parms.operation = p->operation;
    string saved;
    if (p->operation == MzFairShareParms::SAVE) {
        // A new file of our own naming in the directory given; the central
        // manager judges whether that directory is its save directory.
        std::string dir(p->savedir);
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        saved = string(dir.c_str());
        // Trailing slashes are gone by now except in "/" itself, so "/a//" leads to
        // "/a/fair_share_data..." and "/" to "/fair_share_data...", with no doubled slash.
        if (dir != "/") saved += "/";
        saved += fair_share_save_name(time(nullptr));
        // SAVE sets both flags, while a savedfile given with another operation sets only
        // file_given.
        parms.savedir_given = 1;
        parms.file_given = 1;
        parms.file_path = saved;
    } else if (p->savedfile != nullptr && *p->savedfile) {
        parms.file_given = 1;
        parms.file_path = string(p->savedfile);
    }
    MzError *e = nullptr;
    int answer = 0;
    int rc = mzapi::askNegotiator(MZ_CMD_FAIR_SHARE_ORDER, parms, cmd, 121, &answer, &e);
    // rc tells whether the exchange worked, and e then holds the reason; answer is what the
    // central manager decided and counts only when rc is 0.
    if (rc != 0) {
        hand_back(err, e);
        return rc;
    }
    switch (answer) {
        case 0:
            // Only SAVE reports success with a message, because the file name was made up here and
            // the caller has no other way to learn it.
            if (p->operation == MzFairShareParms::SAVE)
                hand_back(err, new MzError(0, MzError::INFORMATION, nullptr, 60, 122,
                                           "%1$s: The fair share data has been saved in the "
                                           "file %2$s.\n",
                                           cmd, saved.data()));
            return 0;
        case -38:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 123,
                            "%1$s: A schedd machine known to the central manager is down; the "
                            "request cannot be processed.\n",
                            cmd);
            break;
        case -39:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 124,
                            "%1$s: The scheduler in use does not support fair share "
                            "scheduling.\n",
                            cmd);
            break;
        case -40:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 125,
                            "%1$s: Fair share scheduling is not enabled.\n", cmd);
            break;
        case -41:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 126,
                            "%1$s: Only a Mirozen administrator may give fair share orders.\n",
                            cmd);
            break;
        case -42:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 127,
                            "%1$s: The central manager cannot read the file %2$s.\n", cmd,
                            parms.file_path.data());
            break;
        case -43:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 128,
                            "%1$s: The central manager cannot write the file %2$s.\n", cmd,
                            parms.file_path.data());
            break;
        // Any other non-zero answer, positive ones included, is treated as a refusal, and its
        // number is shown in the message.
        default:
            e = new MzError(0, MzError::ERROR, nullptr, 60, 129,
                            "%1$s: The central manager refused the request (%2$d).\n", cmd, answer);
    }
    hand_back(err, e);
    // The caller gets the central manager's own code, so -42 and -43 can be told apart without
    // reading the message.
    return answer;
}
