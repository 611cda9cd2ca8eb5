/*
 * Turns the state and the reason bits of a step into the sentences that tell a user why it is not
 * running. GetNegotiatorMessage only builds text: it picks a table by the step's state and takes
 * the first row that holds. NegotiatorFlagCheck prints that text after the state line and adds
 * dependency expressions or, failing a message, the steps waited for. The remaining functions
 * print the diagnoses for deferred, held and other steps, and the banner. Reasons come from the
 * model's Step, while the printed state, host and hold date come from the record, whose step
 * pointer may be null.
 */
#include "commands/MzqDiagnostics.h"

#include <ctime>

#include "commands/CmdSupport.h"
#include "commands/MzqRecords.h"
#include "commands/MzqStateNames.h"
#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/Nls.h"
#include "coremz/runtime/debug.h"

namespace {

// Calls with this value pass a catalog set and message number before the default text; calls with
// PLAIN pass the format directly.
const uint64_t MSG = D_ALWAYS | D_NOHEADER | D_NLS;
const uint64_t PLAIN = D_ALWAYS | D_NOHEADER;

// Reason bits of the step's flag word.
enum : unsigned {
    NQ_SCHEDD_DOWN = 0x02000000u,
    NQ_DEPENDENCY = 0x40000000u,
    NQ_USER_QUEUED = 0x20u,
    NQ_GROUP_QUEUED = 0x40u,
    NQ_USER_CLASS_QUEUED = 0x80u,
    NQ_JOBS_QUEUED = 0x20000000u,
    // The top bit of the word. It does not fit a signed int, hence the unsigned base of the enum
    // and the cast in reasons().
    ID_MAX_SCHEDULED = 0x80000000u,
    ID_CLASS_RUNNING = 0x04000000u,
    ID_USER_RUNNING = 0x08000000u,
    ID_GROUP_RUNNING = 0x10000000u,
    ID_USER_CLASS_STEPS = 0x2000u,
    ID_CLASS_TASKS = 0x400u,
    ID_USER_TASKS = 0x100u,
    ID_GROUP_TASKS = 0x200u,
    ID_USER_CLASS_TASKS = 0x800u,
    // Belongs to neither table; PrintConsResModifyHold tests it without regard to the step's
    // state.
    CONSUMABLES_UNDEFINED = 0x8000u,
};
// The bits that let NegotiatorFlagCheck go on past the state line. Bits of the idle table are not
// among them, so 0x80000000 alone does not pass.
const unsigned kNotQueuedReasons = NQ_SCHEDD_DOWN | NQ_DEPENDENCY | NQ_USER_QUEUED |
                                   NQ_GROUP_QUEUED | NQ_USER_CLASS_QUEUED | NQ_JOBS_QUEUED;

// A null step counts as having no reasons, which lets callers pass a record's step unchecked.
unsigned reasons(const Step *s) { return s != nullptr ? static_cast<unsigned>(s->flags) : 0u; }

std::string text(const string &s) { return std::string(s.data()); }

// Gives an empty name when the step has no job or the job no credential, so a message can still be
// built.
std::string owner(Step *s) {
    Job *j = s->job();
    return j != nullptr && j->credential() != nullptr ? text(j->credential()->user_name) : "";
}

// The flags go along because the state alone does not settle the name: a step in HOLD with the
// system hold flag reads "System Hold".
std::string longState(const MzqStepRec *rec) {
    return GetStepStatus(rec->state, rec->flags, 1, nullptr, nullptr, rec->preempt_reason);
}

void stateLine(const MzqStepRec *rec) {
    dprintfx(PLAIN, "Step state                       : %1$s\n", longState(rec).c_str());
}

// The data-staging dependency of a step; empty when it has none.
std::string dstgDependency(Step *s) { return text(s->stepVars().dstg_dependency); }

}  // namespace

