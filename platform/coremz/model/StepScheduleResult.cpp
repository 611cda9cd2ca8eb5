/*
 * Builds, per thread, the scheduling result of one step at a time and hands it over when the
 * decision ends. The calls run in order: setupScheduleResult marks a result as pending, takeShared
 * or the store methods fill it, and transferScheduleResult moves it into the step. The store
 * methods reach the result through current(), which allocates a pending one and swaps a shared one
 * for a private copy before any write. After the transfer there is no current result, so stores do
 * nothing until the next setup.
 */
#include "coremz/model/StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "coremz/model/Step.h"

// Setup puts this back to PHASE_NOW; whatever it holds at the transfer is the phase the step's
// result ends up with.
thread_local int StepScheduleResult::_current_schedule_phase = 0;
thread_local uint64_t StepScheduleResult::machine_reasons_asked = 0;

namespace {

// Made with its count in one allocation: the step keeps it once recorded.
thread_local std::shared_ptr<StepScheduleResult> current_result;
// The step set up last, until its result is handed to it.
thread_local Step *current_step = nullptr;
// Set up and not made yet.
thread_local bool current_pending = false;

void make_pending() {
    current_result = std::make_shared<StepScheduleResult>();
    current_result->step = current_step;
    current_pending = false;
}

// Formats in two passes: the first only measures, the second writes. For "%d" with 725, n is 3,
// the buffer gets 4 bytes for the closing NUL and is then cut back to 3. A formatting error gives
// an empty string.
string vformat(const char *fmt, va_list ap) {
    va_list copy;
    // The measuring pass uses up the list it is given, so it runs on a copy and ap stays fresh for
    // the second pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return string();
    std::string buf(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&buf[0], buf.size(), fmt, ap);
    buf.resize(static_cast<size_t>(n));
    return string(buf.c_str());
}

}  // namespace

// Callers must fetch the pointer again after a setup, takeShared or transfer, since each of these
// can replace or release the result behind it.
StepScheduleResult *StepScheduleResult::current() {
    if (current_pending)
        make_pending();
    else if (current_result != nullptr && current_result->_shared)
        current_result = own_copy(*current_result, current_step);
    return current_result.get();
}

StepScheduleResult *StepScheduleResult::currentIfMade() {
    // Unlike current(), this neither allocates nor copies, so asking leaves a pending or shared
    // result as it was.
    if (current_pending || current_result == nullptr || current_result->_shared) return nullptr;
    return current_result.get();
}

std::shared_ptr<StepScheduleResult> StepScheduleResult::own_copy(const StepScheduleResult &shared,
                                                                 Step *step) {
    auto own = std::make_shared<StepScheduleResult>();
    own->step = step;
    own->phase = shared.phase;
    own->global_code = shared.global_code;
    // Text that a maker builds stays as maker and numbers, still unformatted.
    if (shared._global_maker != nullptr) {
        own->_global_maker = shared._global_maker;
        own->_global_numbers[0] = shared._global_numbers[0];
        own->_global_numbers[1] = shared._global_numbers[1];
    } else if (shared._global_text != nullptr) {
        // A split text is joined here with this step's id, so the copy holds one whole text and
        // needs no _global_after.
        own->_global_text = std::make_unique<string>(shared.globalText(step));
    }
    return own;
}

std::shared_ptr<StepScheduleResult> StepScheduleResult::makeShared(int code, const string &before,
                                                                   const string &after,
                                                                   bool names_id) {
    auto r = std::make_shared<StepScheduleResult>();
    r->_shared = true;
    r->phase = _current_schedule_phase;
    r->global_code = code;
    // Both halves are kept even when empty: globalText looks at the second only if the first
    // exists.
    if (names_id) {
        r->_global_text = std::make_unique<string>(before);
        r->_global_after = std::make_unique<string>(after);
    } else if (code != 0 || !before.empty()) {
        r->_global_text = std::make_unique<string>(before);
    }
    return r;
}

