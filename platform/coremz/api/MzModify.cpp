/*
 * Changes one attribute of one job step by a request to the central manager. mz_modify checks the
 * call, lets fill_values turn the untyped value into wire elements and sends the request on:
 * through modify_remote when MZ_CLUSTER_LIST leads to another cluster, else through
 * mz_modify_send. The latter puts a ModifyOrder on a queue, sleeps until it is done and translates
 * what the order recorded into a return code and a chain of messages. Each reason is a
 * heap-allocated MzError that hand_back gives to the caller or deletes.
 */
#include "coremz/api/MzModify.h"

#include <cstdlib>
#include <ctime>
#include <vector>

#include "coremz/api/ApiClient.h"
#include "coremz/api/RemoteCmdClient.h"
#include "coremz/api/WaitedOrder.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/MachineQueue.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/MzStream.h"
#include "util/SimpleVector.h"

namespace {

// The most entries a refusal's lists may hold; a longer answer is refused.
enum { MAX_REFUSALS = 1000 };

// Reads one routed array of ints or texts into out; false when the element
// is missing, of another kind or too long.
template <class T>
bool read_list(MzStream &s, std::vector<T> &out) {
    // Appends to out, and leaves it unchanged on failure. An empty array is a success; 1000
    // entries pass and 1001 are refused. The decoded element is owned here, so it is discarded
    // whether or not its content was accepted.
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    SimpleVector<T> v;
    bool ok = e->type() == MZ_ArrayElement && e->to_vector(v) && v.size() <= MAX_REFUSALS;
    for (int i = 0; ok && i < v.size(); i++) out.push_back(v[i]);
    Element::discard(e);
    return ok;
}

// The request on the queue to the central manager, tried once; the caller
// sleeps until it has left the queue. Answer: one integer, 0 when taken;
// -1 then a record with the refusal codes, the step ids and the messages.
class ModifyOrder : public WaitedOrder {
  public:
    explicit ModifyOrder(MzModifyParms &parms)
        : WaitedOrder(MZ_CMD_MODIFY_JOB, WaitedOrder::KIND_CM), _parms(parms) {}

    // Records how far the exchange came, for mz_modify_send to judge later: broke_while is set
    // just when no answer was read, answered once the integer is in, lists_read once all three
    // lists of a refusal are.
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            broke_while = "sending the request";
            return;
        }
        _stream->decode();
        if (!_stream->skiprecord() || !_stream->route(ack)) {
            _result = 0;
            broke_while = "waiting for the answer";
            return;
        }
        answered = true;
        if (ack == 0) return;
        // The refusal's lists follow in a record of their own.
        if (!_stream->skiprecord() || !read_list(*_stream, codes) ||
            !read_list(*_stream, step_ids) || !read_list(*_stream, messages))
            lists_read = false;
        else
            lists_read = true;
    }

    string broke_while;
    bool answered = false;
    int ack = -1;
    bool lists_read = false;
    std::vector<int> codes;
    std::vector<string> step_ids;
    std::vector<string> messages;

  private:
    // The caller's request, not a copy: it must stay alive until wait() has returned.
    MzModifyParms &_parms;
};

// Decides whether fill_values reads the caller's void pointer as an int, so a type added here
// changes what callers must pass.
bool int_type(int type) {
    switch (type) {
        case MzModifyParms::CONSUMABLE_CPUS:
        case MzModifyParms::WCLIMIT_ADD_MIN:
        case MzModifyParms::PREEMPTABLE:
        case MzModifyParms::SYSPRIO:
        case MzModifyParms::ZB_SIZE:
        case MzModifyParms::ZB_CONNECTION:
        case MzModifyParms::ZB_ROTATE:
        case MzModifyParms::ZB_PARTITION_TYPE:
            return true;
    }
    return false;
}

MzError *bad_request(const char *cmd, const char *what) {
    return new MzError(0, MzError::ERROR, nullptr, 60, 50,
                       "%1$s: The modification request is not valid: %2$s.\n", cmd, what);
}

