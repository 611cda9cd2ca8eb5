// Resource limits of a step: one resource with a hard and a soft value
// (-1 = not set; 0x7fffffff and above = unlimited).
#ifndef COREMZ_MZLIMIT_H
#define COREMZ_MZLIMIT_H

#include "coremz/wire/Context.h"

class MzLimit : public Context {
  public:
    // Resource numbers. 0 to 13 are the limits set on a job's processes.
    enum resource {
        RES_CPU = 0,
        RES_FILE_SIZE = 1,
        RES_DATA = 2,
        RES_STACK = 3,
        RES_CORE = 4,
        RES_RSS = 5,
        RES_AS = 6,
        RES_NPROC = 10,
        RES_MEMLOCK = 11,
        RES_LOCKS = 12,
        RES_NOFILE = 13,
        RES_JOB_CPU = 17,
        RES_WALL_CLOCK = 18,
        RES_CKPT_TIME = 19
    };
    enum { UNSET = -1 };
    static constexpr int64_t UNLIMITED = 0x7fffffff;

    explicit MzLimit(int res = RES_CPU) : _resource(res), _hard(UNSET), _soft(UNSET) {}

    int sub_type() const override { return MZ_Limit; }
    const char *type_name() const override { return "MzLimit"; }
    Element *key() override { return allocate_int(_resource); }
    int matches(Element *k) override;

    // Fills the labels for the resource.
    static const char *resource_name(int res);
    // The resource in messages ("STACK_LIMIT") and in short ("stack"),
    // made from the resource when asked: a limit keeps no text of its own.
    string label() const;
    string shortLabel() const;

    bool isUnlimited() const { return _hard >= UNLIMITED; }
    int getResource() const { return _resource; }

    int _resource;
    int64_t _hard;
    int64_t _soft;

  protected:
    // Plain values only, the same whatever they hold.
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override {
        v.field(MZ_LimitResource, _resource);
        v.field(MZ_LimitHard, _hard);
        v.field(MZ_LimitSoft, _soft);
    }
};

// A limit set on the job's processes.
class ProcessLimit : public MzLimit {
  public:
    explicit ProcessLimit(int res = RES_CPU) : MzLimit(res) {}
    int sub_type() const override { return MZ_ProcessLimit; }
    const char *type_name() const override { return "ProcessLimit"; }

    int _flag = 0;
    int _source = 0;

  protected:
    void describe(FieldVisitor &v) override {
        MzLimit::describe(v);
        v.field(MZ_ProcessLimitFlag, _flag);
        v.field(MZ_ProcessLimitSource, _source);
    }
};

#endif
