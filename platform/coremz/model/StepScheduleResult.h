// What one scheduling attempt found for a step: a global result (a message
// number and its text, e.g. 725 for "not enough of a cluster resource") and
// per machine the reasons it refused. The scheduler builds the result of
// the step it is placing as the thread's current result and hands it to
// the step at the end (transfer); the step's query shows it.
//
// What is kept per machine: a machine gets an entry only when a reason is
// stored for it. Its entry holds the reasons and the tasks it met (the
// count stored for it while it was the current machine, before or after
// its first reason). The tasks met of a machine that has no reason are not
// kept: the vector map and the placement record a count for every machine
// that could take tasks, which would be an entry for every machine of
// every step, held until the step's next decision, and carries nothing the
// step's query shows. Naming a machine (setupMachineScheduleResult) makes
// no entry.
//
// Reasons carry user text: they are formatted once and stored as they are.
// A global result that only numbers and the step tell apart (the
// cluster-wide refusals, which most refused steps hold until their next
// decision) keeps those numbers and makes its text when it is read.
//
// The result is made by the first thing a decision records or reads of
// it: a step decided no further than its setup is handed an empty one at
// the end. The steps passed over with one refusal of the cluster-wide
// check (cm/backfill/HardRefusedShapes.h) hold one shared result instead of
// each its own: a shared result names no step, is never written (the first
// store of a decision holding it makes a result of its own, with the same
// global result) and makes its global text for the step that reads it.
#ifndef COREMZ_STEPSCHEDULERESULT_H
#define COREMZ_STEPSCHEDULERESULT_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "coremz/runtime/string.h"

class Step;

class StepScheduleResult {
  public:
    struct MachineResult {
        int tasks_met = -1;                           // -1: not recorded
        std::vector<std::pair<int, string>> reasons;  // (message number, text)
    };

    // The machines with reasons, by name. The table is made by its first
    // entry: a result without one holds a pointer.
    class MachineTable {
      public:
        using Map = std::map<std::string, MachineResult, std::less<>>;
        bool empty() const { return _map == nullptr || _map->empty(); }
        size_t size() const { return _map == nullptr ? 0 : _map->size(); }
        MachineResult &operator[](const std::string &machine) { return made()[machine]; }
        const MachineResult &at(const std::string &machine) const { return table().at(machine); }
        std::pair<Map::iterator, bool> try_emplace(const std::string &machine) {
            return made().try_emplace(machine);
        }
        template <class K>
        Map::iterator find(const K &machine) {
            return _map == nullptr ? none().end() : _map->find(machine);
        }
        Map::iterator begin() { return _map == nullptr ? none().end() : _map->begin(); }
        Map::iterator end() { return _map == nullptr ? none().end() : _map->end(); }
        Map::const_iterator begin() const { return table().begin(); }
        Map::const_iterator end() const { return table().end(); }

      private:
        Map &made() {
            if (_map == nullptr) _map = std::make_unique<Map>();
            return *_map;
        }
        const Map &table() const { return _map == nullptr ? none() : *_map; }
        // The one empty table that stands for every missing one (never
        // written: its end is what a missing table's iterators are).
        static Map &none();
        std::unique_ptr<Map> _map;
    };

    // Makes a global text from the step and two numbers.
    using GlobalTextMaker = string (*)(const Step *step, int a, int b);

    StepScheduleResult() = default;
    // Not copied: it keeps a place in its own machine table.
    StepScheduleResult(const StepScheduleResult &) = delete;
    StepScheduleResult &operator=(const StepScheduleResult &) = delete;

    // The phases of a cycle the results are collected in.
    enum { PHASE_NOW = 0, PHASE_TOPDOG = 1, PHASE_PREEMPT = 3, PHASE_PREEMPT_LATER = 4 };