std::shared_ptr<StepScheduleResult> StepScheduleResult::makeShared(int code, GlobalTextMaker make,
                                                                   int a, int b) {
    auto r = std::make_shared<StepScheduleResult>();
    r->_shared = true;
    r->phase = _current_schedule_phase;
    r->global_code = code;
    r->_global_maker = make;
    r->_global_numbers[0] = a;
    r->_global_numbers[1] = b;
    return r;
}

bool StepScheduleResult::takeShared(const std::shared_ptr<StepScheduleResult> &result) {
    if (!current_pending || result == nullptr || !result->_shared) return false;
    current_result = result;
    current_pending = false;
    return true;
}

StepScheduleResult::MachineTable::Map &StepScheduleResult::MachineTable::none() {
    // Allocated once and never deleted, so its end iterator stays valid for results destroyed late
    // in the program. find and end both fall back to it, which makes a lookup in a missing table
    // compare equal to end.
    static Map *const empty = new Map;
    return *empty;
}

string StepScheduleResult::globalText() const { return globalText(step); }

// A maker wins over stored text. With "Step " before, " waits" after and a reader whose id is a.5,
// the text is "Step a.5 waits"; a null reader just leaves the id out.
string StepScheduleResult::globalText(const Step *reader) const {
    if (_global_maker != nullptr)
        return _global_maker(reader, _global_numbers[0], _global_numbers[1]);
    if (_global_text == nullptr) return string();
    if (_global_after == nullptr) return *_global_text;
    string text = *_global_text;
    if (reader != nullptr) text += reader->id();
    text += *_global_after;
    return text;
}

StepScheduleResult::GlobalTextMaker StepScheduleResult::globalMaker(int *a, int *b) const {
    if (_global_maker != nullptr) {
        *a = _global_numbers[0];
        *b = _global_numbers[1];
    }
    // On null, a and b have not been written.
    return _global_maker;
}

void StepScheduleResult::setupScheduleResult(Step *step) {
    current_result.reset();
    // Not owned: the step has to outlive the decision, because the transfer writes to it.
    current_step = step;
    current_pending = true;
    _current_schedule_phase = PHASE_NOW;
}

void StepScheduleResult::setupMachineScheduleResult(const string &machine) {
    StepScheduleResult *r = current();
    if (r == nullptr) return;
    const char *name = machine.data();
    if (r->names_current(name, strlen(name))) {
        // This overload promises nothing about how long its argument lives, so a name held by
        // pointer is copied now. The entry and the count for the machine are kept, as it is still
        // the same one.
        r->take_named();
        return;
    }
    // Must be cleared, since names_current and take_named prefer the pointer to current_machine.
    r->_named = nullptr;
    r->current_machine.assign(name);
    r->_entry = nullptr;
    r->_tasks_met = -1;
}

void StepScheduleResult::setupMachineScheduleResult(const string *stable_machine) {
    StepScheduleResult *r = current();
    if (r == nullptr || r->_named == stable_machine) return;
    if (r->names_current(stable_machine->data(), static_cast<size_t>(stable_machine->length())))
        return;
    // current_machine still holds the earlier name until take_named runs, so code here must call
    // that before reading it.
    r->_named = stable_machine;
    r->_entry = nullptr;
    r->_tasks_met = -1;
}

namespace {
// Two names of one length alike; from the end, where the names of a
// cluster's machines tell each other apart.
bool same_text(const char *a, const char *b, size_t length) {
    // Names such as node0017 and node0018 already differ at the first character compared.
    while (length > 0) {
        --length;
        if (a[length] != b[length]) return false;
    }
    return true;
}
}  // namespace

// Machine names hold no NUL: a name's length is its text's.
bool StepScheduleResult::names_current(const char *text, size_t length) const {
    if (_named != nullptr)
        return static_cast<size_t>(_named->length()) == length &&
               same_text(_named->data(), text, length);
    return current_machine.size() == length && same_text(current_machine.data(), text, length);
}

void StepScheduleResult::take_named() {
    if (_named == nullptr) return;
    current_machine.assign(_named->data());
    _named = nullptr;
}

