/*
 * Takes in the updates that startd and schedd daemons send to the collector port and hands their
 * payload to the peer's machine record. Both handlers follow one exchange: read the datum off the
 * stream, let the record decode it through an in-memory stream, free the buffer, then turn the
 * stream round and answer.
 */
#include "cm/cmJob.h"
#include "cm/cmStep.h"
#include "cm/cmMachine.h"
#include "cm/InboundColTransAction.h"

#include <cstdlib>
#include <ctime>

#include "cm/cm.h"
#include "coremz/model/FairShare.h"
#include "cm/cmMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/runtime/debug.h"

int InboundColTransAction::commandFilter() { return cm_report_filter(*this, _refusal); }

int InboundColTransAction::validateFailure() { return cm_report_refused(*this, _refusal); }

void InboundColTransAction::log_trans_start() {
    InboundTransAction::log_trans_start();
    if (_peer == nullptr)
        mzexcept("InboundColTransAction created with mzmachine NULL.", "CollectorCmd", 69);
    // A remote schedd reset concerns the main cluster of a scale-across
    // set; with no multicluster configuration there is nothing to do.
    if (command() == 180) return;
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    if (m == nullptr) return;
    m->machine_lock.p();
    // Setting a bit reads and rewrites the whole word, so without the lock a concurrent change to
    // another bit of state_flags could be lost.
    m->state_flags |= cmMachine::HEARD_FROM;
    m->machine_lock.v();
}

void StartdInfoInboundTransaction::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    // The update is one datum holding the routed machine; the machine
    // record reads it (cmMachine::startdInfo).
    datum block{nullptr, 0};
    _stream->decode();
    int read = _stream->route(block);
    if (!read)
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n",
                 m ? m->name().data() : "an unknown machine");
    // The datum has been taken off the stream by now even if the peer is no cmMachine; in that
    // case it is dropped undecoded and the answer still goes out.
    if (read && m != nullptr) {
        MzStream in(&block, 1);
        if (m->startdInfo(in)) dprintfx(D_FULLDEBUG, "Startd update from %s.\n", m->name().data());
    }
    // block starts with a null pointer, which free accepts, so this also holds when the route left
    // no buffer.
    free(block.dptr);
    _stream->encode();
    int ack = 1;
    _result = _stream->route(ack) && _stream->endofrecord(TRUE);
}

void ScheddInfoCommand::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    datum block{nullptr, 0};
    _stream->decode();
    int read = _stream->route(block);
    if (!read) dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    if (read && m != nullptr) {
        MzStream in(&block, 1);
        m->scheddInfo(in);
    }
    free(block.dptr);
    _stream->encode();
    // Loaded once into a local, so one answer carries one value even if the setting changes
    // meanwhile.
    int interval = FairShare::isOn ? FairShare::fair_share_interval.load() : 0;
    _result = _stream->route(interval) && _stream->endofrecord(TRUE);
}
