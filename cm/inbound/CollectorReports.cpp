/*
 * Acts on what the daemons report to the negotiator. Updates and adapter lists are read off the
 * connection as one block, queued on the sending machine and decoded later by a local transaction,
 * so an inbound result of 1 does not say that the block decoded. Power status, resets, shutdowns
 * and the master's report change the machine record directly. Where several locks are needed, the
 * server path or the update queues come first, then the machine, then its group; new code has to
 * keep that order to avoid a deadlock.
 */
#include "cm/inbound/CollectorReports.h"

#include "cm/inbound/InboundScheddTransAction.h"
#include "cm/state/cmJob.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include "cm/reservations/ReservationContext.h"
#include "cm/state/cmMachine.h"
#include "cm/scheduler/Scheduler.h"
#include "cm/state/cmMachineGroup.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/ControlHold.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

const char *peer_name(Machine *m) { return m ? m->name().data() : "an unknown machine"; }

// Reads the one datum of an update or adapter list; false (the datum
// empty) when it cannot be read.
bool read_kept(MzStream &s, datum &block) {
    block = datum{nullptr, 0};
    s.decode();
    if (s.route(block)) return true;
    // A failed read can leave a buffer behind. It is freed here, and free accepts null, so a
    // caller that gets false has nothing to clean up.
    free(block.dptr);
    block = datum{nullptr, 0};
    return false;
}

}  // namespace

// ------------------------------------------------------------ local transactions

MachineLocalTransaction::MachineLocalTransaction(int code, cmMachine *machine, datum block)
    : OutboundTransAction(code, MZ_SOCKET_STREAM), _machine(machine), _block(block) {
    // The transaction runs from the queue after the inbound one has returned, so it needs its own
    // reference to keep the machine alive. The destructor gives it back under the same label.
    if (_machine) _machine->get_ref("MachineLocalTransaction");
}

MachineLocalTransaction::~MachineLocalTransaction() {
    // The block has to come from malloc, and whoever queued it must not free it as well.
    free(_block.dptr);
    if (_machine) _machine->rel_ref("MachineLocalTransaction");
}

void StartdInfoLocalTransaction::do_command() {
    MzStream in(&_block, 1);
    // The flag has to be set before decoding starts and must be the one the sender encoded under.
    in.setRouteFlag(STARTD_INFO_ROUTE_FLAG);
    _result = _machine ? _machine->startdInfo(in) : 0;
    if (_result) dprintfx(D_FULLDEBUG, "Startd update from %s.\n", _machine->name().data());
}

void ScheddInfoLocalTransaction::do_command() {
    MzStream in(&_block, 1);
    in.setRouteFlag(SCHEDD_INFO_ROUTE_FLAG);
    // A missing machine counts as a failed update with result 0, as for the startd's update.
    _result = _machine ? _machine->scheddInfo(in) : 0;
}

void SendAllAdaptersLocalTransaction::do_command() {
    static const char *sig = "SendAllAdaptersLocalTransaction::do_command";
    ReservationContext *negotiator = ReservationContext::the();
    if (_machine == nullptr) return;
    dprintfx(D_FULLDEBUG, "Got SendAllAdapters command from %s\n", _machine->name().data());
    // Held in an optional for two reasons: without a negotiator there is no lock to take, and the
    // lock can be given up by reset before the method ends.
    std::optional<SemaphoreHolder> servers;
    if (negotiator)
        servers.emplace(negotiator->serverpath.lock, SemaphoreHolder::READ, "serverpath", sig);
    MZ_WRITE_HOLD(machine, _machine->machine_lock, "cm_machine");
    // The group's lock is taken inside the machine's and lasts for this block alone, so it is free
    // again before the list is decoded.
    if (cmMachineGroup *g = _machine->machine_group) {
        MZ_WRITE_HOLD(group, g->group_lock, "cmMachineGroup");
        g->setPending(_machine);
    }
    // Filled by the merge while the locks are held and handed on after both are released. If the
    // list does not decode, it stays empty.
    std::vector<unsigned long> networks;
    // The report is decoded into a machine of the record's name, so that a
    // list that does not decode leaves the record as it was; the record
    // takes its adapters, and those it no longer names are not current.
    RefHolder<MzMachine> scratch(new MzMachine(_machine->name()), sig);
    MzStream in(&_block, 1);
    in.setRouteFlag(STARTD_INFO_ROUTE_FLAG);
    Element *target = scratch.get();
    _result = Element::route_decode(in, target);
    if (!_result) {
        dprintfx(D_ALWAYS,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context "
                 "from Startd at %s\n",
                 _machine->name().data());
    } else if (_machine->mergeAdapters(*scratch, true, &networks) && negotiator &&
               negotiator->scheduler) {
        negotiator->scheduler->inform_changes(_machine);
    }
    // Also reached after a failed decode; the count is then that of the unchanged record.
    dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: machine %s has %d adapter(s).\n", sig,
             _machine->name().data(), _machine->adapter_list.count());
    machine.release();
    servers.reset();
    _machine->addClusterNetworks(networks);
}

