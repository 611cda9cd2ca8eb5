// The user and administrator commands the negotiator answers: queries,
// modifications, priorities, cancel, hold, favour, start, preemption,
// reservations, scheduling runs, job moves and fair share.
//
// A UserCommand carries the name of the user on whose behalf it was sent:
// the user of the stream's MUNGE credential, never a name from the request.
// A command fills its name lists from the request, turns them into steps
// with the scans (each collected step with one reference), and either acts
// on them (process_step_list) or, for a query, sends their jobs
// (route_joblist), gives the references back (release_refs) and ends the
// reply with the administrator integer (send_ending_integer). The codes
// whose handlers are not built are answered by the core's not-built driver
// (CmNotBuiltQuery without the process-wide control, CmNotBuiltUserCommand
// with it). The queries of jobs and machines run without the process-wide
// control, the others hold it.
#ifndef CM_USERCOMMAND_H
#define CM_USERCOMMAND_H

#include <cstdint>
#include <string>
#include <unordered_set>

#include "cm/inbound/CmRequest.h"
#include "cm/state/ScanSteps.h"
#include "coremz/frame/MzUserCommand.h"
#include "coremz/net/NotBuiltCommand.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/Vector.h"

class cmStep;
class Element;
class Job;

class UserCommand : public MzUserCommand, public ScanSteps {
  public:
    UserCommand(MzStream &stream, Machine *peer);
    const string &userName() const { return _user_name; }

    // Steps named by the lists, appended to result with one reference per
    // entry: the steps whose job owner is in userlist, the steps that the
    // schedds of hostlist sent, the steps of the jobs of joblist, the steps
    // of steplist; each offered to check_step first.
    void scan_userlist(Vector<cmStep *> *result);
    void scan_hostlist(Vector<cmStep *> *result);
    void scan_cmdjoblist(Vector<cmStep *> *result);
    void scan_cmdsteplist(Vector<cmStep *> *result);
    // Sends each job of the collected steps once, carrying only the
    // collected steps (all its steps with bit 0x1 of command_flags). 1 when
    // every job was sent, else 0.
    int route_joblist(Vector<cmStep *> *steps);
    // The last element of every query reply: 1 when the requesting user is
    // an administrator of the cluster, else 0; then the end of the record.
    void send_ending_integer();
    // Releases the reference of every collected step; the entries stay.
    void release_refs(Vector<cmStep *> *steps);
    // Whether the requesting user is an administrator: the connection is
    // authenticated and its user is in the cluster's administrator list.
    int requesterIsAdministrator() const override;

    // The name lists of the request (created (0, 5)). In hostlist,
    // grouplist and classlist an empty string ends the list.
    Vector<string> userlist{0, 5};
    Vector<string> hostlist{0, 5};
    Vector<string> steplist{0, 5};
    Vector<string> joblist{0, 5};
    Vector<string> grouplist{0, 5};
    Vector<string> classlist{0, 5};
    Vector<string> reservationlist{0, 5};
    // The user, host, step and job lists taken from a request's block.
    template <class Parms>
    void take_lists(const Parms &p) {
        userlist = p.users;
        hostlist = p.hosts;
        steplist = p.steps;
        joblist = p.jobs;
    }
    // Ids of the steps whose jobs route_joblist is sending (each step of
    // those jobs asks for its own while it is encoded).
    std::unordered_set<std::string> route_step_ids;
    // Set by each command from its request before use.
    int command_flags = 0;
    // Set to 1 by check_step whenever it is called.
    int step_seen = 0;
    int host_filter = 0;

  protected:
    string _user_name;
};

// Codes 31 (and 147, the schedd-view form): the jobs of the selected steps,
// each job carrying only those steps, then the administrator integer. The
// request is the core's QueryParms, which the commands, the negotiator and
// the schedd decode alike. While it looks at a step the query refreshes
// the ids of the steps a starting step waits for and, when the request's
// query-data word asks for it (bit 0), the step's class-limit reason.
class QueryJobs : public UserCommand {
  public:
    using UserCommand::UserCommand;
    CM_RELEASED_CONTROL
    void do_command() override;
    int check_step(cmStep *step) override;
    // 1 for every element with bit 0x1 of command_flags; otherwise a step
    // goes only when its id is in route_step_ids, every other element goes.
    int enableRoute(Element *e) override;
    int validateFailure() override;
    // The request's specification list: the data filter of the jobs sent.
    Vector<int> *specificationVector() override { return &_request.fields; }
    // check_step for each step of the job; 0 at the first refused.
    int check_job(Job *job);

    // Route flags of the jobs of a reply.
    static constexpr uint32_t JOB_ROUTE_FLAG = 0x3100001f;
    static constexpr uint32_t SCHEDD_JOB_ROUTE_FLAG = 0x31000093;

  private:
    void send_all_jobs(bool schedd_form);
    void send_listed();
    void send_filtered();
    void send_top_dogs();
    bool passes_filters(cmStep *step, const QueryParms &request);

    QueryParms _request;
    int _status = 1;
};

class RunSchedulerInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;
};

typedef NotBuiltCommand<UserCommand, NOT_BUILT_RELEASED> CmNotBuiltQuery;
typedef NotBuiltCommand<UserCommand> CmNotBuiltUserCommand;

#endif