// Fills the request's values from the parameter; null, or the reason.
MzError *fill_values(const char *cmd, const MzModifyParam &p, MzModifyParms &parms) {
    if (p.type < 1 || p.type > MzModifyParms::LAST_TYPE)
        return bad_request(cmd, "the modification type is unknown");
    if (p.value == nullptr) return bad_request(cmd, "the new value is missing");
    // The type goes in before its value is checked, so a request for which a reason is returned
    // can hold a type without a value and must not be sent.
    parms.types.insert(p.type);
    if (int_type(p.type)) {
        parms.addValue(Element::allocate_int(*static_cast<int *>(p.value)));
        return nullptr;
    }
    if (p.type == MzModifyParms::CONSUMABLE_MEMORY) {
        // Memory is 64 bits wide: the caller must point to an int64_t, as an int's address would
        // be read past its end.
        parms.addValue(Element::allocate_int64(*static_cast<int64_t *>(p.value)));
        return nullptr;
    }
    const char *text = static_cast<const char *>(p.value);
    string why;
    if (p.type == MzModifyParms::STARTDATE) {
        JcfStartDate date;
        if (!jcfParseStartDate(text, date, why))
            return new MzError(0, MzError::ERROR, nullptr, 60, 51,
                               "%1$s: The start date \"%2$s\" is not valid: %3$s.\n", cmd, text,
                               why.data());
        // The date is resolved against the present moment. The result goes out as a 32-bit int, so
        // 2147483647 is the last second accepted; a negative time is refused too.
        time_t when = date.toTime(time(nullptr));
        if (when < 0 || when > INT32_MAX)
            return new MzError(0, MzError::ERROR, nullptr, 60, 51,
                               "%1$s: The start date \"%2$s\" is not valid: %3$s.\n", cmd, text,
                               "it is out of range");
        parms.addValue(Element::allocate_int(static_cast<int>(when)));
        return nullptr;
    }
    if (p.type == MzModifyParms::WALL_CLOCK_LIMIT) {
        JcfLimit limit;
        // A text that parses but sets no hard limit is refused as well; why can then be empty, and
        // the message leaves out its colon.
        if (!jcfParseLimit(text, JCF_LIMIT_TIME, limit, why) || limit.hard == JCF_LIMIT_UNSET)
            return new MzError(0, MzError::ERROR, nullptr, 60, 52,
                               "%1$s: The wall clock limit \"%2$s\" is not valid%3$s%4$s.\n", cmd,
                               text, why.empty() ? "" : ": ", why.data());
        // One type, two values: the hard limit goes before the soft one, and nothing but this
        // order tells them apart.
        parms.addValue(Element::allocate_int64(limit.hard));
        parms.addValue(Element::allocate_int64(limit.soft));
        return nullptr;
    }
    // The remaining types go out as text just as given, with no check of the content here.
    parms.addValue(Element::allocate_string(text));
    return nullptr;
}

// Takes over e. Without a place to put it the message is deleted, so callers must not touch e
// afterwards; a null e is fine in both cases and clears *err.
void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

}  // namespace

// Gives a constant text, which is not to be freed. Codes without a case, such as -29 or 0, get the
// general sentence at the end.
const char *mz_modify_refusal_text(int code) {
    switch (code) {
        case -12:
            return "the step is not idle";
        case -13:
            return "only an administrator may change this";
        case -14:
            return "you are neither the step's owner nor an administrator";
        case -15:
            return "the step does not exist";
        case -16:
            return "the step is neither running nor idle";
        case -17:
            return "the class is not valid for the job's owner";
        case -18:
            return "the class is not valid for the step's group";
        case -19:
            return "the longer limit would overlap a reservation";
        case -20:
            return "the step is ending or has ended";
        case -21:
            return "the step overlaps a reservation and must stay preemptable";
        case -22:
            return "the Zorbane shape is not valid";
        case -23:
            return "the step is not a Zorbane step";
        case -24:
            return "the Zorbane size is not valid";
        case -25:
            return "the Zorbane connection or partition type is not valid";
        case -26:
            return "the Zorbane partition is empty";
        case -27:
            return "the step requests a Zorbane partition";
        case -28:
            return "the resources were refused";
        case -30:
            return "the cluster option was refused";
        case -31:
            return "this cannot be changed for a scale-across step";
        case -32:
            return "the step is a scale-across top dog";
        case -33:
            return "the class data_stage cannot be given or taken away";
        case -34:
            return "a data-staging step cannot be made preemptable";
        case -35:
            return "the new limit is not larger than the current one";
    }
    return "the request was refused";
}

