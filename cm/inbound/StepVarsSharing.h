// The settings records of the steps the negotiator holds, one of each
// content: steps whose settings read the same (the steps of one job nearly
// always do, and many jobs of a queue differ in none) hold one record.
#ifndef CM_STEPVARSSHARING_H
#define CM_STEPVARSSHARING_H

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "coremz/model/SharedStepVars.h"

class Job;

class StepVarsTable {
  public:
    StepVarsTable() = default;
    StepVarsTable(const StepVarsTable &) = delete;
    StepVarsTable &operator=(const StepVarsTable &) = delete;

    // Lets every step of job hold the table's record of its content; a
    // step whose content the table does not hold yet leaves its record
    // there for the steps that come later. Only while no other thread can
    // see the job's steps (it is being taken in). Every step reads what it
    // read before; a later change of one step's settings gives that step a
    // record of its own. Now and then it lets go of the records no step
    // holds any more, so the table holds at most about twice the records
    // steps hold.
    void shareInto(Job &job);
    // Lets go of every record no step holds any more.
    void forgetUnheld();
    // The count of records held.
    size_t size() const;

  private:
    void forget_unheld_locked();

    mutable std::mutex _lock;  // a leaf: nothing is taken under it
    // By the hash of the record's values; records of one hash are told
    // apart by their values.
    std::unordered_multimap<size_t, SharedStepVars> _held;
    // What the table held after it last let records go: it does so again
    // once it holds twice that (and a few more).
    size_t _kept = 0;
};

#endif
