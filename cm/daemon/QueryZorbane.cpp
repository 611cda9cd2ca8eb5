/*
 * Serves a Zorbane query from request to reply. do_command decodes the parameters, checks that
 * Zorbane can be asked, and picks one of two paths by the flags. The machine path shares one
 * long-lived query model and its load time among queries, both guarded by that model's write lock,
 * and reloads the model only when it is too old. The partition path fills a throwaway machine and
 * holds the scheduling model's read lock just while filling it. Both paths send the 1 only once
 * loading has succeeded, so a failed load can still be answered with 0.
 */
#include "cm/daemon/QueryZorbane.h"

#include <strings.h>
#include <time.h>

#include <mutex>

#include "cm/daemon/cm.h"
#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "util/VirtualSpaces.h"

// Read afresh by each machine query; at 0 no load is young enough to be reused, so each one goes
// to the bridge.
std::atomic<int> QueryZorbane::reload_interval_ms{1000};

namespace {

// The helpers log under this name too, so their messages appear as do_command's.
const char *const SIG = "virtual void QueryZorbane::do_command()";

// Monotonic, so setting the system clock neither forces nor delays a reload. 12 s and 345678901 ns
// give 12345.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the query model was last loaded successfully (0: never); read and
// written under the query model's lock.
int64_t last_load_ms = 0;

// Only the first name counts: {"ALL", "R100"} means all, {"R100", "all"} does not.
bool is_all(const Vector<string> &names) {
    return names.size() > 0 && strcasecmp(names[0].data(), "all") == 0;
}

// The answer goes out in the current form, without the peer machine in
// the thread's record: what is known of the requesting host's version
// comes from its daemons and says nothing of the command that asks, which
// reads the answer in that form.
class CurrentFormScope {
  public:
    CurrentFormScope() {
        // Without a thread record there is nothing to hide, and the destructor then restores
        // nothing.
        _record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
        if (_record != nullptr) {
            _was = _record->current_machine;
            _record->current_machine = nullptr;
        }
    }
    ~CurrentFormScope() {
        if (_record != nullptr) _record->current_machine = _was;
    }
    CurrentFormScope(const CurrentFormScope &) = delete;
    CurrentFormScope &operator=(const CurrentFormScope &) = delete;

  private:
    Thread *_record = nullptr;
    Machine *_was = nullptr;
};

}  // namespace

VirtualSpaces *QueryZorbane::model_spaces() {
    // Built on the first call and kept until the process ends, so the query model's amounts can
    // refer to it between queries.
    static VirtualSpaces table;
    return &table;
}

int QueryZorbane::load_model(cmZbManager &manager, cmZbMachine *model) {
    ThreadVirtualSpaces own(model_spaces());
    const int rc = manager.loadResources(model, 2);
    // The drain file is read even after a failed load, but only the load's code is returned.
    manager.readBPDrainFile(model);
    return rc;
}

// After the machine this closes the machine's record; after a 0, which has already ended its own
// record, it sends the empty one.
void QueryZorbane::end_record() {
    if (!_stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord\n", SIG);
}

void QueryZorbane::send_failure() {
    int zero = 0;
    _stream->encode();
    _stream->route(zero);
    _stream->endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
             _stream->get_fd());
    end_record();
}

