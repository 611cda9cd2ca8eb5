/*
 * Turns a step's change of state into a run of the monitor program and a mail to the owner or the
 * notify user. notifyUser filters the states, starts the monitor program and passes the step to
 * sendMail, which looks for error messages on the machines, asks mailWanted and then picks one
 * body writer by mail id. The writers append lines to a mailer that the caller has addressed and
 * will send, so they can also be called alone. They read the step afresh, and some change it: a
 * canceller's name is cleared once printed, and the non-restartable text is stored in a machine's
 * status.
 */
#include "schedd/history/ScheddJobMail.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "coremz/config/MzConfig.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Node.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/model/StepVars.h"
#include "coremz/model/Task.h"
#include "coremz/net/Mailer.h"
#include "coremz/runtime/debug.h"
#include "coremz/frame/MzNetProcess.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddStep.h"
#include "schedd/history/ScheddTracker.h"

namespace {

// Falls back to a fixed name when there is no process object or its name is empty, so the reject
// sentence never starts with a bare colon.
string program_name() {
    MzNetProcess *d = MzNetProcess::theMzNetProcess;
    return d && !d->programName().empty() ? d->programName() : string("Miroz_schedd");
}

// One body line: the text without its closing newline (the mailer ends
// every line); a text that is only a newline gives an empty line.
void add_line(Mailer &m, const string &text) {
    // Just one closing newline is dropped. A leading one stays, so "\nMirozen Job Step: x\n" comes
    // out as an empty line and then the header.
    std::string t(text.data());
    if (!t.empty() && t.back() == '\n') t.pop_back();
    // The text goes in as an argument, not as the format, because executable arguments or messages
    // may hold percent signs.
    m.append_line("%s", t.c_str());
}

// ctime_r ends its text with a newline, which is why formats such as "Submitted at: %s" have none
// of their own. The failure value is a newline too, so the line is ended either way.
string time_text(int64_t when) {
    char buf[64] = {0};
    time_t t = time_t(when);
    if (ctime_r(&t, buf) == nullptr) return string("\n");
    return string(buf);
}

// The master task: the task the step's executable runs in. An interactive
// step has none.
Task *master_task(Step *step) {
    // A step without a job is not taken for interactive; its nodes are searched as usual.
    Job *job = step ? step->job() : nullptr;
    if (step == nullptr || (job && job->isInteractive())) return nullptr;
    // Remembers the first task found, as the answer when no task is marked MASTER. A MASTER task
    // on a later node still wins over it.
    Task *first = nullptr;
    UiLink<Node> *ncur = nullptr;
    for (int i = 0, n = step->nodes.count(); i < n; i++) {
        Node *node = step->nodes._list.next(ncur);
        if (node == nullptr) continue;
        // The task cursor starts again at null for each node, while the node cursor runs on across
        // the outer loop.
        UiLink<Task> *tcur = nullptr;
        for (int j = 0, m = node->tasks.count(); j < m; j++) {
            Task *t = node->tasks._list.next(tcur);
            if (t == nullptr) continue;
            if (t->parallel_type == Task::MASTER) return t;
            if (first == nullptr) first = t;
        }
    }
    return first;
}

using MachineStatus = StepMachineStatus;

// The step must not be null here: its id is read before master_task makes its own check. The flag
// changes only the wording, "Job step" or "Job Step", for a step that has a master task.
void job_header(Step *step, Mailer &m, bool lowerCaseStep) {
    string line;
    string id = step->id();
    if (Task *t = master_task(step)) {
        if (lowerCaseStep)
            dprintfToBuf(line, 2, 20, 1, "\nMirozen Job step: %s\n", id.data());
        else
            dprintfToBuf(line, 2, 20, 1, "\nMirozen Job Step: %s\n", id.data());
        add_line(m, line);
        dprintfToBuf(line, 2, 20, 10, "\tExecutable: %s\n", t->vars().executable.data());
        add_line(m, line);
        dprintfToBuf(line, 2, 20, 11, "\tExecutable arguments: %s\n", t->vars().exec_args.data());
        add_line(m, line);
    } else {
        dprintfToBuf(line, 2, 20, 44, "\nInteractive Mirozen Job Step: %s\n", id.data());
        add_line(m, line);
    }
}

}  // namespace

