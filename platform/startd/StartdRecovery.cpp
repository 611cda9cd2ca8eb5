#include "startd/StartdRecovery.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "coremz/model/Job.h"
#include "coremz/model/Status.h"
#include "coremz/model/Step.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "startd/Startd.h"
#include "startd/StartdSteps.h"

namespace {
const char *const recovery_label = "Job *StartdSteps::jobForRecovery(pid_t, const string&)";

Step *first_step(Job *job) {
    if (!job) return nullptr;
    UiLink<Step> *cur = nullptr;
    return job->getFirstStep(cur);
}
}  // namespace

bool StartdSteps::recoverStep(StartdStep &step, int waitStatus) {
    // Called with _m held, from reap.
    if (!WIFSIGNALED(waitStatus) || !step.job_sent || step.recovering || !step.job) return false;
    if (step.last_status && step.last_status->isTerminated()) return false;
    Startd *d = Startd::theStartd;
    if (d && d->shuttingDown()) return false;
    if (_program.empty()) return false;
    std::vector<std::string> argv = starterArgv(_program, _comm, _core_dir);
    argv.push_back("-r");
    argv.push_back("-s");
    argv.push_back(step.id.data());
    pid_t pid = spawn(argv, starterEnvironment());
    if (pid < 0) {
        dprintfx(D_ALWAYS, "Step %s: cannot start a recovering starter: %s\n", step.id.data(),
                 strerror(errno));
        return false;
    }
    dprintfx(D_ALWAYS,
             "Step %s: its starter %d was killed by signal %d; recovering starter %d started.\n",
             step.id.data(), int(step.starter), WTERMSIG(waitStatus), int(pid));
    step.starter = pid;
    step.recovering = true;
    step.job_sent = false;
    return true;
}

Job *StartdSteps::jobForRecovery(pid_t pid, const string &stepId) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end() || it->second.starter != pid || !it->second.recovering ||
        !it->second.job)
        return nullptr;
    it->second.job_sent = true;
    it->second.job->get_ref(recovery_label);
    return it->second.job;
}

bool StartdSteps::moveSchedd(const string &stepId, const string &schedd) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    if (it == _steps.end()) return false;
    it->second.schedd = schedd;
    return true;
}

bool StartdSteps::extendWallClock(const string &stepId, int64_t hard, int64_t soft,
                                  int64_t &newHard, int64_t &newSoft) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    Step *st = it == _steps.end() ? nullptr : first_step(it->second.job);
    if (!st) return false;
    MzLimit &w = st->stepVars().wall_clock_limit;
    if (w._hard > 0) w._hard += hard;
    if (w._soft > 0) w._soft += soft;
    newHard = w._hard;
    newSoft = w._soft;
    return true;
}

bool StartdSteps::jobCpuLimit(const string &stepId, int64_t &hard, int64_t &soft) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _steps.find(stepId.data());
    Step *st = it == _steps.end() ? nullptr : first_step(it->second.job);
    if (!st) return false;
    hard = st->stepVars().job_cpu_limit._hard;
    soft = st->stepVars().job_cpu_limit._soft;
    return hard > 0 || soft > 0;
}

std::vector<std::pair<std::string, pid_t>> StartdSteps::starters() {
    std::lock_guard<std::mutex> l(_m);
    std::vector<std::pair<std::string, pid_t>> v;
    for (auto &p : _steps)
        if (p.second.starter > 0 && p.second.job_sent) v.emplace_back(p.first, p.second.starter);
    return v;
}

void SendJobStepInboundTransaction::do_command() {
    MzStream &s = *_stream;
    s.decode();
    string id;
    if (!s.route(id)) {
        dprintfx(D_ALWAYS, "SendJobStep: the step id from starter %d cannot be read.\n",
                 int(_starter));
        _result = 0;
        return;
    }
    s.skiprecord();
    Startd *d = Startd::theStartd;
    Job *job = d ? d->steps().jobForRecovery(_starter, id) : nullptr;
    int found = job ? 1 : 0;
    if (!job)
        dprintfx(D_ALWAYS | D_SECURITY,
                 "SendJobStep: starter %d asks for step %s, which it does not recover; refused.\n",
                 int(_starter), id.data());
    s.encode();
    _result = s.route(found) && s.endofrecord(1);
    if (!job || !_result) {
        if (job) job->rel_ref(recovery_label);
        s.decode();
        return;
    }
    s.setRouteFlag(SEND_JOB_STEP_ROUTE_FLAG);
    Element *e = job;
    _result = Element::route_encode(s, e) && s.endofrecord(1);
    job->rel_ref(recovery_label);
    s.decode();
    int ack = 0;
    if (_result) _result = s.skiprecord() && s.route(ack);
    if (!_result || ack != 1)
        dprintfx(D_ALWAYS, "SendJobStep: the recovering starter %d did not take step %s.\n",
                 int(_starter), id.data());
    else
        dprintfx(D_ALWAYS, "SendJobStep: step %s went to its recovering starter %d.\n", id.data(),
                 int(_starter));
}
