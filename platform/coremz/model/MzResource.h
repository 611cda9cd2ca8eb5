// Consumable resources: a resource of a machine or of the cluster with its
// amounts per multiprogramming level (MPL), the set of resources one owner
// keeps, and the requirements a task or node places on them.
//
// A resource's amount at each MPL counts what is in use (connotation used),
// real and per virtual space, with the requirement of the step being placed
// marked on it. The configured amount is the limit. Consumption is recorded
// per user of the resource (a step id) so that a step's usage can be given
// back by id.
//
// No lock: the owner's lock (the machine's, or the cluster's caller) covers
// every use.
#ifndef COREMZ_MZRESOURCE_H
#define COREMZ_MZRESOURCE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coremz/runtime/string.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"

typedef ResourceAmountUnsigned<unsigned long, long> MzResourceAmount;

class MzResource {
  public:
    // _resource_type values: an ordinary consumable, one that a preempted
    // step gives back, one that floats over the cluster.
    enum { RESOURCE_CONSUMABLE = 1, RESOURCE_PREEMPTABLE = 2, RESOURCE_FLOATING = 3 };

    MzResource(const string &name, uint64_t initial, int type = RESOURCE_CONSUMABLE);
    MzResource(const MzResource &) = delete;
    MzResource &operator=(const MzResource &) = delete;

    const string &name() const { return _name; }
    bool isPreemptable() const { return _resource_type == RESOURCE_PREEMPTABLE; }

    // The amount in use at an MPL (grown on first use) and at the current
    // one.
    MzResourceAmount &amount(int mpl);
    MzResourceAmount &current() { return amount(mpl_id); }
    void set_mpl_id(int mpl) { mpl_id = mpl < 0 ? 0 : mpl; }
    int mplCount() const { return static_cast<int>(amounts.size()); }

    // What is left of the configured amount now at an MPL (never below 0).
    uint64_t available(int mpl);
    // True when n more fit at the MPL now.
    bool fits(uint64_t n, int mpl);
    // What is left at the MPL over the current window of virtual spaces
    // (the most in use there counts; never below 0).
    uint64_t availableVirtual(int mpl);

    // Takes n for the user id at the current MPL (real and every space),
    // or gives back what it holds there. A release never takes more than
    // the user holds.
    void consume(uint64_t n, const string &id);
    void release(uint64_t n, const string &id);
    // Gives back everything the id holds, at every MPL.
    void deleteUsage(const string &id);
    // What the id holds at the current MPL.
    uint64_t amountUsedByStep(const string &id) const;

    // "name: used/initial" at the current MPL, for inventories.
    string display();

    uint64_t initial;    // the configured amount; a startd update may reset it
    int _resource_type;  // one of the values above
    // flags bits: the amount was reset from a startd report; the amount was
    // configured as ALL (the machine's processors).
    enum { RESOURCE_CHANGED = 0x1, RESOURCE_ALL = 0x2 };
    int flags = 0;
    int mpl_id = 0;  // current MPL

  private:
    string _name;
    std::vector<std::unique_ptr<MzResourceAmount>> amounts;  // by MPL
    std::map<std::pair<std::string, int>, uint64_t> usages;  // (id, MPL) -> amount held
};

// The resources of one owner (a machine or the cluster), in definition
// order, owned. Names are compared without regard to case.
class MzResourceSet {
  public:
    MzResourceSet() = default;
    MzResourceSet(const MzResourceSet &) = delete;
    MzResourceSet &operator=(const MzResourceSet &) = delete;

    // Adds a resource, or resets the configured amount and type of the
    // one of that name. Returns it.
    MzResource *add(const string &name, uint64_t initial,
                    int type = MzResource::RESOURCE_CONSUMABLE);
    // The resource of that name with its MPL set to mpl, or null.
    MzResource *getResource(const string &name, int mpl);
    int count() const { return static_cast<int>(items.size()); }
    MzResource *at(int i) { return items[i].get(); }
    // Iteration with a caller-held index; null at the end.
    MzResource *getFirstResource(int &cursor);
    MzResource *getNextResource(int &cursor);
    void clear() { items.clear(); }

  private:
    std::vector<std::unique_ptr<MzResource>> items;
};

// One requirement of a task or node on a consumable resource: a name, an
// amount, and per MPL whether it was satisfied.
class MzResourceReq {
  public:
    enum _req_state {
        REQ_UNRESOLVED = 0,
        REQ_SATISFIED = 1,
        REQ_NOT_SATISFIED = 2,
        REQ_UNKNOWN = 3
    };

    // levels: the MPLs it applies to (1: only the present).
    MzResourceReq(const string &name, uint64_t amount, int levels = 1);

    const string &name() const { return _name; }
    uint64_t amount() const { return _amount; }
    void set_amount(uint64_t a) { _amount = a; }
    void set_mpl_id(int mpl);
    int mpl_id() const { return _mpl_id; }
    // True when the requirement applies at that MPL.
    bool isActive(int mpl) const { return mpl >= 0 && mpl < _levels; }
    bool isFloatingResource() const { return _floating; }
    void setFloating(bool f) { _floating = f; }

    // State at the current MPL; the vector grows on access.
    _req_state state() { return _req_state_v[_mpl_id]; }
    void set_state(_req_state s) { _req_state_v[_mpl_id] = s; }
    // Every state to REQ_UNRESOLVED, and the saved state to the current.
    void initializeState();

    SimpleVector<_req_state> _req_state_v{2, 3};  // per MPL
    _req_state saved_state = REQ_UNRESOLVED;

  private:
    string _name;
    uint64_t _amount;
    int _levels;
    int _mpl_id = 0;
    bool _floating = false;
};

// Called for each requirement of a list; false stops the walk.
class ResourceReqFunctor {
  public:
    virtual ~ResourceReqFunctor() {}
    virtual bool operator()(MzResourceReq *req) = 0;
};

// The requirements of one task or node, owned, in the order added.
class ResourceReqList {
  public:
    ResourceReqList() = default;
    ResourceReqList(const ResourceReqList &o);
    ResourceReqList &operator=(const ResourceReqList &o);

    // Adds a requirement, or sets the amount of the one of that name.
    MzResourceReq *add(const string &name, uint64_t amount, int levels = 1);
    // The requirement of that name (case ignored) with its MPL set, or null.
    MzResourceReq *getResourceReq(const string &name, int mpl);
    // Calls f on each requirement in order until it returns false; false
    // when the walk was stopped.
    bool traverse(ResourceReqFunctor &f);
    int count() const { return static_cast<int>(items.size()); }
    MzResourceReq *at(int i) { return items[i].get(); }
    void clear() { items.clear(); }

  private:
    std::vector<std::unique_ptr<MzResourceReq>> items;
};

#endif
