#include "coremz/model/JobStartOrder.h"

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/wire/MzStream.h"

JobStartOrder *(*JobStartOrder::_allocFcn)(int) = nullptr;

Context *JobStartOrder::allocate() { return _allocFcn ? _allocFcn(1) : new JobStartOrder(1); }

JobStartOrder::JobStartOrder(int f) : first(f) {}

JobStartOrder::~JobStartOrder() { setJob(nullptr); }

void JobStartOrder::setJob(Job *job) {
    if (job == _job) return;
    if (job) job->get_ref("void JobStartOrder::setJob(Job*)");
    if (_job) _job->rel_ref("void JobStartOrder::setJob(Job*)");
    _job = job;
}

Step *JobStartOrder::step() {
    if (!_job) return nullptr;
    UiLink<Step> *cur = nullptr;
    for (Step *s = _job->getFirstStep(cur); s; s = _job->getNextStep(cur))
        if (s->id() == stepId) return s;
    return nullptr;
}

void JobStartOrder::describe(FieldVisitor &v) {
    v.field(MZ_JobStartOrderStepId, stepId);
    v.field(MZ_JobStartOrderFirst, first);
    v.object(MZ_JobStartOrderJob, _job);
}

int JobStartOrder::decode(MZ_Specification specno, MzStream &s) {
    // A rebuilt order gets its job from the stream.
    if (specno == MZ_JobStartOrderJob && _job == nullptr) {
        Context *job = Job::allocate();
        if (!job) return 0;
        _job = static_cast<Job *>(job);
        _job->get_ref("void JobStartOrder::setJob(Job*)");
    }
    return HierarchicalData::decode(specno, s);
}
