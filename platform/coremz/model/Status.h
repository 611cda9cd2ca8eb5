// The state of one step on one machine, as the machine's daemons report
// it: the state code and the one before, the start time, the messages
// (with the highest level given), the exit status, the reported power and
// the usage of the current dispatch.
//
// Fast form: state, previous state, start time, pending-update flag, SMT
// value, message level, exit status, saved state, reported power (the bits
// of the double), the messages, then 1 and the dispatch usage's fast form,
// or 0 without one.
#ifndef COREMZ_STATUS_H
#define COREMZ_STATUS_H

#include "coremz/wire/Context.h"
#include "coremz/model/DispatchUsage.h"
#include "coremz/wire/Vector.h"

class Status : public Context {
  public:
    // State codes.
    enum {
        IDLE = 0,
        PENDING = 1,
        READY = 2,
        SOME_RUNNING = 3,
        RUNNING = 4,
        SUSPENDED = 5,
        COMPLETED = 11,
        REJECTED = 12,
        REMOVED = 13,
        MACHINE_FAILED = 14,
        VACATED = 15,
        TERMINATED = 16,
        PREEMPTED = 18
    };
    // Message levels.
    enum { MESSAGE_INFO = 1, MESSAGE_ERROR = 2 };

    Status();
    ~Status() override;

    int sub_type() const override { return MZ_Status; }
    const char *type_name() const override { return "Status"; }
    int decode(MZ_Specification specno, MzStream &s) override;
    int routeFastPath(MzStream &s) override;

    void state(int code) { state_code = code; }
    // Name of a state code; "UNKNOWN" for a code without one.
    static const char *stateName(int code);
    const char *stateName() const { return stateName(state_code); }
    // The step has ended on the machine: completed, rejected, removed,
    // machine failed, vacated or terminated.
    int isTerminated() const;

    // Appends a message; the level kept is the highest given so far.
    void setMessage(const string &text, int level);
    void clearMessages();

    // Takes the received status's values; its dispatch usage is assigned
    // to this status's one (attached first when there is none).
    void update(Status &from);
    void exitStatus(int status) { exit_status = status; }

    // The usage of the current dispatch (null when none is attached).
    DispatchUsage *dispatchUsage() const { return _dispatch_usage; }
    // Attaches a usage (the status holds a reference; null detaches).
    void dispatchUsage(DispatchUsage *du);
    // Adds a process's usage to the step usage of the current dispatch.
    void accumRusage(const rusage64 &u);
    // Sets the starter's usage of the current dispatch.
    void setStarterRusage(const rusage64 &u);
    // Records the usage at a vacate of the current dispatch.
    void addVacateEvent(int64_t when);

    int state_code = IDLE;
    int previous_state = IDLE;
    int start_time = 0;
    int pending_update = 0;
    int smt = 0;
    Vector<string> messages{0, 5};
    int message_level = 0;
    int exit_status = 0;
    double reported_power = 0;
    int saved_state = IDLE;

  protected:
    void describe(FieldVisitor &v) override;

  private:
    // The current dispatch usage, attached first when there is none.
    DispatchUsage &usage();

    DispatchUsage *_dispatch_usage = nullptr;
};

#endif