namespace {

// Who a reason names: its message's first and second argument.
enum Subject { NOBODY, USER, GROUP, CLASS };

// One reason the central manager gives for a step that waits: its flag (0:
// the step's data staging dependency), its catalog number in set 14 and
// default text, and the subjects the text names.
struct Reason {
    // A row with 0 has no bit to test, so firstReason must treat it apart: a mask of 0 would never
    // match.
    unsigned flag;
    int number;
    const char *text;
    // Used as indexes into the names array of firstReason. The order of Subject and of that array
    // must stay the same; NOBODY selects the empty string.
    Subject first, second;
};

// The order of the rows is the precedence. With 0x02000020 set, the schedd row wins and the user's
// queue limit is not mentioned.
const Reason not_queued_reasons[] = {
    {NQ_SCHEDD_DOWN, 182,
     "The Miroz_schedd daemon of the machine that schedules this job step is down.\n", NOBODY,
     NOBODY},
    {NQ_DEPENDENCY, 184, "This job step has a dependency which is not yet resolved.\n", NOBODY,
     NOBODY},
    {0, 184, "This job step has a data staging dependency which is not yet resolved.\n", NOBODY,
     NOBODY},
    {NQ_USER_QUEUED, 733,
     "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", USER,
     NOBODY},
    {NQ_GROUP_QUEUED, 734,
     "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", GROUP,
     NOBODY},
    {NQ_USER_CLASS_QUEUED, 735,
     "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
     "%2$s.\n",
     USER, CLASS},
    {NQ_JOBS_QUEUED, 186,
     "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
     USER, GROUP},
};

// Order is precedence here too: 0x84000000 reports max_jobs_scheduled, not the class limit.
const Reason idle_reasons[] = {
    {ID_MAX_SCHEDULED, 189,
     "The scheduling machine associated with this job step is at the max_jobs_scheduled "
     "limit.\n",
     NOBODY, NOBODY},
    {ID_CLASS_RUNNING, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n",
     CLASS, NOBODY},
    {ID_USER_RUNNING, 190, "User = %1$s has reached the maximum number jobs allowed running.\n",
     USER, NOBODY},
    {ID_GROUP_RUNNING, 191, "Group = %1$s has reached the maximum number jobs allowed running.\n",
     GROUP, NOBODY},
    {ID_USER_CLASS_STEPS, 736,
     "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
     USER, CLASS},
    {ID_CLASS_TASKS, 737,
     "Class = %1$s has reached the maximum number of total tasks allowed running.\n", CLASS,
     NOBODY},
    {ID_USER_TASKS, 738,
     "User = %1$s has reached the maximum number of total tasks allowed running.\n", USER, NOBODY},
    {ID_GROUP_TASKS, 739,
     "Group = %1$s has reached the maximum number of total tasks allowed running.\n", GROUP,
     NOBODY},
    {ID_USER_CLASS_TASKS, 740,
     "User = %1$s has reached the maximum number of total tasks allowed running in class "
     "%2$s.\n",
     USER, CLASS},
};

// The message of the first reason of the table that holds for the step.
template <size_t N>
void firstReason(string &out, Step *step, const Reason (&table)[N]) {
    unsigned f = reasons(step);
    // Listed in the order of Subject: nobody, user, group, class. A new subject needs its entry at
    // the matching place.
    std::string names[] = {"", owner(step), text(step->stepVars().group),
                           text(step->stepVars().step_class)};
    for (const Reason &r : table) {
        bool holds = r.flag != 0 ? (f & r.flag) != 0 : !dstgDependency(step).empty();
        if (!holds) continue;
            // The texts are the table's own; each takes the arguments its
            // subjects name, and a text that names fewer ignores the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        dprintfToBuf(out, 0x82, 14, r.number, r.text, names[r.first].c_str(),
                     names[r.second].c_str());
#pragma GCC diagnostic pop
        // Stops at the first match, so a step gets one message at most. When no row holds, out is
        // left as it was.
        return;
    }
}

}  // namespace

// A lone newline stands for "no reason", and NegotiatorFlagCheck compares against exactly that
// text. States other than these three end there whatever their bits: a running step with
// 0x08000000 gives a newline.
std::string GetNegotiatorMessage(Step *step) {
    if (step == nullptr) return "\n";
    string out;
    if (step->state_code == Step::NOTQUEUED) {
        firstReason(out, step, not_queued_reasons);
    } else if (step->state_code == Step::NOTRUN) {
        // The central manager's reason why the step will not run.
        step->getMessages(out);
    } else if (step->state_code == Step::IDLE) {
        firstReason(out, step, idle_reasons);
    }
    return out.length() > 0 ? text(out) : std::string("\n");
}