void QueryZorbane::send_machine() {
    cm *n = cm::thecm;
    cmZbMachine *m = n != nullptr ? n->zb_query_machine : nullptr;
    if (m == nullptr) return send_failure();
    // No names, or "all" first, leaves the model unrestricted.
    const bool limited =
        (command_flags & BASE_PARTITIONS) && steplist.size() > 0 && !is_all(steplist);
    SemaphoreHolder hold(m->zb_machine_lock, SemaphoreHolder::WRITE, "zb_query_machine.lock", SIG);
    // load_model sets the table only for its own duration; this scope also covers the counts and
    // the routing, and a query that skips the load.
    ThreadVirtualSpaces own(model_spaces());
    int rc = 0;
    // Taken once the lock is held, so a query that waited behind a load sees how recent that load
    // is. With a load at 5000 and an interval of 1000, a query at 5999 uses the model as it is and
    // one at 6000 reloads it.
    const int64_t now = now_ms();
    if (last_load_ms == 0 || now - last_load_ms >= reload_interval_ms.load()) {
        rc = load_model(*n->zb_manager, m);
        // A failure clears the time, so the next query tries the bridge at once instead of
        // answering from a half-loaded model.
        last_load_ms = rc == 0 ? now : 0;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: ERROR loading ZbMachine for Zorbane Query\n", SIG);
        int zero = 0;
        _stream->encode();
        _stream->route(zero);
        _stream->endofrecord(TRUE);
        hold.release();
        end_record();
        return;
    }
    n->zb_manager->getZbJobCounts(m->job_count, m->running_job_count);
    m->setLastUpdate();
    if (limited) m->enableBPRoute(&steplist);
    int one = 1;
    _stream->encode();
    _stream->route(one);
    _stream->endofrecord(TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)",
             _stream->get_fd());
    {
        CurrentFormScope form;
        // The flag applies to the machine alone; the integer before it goes out without it.
        _stream->setRouteFlag(ROUTE_FLAG);
        if (!m->routeFastPath(*_stream))
            dprintfx(D_ALWAYS, "%s: Failed to route the Zorbane machine\n", SIG);
        _stream->setRouteFlag(0);
    }
    // The model outlives this command, so the restriction is lifted before the lock is released;
    // otherwise the next query would still be limited to these names.
    if (limited) m->enableBPRoute(nullptr);
    hold.release();
    end_record();
}

void QueryZorbane::send_partitions() {
    cm *n = cm::thecm;
    cmZbPartitionManager *pm = n != nullptr ? n->zb_partition_manager : nullptr;
    if (pm == nullptr) return send_failure();
    // The temporary machine's own table, which outlives it.
    VirtualSpaces spaces;
    cmZbMachine *tmp = new cmZbMachine();
    bool ok;
    {
        SemaphoreHolder hold(tmp->zb_machine_lock, SemaphoreHolder::WRITE,
                             "zb_query_partitions.lock", SIG);
        ThreadVirtualSpaces own(&spaces);
        Vector<string> names = steplist;
        {
            // The partitions are filled against the scheduling model, which
            // the cycle start rebuilds under its write lock.
            cmZbMachine *model = n->zb_machine;
            // Until a scheduling model exists there is nothing to fill the partitions against, and
            // the query fails.
            if (model != nullptr) {
                // Released as soon as the partitions are loaded, so sending the reply does not
                // hold up a rebuild of the scheduling model.
                SemaphoreHolder read(model->zb_machine_lock, SemaphoreHolder::READ,
                                     "zb_machine.lock", SIG);
                ok = pm->loadPartitions(tmp, names) == 0;
            } else {
                ok = false;
            }
        }
        if (n->zb_query_machine != nullptr) tmp->name = n->zb_query_machine->name;
        if (ok) {
            int one = 1;
            _stream->encode();
            _stream->route(one);
            _stream->endofrecord(TRUE);
            CurrentFormScope form;
            _stream->setRouteFlag(ROUTE_FLAG);
            if (!tmp->routeFastPath(*_stream))
                dprintfx(D_ALWAYS, "%s: Failed to route the Zorbane partitions\n", SIG);
            _stream->setRouteFlag(0);
        }
    }
    // The block above has ended by now, releasing the lock that is a member of this machine.
    delete tmp;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Zorbane Query\n", SIG);
        return send_failure();
    }
    end_record();
}

void QueryZorbane::do_command() {
    dprintfx(D_FULLDEBUG, "Got Query Zorbane command\n");
    QueryParms parms(0);
    _stream->decode();
    if (parms.route(*_stream) == 0) {
        dprintfx(D_ALWAYS, "%s: cannot receive the parameters of the Zorbane query\n", SIG);
        return send_failure();
    }
    steplist = parms.partitions;
    command_flags = parms.flags;
    cm *n = cm::thecm;
    if (!ZbManager::zbSupported() || !ZbManager::zbActive()) {
        dprintfx(D_ALWAYS, "%s: Zorbane is not enabled or is not active\n", SIG);
        return send_failure();
    }
    if (n == nullptr || n->zb_manager == nullptr) {
        dprintfx(D_ALWAYS, "%s: Zorbane active but ZbManager not initialized\n", SIG);
        return send_failure();
    }
    // The flags are compared whole, not bit by bit: 0x4000 and 0x8000 together make 0xC000, which
    // matches no case and gets the failure reply.
    if (command_flags == MACHINE || command_flags == BASE_PARTITIONS) return send_machine();
    if (command_flags == PARTITIONS) return send_partitions();
    send_failure();
}
