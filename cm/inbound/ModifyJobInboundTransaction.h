// The modification of one job step (code 35, mzmodify): one keyword of one
// step, named by entry 0 of the request's types and step ids.
//
// The requester is the connection's MUNGE user; the user name in the
// request is replaced by it before the checks and before the request goes
// on to the schedd. Answer: one XDR int 0 and the end of the record; or XDR
// int -1 and the end of the record, then a record with the refusal codes
// (an int array element), the step ids (a string array element) and, for
// peers above version 149, the messages (a string array element).
#ifndef CM_MODIFYJOBINBOUNDTRANSACTION_H
#define CM_MODIFYJOBINBOUNDTRANSACTION_H

#include <cstdint>

#include "cm/inbound/UserCommand.h"
#include "coremz/runtime/string.h"
#include "util/SimpleVector.h"

class ClassRec;
class MzModifyParms;
class cmStep;

// The new value of a wall-clock limit extended by seconds: -1 for a limit
// above 0x7fffffff, else the sum, kept at 0x7fffffff when it passes that or
// wraps.
int64_t extend_wall_clock_limit(int64_t limit, int64_t seconds);

// The states a step counts as waiting in for a modification.
bool modify_idle_like(int state);
bool modify_running_like(int state);
bool modify_terminating(int state);

class ModifyJobInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~ModifyJobInboundTransaction() override;
    void do_command() override;
    int check_step(cmStep *step) override;

    // The refusal answer: -1, then the three (or two) lists.
    void send_ack_vector();

    // The result of a keyword handler.
    enum Outcome {
        DONE_ORDER = 0,     // changed: answer 0, then the order to the schedd
        DONE_NO_ORDER = 1,  // answer 0, nothing for the schedd
        REFUSED = 2         // a code (and message) was appended
    };
    // Runs the handler of the request's type on the step (found, both
    // locks held, the common checks passed). Exposed for the tests, which
    // give it a request and a step of their own.
    Outcome apply(cmStep *step, MzModifyParms *parms, int is_admin);
    // The common checks of the keyword against the step and the
    // requester's permission (2 administrator, 1 owner, 0 neither); 1 when
    // they pass, else 0 with the code appended.
    int common_checks(cmStep *step, int type, int permission);

    int extend_hard_wall_clock_limit(cmStep *step, int64_t seconds, int noTimer);
    int extend_soft_wall_clock_limit(cmStep *step, int64_t seconds, int noTimer);

    // 2 when the requester is an administrator, 1 when it owns the step,
    // else 0.
    int check_permission(cmStep *step);

    SimpleVector<int> codes;
    SimpleVector<string> ids;
    SimpleVector<string> messages;
    // Set by a handler that changed what the negotiate thread looks at.
    int cycle_wanted = 0;

  private:
    void refuse(int code, const string &id, const string &message = string());
    void send_success();
    Outcome handle_consumable(cmStep *step, MzModifyParms *parms);
    Outcome handle_resources(cmStep *step, MzModifyParms *parms);
    Outcome handle_class(cmStep *step, MzModifyParms *parms);
    Outcome handle_zorbane(cmStep *step, MzModifyParms *parms);
    Outcome handle_wall_clock(cmStep *step, MzModifyParms *parms);

    string _step_id;
    int _type = 0;
    // A class change's new class, looked up before the step is locked (the
    // class index sits above the records); unset when apply is called on
    // its own.
    bool _class_looked_up = false;
    ClassRec *_target_class = nullptr;
};

#endif
