/*
 * Answers a step's REQUIREMENTS and a machine's START from kept results, evaluating only when none
 * can be used. Parsed expressions are looked up by address, and each entry holds one slot per
 * machine index. entry() must come before check(), since it is what empties an entry whose
 * generation has passed; start() does that for itself, and its text form first finds the parse
 * kept for the machine. keptCheck() and keptStepFirst() read the same slots but change nothing.
 * The tables belong to one thread, so the generation counter is the only state shared between
 * threads.
 */
#include "cm/state/cmMachineRequirements.h"

#include <cstring>
#include <string_view>

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/config/ExprEval.h"
#include "coremz/runtime/debug.h"
#include "coremz/runtime/string.h"

std::atomic<uint64_t> RequirementMemo::_generation{1};

namespace {

// Texts kept at most; more, and the memo starts afresh.
constexpr size_t MAX_TEXTS = 256;

// A name may be listed here only if each change of its value also calls machinesChanged();
// otherwise kept results would go stale unnoticed.
bool fixed_property(const string &name) {
    static const char *const names[] = {"Memory",  "Cpus", "Arch",          "OpSys",
                                        "Machine", "Disk", "VirtualMemory", "Speed"};
    for (const char *n : names)
        if (name.caseCompare(n) == 0) return true;
    return false;
}

// The names a machine's START may hold to be kept per machine.
bool start_property(const string &name) {
    // LoadAvg can be let in because start() stores the load beside each value and compares it;
    // another moving value would need the same.
    return fixed_property(name) || name.caseCompare("LoadAvg") == 0;
}

}  // namespace

RequirementMemo &RequirementMemo::mine() {
    static thread_local RequirementMemo memo;
    return memo;
}

// A text without names, such as 1 == 1, counts as machine-only too; a null expression does not.
bool RequirementMemo::machineOnly(const EXPR *e) {
    if (e == nullptr) return false;
    for (const ELEM *t : e->tokens)
        if (t != nullptr && t->type == EXPR_NAME && !fixed_property(t->s_val)) return false;
    return true;
}

RequirementMemo::Entry *RequirementMemo::entry(const ParsedExpr &e) {
    auto it = _entries.find(e.get());
    if (it == _entries.end()) {
        // The 257th text empties the whole table, so a pointer from an earlier entry() call may no
        // longer be good.
        if (_entries.size() >= MAX_TEXTS) _entries.clear();
        it = _entries.emplace(e.get(), Entry()).first;
        // The entry holds the expression, so its address names it for as
        // long as the entry lives.
        it->second.expr = e;
        it->second.machine_only = machineOnly(e.get());
        it->second.generation = generation();
    }
    Entry *x = &it->second;
    // Only the results go; the parse and machine_only depend on the text alone and stay.
    if (x->generation != generation()) {
        x->results.clear();
        x->machines.clear();
        x->generation = generation();
    }
    return x;
}

int RequirementMemo::check(Entry *x, cmMachine *m, cmStep *step) {
    const int i = m->machine_index;
    const bool keep = x->machine_only && i >= 0;
    // The machine pointer is compared as well, because an index may have passed to another machine
    // since the result was kept.
    if (keep && static_cast<size_t>(i) < x->results.size() && x->machines[i] == m &&
        x->results[i] != 1)
        return x->results[i];
    evaluations++;
    const int rc = m->requirementsResult(x->expr.get(), step);
    if (keep) {
        // Both lists grow together, since the size of results is the only bound tested before
        // machines is read. Index 5 on an empty list makes six slots, five of them marked 1 for
        // not known.
        if (static_cast<size_t>(i) >= x->results.size()) {
            x->results.resize(static_cast<size_t>(i) + 1, 1);
            x->machines.resize(static_cast<size_t>(i) + 1, nullptr);
        }
        x->results[i] = static_cast<int8_t>(rc);
        x->machines[i] = m;
    }
    return rc;
}

int RequirementMemo::keptCheck(const ParsedExpr &e, const cmMachine *m) const {
    auto it = _entries.find(e.get());
    if (it == _entries.end()) return 1;
    const Entry &x = it->second;
    const int i = m->machine_index;
    // A stale entry is passed over, not emptied, as this method is const; the next entry() call
    // clears it.
    if (!x.machine_only || i < 0 || x.generation != generation() ||
        static_cast<size_t>(i) >= x.results.size() || x.machines[i] != m)
        return 1;
    return x.results[i];
}

