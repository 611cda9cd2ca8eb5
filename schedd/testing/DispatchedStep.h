// A step of a job of schedd hostA on machines m0.. in the given statuses,
// with its record (no daemon, no registry): for the unit tests of what a
// step's record decides from its machines' statuses.
#ifndef SCHEDD_TESTING_DISPATCHEDSTEP_H
#define SCHEDD_TESTING_DISPATCHEDSTEP_H

#include <vector>

#include "coremz/model/Status.h"
#include "schedd/records/QdJob.h"
#include "schedd/records/QdStep.h"
#include "schedd/records/ScheddMachine.h"
#include "schedd/records/ScheddStep.h"

namespace mztest {

struct DispatchedStep {
    DispatchedStep(const std::vector<int> &statuses, int job_number) {
        job = new QdJob();
        job->get_ref("test");
        job->schedd_host = "hostA";
        job->number = job_number;
        step = new QdStep();
        job->addStep(step);
        for (size_t i = 0; i < statuses.size(); i++) {
            ScheddMachine *m = new ScheddMachine(string::format("m%d", int(i)));
            m->get_ref("test");
            step->addMachine(*m, statuses[i]);
            machines.push_back(m);
        }
        record = new ScheddStep(step);
        record->get_stepRef("test");
    }
    ~DispatchedStep() {
        record->leaveMachineQueues();
        record->rel_stepRef("test");
        job->rel_ref("test");
        for (ScheddMachine *m : machines) m->rel_ref("test");
    }
    DispatchedStep(const DispatchedStep &) = delete;
    DispatchedStep &operator=(const DispatchedStep &) = delete;
    // The status of machine i.
    Status *status(int i) {
        Status *s = nullptr;
        step->machineAt(i, &s);
        return s;
    }
    QdJob *job;
    QdStep *step;
    ScheddStep *record;
    std::vector<ScheddMachine *> machines;
};

}  // namespace mztest

#endif
