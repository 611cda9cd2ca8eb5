// A step's processor-affinity request (its resource set, RSet): the kind of
// set, the CPUs per task, the MCM request and the processor-core request.
// Plain data: the negotiator's checks read it.
#ifndef COREMZ_RSETREQ_H
#define COREMZ_RSETREQ_H

class AdapterReq;
class Step;
class RSetReq;

// The kinds of resource sets: what a machine supports and what a step asks.
enum RSetSupportType {
    RSET_MCM_AFFINITY = 0,
    RSET_CONSUMABLE_CPUS = 1,
    RSET_USER_DEFINED = 2,  // accepted without tracking
    RSET_NONE = 3
};
// The SMT state of a machine.
enum SmtStateType { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2 };
// MCM affinity options: memory 0 to 2, adapter 3 to 5, allocation 6 and 7;
// 8 where an option was not given.
enum AffinityOption_t {
    MCM_MEM_REQ = 0,
    MCM_MEM_PREF = 1,
    MCM_MEM_NONE = 2,
    MCM_SNI_REQ = 3,
    MCM_SNI_PREF = 4,
    MCM_SNI_NONE = 5,
    MCM_DISTRIBUTE = 6,
    MCM_ACCUMULATE = 7,
    MCM_NOT_SPECIFIED = 8
};

const char *enum_to_string(RSetSupportType t);
const char *enum_to_string(SmtStateType t);
const char *enum_to_string(AffinityOption_t t);
// "RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED" and
// "RSET_NONE" (any case); RSET_NONE for an empty text, RSET_USER_DEFINED for
// any other.
RSetSupportType rset_type_from_text(const char *text);

// Task affinity: each task bound to whole cores (kind 1) or to CPUs taken
// core by core (kind 2).
class PCoreReq {
  public:
    enum { NONE = 0, CORE = 1, CPU = 2 };
    int kind = NONE;
    int count = 0;          // cores (kind 1) or CPUs (kind 2) per task
    int cpus_per_core = 0;  // 0: not given
    int fallback = 0;       // non-zero: plain CPUs will do
    int parallel_threads = 0;
    int cpu_req = 0;  // CPUs per task; 0: the per-task count
    bool taskAffinity() const { return kind != NONE; }
    int cpuReq() const { return cpu_req > 0 ? cpu_req : count; }
};

class McmReq {
  public:
    int mem_option = MCM_NOT_SPECIFIED;
    int adp_option = MCM_NOT_SPECIFIED;
    int alloc_option = MCM_NOT_SPECIFIED;
    AdapterReq *adapter = nullptr;  // not owned
    int cpu_req = 0;
    const RSetReq *owner = nullptr;  // the request this belongs to
    AdapterReq *adpReq() const { return adapter; }
    int cpuReq() const { return cpu_req; }
};

class RSetReq {
  public:
    RSetReq() { mcm.owner = this; }
    RSetReq(const RSetReq &o)
        : type(o.type), step(o.step), cpu_req(o.cpu_req), mcm(o.mcm), pcore(o.pcore) {
        mcm.owner = this;
    }
    RSetReq &operator=(const RSetReq &o) {
        type = o.type;
        step = o.step;
        cpu_req = o.cpu_req;
        mcm = o.mcm;
        mcm.owner = this;
        pcore = o.pcore;
        return *this;
    }

    int type = RSET_NONE;
    Step *step = nullptr;  // not owned; receives the messages meant for the user
    int cpu_req = 0;       // ConsumableCpus per task
    McmReq mcm;
    PCoreReq pcore;
    int cpuReq() const { return cpu_req; }
};

#endif