// ------------------------------------------------------------ updates (19, 20, 23)

void StartdInfoInboundTransaction::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    datum block;
    // The machine is tested first, so nothing is read for a peer that is no cmMachine. Both
    // failures share one log message.
    if (m == nullptr || !read_kept(*_stream, block)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", peer_name(_peer));
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ StartdInfo machine %s\n", m->name().data());
    // The block now belongs to the queued transaction. Whether it decodes is found out there, too
    // late to change the result set below.
    m->local_queue.enQueue(new StartdInfoLocalTransaction(MZ_CMD_STARTD_INFO, m, block));
    _result = 1;
}

void ScheddInfoInboundTransaction::do_command() {
    static const char *sig = "virtual void ScheddInfoInboundTransaction::do_command()";
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    datum block;
    if (m == nullptr || !read_kept(*_stream, block)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", peer_name(_peer));
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ ScheddInfo %s\n", m->name().data());
    // As at a reset: the first report of a schedd gives its version.
    if (m->getLastKnownVersion() <= 0) m->setLastKnownVersion(_stream->remoteVersion());
    // Queued before the answer is sent: if the answer fails, the result becomes 0 but the update
    // is still decoded.
    m->local_queue.enQueue(new ScheddInfoLocalTransaction(MZ_CMD_SCHEDD_INFO, m, block));
    _result = 1;
    // A schedd at version 129 gets no answer and must not be sent one, while 130 gets the
    // interval. With fair share off the answer is a 0 that is really sent, which differs from no
    // answer.
    if (_stream->remoteVersion() <= 129) return;
    int value = FairShare::isOn ? FairShare::fair_share_interval.load() : 0;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", sig, value,
             m->name().data());
    _stream->encode();
    if (!_stream->route(value)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", sig, value,
                 m->name().data());
        _result = 0;
        return;
    }
    if (!_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", sig,
                 m->name().data());
        _result = 0;
    }
}

void ScheddInfoCommand::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    dprintfx(D_PERF, "@@@ ScheddInfo  machine %s\n", peer_name(_peer));
    // Decodes straight from the connection instead of going through the machine's local queue, so
    // it does not wait for updates already queued there.
    _result = m ? m->scheddInfo(*_stream) : 0;
}

// ------------------------------------------------------------ adapters and power (120, 189)

void SendAllAdaptersInboundTransaction::do_command() {
    static const char *sig = "SendAllAdaptersInboundTransaction::do_command";
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    datum block;
    if (m == nullptr || !read_kept(*_stream, block)) {
        dprintfx(D_ALWAYS,
                 "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at "
                 "%s\n",
                 peer_name(_peer));
        _result = 0;
        return;
    }
    dprintfx(D_PERF, "@@@ SendAllAdapters machine %s\n", m->name().data());
    m->local_queue.enQueue(new SendAllAdaptersLocalTransaction(MZ_CMD_SEND_ALL_ADAPTERS, m, block));
    _result = 1;
    // A startd at version 90 or below is finished here; its list is queued all the same.
    if (_stream->remoteVersion() <= 90) return;

    ReservationContext *negotiator = ReservationContext::the();
    int scheduler_type = 0;
    {
        // The holder takes over the reference that this_cluster returned and drops it at the end
        // of this block, before anything is written to the connection.
        RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
            negotiator && negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr,
            sig);
        if (cl) scheduler_type = cl->scheduler_type;
    }
    int preemption_support = negotiator ? negotiator->preemption_support.load() : 0;
    _stream->encode();
    struct Item {
        int code;
        int value;
    } items[] = {{17038, scheduler_type}, {17080, preemption_support}};
    // Each item goes out as its code followed by an encoded integer element. The whole answer is
    // 17038, the scheduler type, 17080, the preemption support, 4001 and the end of the record; a
    // reader depends on this order.
    for (const Item &it : items) {
        // A copy, because route takes a variable it could also write to and the item is const.
        int code = it.code;
        bool ok = _stream->route(code);
        if (ok) {
            Element *e = Element::allocate_int(it.value);
            ok = Element::route_encode(*_stream, e);
            // Given back whether or not the encoding worked, before the failure is looked at.
            e->deallocate();
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", sig,
                     specification_name(static_cast<MZ_Specification>(it.code)));
            _result = 0;
            return;
        }
    }
    int end = 4001;
    if (!_stream->route(end) || !_stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data.\n", sig);
        _result = 0;
    }
}

