// The results of a step's REQUIREMENTS on the machines, kept for the next
// step that carries the same text. The vector map evaluates the
// REQUIREMENTS of every step on every machine; most steps of a cluster
// share a few texts, and a text that names nothing but fixed properties of
// the machine (below) has the same value on a machine for every step, until
// the machine's record changes.
//
// Only such texts are kept: every name in them is one of Memory, Cpus,
// Arch, OpSys, Machine, Disk, VirtualMemory and Speed (in any case), which
// the machine itself answers from values that only its startd's updates
// change, so neither the step nor its job is consulted. Any other name (the
// load average, the state, a step's or job's value, a machine attribute)
// makes the text evaluated afresh on every call.
//
// Kept results are dropped when any machine's record may have changed:
// cmMachine calls machinesChanged() when a machine is made or destroyed,
// numbered, configured, or updated by its startd or schedd, and when a
// scheduler is told of a machine's changes. One memo per thread.
//
// A machine's START expression (and any text evaluated as START is, the
// step first: the classic cycle's PREFERENCES) is kept the same way, per
// machine, when
// every name in it is one of the fixed properties or LoadAvg and the step
// it is evaluated for answers none of them itself (the step is asked
// first): then its value is the machine's alone. A kept START value is
// used only while the machine's load average is the one it was made with.
#ifndef CM_CMMACHINEREQUIREMENTS_H
#define CM_CMMACHINEREQUIREMENTS_H

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "coremz/config/ExprCache.h"

class cmMachine;
class cmStep;

class RequirementMemo {
  public:
    struct Entry {
        ParsedExpr expr;
        bool machine_only = false;
        uint64_t generation = 0;
        // By machine index: 1 not known yet, else the result.
        std::vector<int8_t> results;
        std::vector<const cmMachine *> machines;
    };

    // The memo of the calling thread.
    static RequirementMemo &mine();

    // Some machine's record may have changed: every kept result is void.
    static void machinesChanged() { _generation.fetch_add(1, std::memory_order_relaxed); }
    static uint64_t generation() { return _generation.load(std::memory_order_relaxed); }

    // Whether the value of e depends on the machine's fixed properties
    // alone (the names above; constants and operators of any kind).
    static bool machineOnly(const EXPR *e);

    // The entry of a parsed REQUIREMENTS text (not null), valid until the
    // next call of entry() on this memo.
    Entry *entry(const ParsedExpr &e);
    // As cmMachine::checkStepRequirements with e parsed: 0 met, -9 not
    // met, -8 not evaluable; kept in the entry when it may be.
    int check(Entry *entry, cmMachine *m, cmStep *step);

    // As evaluate_bool(e, value, step, m) of a machine's parsed START: its
    // return code, and *value when that is 0.
    int start(const ParsedExpr &e, cmStep *step, cmMachine *m, int *value);
    // The same for any parsed text evaluated as START is, the step asked
    // first and then the machine (the classic cycle's PREFERENCES): its
    // value is kept per machine on the same terms.
    int stepFirst(const ParsedExpr &e, cmStep *step, cmMachine *m, int *value) {
        return start(e, step, m, value);
    }
    // What the calls above keep for e on m, without evaluating anything:
    // keptCheck answers as check() (1 when nothing is kept), keptStepFirst
    // as stepFirst() leaves *value (0 or 1; -1 not evaluable, 2 nothing
    // kept) for a step that answers none of e's names itself (the caller
    // knows). Neither makes an entry.
    int keptCheck(const ParsedExpr &e, const cmMachine *m) const;
    int keptStepFirst(const ParsedExpr &e, const cmMachine *m) const;
    // Whether the step answers one of the names in e itself (a named
    // attribute of its own), which stepFirst() asks at every call.
    static bool answersOwnName(const EXPR *e, cmStep *step);
    // The same for the machine's START text: -1 when it does not parse.
    // The parse of the machine's last text is kept with it.
    int start(const string &text, cmStep *step, cmMachine *m, int *value);

    size_t size() const { return _entries.size(); }
    void clear() {
        _entries.clear();
        _starts.clear();
        _start_texts.clear();
    }
    // Evaluations made by check() (for the tests).
    uint64_t evaluations = 0;

  private:
    struct StartEntry {
        ParsedExpr expr;
        bool keepable = false;
        std::vector<std::string> names;  // the names in it
        uint64_t generation = 0;
        struct Kept {
            const cmMachine *machine = nullptr;
            double load = 0;
            int8_t result = 2;  // 2 not known, -1 not evaluable, else the value
        };
        std::vector<Kept> by_machine;  // by machine index
    };
    static std::atomic<uint64_t> _generation;
    std::unordered_map<const EXPR *, Entry> _entries;
    std::unordered_map<const EXPR *, StartEntry> _starts;
    struct StartText {
        const cmMachine *machine = nullptr;
        std::string text;
        ParsedExpr expr;
    };
    std::vector<StartText> _start_texts;  // by machine index
};

#endif