StepScheduleResult::MachineResult &StepScheduleResult::current_entry() {
    if (_entry == nullptr) {
        auto made = machines.try_emplace(current_machine);
        // Map nodes do not move when others are inserted, so the pointer stays good while the
        // table grows.
        _entry = &made.first->second;
        // A count stored ahead of the first reason moves in here: tasks met 3, then a reason,
        // gives an entry with 3 instead of -1.
        if (made.second) _entry->tasks_met = _tasks_met;
    }
    return *_entry;
}

void StepScheduleResult::storeGlobalScheduleResult(int code, const char *fmt, ...) {
    StepScheduleResult *r = current();
    if (r == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    r->_global_text = std::make_unique<string>(vformat(fmt, ap));
    va_end(ap);
    // globalText asks the maker first, so one left from an earlier store would hide the new text.
    r->_global_maker = nullptr;
    r->global_code = code;
}

void StepScheduleResult::storeGlobalScheduleResult(int code, GlobalTextMaker make, int a, int b) {
    StepScheduleResult *r = current();
    if (r == nullptr) return;
    r->_global_text.reset();
    r->_global_maker = make;
    r->_global_numbers[0] = a;
    r->_global_numbers[1] = b;
    r->global_code = code;
}

void StepScheduleResult::storeMachineResult(int code, const char *fmt, ...) {
    // Counted ahead of the early returns, so a request that stores nothing is counted too.
    machine_reasons_asked++;
    StepScheduleResult *r = current();
    if (r == nullptr) return;
    r->take_named();
    if (r->current_machine.empty()) return;
    va_list ap;
    va_start(ap, fmt);
    string text = vformat(fmt, ap);
    va_end(ap);
    r->current_entry().reasons.emplace_back(code, text);
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
    StepScheduleResult *r = current();
    if (r == nullptr) return;
    r->take_named();
    if (r->current_machine.empty()) return;
    if (r->_entry == nullptr && !r->machines.empty()) {
        // An entry made for this machine while it was current before.
        auto it = r->machines.find(r->current_machine);
        if (it != r->machines.end()) r->_entry = &it->second;
    }
    if (r->_entry != nullptr)
        r->_entry->tasks_met = tasks;
    else
        r->_tasks_met = tasks;
}

void StepScheduleResult::storeMachineTasksMet(const string &machine, int tasks) {
    StepScheduleResult *r = current();
    if (r == nullptr || r->machines.empty()) return;
    // The map's transparent comparison takes the character pointer directly, without building a
    // std::string key.
    auto it = r->machines.find(machine.data());
    if (it != r->machines.end()) it->second.tasks_met = tasks;
}

void StepScheduleResult::transferScheduleResult() {
    // A decision that recorded nothing still leaves its step a result.
    if (current_pending) make_pending();
    StepScheduleResult *r = current_result.get();
    if (r == nullptr) return;
    Step *const decided = current_step;
    current_step = nullptr;
    if (r->_shared) {
        if (decided == nullptr) {
            current_result.reset();
            return;
        }
        // With equal phases the step just becomes another holder of the shared object. Returning
        // here also skips the writes below, which would change it for every other holder.
        if (r->phase == _current_schedule_phase) {
            decided->schedule_result = std::move(current_result);
            return;
        }
        // Held in another phase than the shared one records.
        current_result = own_copy(*r, decided);
        // The old pointer may be dangling once the copy has replaced the shared result. For
        // example, a result shared in phase 0 and transferred in phase 1 becomes a private copy
        // marked 1.
        r = current_result.get();
    }
    r->phase = _current_schedule_phase;
    if (r->step == nullptr) {
        current_result.reset();
        return;
    }
    // What only the recording needed.
    std::string().swap(r->current_machine);
    // The name behind this pointer is only promised to last until the handover.
    r->_named = nullptr;
    r->_entry = nullptr;
    r->_tasks_met = -1;
    Step *s = r->step;
    // The move leaves current_result null, which is what ends recording for this decision.
    s->schedule_result = std::move(current_result);
}