    // Starts a new current result for step (the previous current one of
    // this thread, not transferred, is dropped); the phase becomes 0. The
    // result is made when first recorded or read.
    static void setupScheduleResult(Step *step);
    // A result to be shared by many steps: the global result, as a text
    // split where the reading step's id goes (names_id) or as a whole
    // text (after unused), and the phase of this thread at this point.
    static std::shared_ptr<StepScheduleResult> makeShared(int code, const string &before,
                                                          const string &after, bool names_id);
    // The same, for a text that make builds from the reading step.
    static std::shared_ptr<StepScheduleResult> makeShared(int code, GlobalTextMaker make, int a,
                                                          int b);
    // Makes result the current one of the decision set up last, when that
    // decision has recorded nothing yet (false when it has, or none is set
    // up: its own result stays the current one).
    static bool takeShared(const std::shared_ptr<StepScheduleResult> &result);
    // The machine later calls record results for; its entry is made by
    // the first reason stored for it.
    static void setupMachineScheduleResult(const string &machine);
    // The same for a name that stays as it is, at the same place, until the
    // next machine is named or the result is handed over (a machine
    // record's own name, for a walk that names every machine it visits):
    // the name is copied only when something is stored for the machine.
    static void setupMachineScheduleResult(const string *stable_machine);
    // Records the global result: the message number and its text.
    static void storeGlobalScheduleResult(int code, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // The same, for a text that make builds from the step and a and b when
    // it is read (make must give the same text for the same numbers).
    static void storeGlobalScheduleResult(int code, GlobalTextMaker make, int a, int b);
    // Records a reason of the current machine.
    static void storeMachineResult(int code, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    // Records the tasks the current machine met (kept with its reasons;
    // see above).
    static void storeMachineTasksMet(int tasks);
    // Records the tasks a machine met when it has an entry already; the
    // current machine and what was stored for it stay as they are. For a
    // walk that hands counts to many machines, most of which never get a
    // reason (no entry is looked up while no machine has one).
    static void storeMachineTasksMet(const string &machine, int tasks);
    // Hands the thread's current result to its step (replacing the one it
    // held); nothing without a current result. The step keeps the global
    // result, the phase and the machines' entries.
    static void transferScheduleResult();
    // The thread's current result, or null; made now when only set up,
    // and made the decision's own when it is a shared one (its callers
    // write it).
    static StepScheduleResult *current();
    // The thread's current result when it is made and its own; null else.
    static StepScheduleResult *currentIfMade();

    static thread_local int _current_schedule_phase;
    // How many machine reasons this thread has been asked to store
    // (storeMachineResult, whether or not a machine was named): a caller
    // that sees it unmoved over some work knows that work stored none.
    static thread_local uint64_t machine_reasons_asked;

    // The global result's text ("" when there is none), made for the step
    // the result was made for.
    string globalText() const;
    // The same, made for reader: what a shared result is read with.
    string globalText(const Step *reader) const;
    // Whether many steps may hold this result (see above).
    bool shared() const { return _shared; }
    // What makes the global text when it is read, with its two numbers in
    // a and b; null when the text is kept formatted.
    GlobalTextMaker globalMaker(int *a, int *b) const;

    Step *step = nullptr;  // not owned; null in a shared result
    int phase = 0;
    int global_code = 0;  // 0: none
    MachineTable machines;
    // The machine named last; a stable name (above) is copied in when
    // something is first stored for it.
    std::string current_machine;

  private:
    // The global text as stored formatted, or what makes it.
    std::unique_ptr<string> _global_text;
    // In a shared result whose text names its reader: what follows the
    // reader's id (the text above is what precedes it).
    std::unique_ptr<string> _global_after;
    bool _shared = false;
    // A result of the step's own with this shared result's global result.
    static std::shared_ptr<StepScheduleResult> own_copy(const StepScheduleResult &shared,
                                                        Step *step);
    GlobalTextMaker _global_maker = nullptr;
    int _global_numbers[2] = {0, 0};
    // The entry of current_machine, made when missing.
    MachineResult &current_entry();
    // Copies a stable name named last into current_machine.
    void take_named();
    // Whether text is the name of the machine named last.
    bool names_current(const char *text, size_t length) const;
    // The stable name named last, not yet copied; null when there is none.
    const string *_named = nullptr;
    // The entry of current_machine once found or made; null before.
    MachineResult *_entry = nullptr;
    // The tasks met stored for current_machine while it has no entry.
    int _tasks_met = -1;
};

#endif
