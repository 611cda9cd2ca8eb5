// Resource usage of a step on one machine: per dispatch, the starter's and
// the step's usage and the usage recorded at named events (a vacate, a
// checkpoint); per machine, the list of its dispatches.
//
// Fast form of an event: its name, its time, then the starter's and the
// step's usage (18 64-bit values each). Fast form of a dispatch: the two
// usages, then its events as a list in the fast form. A received usage
// replaces the events the record held.
#ifndef COREMZ_DISPATCHUSAGE_H
#define COREMZ_DISPATCHUSAGE_H

#include <cstdint>

#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/runtime/Rusage64.h"

class EventUsage : public Context {
  public:
    explicit EventUsage(const string &name = string(), int64_t when = 0);
    ~EventUsage() override;

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_EventUsage;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "EventUsage"; }
    int routeFastPath(MzStream &s) override;

    string event_name;
    int64_t event_time;
    rusage64 starter_rusage;
    rusage64 step_rusage;

  protected:
    // Plain values only, the same whatever they hold.
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override;
};

class DispatchUsage : public Context {
  public:
    DispatchUsage();
    ~DispatchUsage() override;

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_DispatchUsage;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "DispatchUsage"; }
    int decode(MZ_Specification specno, MzStream &s) override;
    int routeFastPath(MzStream &s) override;

    // Copies this usage's figures and events into target (a received
    // usage is assigned to the one a machine's status holds).
    void assign(DispatchUsage &target);
    // Appends an event with copies of the two usages as they are now.
    EventUsage *addEvent(const string &name, int64_t when);
    int eventCount() const { return events.count(); }
    // No figure, no event and the event list's settings as made: written
    // exactly as a fresh record.
    bool holds_defaults() const;

    rusage64 starter_rusage;
    rusage64 step_rusage;
    ContextList<EventUsage> events;

  protected:
    // The figures are plain values, the same whatever they hold; decode()
    // takes only the event list (an object) itself.
    bool stores_values_together() const override { return true; }
    void describe(FieldVisitor &v) override;
};

class MachineUsage : public Context {
  public:
    explicit MachineUsage(const string &machine = string());
    ~MachineUsage() override;

    // The one type code the class travels under; lists of it take no other.
    static constexpr int route_type = MZ_MachineUsage;
    int sub_type() const override { return route_type; }
    const char *type_name() const override { return "MachineUsage"; }
    Element *key() override { return allocate_string(machine_name); }
    int matches(Element *k) override;

    // Appends a dispatch; the list holds one reference on it.
    void addDispatchUsage(DispatchUsage *du);
    int dispatchCount() const { return dispatches.count(); }

    string machine_name;
    ContextList<DispatchUsage> dispatches;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
