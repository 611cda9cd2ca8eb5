/*
 * Adds the schedd's three items to a core job, reads a job off a stream, and finds out whether a
 * job's steps ask for notification. Encoding writes the core job first and appends the items in
 * the full form only. fetch hands out each item by its number and insert stores it; other numbers
 * go on to Job. The two counter methods change the same move-spool count that is routed here.
 */
#include "schedd/records/QdJob.h"

#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/StepVars.h"
#include "coremz/runtime/debug.h"

QdJobStructure::QdJobStructure() : _job_lock(1, 0, 0) {
    _job_lock.set_lock_name("Job");
    cluster_file_flags = 0;
    move_spool_step_count = 0;
}

QdJobStructure::~QdJobStructure() {}

int QdJobStructure::encode(MzStream &s) {
    static const char *sig = "virtual int QdJobStructure::encode(MzStream&)";
    int r = Job::encode(s);
    if (r == 0 || s.routeFlag() != FULL_FORM_ROUTE_FLAG) return r;
    if (!route_variable(s, MZ_JobClusterFileFlags, sig)) return 0;
    if (!route_variable(s, MZ_JobMoveSpoolStepCount, sig)) return 0;
    // Written only while set; a reader that does not get it keeps the default, false.
    if (intake_incomplete && !route_variable(s, MZ_JobIntakeIncomplete, sig)) return 0;
    return 1;
}

Element *QdJobStructure::fetch(MZ_Specification specno) {
    switch (specno) {
        case MZ_JobClusterFileFlags:
            return allocate_int64(cluster_file_flags);
        case MZ_JobMoveSpoolStepCount:
            return allocate_int(move_spool_step_count);
        case MZ_JobIntakeIncomplete:
            return allocate_int(intake_incomplete ? 1 : 0);
        default:
            break;
    }
    // A null is traced and still returned to the caller.
    Element *e = Job::fetch(specno);
    if (e == nullptr)
        dprintfx(D_FULLDEBUG | D_NOHEADER | D_NLS, 31, 4,
                 "%1$s: 2539-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 dprintf_command(), "virtual Element* QdJobStructure::fetch(MZ_Specification)",
                 specification_name(specno), static_cast<long>(specno));
    return e;
}

int QdJobStructure::insert(MZ_Specification specno, Element *value) {
    switch (specno) {
        case MZ_JobClusterFileFlags: {
            long v = 0;
            // A null element or one that does not convert leaves the flags unchanged, and insert
            // still returns 1. insert owns the element, so it is discarded on either path.
            if (value && value->to_int64(v)) cluster_file_flags = v;
            Element::discard(value);
            return 1;
        }
        case MZ_JobMoveSpoolStepCount: {
            int v = 0;
            if (value && value->to_int(v)) move_spool_step_count = v;
            Element::discard(value);
            return 1;
        }
        case MZ_JobIntakeIncomplete: {
            int v = 0;
            if (value && value->to_int(v)) intake_incomplete = v != 0;
            Element::discard(value);
            return 1;
        }
        default:
            return Job::insert(specno, value);
    }
}

void QdJobStructure::incrementMoveSpoolStepCount() {
    move_spool_step_count++;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__,
             move_spool_step_count);
}

void QdJobStructure::decrementMoveSpoolStepCount() {
    move_spool_step_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_step_count = %d\n", __PRETTY_FUNCTION__,
             move_spool_step_count);
}

QdJob *QdJob::receive(MzStream &s) {
    Element *e = nullptr;
    // The first callback refuses by type number before an object is made; the second refuses a
    // made job that is not a QdJob. No reference is taken for the caller.
    if (Element::route_decode(
            s, e, [](int type) { return type == MZ_Job; },
            [](Element *x) -> Element * { return dynamic_cast<QdJob *>(x); }) &&
        dynamic_cast<QdJob *>(e))
        return static_cast<QdJob *>(e);
    // A decode that fails part way may leave an object behind, which is released here.
    if (e) Element::discard(e);
    return nullptr;
}

Job *QdJob::createQdJob() { return new QdJob(); }

int QdJob::jobNotification() {
    UiLink<Step> *cur = nullptr;
    for (Step *s = getFirstStep(cur); s != nullptr; s = getNextStep(cur)) {
        int n = s->stepVars().notification;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}
