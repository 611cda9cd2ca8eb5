/*
 * Carries out the master's orders for accounting events, class draining, log switches and protocol
 * resets. registerStartdMasterOrders binds the command codes to the transaction classes, and where
 * one class serves several codes its do_command branches on command(). The event and class orders
 * read a CtlParms and hand over to Startd without an answer, while the switch and reset orders
 * read their values and send back one int. The logging switch is kept under log_mutex, save_logs
 * is atomic, and the drained classes sit under _class_mutex, where startRefusedForClass looks them
 * up.
 */
#include "startd/StartdMasterOrders.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "coremz/model/DispatchUsage.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/Machine.h"
#include "coremz/model/Status.h"
#include "coremz/net/AllCommands.h"
#include "coremz/net/CommandDriver.h"
#include "coremz/net/CommandTable.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/CtlParms.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "startd/Startd.h"

namespace {

// Guards logging_on and saved_flags as a pair, so that two orders at once cannot save flags
// already set to 0 over the real ones.
std::mutex log_mutex;
bool logging_on = true;
// The printer's debug flags from before the switch-off; they mean something only while logging_on
// is false.
uint64_t saved_flags = 0;
std::atomic<bool> save_logs{true};

// Switches the log's output; whether it was on.
bool set_logging(bool on) {
    std::lock_guard<std::mutex> l(log_mutex);
    bool was = logging_on;
    Printer *p = Printer::defPrinter();
    // A repeated order changes nothing: a second switch-off would otherwise save the flags 0, and
    // the next switch-on would bring back silence. Without a default printer the state stays as it
    // is too.
    if (p && on != logging_on) {
        if (on) {
            p->setDebugFlags(saved_flags);
            logging_on = true;
            dprintfx(D_ALWAYS, "Logging is on again.\n");
        } else {
            // Written before the flags go to 0, as the message of the other branch is written
            // after they are back.
            dprintfx(D_ALWAYS, "Logging is switched off by the master.\n");
            saved_flags = p->debugFlags();
            p->setDebugFlags(0);
            logging_on = false;
        }
    }
    return was;
}

// One routed integer element; false when none could be read.
bool read_switch(MzStream &s, int &value) {
    s.decode();
    Element *e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) return false;
    // An element of another type counts as unreadable; to_int is tried on an integer element only.
    bool ok = e->type() == MZ_IntegerElement && e->to_int(value);
    Element::discard(e);
    return ok;
}

// Skips the rest of the request's record, sends value as a record of its own and sets the stream
// back to decoding whether or not the send worked. The 1 or 0 it returns becomes the caller's
// _result.
int answer_int(MzStream &s, int value) {
    s.skiprecord();
    s.encode();
    int ok = s.route(value) && s.endofrecord(1);
    s.decode();
    return ok;
}

}  // namespace

bool startdLogging() {
    std::lock_guard<std::mutex> l(log_mutex);
    return logging_on;
}

bool startdSaveLogs() { return save_logs.load(); }

void CtlParmsOrderTransaction::do_command() {
    CtlParms parms;
    _stream->decode();
    if (!parms.route(*_stream)) {
        dprintfx(D_ALWAYS, "Order %d: the control parameters cannot be read.\n", command());
        _result = 0;
        return;
    }
    Startd *d = Startd::theStartd;
    if (!d) return;
    if (command() == MZ_CMD_ACCT_EVENT) {
        d->accountingEvent(parms.event);
        return;
    }
    std::vector<std::string> classes;
    for (int i = 0; i < parms.classes.size(); i++) classes.push_back(parms.classes[i].data());
    // Of the codes registered for this class only ResumeClass gets here besides DrainClass, so
    // false means resume.
    d->drainClasses(classes, command() == MZ_CMD_DRAIN_CLASS);
}

int BinaryControlOrderTransaction::validateFailure() {
    // The base call logs the refusal and sets _result to 0, so it has to come before the answer,
    // whose outcome _result must keep.
    MasterOrderTransAction::validateFailure();
    _result = answerRefused(*_stream);
    return 1;
}

void BinaryControlOrderTransaction::do_command() {
    int value = 0;
    if (!read_switch(*_stream, value)) {
        dprintfx(D_ALWAYS, "Order %d: the switch cannot be read.\n", command());
        _result = 0;
        return;
    }
    int answer = 1;
    if (command() == MZ_CMD_BINARY_CONTROL_LOGGING) {
        // The answer is the state before the order: with logging on, two orders of 0 in a row are
        // answered 1 and then 0.
        answer = set_logging(value != 0) ? 1 : 0;
    } else {
        save_logs = value != 0;
        dprintfx(D_ALWAYS, "Old logs are %s.\n", value ? "kept" : "no longer kept");
    }
    _result = answer_int(*_stream, answer);
}

int ProtocolResetOrderTransaction::validateFailure() {
    MasterOrderTransAction::validateFailure();
    _result = answerRefused(*_stream);
    return 1;
}

void ProtocolResetOrderTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string host;
    int version = 0;
    if (!s.route(host) || !s.route(version)) {
        dprintfx(D_ALWAYS, "ProtocolReset: the request cannot be read.\n");
        _result = 0;
        return;
    }
    dprintfx(D_ALWAYS, "ProtocolReset: %s speaks version %d from now on.\n", host.data(), version);
    _result = answer_int(s, 1);
}

// Matches names exactly and works through the whole order under one lock, so classDrained sees the
// list before or after it, not halfway. With a and b drained, resuming a leaves b. Draining with
// no names changes nothing.
void Startd::drainClasses(const std::vector<std::string> &classes, bool drain) {
    std::lock_guard<std::mutex> l(_class_mutex);
    if (!drain && classes.empty()) {
        _drained_classes.clear();
        dprintfx(D_ALWAYS, "%s: every class is resumed.\n", myName());
        return;
    }
    for (const std::string &c : classes) {
        // Looked up anew for each name, since push_back and erase invalidate the iterator. A name
        // is never entered twice, so one erase is enough to resume it.
        auto it = std::find(_drained_classes.begin(), _drained_classes.end(), c);
        if (drain && it == _drained_classes.end() && _drained_classes.size() < 4096)
            _drained_classes.push_back(c);
        if (!drain && it != _drained_classes.end()) _drained_classes.erase(it);
        dprintfx(D_ALWAYS, "%s: class %s %s.\n", myName(), c.c_str(),
                 drain ? "drained" : "resumed");
    }
}

bool Startd::classDrained(const string &cls) {
    std::lock_guard<std::mutex> l(_class_mutex);
    return std::find(_drained_classes.begin(), _drained_classes.end(), std::string(cls.data())) !=
           _drained_classes.end();
}

// True means the start must be refused. Only the class of the job's first step counts; a job that
// is null or has no step is not refused here.
bool Startd::startRefusedForClass(Job *job, const string &stepId) {
    if (!job) return false;
    UiLink<Step> *cur = nullptr;
    Step *st = job->getFirstStep(cur);
    if (!st || !classDrained(st->stepVars().step_class)) return false;
    dprintfx(D_ALWAYS, "Step %s: class %s is drained here; the start is refused.\n", stepId.data(),
             st->stepVars().step_class.data());
    return true;
}

// Works in three passes: collect a referenced status per step, add the event to each under the
// process-wide control, then drop the references.
void Startd::accountingEvent(const string &event) {
    if (event.empty()) {
        dprintfx(D_ALWAYS, "AcctEvent: no event name; nothing noted.\n");
        return;
    }
    int64_t now = int64_t(time(nullptr));
    std::vector<RefHolder<Status>> statuses;
    for (const std::string &id : _steps.ids()) {
        RefHolder<Status> st =
            RefHolder<Status>::adopt(_steps.lastStatus(string(id.c_str())),
                                     "Status *StartdSteps::lastStatus(const string&)");
        // A step without a status, or one gone since ids() was read, is left out and not counted.
        if (st) statuses.push_back(std::move(st));
    }
    // A status may be on its way to the schedd: the queue's thread encodes
    // it with the process-wide control, so the events are added with it too
    // (taken with no lock held, as the control comes first).
    {
        ControlHold control;
        for (RefHolder<Status> &st : statuses) {
            if (!st->dispatchUsage()) st->dispatchUsage(new DispatchUsage());
            st->dispatchUsage()->addEvent(event, now);
        }
    }
    // Drops the references but keeps the holders in the vector, so size() below still counts them.
    for (RefHolder<Status> &st : statuses) st.release();
    int noted = int(statuses.size());
    dprintfx(D_ALWAYS, "AcctEvent: event %s noted for %d steps.\n", event.data(), noted);
}

void registerStartdMasterOrders(CommandTable *table) {
    if (!table) return;
    table->registerCommand(MZ_CMD_ACCT_EVENT, "AcctEvent",
                           &CommandDriver<CtlParmsOrderTransaction>::run);
    table->registerCommand(MZ_CMD_DRAIN_CLASS, "DrainClass",
                           &CommandDriver<CtlParmsOrderTransaction>::run);
    table->registerCommand(MZ_CMD_RESUME_CLASS, "ResumeClass",
                           &CommandDriver<CtlParmsOrderTransaction>::run);
    table->registerCommand(MZ_CMD_BINARY_CONTROL_LOGGING, "BinaryControlLogging",
                           &CommandDriver<BinaryControlOrderTransaction>::run);
    table->registerCommand(MZ_CMD_BINARY_CONTROL_SAVELOG, "BinaryControlSavelog",
                           &CommandDriver<BinaryControlOrderTransaction>::run);
    table->registerCommand(MZ_CMD_PROTOCOL_RESET, "ProtocolReset",
                           &CommandDriver<ProtocolResetOrderTransaction>::run);
}
