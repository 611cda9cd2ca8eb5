/*
 * Charges the processor time of steps to their user and group, keeps the fair-share spool in step
 * with the schedd's table, and carries out the central manager's reset and restore orders.
 * mergeStepUsage computes what a step has used since its last charge, merges it into the table,
 * stores the new totals and may queue them for the central manager. An open FairShareSpoolGroup on
 * the thread holds back those stores and writes the latest value of a record once, at its flush.
 * Table changes are made under the table's write lock, while spool writes work on referenced
 * records or copies after it is released.
 */
#include "schedd/history/ScheddFairShareOrder.h"

#include <ctime>
#include <vector>

#include "coremz/model/Credential.h"
#include "coremz/model/FairShare.h"
#include "coremz/model/FairShareData.h"
#include "coremz/model/FairShareHashtable.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/debug.h"
#include "coremz/spool/SpoolBatch.h"
#include "coremz/spool/FairShareQueue.h"
#include "coremz/wire/MzStream.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/history/ScheddHistoryAccess.h"
#include "schedd/records/QdStep.h"
#include "schedd/history/ScheddFairShare.h"

namespace {

// The copy has the values of this moment; later merges into the original do not reach it.
FairShareData *copy_of(FairShareData *d) {
    return new FairShareData(d->name(), d->cpu, d->time_stamp, d->type, d->index, d->zbu);
}

// For example, 3 seconds and 250000 microseconds give 3.25.
double seconds(const timeval64 &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The fair-share spool mirrors the table: each record written or removed.
void mirror(FairShareQueue *q, const std::vector<FairShareData *> &gone,
            const std::vector<FairShareData *> &kept) {
    // Without a spool the table simply has no mirror. A failed removal or store is only logged,
    // and the remaining records are still handled.
    if (!q) return;
    // Removals come first: after a restore the same name can be in both lists, and the other order
    // would delete the record just stored.
    for (FairShareData *d : gone)
        if (q->eliminate(d) < 0)
            dprintfx(D_ALWAYS, "FAIRSHARE: Cannot remove %s from the fair-share spool.\n",
                     d->label().data());
    for (FairShareData *d : kept)
        if (q->store(d) < 0)
            dprintfx(D_ALWAYS, "FAIRSHARE: Cannot store %s in the fair-share spool.\n",
                     d->label().data());
}

// The records of a table with a reference each (the caller holds its lock).
std::vector<FairShareData *> held_records(FairShareHashtable *t, const char *label) {
    std::vector<FairShareData *> out;
    // The references keep the records usable after the table is cleared and its lock released.
    for (auto &e : t->do_entries()) {
        e.second->get_ref(label);
        out.push_back(e.second);
    }
    return out;
}

void release(std::vector<FairShareData *> &v, const char *label) {
    for (FairShareData *d : v) d->rel_ref(label);
    v.clear();
}

const char *const GROUP_LABEL = "FairShareSpoolGroup";

// The thread's open group (the outermost one), null when none is.
thread_local FairShareSpoolGroup *open_group = nullptr;

}  // namespace

// Only the outermost group on a thread registers itself and collects records. Groups must
// therefore be closed on the thread that opened them, inner ones first.
FairShareSpoolGroup::FairShareSpoolGroup(FairShareQueue *const &queue) : _queue(queue) {
    if (open_group != nullptr) return;
    open_group = this;
    _outer = true;
}

// An inner group leaves its records to the outer one. A group declared after a SpoolBatch is
// destroyed before it, so its records are written while the batch is still open.
FairShareSpoolGroup::~FairShareSpoolGroup() {
    if (!_outer) return;
    flush();
    open_group = nullptr;
}

int FairShareSpoolGroup::flush() {
    // An inner group flushes what the outermost one has collected, since it has no records of its
    // own.
    FairShareSpoolGroup *g = _outer ? this : open_group;
    if (g == nullptr) return 0;
    std::map<std::string, FairShareData *> kept;
    // The swap empties the group before writing. A record that cannot be stored is counted,
    // released and not tried again by a later flush.
    kept.swap(g->_kept);
    int failures = 0;
    for (auto &e : kept) {
        if (g->_queue && g->_queue->store(e.second) < 0) {
            dprintfx(D_ALWAYS, "FAIRSHARE: Cannot store %s in the fair-share spool.\n",
                     e.second->label().data());
            failures++;
        }
        e.second->rel_ref(GROUP_LABEL);
    }
    return failures;
}

// False tells the caller to write the record itself. True means that a copy waits for the flush,
// so the caller may release or change its own record.
bool FairShareSpoolGroup::keep(FairShareData *record) {
    if (open_group == nullptr || record == nullptr) return false;
    FairShareData *copy = copy_of(record);
    copy->get_ref(GROUP_LABEL);
    std::string key = FairShareData::formKey(record->type, record->name()).data();
    auto at = open_group->_kept.find(key);
    // A newer record replaces the older one and is not added to it, because callers pass running
    // totals. Fifty steps of one user and one group thus leave two entries.
    if (at != open_group->_kept.end()) {
        at->second->rel_ref(GROUP_LABEL);
        at->second = copy;
    } else {
        open_group->_kept.emplace(std::move(key), copy);
    }
    return true;
}

// Counts the calling thread's records only; an inner group sees those of the outermost.
size_t FairShareSpoolGroup::pending() { return open_group ? open_group->_kept.size() : 0; }

// Adds user and system time of both the step and its starter: 10 + 2 and 1 + 0.5 seconds give
// 13.5. A null step counts as 0.
double scheddStepCpu(Step *step) {
    if (!step) return 0;
    const DispatchUsage &u = step->usage_total();
    return seconds(u.step_rusage.ru_utime) + seconds(u.step_rusage.ru_stime) +
           seconds(u.starter_rusage.ru_utime) + seconds(u.starter_rusage.ru_stime);
}

// Builds a table that the caller must delete, or returns null when the step has no job, no
// credential or an empty user name, as there is nobody to charge.
FairShareHashtable *scheddStepUsage(Step *step, double charged, const char *label) {
    Job *job = step ? step->job() : nullptr;
    if (!job || !job->credential() || job->credential()->user_name.length() == 0) return nullptr;
    // With 120 seconds used and 100 already charged, 20 remain. A total below the charged amount
    // gives 0, so a merge cannot take usage away.
    double cpu = scheddStepCpu(step) - charged;
    if (cpu < 0) cpu = 0;
    int64_t when = step->completion_date > 0 ? step->completion_date : time(nullptr);
    string name = step->id();
    FairShareHashtable *t = new FairShareHashtable(name.data());
    const string &user = job->credential()->user_name;
    t->insert(FairShareData::formKey(FairShareData::USER, user),
              new FairShareData(user, cpu, when, FairShareData::USER), label);
    // User and group are each charged the full amount; it is not split between them. A step
    // without a group yields the user record alone.
    const string &group = step->stepVars().group;
    if (group.length() > 0)
        t->insert(FairShareData::formKey(FairShareData::GROUP, group),
                  new FairShareData(group, cpu, when, FairShareData::GROUP), label);
    return t;
}

// Returns a new table with the resulting totals of the records touched, not the amounts added. The
// caller owns it; it is empty when either input is null. Only the target is locked, so no other
// thread may be changing the source.
FairShareHashtable *scheddMergeUsage(FairShareHashtable *into, FairShareHashtable *table,
                                     const char *name, const char *label) {
    FairShareHashtable *out = new FairShareHashtable(name);
    if (!into || !table) return out;
    into->lock_write(label);
    for (auto &e : table->do_entries()) {
        FairShareData *mine = into->do_find(e.first);
        if (mine) {
            mine->update(e.second->time_stamp);
            mine->plus(e.second);
        } else {
            // The target gets its own copy, since mergeStepUsage deletes the source table right
            // after the merge.
            mine = copy_of(e.second);
            into->do_insert(e.first, mine, label);
        }
        // Copied under the lock, so the result can be stored and sent later while other threads go
        // on changing the live record.
        out->insert(e.first, copy_of(mine), label);
    }
    into->unlock(label);
    return out;
}

ScheddFairShareOrderInboundTransaction::~ScheddFairShareOrderInboundTransaction() {}

void ScheddFairShareOrderInboundTransaction::do_command() {
    static const char *sig = "virtual void ScheddFairShareOrderInboundTransaction::do_command()";
    MzStream &s = *_stream;
    ScheddHistoryAccess *d = ScheddHistoryAccess::current();
    s.decode();
    // This start value stands for no order; it is overwritten only by a successful read.
    int order = -1;
    int answer = 0;
    if (!s.route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n",
                 sig);
        answer = -1;
    } else {
        const char *name = order == FairShare::RESET     ? FairShare::fair_share_orders[0]
                           : order == FairShare::RESTORE ? FairShare::fair_share_orders[1]
                                                         : "UNKNOWN";
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", sig, name);
        dprintfx(D_PERF, "@@@ FairShareOrderCmd fairshare %s\n", name);
        FairShareHashtable *mine = d ? d->fairShareTable() : nullptr;
        if (order == FairShare::RESTORE) {
            string tableName;
            int rc = s.route(tableName);
            dprintfx(D_FAIRSHARE,
                     "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", sig,
                     tableName.data(), rc ? 1 : 0);
            // The records arrive in a separate table, so the live one needs no lock during the
            // transfer. They are read off the stream even when there is no live table.
            FairShareHashtable received(tableName.data());
            // A table that does not arrive whole replaces nothing.
            if (rc && received.routeFastPath(s, sig) && mine) {
                mine->lock_write(sig);
                // The old records must be referenced before the clear, because the spool removal
                // below still needs them.
                std::vector<FairShareData *> gone = held_records(mine, sig);
                mine->do_clear(sig);
                for (auto &e : received.do_entries()) mine->do_insert(e.first, e.second, sig);
                std::vector<FairShareData *> kept = held_records(mine, sig);
                // The lock is released before the spool is touched, so users of the table do not
                // wait for file writes.
                mine->unlock(sig);
                mirror(d->fairShareSpool(), gone, kept);
                release(gone, sig);
                release(kept, sig);
            } else if (!rc || !mine) {
                answer = -1;
            } else {
                dprintfx(D_ALWAYS,
                         "FAIRSHARE_WARNING: %s: The restored table %s cannot be read; the "
                         "table is kept.\n",
                         sig, tableName.data());
                answer = -1;
            }
        } else if (order == FairShare::RESET && mine) {
            mine->lock_write(sig);
            // As in a restore, the old records are held so that they can be removed from the spool
            // after the table is cleared.
            std::vector<FairShareData *> gone = held_records(mine, sig);
            mine->do_clear(sig);
            mine->unlock(sig);
            mirror(d->fairShareSpool(), gone, {});
            release(gone, sig);
        }
    }
    // The reply is sent on the failure paths too, with -1, so the central manager is not left
    // waiting for one.
    s.encode();
    if (!s.route(answer) || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n",
                 sig, answer);
        _result = 0;
    }
}