// The code is compared as a whole, not bit by bit: 3 gives "unknown", not a mix of 1 and 2. The
// texts are literals, so callers must not free them.
const char *PowerStatusInfoInboundTransaction::modeText(int code) {
    switch (code) {
        case 1:
            return "normal";
        case 2:
            return "saving";
        case 4:
            return "turbo";
        case 8:
            return "normal to power saving";
        case 16:
            return "power saving to normal";
        default:
            return "unknown";
    }
}

void PowerStatusInfoInboundTransaction::do_command() {
    static const char *sig = "PowerStatusInfoInboundTransaction::do_command";
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    ReservationContext *negotiator = ReservationContext::the();
    _stream->decode();
    int status = 0;
    if (m == nullptr || !_stream->route(status)) {
        dprintfx(D_ALWAYS, "Cannot receive power status from startd at %s\n", peer_name(_peer));
        _stream->encode();
        int refused = -1;
        // The result tells whether the refusal was delivered. A -1 that was sent successfully
        // therefore still gives a non-zero result.
        _result = _stream->route(refused) && _stream->endofrecord(TRUE);
        return;
    }
    dprintfx(D_ALWAYS, "ENERGY: receive power status from startd at %s, status = %d\n",
             m->name().data(), status);
    dprintfx(D_PERF, "@@@ power status machine %s, status = %d\n", m->name().data(), status);
    // Copied under the lock so that the log line at the end can show the mode without taking the
    // lock again.
    int stored = 0;
    {
        std::optional<SemaphoreHolder> servers;
        if (negotiator)
            servers.emplace(negotiator->serverpath.lock, SemaphoreHolder::READ, "serverpath", sig);
        MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
        // A code with no text of its own, such as 3, is stored as it came, with "unknown" beside
        // it.
        m->power_mode = status;
        m->power_mode_text = modeText(status);
        stored = m->power_mode;
    }
    // The answer is sent after the block above has released its locks, so a slow startd does not
    // hold up other users of the machine.
    _stream->encode();
    int ack = 1;
    int rc = _stream->route(ack);
    if (rc) rc = _stream->endofrecord(TRUE);
    if (rc)
        dprintfx(D_ALWAYS, "ENERGY: Send acknowledgement.\n");
    else
        dprintfx(D_ALWAYS, "ENERGY: Error: Send acknowledgement failure (%d)\n", rc);
    _result = rc;
    dprintfx(D_ALWAYS, "ENERGY: after set power mode, mode = %d\n", stored);
}

// ------------------------------------------------------------ presence notices (22, 180, 24, 27)

void ScheddResetCommand::do_command() {
    static const char *where = "ScheddResetCommand::do_command";
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    ReservationContext *negotiator = ReservationContext::the();
    int code = command();
    const char *label = code == MZ_CMD_REMOTE_SCHEDD_RESET ? "RemoteSendAllJobsCmd" : "ScheddReset";
    // Set before the checks, so a reset that is discarded below also ends with result 1.
    _result = 1;
    if (negotiator == nullptr) return;
    // The main cluster's schedd (the filter proved it) may reset a local
    // before any of its jobs made its machine here: the machine is made as
    // for the first job, so that the request for its jobs goes out.
    RefHolder<Machine> made;
    const auto scale_across_local = [&] {
        RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
            negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, where);
        return cl && cl->isScaleAcrossLocal();
    };
    // The order of the tests matters: the peer must be known to be non-null before its name is
    // used in the block, and the cluster is looked up last, when the cheaper tests have passed.
    if (m == nullptr && code == MZ_CMD_REMOTE_SCHEDD_RESET && _peer != nullptr &&
        scale_across_local()) {
        made = RefHolder<Machine>::adopt(InboundScheddTransAction::mainScheddMachine(_peer->name()),
                                         where);
        // This is a plain pointer into the machine that the holder keeps alive. The holder is
        // declared outside the block so that the reference lasts to the end of the method.
        m = dynamic_cast<cmMachine *>(made.get());
    }
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "%s command from %s discarded: the host is no machine known here.\n",
                 label, _peer != nullptr ? _peer->name().data() : "an unknown host");
        return;
    }
    dprintfx(D_FULLDEBUG, "Got %s command from %s\n", label, m->name().data());
    dprintfx(D_PERF, "@@@ %s machine %s\n", label, m->name().data());
    // Applies to the remote reset alone. A cluster that is itself the scale-across main ignores
    // it, since that request is meant for the locals.
    if (code == MZ_CMD_REMOTE_SCHEDD_RESET) {
        bool main_cm = false;
        {
            RefHolder<MzCluster> cl = RefHolder<MzCluster>::adopt(
                negotiator->cm_config ? negotiator->cm_config->this_cluster() : nullptr, where);
            if (cl && cl->multicluster) {
                RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(cl->getMCluster(), where);
                if (mc) main_cm = cl->isScaleAcrossMain();
            }
        }
        if (main_cm) {
            dprintfx(D_ALWAYS,
                     "The scale-across main CM unexpectedly received the %s command from %s. There "
                     "is likely to be an error in the MZ configuration. The transaction is "
                     "ignored.\n",
                     label, m->name().data());
            return;
        }
    }
    // Read in a block of its own, because the machine's lock has to be free again before the
    // update queues are locked; holding it across that step would reverse the lock order.
    int fenced = 0;
    {
        MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
        fenced = m->fenced;
    }
    if (fenced) {
        dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n",
                 m->name().data());
        return;
    }
    // A schedd whose version was never reported speaks the version of its
    // connection (the resends by version follow it).
    if (m->getLastKnownVersion() <= 0) m->setLastKnownVersion(_stream->remoteVersion());
    // The reset marks the schedd's steps under the machine's lock: several
    // records at once, with the process-wide control (taken before the
    // queues).
    ControlHold control;
    MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
    MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
    m->schedd_state = MzMachine::SCHEDD_AVAIL;
    // A remote reset leaves the connected mark as it was, though it marks the schedd available
    // like an ordinary one.
    if (code == MZ_CMD_SCHEDD_RESET) m->set_connected(1);
    m->schedd_reset(code);
    // The queues are given up first, then the machine.
    queues.release();
}

