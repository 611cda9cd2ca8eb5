// The start order of a step, the payload of the fan-out message that a
// schedd sends to the startds of the step's machines (type 149): the job
// with the step, the step's id and the first-order flag (set on the order
// of a step of one cluster and on the first cluster's order of a
// scale-across step).
//
// Routed form: the step id (48001), the flag (48002), the job (48003);
// an order to one cluster of a scale-across step is followed by that
// cluster's job map (111004) and credential map (111005), each as the
// number and one counted byte block, only when present. A received order
// keeps them and sends them on.
// Each startd of the destination list starts the step it names (deliver,
// which the startd's class provides); a daemon that rebuilds orders from a
// failure report installs its own class through _allocFcn.
#ifndef COREMZ_JOBSTARTORDER_H
#define COREMZ_JOBSTARTORDER_H

#include <string>

#include "coremz/wire/HierarchicalData.h"

class Job;
class Step;

class JobStartOrder : public HierarchicalData {
  public:
    explicit JobStartOrder(int first = 1);
    ~JobStartOrder() override;

    int sub_type() const override { return MZ_JobStartOrder; }
    const char *type_name() const override { return "JobStartOrder"; }
    Element *fetch(const char *name) override { return Context::fetch(name); }
    using Context::fetch;
    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;

    // The job (one reference held); replacing it releases the old one.
    Job *job() const { return _job; }
    void setJob(Job *job);
    // The job's step of the order's step id; null when the job lacks it.
    Step *step();

    string stepId;
    int first;
    // The cluster buffers the order arrived with (empty when absent).
    bool hasJobMap = false, hasCredMap = false;
    std::string jobMap, credMap;

    // The hook that makes the orders the factory builds (type 149): null
    // builds a plain JobStartOrder.
    static JobStartOrder *(*_allocFcn)(int first);
    static Context *allocate();

  protected:
    void describe(FieldVisitor &v) override;

  private:
    Job *_job = nullptr;
};

#endif