// Depends on its arguments alone, so the rules can be checked without a step or a mailer.
bool ScheddJobMail::mailWanted(int notification, int id, int state, int completionCode,
                               bool errorMessage) {
    switch (notification) {
        case StepVars::NOTIFY_ALWAYS:
            return true;
        // The low seven bits of the completion code hold the ending signal, as in a wait status.
        // Exit code 1 is stored as 256, and 256 & 0x7f is 0, so no mail goes out; signal 9 gives 9
        // and does. The bits count at Completed only.
        case StepVars::NOTIFY_ERROR:
            return id == MAIL_NOT_RESTARTABLE || id == MAIL_REJECTED || state == Step::NOTRUN ||
                   (state == Step::COMPLETED && (completionCode & 0x7f) != 0) || errorMessage;
        // The completion code plays no part here. A removed or vacated step is mailed only for one
        // of the two special ids or an error message on a machine.
        case StepVars::NOTIFY_COMPLETE:
            return id == MAIL_NOT_RESTARTABLE || id == MAIL_REJECTED || state == Step::COMPLETED ||
                   state == Step::NOTRUN || errorMessage;
        // The start and never settings end here along with unknown values, and even an error
        // message does not bring a mail.
        default:
            return false;
    }
}

void ScheddJobMail::notifyUser(ScheddStep *record, int id, int state) {
    QdStep *step = record ? record->step() : nullptr;
    Job *job = step ? step->job() : nullptr;
    if (step == nullptr || job == nullptr) return;
    // A client that follows its steps' events over the API is told there.
    if (job->api_port > 0) return;
    // The range test relies on the order of the Step state values: a new state numbered between
    // COMPLETED and VACATED would be acted on as well.
    bool acted = state == Step::RUNNING || (state >= Step::COMPLETED && state <= Step::VACATED) ||
                 state == Step::NOTRUN;
    if (!acted) return;
    // Comes before the mail checks below, so the monitor program runs whatever the notification
    // setting says. Either a tracker on the step or a monitor program on the job is enough.
    if (step->tracker.length() > 0 || job->monitor_program.length() > 0)
        ScheddTracker::invokeTracker(record, state);
    if (state == Step::RUNNING) return;
    if ((record->flags & STEP_REMOVED_WHILE_IDLE) || step->job_type == 3) return;
    sendMail(record, id, state);
}

void ScheddJobMail::sendMail(ScheddStep *record, int id, int state) {
    QdStep *step = record ? record->step() : nullptr;
    Job *job = step ? step->job() : nullptr;
    if (step == nullptr || job == nullptr) return;
    string stepId = step->id();
    dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
             stepId.data(), int(id), state, unsigned(step->completion_code));
    bool errorMessage = false;
    // A machine may have no status yet. One message above the information level on any machine
    // sets the flag for the whole step.
    for (const MachineStatus &ms : stepMachineStatuses(record))
        if (ms.status && ms.status->message_level > Status::MESSAGE_INFO) errorMessage = true;
    if (!mailWanted(step->stepVars().notification, id, state, step->completion_code, errorMessage))
        return;

    LocalMailer m;
    string owner = job->credential() ? job->credential()->user_name : string();
    const string &notifyUser = step->stepVars().notify_user;
    // The owner is addressed together with the submit host; a notify user is passed with an empty
    // host. Without a credential the owner name is empty.
    if (notifyUser.length() == 0)
        m.initialize(owner.data(), job->submit_host.data(), job->name.data());
    else
        m.initialize(notifyUser.data(), "", job->name.data());
    switch (id) {
        case MAIL_ENDED:
            mailJobCompletion(record, m, nullptr);
            break;
        case MAIL_NOT_RESTARTABLE:
            mailCompleteNonrestartable(record, m);
            break;
        case MAIL_CANNOT_RUN:
            mailJobNotRunnable(record, m);
            break;
        case MAIL_REJECTED:
            // Only this writer needs the new state, since it words a cancellation differently from
            // a hold.
            mailJobMaxRejects(record, m, state);
            break;
        default:
            break;
    }
    m.send();
}

// Splits seconds into days and clock time: 183845 gives 2 days and a rest of 11045, printed as "2
// 03:04:05". Labels are right-aligned in 25 columns so that the figures line up.
void ScheddJobMail::mailFormatTime(Mailer &m, const char *label, int seconds) {
    // A negative span, such as a completion date before the submit time, prints as zero.
    if (seconds < 0) seconds = 0;
    int days = seconds / 86400;
    int rest = seconds % 86400;
    m.append_line("%25s %3d %02d:%02d:%02d", label, days, rest / 3600, (rest % 3600) / 60,
                  rest % 60);
}

