#include "cm/state/cmMachineRequirements.h"

#include "cm/state/cmMachine.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/string.h"

std::atomic<uint64_t> RequirementMemo::_generation{1};

namespace {

// Texts kept at most; more, and the memo starts afresh.
constexpr size_t MAX_TEXTS = 256;

bool fixed_property(const string &name) {
    static const char *const names[] = {"Memory",  "Cpus", "Arch",          "OpSys",
                                        "Machine", "Disk", "VirtualMemory", "Speed"};
    for (const char *n : names)
        if (name.caseCompare(n) == 0) return true;
    return false;
}

}  // namespace

RequirementMemo &RequirementMemo::mine() {
    static thread_local RequirementMemo memo;
    return memo;
}

bool RequirementMemo::machineOnly(const EXPR *e) {
    if (e == nullptr) return false;
    for (const ELEM *t : e->tokens)
        if (t != nullptr && t->type == EXPR_NAME && !fixed_property(t->s_val)) return false;
    return true;
}

RequirementMemo::Entry *RequirementMemo::entry(const ParsedExpr &e) {
    auto it = _entries.find(e.get());
    if (it == _entries.end()) {
        if (_entries.size() >= MAX_TEXTS) _entries.clear();
        it = _entries.emplace(e.get(), Entry()).first;
        // The entry holds the expression, so its address names it for as
        // long as the entry lives.
        it->second.expr = e;
        it->second.machine_only = machineOnly(e.get());
        it->second.generation = generation();
    }
    Entry *x = &it->second;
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
    if (keep && static_cast<size_t>(i) < x->results.size() && x->machines[i] == m &&
        x->results[i] != 1)
        return x->results[i];
    evaluations++;
    const int rc = m->requirementsResult(x->expr.get(), step);
    if (keep) {
        if (static_cast<size_t>(i) >= x->results.size()) {
            x->results.resize(static_cast<size_t>(i) + 1, 1);
            x->machines.resize(static_cast<size_t>(i) + 1, nullptr);
        }
        x->results[i] = static_cast<int8_t>(rc);
        x->machines[i] = m;
    }
    return rc;
}
