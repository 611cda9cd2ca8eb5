// What one scheduling attempt found for a step: a global result (a message
// number and its text, e.g. 725 for "not enough of a cluster resource") and
// per machine the tasks it could take and the reasons it refused. The
// scheduler builds the result of the step it is placing as the thread's
// current result and hands it to the step at the end (transfer); the step's
// query shows it.
//
// Reasons carry user text: they are formatted once and stored as they are.
#ifndef COREMZ_STEPSCHEDULERESULT_H
#define COREMZ_STEPSCHEDULERESULT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coremz/runtime/string.h"

class Step;

class StepScheduleResult {
  public:
    struct MachineResult {
        int tasks_met = -1;                           // -1: not recorded
        std::vector<std::pair<int, string>> reasons;  // (message number, text)
    };

    StepScheduleResult() = default;
    // Not copied: it keeps a place in its own machine table.
    StepScheduleResult(const StepScheduleResult &) = delete;
    StepScheduleResult &operator=(const StepScheduleResult &) = delete;

    // The phases of a cycle the results are collected in.
    enum { PHASE_NOW = 0, PHASE_TOPDOG = 1, PHASE_PREEMPT = 3, PHASE_PREEMPT_LATER = 4 };

    // Starts a new current result for step (the previous current one of
    // this thread, not transferred, is dropped); the phase becomes 0.
    static void setupScheduleResult(Step *step);
    // The machine later calls record results for (made when missing).
    static void setupMachineScheduleResult(const string &machine);
    // Records the global result: the message number and its text.
    static void storeGlobalScheduleResult(int code, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // Records a reason of the current machine.
    static void storeMachineResult(int code, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // Records the tasks the current machine met.
    static void storeMachineTasksMet(int tasks);
    // Hands the thread's current result to its step (replacing the one it
    // held); nothing without a current result.
    static void transferScheduleResult();
    // The thread's current result, or null.
    static StepScheduleResult *current();

    static thread_local int _current_schedule_phase;

    Step *step = nullptr;  // not owned
    int phase = 0;
    int global_code = 0;  // 0: none
    string global_text;
    std::map<std::string, MachineResult> machines;
    std::string current_machine;

  private:
    // The entry of current_machine, found once for the calls that record
    // for it; used only while its name is current_machine.
    MachineResult &current_entry();
    std::map<std::string, MachineResult>::iterator _entry;
    bool _has_entry = false;
};

#endif