void ScheddJobMail::mailJobCompletion(ScheddStep *record, Mailer &m, const string *extra) {
    QdStep *step = record ? record->step() : nullptr;
    Job *job = step ? step->job() : nullptr;
    if (step == nullptr || job == nullptr) return;
    string line;
    job_header(step, m, false);
    std::vector<MachineStatus> machines = stepMachineStatuses(record);
    for (const MachineStatus &ms : machines) {
        if (ms.status == nullptr || ms.status->messages.size() == 0) continue;
        dprintfToBuf(line, 2, 20, 29, "\tState for machine: %s\n", ms.machine->name().data());
        add_line(m, line);
        for (int i = 0; i < ms.status->messages.size(); i++)
            m.append_line("\t%s", ms.status->messages[i].data());
    }
    // The extra text is a substitute for machine messages: it is printed only if the step has no
    // machines at all, not if they merely have no messages.
    if (machines.empty() && extra) m.append_line("\t%s", extra->data());
    dprintfToBuf(line, 2, 20, 30, "This job step was dispatched to run %d time(s).\n",
                 step->dispatch_count);
    add_line(m, line);
    dprintfToBuf(line, 2, 20, 31, "This job step was rejected by Starter %d time(s).\n",
                 record->rejectCount);
    add_line(m, line);
    dprintfToBuf(line, 2, 20, 13, "Submitted at: %s", time_text(job->submit_time).data());
    add_line(m, line);
    if (step->start_time != 0) {
        dprintfToBuf(line, 2, 20, 14, "Started at: %s", time_text(step->start_time).data());
        add_line(m, line);
    }
    if (step->state_code == Step::REMOVE_PENDING) {
        string who;
        // In this state the step's message text is the canceller's name, so it is cleared after
        // use and a second mail names nobody.
        step->getMessages(who);
        // Without a recorded canceller the line names nobody.
        if (who.length() > 0)
            dprintfToBuf(line, 2, 20, 47, "The job step was canceled by %s at: %s\n", who.data(),
                         time_text(step->completion_date).data());
        else
            dprintfToBuf(line, 2, 20, 24, "The job step was canceled at: %s\n",
                         time_text(step->completion_date).data());
        add_line(m, line);
        step->clearMessages();
    }
    // A zero date means the step has not ended; without this test the mail would show the epoch
    // and a meaningless real time.
    if (step->completion_date != 0) {
        if (step->state_code == Step::COMPLETED)
            dprintfToBuf(line, 2, 20, 15, "Completed at: %s",
                         time_text(step->completion_date).data());
        else
            dprintfToBuf(line, 2, 20, 16, "Exited at: %s", time_text(step->completion_date).data());
        add_line(m, line);
        dprintfToBuf(line, 2, 20, 17, "Real Time:");
        // Real time counts from submission, not from the start, so waiting in the queue is
        // included.
        mailFormatTime(m, line.data(), int(step->completion_date - job->submit_time));
    }
    // Only whole seconds are used, and the total adds the two already cut values: 1.9 s user and
    // 1.9 s system time give a total of 2 s.
    const rusage64 &su = step->usage_total().step_rusage;
    const rusage64 &tu = step->usage_total().starter_rusage;
    dprintfToBuf(line, 2, 20, 18, "Job Step User Time:");
    mailFormatTime(m, line.data(), int(su.ru_utime.tv_sec));
    dprintfToBuf(line, 2, 20, 19, "Job Step System Time:");
    mailFormatTime(m, line.data(), int(su.ru_stime.tv_sec));
    dprintfToBuf(line, 2, 20, 20, "Total Job Step Time:");
    mailFormatTime(m, line.data(), int(su.ru_utime.tv_sec + su.ru_stime.tv_sec));
    m.append_line("%s", "");
    dprintfToBuf(line, 2, 20, 21, "Starter User Time:");
    mailFormatTime(m, line.data(), int(tu.ru_utime.tv_sec));
    dprintfToBuf(line, 2, 20, 22, "Starter System Time:");
    mailFormatTime(m, line.data(), int(tu.ru_stime.tv_sec));
    dprintfToBuf(line, 2, 20, 23, "Total Starter Time:");
    mailFormatTime(m, line.data(), int(tu.ru_utime.tv_sec + tu.ru_stime.tv_sec));
    m.append_line("%s", "");
    // The step carries no energy figures: none to report.
    dprintfToBuf(line, 2, 14, 840, " Energy Consumption: N/A\n");
    add_line(m, line);
    m.append_line("%s", "");
}

void ScheddJobMail::mailCompleteNonrestartable(ScheddStep *record, Mailer &m) {
    // Used both as the extra text and as a machine message, so the mail has the same wording with
    // and without machines.
    static const string text("Non restartable completion state.");
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return;
    std::vector<MachineStatus> machines = stepMachineStatuses(record);
    if (machines.empty()) {
        mailJobCompletion(record, m, &text);
        return;
    }
    Status *st = machines[0].status;
    // The message needs a status to hold it, so a machine without one is added to the step first
    // and given the step's completion code.
    if (st == nullptr) {
        st = step->addMachine(*machines[0].machine, Status::IDLE);
        st->exitStatus(step->completion_code);
    }
    // Must come before the call below, which reads the machine messages to build the body. The
    // message stays on the step afterwards.
    st->setMessage(text, Status::MESSAGE_ERROR);
    mailJobCompletion(record, m, nullptr);
}

