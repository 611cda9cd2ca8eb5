#include "schedd/QdStep.h"

#include "coremz/MzStream.h"
#include "coremz/Timer.h"
#include "coremz/debug.h"

QdStep::QdStep() {}

QdStep::~QdStep() {
    if (_scale_across_timer) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
        _scale_across_timer = nullptr;
    }
}

Step *QdStep::createQdStep() { return new QdStep(); }

int QdStep::encode(MzStream &s) {
    // A base that could not write its items leaves the stream unusable; the
    // receiver must not be told that the step went out.
    if (!Step::encode(s))
        return 0;
    switch (s.routeFlag()) {
    case FULL_FORM_ROUTE_FLAG:
    case RESEND_ALL_ROUTE_FLAG:
    case JOB_QUERY_ROUTE_FLAG:
        // The cluster items of these forms are written for multicluster
        // steps only; a step without clusters adds nothing.
        return 1;
    default:
        return 1;
    }
}

int QdStep::decode(MZ_Specification specno, MzStream &s) { return Step::decode(specno, s); }

void QdStep::incrementMoveSpoolMachineCount() {
    _movespool_machine_count++;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, _movespool_machine_count);
}

void QdStep::decrementMoveSpoolMachineCount() {
    _movespool_machine_count--;
    dprintfx(D_FULLDEBUG, "%s: movespool_machine_count = %d\n", __PRETTY_FUNCTION__, _movespool_machine_count);
}

void QdStep::scaleAcrossTimer(Timer *t) {
    if (_scale_across_timer && _scale_across_timer != t) {
        _scale_across_timer->cancel();
        delete _scale_across_timer;
    }
    _scale_across_timer = t;
}
