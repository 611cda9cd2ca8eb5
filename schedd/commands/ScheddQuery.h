// Query (code 31): a command asks the schedd for its jobs. The request is
// one QueryParms block; the answer is every selected job in the query form
// (route flag 0x2100001f) carrying only its selected steps, then the
// ending integer.
//
// Who asks is the connection's identity: a request from an unauthenticated
// connection, or one whose block names another user, gets the ending
// integer alone.
//
// Forms, by the block's flags (first match wins):
// - 0x1 every job with all its steps;
// - 0x2 / 0x4 the jobs of the job list with all their steps, then the jobs
//   of the step list's steps with those steps only (a job that both lists
//   name is sent once, with all its steps);
// - 0x8 / 0x20 / 0x800 the jobs of the users of the user list (0x8); with
//   0x20 or 0x800 only the steps of the listed classes and reservations,
//   and only jobs that have one.
#ifndef SCHEDD_SCHEDDQUERY_H
#define SCHEDD_SCHEDDQUERY_H

#include <set>
#include <string>
#include <vector>

#include "schedd/commands/ScheddCommands.h"

class Element;
class Job;
class QueryParms;

// What the selection needs of a job: its id, its owner and, per step,
// the step's id, class and reservation.
struct ScheddQueryJob {
    struct StepFacts {
        std::string id, step_class, reservation;
    };
    std::string id, owner;
    std::vector<StepFacts> steps;
};
// The facts of a job (the caller holds the job's lock).
ScheddQueryJob scheddQueryFacts(Job *job);

// The selection of a query: the positions of the jobs to send, in sending
// order, and the ids of the steps sent inside them.
struct ScheddQuerySelection {
    enum Form { UNKNOWN = 0, ALL = 1, BY_ID = 2, BY_FILTER = 3 };
    Form form = UNKNOWN;
    std::vector<int> jobs;
    std::set<std::string> steps;
};

// The form the flags ask for.
ScheddQuerySelection::Form scheddQueryForm(int flags);
// Selects among jobs as the block asks.
ScheddQuerySelection scheddQuerySelect(const QueryParms &parms,
                                       const std::vector<ScheddQueryJob> &jobs);
// Whether a step with that id is sent inside its job.
bool scheddQueryRoutesStep(const ScheddQuerySelection &sel, const std::string &stepId);

class QueryInboundTransaction : public InboundTransAction {
  public:
    QueryInboundTransaction(MzStream &stream, Machine *peer) : InboundTransAction(stream, peer) {}
    ~QueryInboundTransaction() override;
    void do_command() override;
    // Asked for every element routed in the answer: a step goes only when
    // the selection lets it through.
    int enableRoute(Element *e) override;
    int validateFailure() override;

  private:
    ScheddQuerySelection _selection;
    bool _answering = false;
};

#endif