int RequirementMemo::keptStepFirst(const ParsedExpr &e, const cmMachine *m) const {
    // With D_EXPR set start() evaluates every time, so nothing counts as kept here either.
    if (e == nullptr || dprintf_flag_is_set(D_EXPR)) return 2;
    auto it = _starts.find(e.get());
    if (it == _starts.end()) return 2;
    const StartEntry &x = it->second;
    const int i = m->machine_index;
    if (!x.keepable || i < 0 || x.generation != generation() ||
        static_cast<size_t>(i) >= x.by_machine.size())
        return 2;
    const StartEntry::Kept &k = x.by_machine[static_cast<size_t>(i)];
    if (k.machine != m || k.result == 2 || k.load != m->load_average) return 2;
    return k.result;
}

bool RequirementMemo::answersOwnName(const EXPR *e, cmStep *step) {
    if (e == nullptr || step == nullptr) return false;
    for (const ELEM *t : e->tokens) {
        if (t == nullptr || t->type != EXPR_NAME) continue;
        // The element fetched is wanted only as a sign that the name is known, and has to be given
        // back before returning.
        if (Element *own = step->Context::fetch(t->s_val.data())) {
            own->deallocate();
            return true;
        }
    }
    return false;
}

int RequirementMemo::start(const ParsedExpr &e, cmStep *step, cmMachine *m, int *value) {
    auto fresh = [&]() { return evaluate_bool(e.get(), value, step, m, nullptr); };
    // The evaluation's own log lines stay as they were.
    if (e == nullptr || dprintf_flag_is_set(D_EXPR)) return fresh();
    auto it = _starts.find(e.get());
    if (it == _starts.end()) {
        if (_starts.size() >= MAX_TEXTS) _starts.clear();
        it = _starts.emplace(e.get(), StartEntry()).first;
        StartEntry &x = it->second;
        x.expr = e;
        x.keepable = true;
        for (const ELEM *t : e->tokens) {
            if (t == nullptr || t->type != EXPR_NAME) continue;
            if (!start_property(t->s_val)) x.keepable = false;
            x.names.push_back(t->s_val.data());
        }
        x.generation = generation();
    }
    StartEntry &x = it->second;
    const int i = m->machine_index;
    if (!x.keepable || i < 0) return fresh();
    // A step that answers one of the names itself (a named attribute of
    // its own) gets its own value.
    for (const std::string &n : x.names) {
        // This comes before the kept value is read or written: the step's own value must neither
        // be hidden by the machine's nor be kept for other steps.
        if (Element *own = step != nullptr ? step->Context::fetch(n.c_str()) : nullptr) {
            own->deallocate();
            return fresh();
        }
    }
    if (x.generation != generation()) {
        x.by_machine.clear();
        x.generation = generation();
    }
    if (static_cast<size_t>(i) >= x.by_machine.size())
        x.by_machine.resize(static_cast<size_t>(i) + 1);
    StartEntry::Kept &k = x.by_machine[static_cast<size_t>(i)];
    if (k.machine == m && k.result != 2 && k.load == m->load_average) {
        // When the expression cannot be evaluated, *value is left untouched.
        if (k.result < 0) return -1;
        if (value != nullptr) *value = k.result;
        return 0;
    }
    evaluations++;
    // Evaluated into a local, so the result can be kept even when the caller passes no place for
    // it.
    int v = 0;
    const int rc = evaluate_bool(e.get(), &v, step, m, nullptr);
    k.machine = m;
    k.load = m->load_average;
    k.result = static_cast<int8_t>(rc < 0 ? -1 : (v != 0 ? 1 : 0));
    if (rc >= 0 && value != nullptr) *value = v;
    return rc;
}

int RequirementMemo::start(const string &text, cmStep *step, cmMachine *m, int *value) {
    const int i = m->machine_index;
    // A machine without a number has no slot, so its text goes through the parse cache at each
    // call.
    if (i < 0) {
        ParsedExpr e = cached_rhs("START", text.data());
        return e != nullptr ? start(e, step, m, value) : -1;
    }
    if (static_cast<size_t>(i) >= _start_texts.size())
        _start_texts.resize(static_cast<size_t>(i) + 1);
    StartText &t = _start_texts[static_cast<size_t>(i)];
    const std::string_view now(text.data(), static_cast<size_t>(text.length()));
    // A kept parse outlives machinesChanged(), as it depends on nothing but the text.
    if (t.machine != m || t.expr == nullptr || t.text != now) {
        // A text that does not parse is scanned again at every check, as
        // the parse cache does (with its log line).
        t.expr = cached_rhs("START", text.data());
        t.machine = m;
        t.text.assign(now);
        if (t.expr == nullptr) return -1;
    }
    return start(t.expr, step, m, value);
}
