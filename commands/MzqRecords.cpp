#include "MzqRecords.h"

#include "MzqStateNames.h"
#include "coremz/model/Job.h"
#include "coremz/model/Node.h"
#include "coremz/model/Step.h"
#include "coremz/model/Task.h"

namespace {

const char *kRefLabel = "MzqRecords";

std::string text(const string &s) { return std::string(static_cast<const char *>(s)); }

std::string firstMachine(Step *s) {
    UiLink<Node> *nc = nullptr;
    for (Node *n = s->nodes._list.next(nc); n; n = s->nodes._list.next(nc)) {
        UiLink<Task> *tc = nullptr;
        for (Task *t = n->tasks._list.next(tc); t; t = n->tasks._list.next(tc)) {
            UiLink<TaskInstance> *ic = nullptr;
            TaskInstance *ti = t->instances._list.next(ic);
            if (ti) return text(ti->machine_name);
        }
    }
    return "";
}

int recordFlags(const Step *s) {
    int f = 0;
    if (s->flags & Step::FLAG_USER_HOLD) f |= MzqStateNames::REC_USER_HOLD;
    if (s->flags & Step::FLAG_SYSTEM_HOLD) f |= MzqStateNames::REC_SYSTEM_HOLD;
    if (s->ckpt_in_progress) f |= MzqStateNames::REC_CHECKPOINTING;
    return f;
}

}  // namespace

void MzqRecords::add(Job *job) {
    if (!job) return;
    MzqJobRec *jr = new MzqJobRec;
    job->get_ref(kRefLabel);
    jr->job = job;
    jr->job_number = job->number;
    jr->host = text(job->schedd_host);
    jr->owner = text(job->credential()->user_name);
    jr->queue_date = job->queue_date;
    _jobs.push_back(jr);

    UiLink<Step> *cursor = nullptr;
    for (Step *s = job->getFirstStep(cursor); s; s = job->getNextStep(cursor)) {
        MzqStepRec *sr = new MzqStepRec;
        s->get_ref(kRefLabel);
        sr->step = s;
        sr->job = jr;
        sr->job_number = job->number;
        sr->step_number = s->number;
        sr->host = jr->host;
        sr->job_type = s->job_type;
        sr->flags = recordFlags(s);
        sr->state = s->state_code;
        sr->user_priority = s->user_priority;
        sr->q_sysprio = s->sysprio;
        sr->class_name = text(s->vars.step_class);
        sr->group_name = text(s->vars.group);
        sr->hold_until = s->vars.start_date;
        sr->first_machine = firstMachine(s);
        sr->cluster_option = text(s->vars.cluster_option);
        _steps.push_back(sr);
    }
}

void MzqRecords::clear() {
    for (MzqStepRec *sr : _steps) {
        sr->step->rel_ref(kRefLabel);
        delete sr;
    }
    _steps.clear();
    for (MzqJobRec *jr : _jobs) {
        jr->job->rel_ref(kRefLabel);
        delete jr;
    }
    _jobs.clear();
}