// Expects the types, values and step ids already in parms and sets user_name itself, so the
// caller's object is changed. It blocks until the order is through.
int mz_modify_send(MzModifyParms &parms, MzError **err) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        hand_back(err, no_config);
        return MZ_MODIFY_NO_CONFIG;
    }
    const char *first_step = parms.step_ids.size() > 0 ? parms.step_ids[0].data() : "";
    string target = process->cmHostName();
    int port = process->negotiatorPort();
    if (target.empty()) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 55,
                                   "%1$s: No host is configured for the central manager.\n", cmd));
        return MZ_MODIFY_NO_CONNECTION;
    }
    parms.user_name = mzapi::invokingUser();

    RefHolder<MachineQueue> queue = RefHolder<MachineQueue>::adopt(
        new MachineQueue(target.data(), port, MZ_SOCKET_STREAM), __PRETTY_FUNCTION__);
    RefHolder<ModifyOrder> order(new ModifyOrder(parms), __PRETTY_FUNCTION__);
    queue->enQueue(order.get(), nullptr);
    // Nothing in the order may be read before this returns, because do_command fills it while the
    // queue works.
    order->wait();
    // Let the batch end before the queue goes.
    queue->waitIdle(5000);
    queue.release();

    int rc = MZ_MODIFY_SENT;
    MzError *why = nullptr;
    // The tests go from the earliest break to the latest, and each relies on those before it: ack
    // means something only when answered is true, and the lists are complete only when lists_read
    // is.
    if (!order->ran()) {
        rc = MZ_MODIFY_NO_CONNECTION;
        why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 56,
                          "%1$s: Cannot connect to the central manager on %2$s (port %3$d).\n", cmd,
                          target.data(), port);
    } else if (!order->answered) {
        // Also what an unknown request type gets: the connection ends.
        rc = MZ_MODIFY_NO_CONNECTION;
        why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 57,
                          "%1$s: The connection to the central manager on %2$s failed while "
                          "%3$s.\n",
                          cmd, target.data(), order->broke_while.data());
    } else if (order->ack != 0 && !order->lists_read) {
        // Codes that arrived before a later list broke off are not reported.
        rc = MZ_MODIFY_BAD_REPLY;
        why = new MzError(0, MzError::ERROR, nullptr, 60, 58,
                          "%1$s: The central manager on %2$s did not take the request and gave "
                          "no reason; it may not serve modification requests.\n",
                          cmd, target.data());
    } else if (order->ack != 0) {
        rc = MZ_MODIFY_REFUSED;
        for (size_t i = 0; i < order->codes.size(); i++) {
            // The lists need not be equally long. With codes -12 and -17 and one step id, the
            // first line names that id and the second falls back to the first step of the request.
            const char *id = i < order->step_ids.size() ? order->step_ids[i].data() : first_step;
            MzError *line =
                new MzError(0, MzError::ERROR, nullptr, 60, 59, "%1$s: %2$s: %3$s (%4$d).\n", cmd,
                            id, mz_modify_refusal_text(order->codes[i]), order->codes[i]);
            if (why == nullptr)
                why = line;
            else
                why->append(line);
        }
        for (const string &m : order->messages) {
            // The text from the other side goes through "%s", so a percent sign in it is printed
            // and not taken as a format.
            MzError *line = new MzError(0, MzError::ERROR, nullptr, "%s", m.data());
            if (why == nullptr)
                why = line;
            else
                why->append(line);
        }
        // A refusal without codes or messages still gets a reason: code 0 selects the general
        // sentence, and -1 is shown as the number.
        if (why == nullptr)
            why = new MzError(0, MzError::ERROR, nullptr, 60, 59, "%1$s: %2$s: %3$s (%4$d).\n", cmd,
                              first_step, mz_modify_refusal_text(0), -1);
    }
    // Only now, as the messages above are built from texts the order owns.
    order.release();
    hand_back(err, why);
    return rc;
}