// Merges a step's new usage into the schedd's table and spool. With send false it stops there;
// with send true the new totals also go to the central manager if fair share is on.
void mergeStepUsage(ScheddHistoryAccess &history, MzNetProcess &process, Step *step, bool send) {
    const char *label = send ? "QdDaemon::completeStep" : "QdDaemon::vacateStep";
    FairShareHashtable *table = history.fairShareTable();
    QdStep *st = dynamic_cast<QdStep *>(step);
    // Only a QdStep remembers what was charged. Another kind of step starts from 0, so its whole
    // usage is added at each call.
    double charged = st ? st->fairShareCharged : 0;
    FairShareHashtable *usage = scheddStepUsage(step, charged, label);
    // Must follow the usage computation, or the difference would be 0. Calls at 100 and then 130
    // seconds charge 100 and then 30.
    if (st) st->fairShareCharged = scheddStepCpu(step);
    if (!usage || !table) {
        delete usage;
        return;
    }
    FairShareHashtable *merged = scheddMergeUsage(table, usage, usage->name().data(), label);
    delete usage;
    {
        // No lock is needed for this table, which no other thread knows yet. The references last
        // until the spool has been written.
        std::vector<FairShareData *> kept = held_records(merged, label);
        // In a run of orders the records are written once, with the run.
        std::vector<FairShareData *> now;
        for (FairShareData *d : kept)
            if (!FairShareSpoolGroup::keep(d)) now.push_back(d);
        mirror(history.fairShareSpool(), {}, now);
        release(kept, label);
    }
    if (send && !FairShare::isOn && !table->waitToBeSent()) {
        // Fair share is off in the central manager: the usage stays in the
        // table, which goes whole when fair share is back.
        table->setWaitToBeSent(true);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true",
                 table->name().data());
    }
    if (!send || !FairShare::isOn) {
        delete merged;
        return;
    }
    // The transfer takes over the merged table and deletes it, so it must not be used here
    // afterwards. The -1 makes a transfer that gets no answer count as failed.
    SendFairShareDataOutboundTransaction *f =
        new SendFairShareDataOutboundTransaction(merged, -1, true);
    // This reference keeps the transfer alive until the callback has queued it, which may be after
    // this function has returned.
    f->get_ref(label);
    // Within a spool batch the usage leaves once the batch is synced.
    MzNetProcess *sender = &process;
    SpoolBatch::afterCommit([sender, f, label] {
        sender->queueNegotiator(f);
        f->rel_ref(label);
    });
}
