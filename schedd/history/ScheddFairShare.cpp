/*
 * Sends one fair-share usage table to the central manager and settles the outcome when the
 * transfer is destroyed. do_command writes the table's name, its records and an end of record,
 * then waits for an answer and keeps it in _answer. The destructor turns that answer into
 * process-wide state: a positive one becomes the fair-share interval, zero switches fair share
 * off, and a negative one leaves both alone. Later merges of step usage read that switch to decide
 * whether to send.
 */
#include "schedd/history/ScheddFairShare.h"

#include "coremz/net/AllCommands.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(
    FairShareHashtable *table, int answer, bool owned)
    : OutboundTransAction(MZ_CMD_SEND_FAIR_SHARE_DATA, MZ_SOCKET_STREAM),
      _table(table),
      _answer(answer),
      _owned(owned) {
    // The value returned by the increment is what gets logged, so a change made by another thread
    // in between cannot alter the message.
    int n = ++cur_total_transactions;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    int n = --cur_total_transactions;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
    const char *name = _table ? _table->name().data() : "";
    if (_answer > 0) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n",
                 name);
        // With an interval of 1800 here and an answer of 3600, the schedd takes 3600; an equal
        // answer changes nothing.
        int old = FairShare::fair_share_interval.load();
        if (_answer != old) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be "
                     "consistent with "
                     "the CM.\n",
                     old, _answer);
            FairShare::fair_share_interval = _answer;
        }
    } else if (_answer == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share "
                 "Scheduling is "
                 "turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        // From here on mergeStepUsage marks the schedd's table as waiting and creates no
        // transfers.
        FairShare::isOn = false;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    }
    // An owned table is deleted whatever the answer was. The schedd's own table survives, and gets
    // its mark back only if this transfer took it off.
    if (_owned) {
        delete _table;
    } else if (_table && _answer <= 0 && _unmarked) {
        _table->setWaitToBeSent(true);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", name);
    }
}

void SendFairShareDataOutboundTransaction::do_command() {
    static const char *sig = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    MzStream &s = *_stream;
    if (!_table) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n",
                 sig);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", sig,
             _table->name().data());
    // If do_command runs again, the mark is already off and _unmarked stays true from the first
    // run, so a final failure still restores it.
    if (!_owned && _table->waitToBeSent()) {
        _table->setWaitToBeSent(false);
        _unmarked = true;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false",
                 _table->name().data());
    }
    // route serves both directions and may write to its argument, so it is given a copy of the
    // name.
    string name = _table->name();
    int ok = s.route(name);
    if (!ok)
        dprintfx(D_ALWAYS | D_NLS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), "table_name", 108001L, sig);
    else
        dprintfx(D_XDR, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L,
                 sig);
    ok = ok && _table->routeFastPath(s, sig);
    if (!ok) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", sig,
                 _table->name().data());
        // Failures from here on set _result to 0 and leave _answer untouched, which the destructor
        // then reads as no acceptance.
        _result = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", sig);
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", sig);
        _result = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", sig);
    // The queue's connection waits for the answer without the process-wide
    // control (the central manager may be waiting for this schedd meanwhile).
    s.decode();
    // The answer is read into a local first, so a broken read cannot leave a partial value in
    // _answer. skiprecord moves to the start of the incoming record before the read.
    int answer = -1;
    bool got = s.skiprecord() && s.route(answer);
    if (!got) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n",
                 sig);
        _result = 0;
        return;
    }
    s.skiprecord();
    _answer = answer;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", sig, answer);
}