namespace {

// The request for a step of another cluster: through a gateway schedd of
// this one, answered by the target cluster.
int modify_remote(const char *cmd, ApiProcess *process, MzModifyParms &parms, const string &cluster,
                  MzError **err) {
    RemoteCmdClient client(process);
    RemoteCmdOutcome out = client.send(RemoteCmdRequest::MODIFY, parms, cluster.data());
    MzError *why = nullptr;
    // The messages are chained in order before the outcome is looked at, so *err can hold a text
    // even when the result is MZ_MODIFY_SENT.
    for (const std::string &m : out.messages) {
        MzError *line = new MzError(0, MzError::ERROR, nullptr, "%s", m.c_str());
        if (why == nullptr)
            why = line;
        else
            why->append(line);
    }
    int rc = MZ_MODIFY_NO_CONNECTION;
    switch (out.state) {
        case RemoteCmdOutcome::NO_MULTICLUSTER:
            delete why;
            why = new MzError(0, MzError::ERROR, nullptr, 60, 54,
                              "%1$s: MZ_CLUSTER_LIST names the cluster %2$s; steps of "
                              "other clusters cannot be modified here.\n",
                              cmd, cluster.data());
            rc = MZ_MODIFY_OTHER_CLUSTER;
            break;
        case RemoteCmdOutcome::ANSWERED:
            // An rc of 0 or 5 counts as sent, -2 as refused, and any other negative one, such as
            // -1, as a bad reply.
            rc = out.rc >= 0    ? MZ_MODIFY_SENT
                 : out.rc == -2 ? MZ_MODIFY_REFUSED
                                : MZ_MODIFY_BAD_REPLY;
            break;
        default:
            if (why == nullptr)
                why = new MzError(0, MzError::ERROR, nullptr, 60, 61,
                                  "%1$s: The request for cluster %2$s was not taken by a schedd "
                                  "of this cluster, or no answer came.\n",
                                  cmd, cluster.data());
            break;
    }
    hand_back(err, why);
    return rc;
}

}  // namespace

// Reads the first parameter and the first step id; later entries of either array are not looked
// at. All checks of the request come before the configuration is asked for, so a malformed call is
// reported as such even where no configuration exists.
int mz_modify(int version, MzError **err, MzModifyParam **params, char **steps) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != MZ_MODIFY_VERSION) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 53,
                                   "%1$s: The modification call of version %2$d is not "
                                   "available; this library speaks version %3$d.\n",
                                   cmd, version, int(MZ_MODIFY_VERSION)));
        return MZ_MODIFY_BAD_VERSION;
    }
    if (params == nullptr || params[0] == nullptr) {
        hand_back(err, bad_request(cmd, "it has no parameter"));
        return MZ_MODIFY_BAD_REQUEST;
    }
    if (steps == nullptr || steps[0] == nullptr || steps[0][0] == '\0') {
        hand_back(err, bad_request(cmd, "it names no job step"));
        return MZ_MODIFY_BAD_REQUEST;
    }
    MzModifyParms parms(0);
    if (MzError *why = fill_values(cmd, *params[0], parms)) {
        hand_back(err, why);
        return MZ_MODIFY_BAD_REQUEST;
    }
    parms.step_ids.insert(string(steps[0]));

    MzError *no_config = nullptr;
    ApiProcess *process = mzapi::configuredProcess(&no_config);
    if (process == nullptr) {
        hand_back(err, no_config);
        return MZ_MODIFY_NO_CONFIG;
    }
    // An empty name means this cluster, whose central manager is asked directly.
    string cluster = mzapi::otherCluster(getenv("MZ_CLUSTER_LIST"));
    if (!cluster.empty()) return modify_remote(cmd, process, parms, cluster, err);
    return mz_modify_send(parms, err);
}