void ScheddJobMail::mailJobNotRunnable(ScheddStep *record, Mailer &m) {
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return;
    // An interactive step gets no header here at all, only the reason.
    if (master_task(step)) job_header(step, m, true);
    m.append_line("%s", "");
    string text;
    // The reason is the step's own message text. It is read without being cleared, unlike the
    // canceller's name in mailJobCompletion.
    step->getMessages(text);
    std::string t(text.data());
    if (!t.empty() && t.back() == '\n') t.pop_back();
    m.append_line("%s", t.c_str());
}

void ScheddJobMail::mailJobMaxRejects(ScheddStep *record, Mailer &m, int state) {
    QdStep *step = record ? record->step() : nullptr;
    if (step == nullptr) return;
    string line, prog = program_name(), id = step->id();
    job_header(step, m, false);
    // Affects the wording only. Without a configuration, or with any value other than SYSHOLD in
    // either case, a step that was not removed is reported as on user hold.
    bool systemHold = false;
    if (MzConfig *c = MzNetProcess::theConfig) {
        string action = c->param_string("ACTION_ON_MAX_REJECT");
        systemHold = strcasecmp(action.data(), "SYSHOLD") == 0;
    }
    if (state == Step::REMOVED)
        dprintfToBuf(line, 2, 20, 52,
                     "%s: Step %s has been canceled because it has been rejected %d time(s).\n",
                     prog.data(), id.data(), record->rejectCount);
    else if (systemHold)
        dprintfToBuf(line, 2, 20, 58,
                     "%s: Step %s has been put on system hold because it has been rejected %d "
                     "time(s).\n",
                     prog.data(), id.data(), record->rejectCount);
    else
        dprintfToBuf(line, 2, 20, 53,
                     "%s: Step %s has been put on user hold because it has been rejected %d "
                     "time(s).\n",
                     prog.data(), id.data(), record->rejectCount);
    add_line(m, line);
    // The machine that rejected the step last.
    std::vector<MachineStatus> machines = stepMachineStatuses(record);
    // An index outside the list means no rejecting machine can be named, and the reason is left
    // out.
    if (record->machineIndex >= 0 && record->machineIndex < int(machines.size())) {
        Status *st = machines[size_t(record->machineIndex)].status;
        if (st && st->messages.size() > 0) {
            // The first message shares a text with the heading, so the loop below starts at 1.
            dprintfToBuf(line, 2, 20, 12, "\nThe reason for the rejection is:\n\t%s",
                         st->messages[0].data());
            add_line(m, line);
            for (int i = 1; i < st->messages.size(); i++)
                m.append_line("\t%s", st->messages[i].data());
            m.append_line("%s", "");
        }
    }
    if (state == Step::REMOVED) {
        dprintfToBuf(line, 2, 20, 24, "The job step was canceled at: %s\n",
                     time_text(step->completion_date).data());
        add_line(m, line);
        dprintfToBuf(line, 2, 20, 26, "Please resubmit the job.\n");
        add_line(m, line);
    } else {
        // A hold is dated with the moment this body is written, while a cancellation above uses
        // the step's completion date.
        int64_t now = int64_t(time(nullptr));
        if (systemHold)
            dprintfToBuf(line, 2, 20, 43, "\nThe job step was put on system hold at: %s\n",
                         time_text(now).data());
        else
            dprintfToBuf(line, 2, 20, 25, "\nThe job step was put on user hold at: %s\n",
                         time_text(now).data());
        add_line(m, line);
        dprintfToBuf(line, 2, 20, 27, "Use mzhold to release the job.\n");
        add_line(m, line);
    }
    dprintfToBuf(line, 2, 20, 28, "Or contact your System Administrator.\n");
    add_line(m, line);
}

string ScheddJobMail::adminRecipients() {
    string admins =
        MzNetProcess::theConfig ? MzNetProcess::theConfig->param_string("MIROZ_ADMIN") : string();
    string out;
    const char *p = admins.data();
    // Each pass skips separators and then takes one name, so "root, ann" becomes "root ann ". The
    // pointer walks the buffer of admins, which must stay unchanged until the loop ends.
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *b = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // After trailing separators no name follows and both pointers are equal; the test keeps a
        // lone blank out of the result.
        if (p > b) out += string(b, p - b) + " ";
    }
    return out;
}