int NegotiatorFlagCheck(const MzqStepRec *rec) {
    if (rec == nullptr) return -1;
    // Printed before the reasons are looked at, so the state line appears even when the result is
    // 0.
    stateLine(rec);
    Step *s = rec->step;
    int waits = s != nullptr ? s->preempt_wait_list.size() : 0;
    // A null step has no bits and no waits and so returns here. The code below relies on this when
    // it uses s without a check.
    if ((reasons(s) & kNotQueuedReasons) == 0 && waits == 0) return 0;
    std::string message = GetNegotiatorMessage(s);
    if (message != "\n") {
        // The message already has its names filled in. Passing it as an argument keeps a percent
        // sign in such a name from being read as a conversion.
        dprintfx(PLAIN, "%s", message.c_str());
        // The expression is printed only when the dependency bit is set and there is one; an empty
        // expression leaves just the reason.
        if ((reasons(s) & NQ_DEPENDENCY) && s->dependency.length() > 0)
            dprintfx(MSG, 14, 185,
                     "The following dependency expression is associated with this job step: "
                     "%1$s\n",
                     s->dependency.data());
        // Shown beside whichever reason was found, even if the message above names a queue limit.
        std::string dstg = dstgDependency(s);
        if (!dstg.empty())
            dprintfx(MSG, 14, 819,
                     "The following data staging dependency expression is associated with this "
                     "job step: %1$s\n",
                     dstg.c_str());
        return 1;
    }
    // Reached only without a message, so a step with a stated reason does not list the steps it
    // waits for.
    if (waits > 0) {
        dprintfx(MSG, 14, 640,
                 "This job step is scheduled to run but is waiting for the following job steps "
                 "to be preempted:\n");
        for (int i = 0; i < waits; i++) dprintfx(PLAIN, "\t%s\n", s->preempt_wait_list[i].data());
    }
    return 1;
}

void ShowDeferredDiag(const MzqStepRec *rec) {
    if (rec == nullptr) return;
    stateLine(rec);
    // A date equal to the current second no longer counts as held. Zero, past and present dates
    // all get the sentence for an unknown reason.
    if (rec->hold_until > 0 && rec->hold_until > time(nullptr)) {
        // NLS_Time_r gets this buffer for its text, so the buffer has to outlive the print call
        // below.
        char buf[64];
        dprintfx(MSG, 14, 181, "The job is being held until %1$s\n",
                 NLS_Time_r(buf, static_cast<time_t>(rec->hold_until)));
    } else {
        dprintfx(MSG, 14, 179,
                 "The mzq command is unable to determine the reason why this job step is in "
                 "this state.\n");
    }
}

void ShowNonWaitingDiag(const MzqStepRec *rec) {
    if (rec == nullptr) return;
    stateLine(rec);
    // A step the central manager will never run says why.
    if (rec->step && rec->step->state_code == Step::NOTRUN) {
        string why;
        rec->step->getMessages(why);
        if (why.length() > 0) {
            dprintfx(PLAIN, "\n%s\n", why.data());
            return;
        }
    }
    dprintfx(MSG, 14, 178,
             "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been "
             "made to determine why this job step has not been started.\n");
}

int PrintConsResModifyHold(const MzqStepRec *rec) {
    // The null test must stay first, since the second test reads the record. A step without the
    // bit prints nothing, so a caller can go on to another diagnosis.
    if (rec == nullptr || (reasons(rec->step) & CONSUMABLES_UNDEFINED) == 0) return 0;
    dprintfx(MSG, 14, 177, "The status of job step is : %1$s\n", longState(rec).c_str());
    NewLine();
    dprintfx(MSG, 14, 821,
             "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the "
             "required consumable resources defined in either the\nresources or node_resources "
             "job command file keywords.\n\nIssue the mzmodify -k command to define the "
             "required consumable resources for those keywords.\n");
    NewLine();
    return 1;
}

void Print_MZQDS_SimpleBanner(const MzqStepRec *rec) {
    if (rec == nullptr) return;
    // Together with the two newlines at the end of the text this sets the banner between empty
    // lines.
    NewLine();
    dprintfx(MSG, 14, 590, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
             rec->host.c_str(), rec->job_number, rec->step_number);
}
