/*
 * Carries a step's start order over the wire, with two optional byte buffers behind the described
 * fields. encode() writes the described part and then each buffer that is present; decode()
 * catches the buffers' numbers and makes a job to read into when the order has none, and leaves
 * the reading of other items to the base class. The order holds one reference on its job, and the
 * destructor gives it back through setJob().
 */
#include "coremz/model/JobStartOrder.h"

#include <cstdlib>
#include <utility>

#include "coremz/model/Job.h"
#include "coremz/model/Step.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/datum.h"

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

int JobStartOrder::encode(MzStream &s) {
    if (!HierarchicalData::encode(s)) return 0;
    const struct {
        int item;
        bool present;
        const std::string &bytes;
    } maps[] = {{MZ_JobMapBuffer, hasJobMap, jobMap},
                {MZ_CredentialMapBuffer, hasCredMap, credMap}};
    for (const auto &m : maps) {
        // The flag decides, not the length, so an empty buffer that was received is sent on too.
        if (!m.present) continue;
        int tag = m.item;
        datum block{const_cast<char *>(m.bytes.data()), static_cast<int>(m.bytes.size())};
        if (!s.route(tag) || !s.route(block)) return 0;
    }
    return 1;
}

int JobStartOrder::decode(MZ_Specification specno, MzStream &s) {
    if (specno == MZ_JobMapBuffer || specno == MZ_CredentialMapBuffer) {
        datum block{nullptr, 0};
        if (!s.route(block)) return 0;
        // A null block stands for no bytes; the buffer still counts as present. The copy lets the
        // stream's allocation be freed at once.
        std::string bytes(block.dptr ? block.dptr : "", static_cast<size_t>(block.dsize));
        std::free(block.dptr);
        if (specno == MZ_JobMapBuffer) {
            jobMap = std::move(bytes);
            hasJobMap = true;
        } else {
            credMap = std::move(bytes);
            hasCredMap = true;
        }
        return 1;
    }
    // A rebuilt order gets its job from the stream.
    if (specno == MZ_JobStartOrderJob && _job == nullptr) {
        Context *job = Job::allocate();
        if (!job) return 0;
        // Takes the same reference setJob() would, so the release in the destructor balances it.
        _job = static_cast<Job *>(job);
        _job->get_ref("void JobStartOrder::setJob(Job*)");
    }
    return HierarchicalData::decode(specno, s);
}
