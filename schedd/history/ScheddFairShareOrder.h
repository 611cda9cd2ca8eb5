// The central manager's fair-share orders (155): one int, 0 reset (the
// schedd's usage table is emptied) or 1 restore (a table name and the
// table's records follow; they replace the schedd's table). Other numbers
// change nothing. Answered 0 (-1 when the number cannot be read). Only the
// central manager may send it.
//
// The usage of a completed step (scheddStepUsage) is merged into the
// schedd's table and sent to the central manager at once. The central
// manager keeps each schedd's contribution per user and group as the
// latest figure the schedd sent, so what goes is the schedd's merged
// records of the step's user and group, not the step's share alone.
#ifndef SCHEDD_SCHEDDFAIRSHAREORDER_H
#define SCHEDD_SCHEDDFAIRSHAREORDER_H

#include <map>
#include <string>

#include "schedd/peers/ScheddInbound.h"

class FairShareData;
class FairShareHashtable;
class FairShareQueue;
class MzNetProcess;
class ScheddHistoryAccess;
class Step;

// A completed (send true) or vacated step's usage merged into history's
// fair-share table (and its spool); a completed step's goes to the central
// manager on process's negotiator queue while fair share is on, after the
// thread's spool batch commits. The daemon forwards its mergeStepUsage
// here.
void mergeStepUsage(ScheddHistoryAccess &history, MzNetProcess &process, Step *step, bool send);

// The fair-share spool's writes of a run of orders carried out in one spool
// batch (the central manager's terminate orders, each ending a step whose
// usage changes its owner's and its group's records). While a group is
// open on the thread, each record changed is kept by its name with its
// latest value and written once, by flush(), which the handler calls just
// before the batch commits (the writes are synced with the batch, before
// any order is answered), and when the group closes. Groups nest: an inner
// one joins the thread's open group and only the outermost writes.
class FairShareSpoolGroup {
  public:
    // queue: where the records go, read at each flush (the daemon's
    // fair-share queue may be replaced meanwhile).
    explicit FairShareSpoolGroup(FairShareQueue *const &queue);
    ~FairShareSpoolGroup();
    FairShareSpoolGroup(const FairShareSpoolGroup &) = delete;
    FairShareSpoolGroup &operator=(const FairShareSpoolGroup &) = delete;

    // Writes the records kept so far, each once; 0 or the number of
    // records that could not be stored (each logged).
    int flush();
    // Keeps a copy of record for the open group's next flush, replacing
    // the one kept under its name; false (nothing kept) when no group is
    // open on this thread, and the caller writes the record itself.
    static bool keep(FairShareData *record);
    // Records kept by the thread's open group.
    static size_t pending();

  private:
    FairShareQueue *const &_queue;
    bool _outer = false;
    std::map<std::string, FairShareData *> _kept;
};

class ScheddFairShareOrderInboundTransaction : public InboundCmTransAction {
  public:
    ScheddFairShareOrderInboundTransaction(MzStream &s, Machine *peer)
        : InboundCmTransAction(s, peer) {}
    ~ScheddFairShareOrderInboundTransaction() override;
    void do_command() override;
};

// The usage of a step as a new table (owned by the caller): the step's
// processor seconds beyond charged for its owner and for its group,
// stamped with its completion date. Null when the step has no owner or
// nothing new to charge.
FairShareHashtable *scheddStepUsage(Step *step, double charged, const char *label);
// The step's processor seconds so far.
double scheddStepCpu(Step *step);
// Merges table into into (into's write lock taken): a record of a known
// name is brought to the other's time and added to, an unknown one is
// copied. The copies of the merged records of into, as a new table named
// name (owned by the caller).
FairShareHashtable *scheddMergeUsage(FairShareHashtable *into, FairShareHashtable *table,
                                     const char *name, const char *label);

#endif
