// A group of machines that share their scheduling properties; machines hold
// a reference on their group. Nothing forms groups: the machine grouping is
// not built.
#ifndef CM_CMMACHINEGROUP_H
#define CM_CMMACHINEGROUP_H

#include <atomic>

class cmMachineGroup {
  public:
    cmMachineGroup() {}
    virtual ~cmMachineGroup() {}
    cmMachineGroup(const cmMachineGroup &) = delete;
    cmMachineGroup &operator=(const cmMachineGroup &) = delete;

    // The count after the change; the last release deletes the group.
    int get_ref(const char *) { return ++_refs; }
    int rel_ref(const char *) {
        int n = --_refs;
        if (n == 0) delete this;
        return n;
    }
    int ref_count() const { return _refs.load(); }

  private:
    std::atomic<int> _refs{0};
};

#endif
