// A job of schedd hostA, number 12, with its steps and no daemon, held once
// by the test: for the unit tests of the job and step records and their
// locks.
#ifndef SCHEDD_TESTING_HELDJOB_H
#define SCHEDD_TESTING_HELDJOB_H

#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"

namespace mztest {

// The job with steps 0 .. steps-1; the test lets it go with rel_ref("test").
inline QdJob *held_job(int steps) {
    QdJob *j = new QdJob();
    j->schedd_host = "hostA";
    j->number = 12;
    for (int i = 0; i < steps; i++) {
        QdStep *s = new QdStep();
        s->number = i;
        j->addStep(s);
    }
    j->get_ref("test");
    return j;
}

inline QdStep *first_step(QdJob *j) {
    UiLink<Step> *cur = nullptr;
    return dynamic_cast<QdStep *>(j->getFirstStep(cur));
}

}  // namespace mztest

#endif