void ScheddShutdownCommand::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    ReservationContext *negotiator = ReservationContext::the();
    _result = 1;
    if (m == nullptr || negotiator == nullptr) return;
    dprintfx(D_ALWAYS | D_PERF, "@@@ ScheddShutdown machine %s\n", m->name().data());
    // Same order as in the reset, queues before machine, so that the two commands cannot block
    // each other.
    MZ_WRITE_HOLD(queues, negotiator->update_queues_lock, "Update Queues");
    MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
    m->last_heard = static_cast<int>(time(nullptr));
    m->set_connected(0);
    // A schedd not marked up skips the down handling; its time last heard and connected mark are
    // still updated.
    if (m->state_flags & cmMachine::SCHEDD_UP) m->schedd_down();
    // The queues are given up first, then the machine.
    queues.release();
}

void StartdShutdownCommand::do_command() {
    cmMachine *m = dynamic_cast<cmMachine *>(_peer);
    _result = 1;
    if (m == nullptr) return;
    dprintfx(D_ALWAYS | D_PERF, "@@@ StartdShutdown machine %s\n", m->name().data());
    MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
    m->last_heard = static_cast<int>(time(nullptr));
    m->startd_update_time = static_cast<int64_t>(m->last_heard);
    m->set_startd_running(0);
    m->startd_up = 0;
    // Clears this one bit and keeps the others, such as the schedd's own up mark, because a schedd
    // on the same machine may go on running.
    m->state_flags &= ~cmMachine::STARTD_AVAIL;
    m->set_startd_state(string("Down"));
    m->update_serverpath();
}

// ------------------------------------------------------------ the master's report (169)

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static const char *sig = "SendCMDaemonsRunsHereInboundTransaction::do_command";
    dprintfx(D_PERF, "@@@ SendDaemonsRunsHere\n");
    const char *from = peer_name(_peer);
    int startd = -1, schedd = -1;
    _stream->decode();
    if (!_stream->route(startd)) {
        // Set again because a failed read may have changed the variable. The second value is tried
        // even if the first failed: a report holding just a 1 stores 1 for the startd and -1 for
        // the schedd.
        startd = -1;
        dprintfx(D_ALWAYS, "Could not receive startd_runs_here from %s\n", from);
    }
    if (!_stream->route(schedd)) {
        schedd = -1;
        dprintfx(D_ALWAYS, "Could not receive schedd_runs_here from %s\n", from);
    }
    _result = 1;
    // The record is looked up by the peer's name instead of using the peer object itself. The
    // holder is declared before the lock below, so at the end the lock goes first and the
    // reference after it.
    RefHolder<Machine> found = RefHolder<Machine>::adopt(
        _peer ? Machine::find_machine(_peer->name().data()) : nullptr, sig);
    cmMachine *m = dynamic_cast<cmMachine *>(found.get());
    if (m == nullptr) {
        found.release();
        dprintfx(D_ALWAYS, "Cannot find machine %s to set startd/schedd runs here!\n", from);
        return;
    }
    MZ_WRITE_HOLD(machine, m->machine_lock, "cm_machine");
    m->startd_runs_here = startd;
    m->schedd_runs_here = schedd;
}
