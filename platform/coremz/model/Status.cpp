/*
 * Holds what one machine reports of one step, and moves it between processes in a tagged and a
 * fast form. The dispatch usage is optional and counted: methods that fill it go through usage(),
 * which attaches one on first need, and dispatchUsage(du) is where references change hands.
 * describe() lists the fields for the tagged form, routeFastPath() sends them in a fixed order,
 * and update() copies them, so a new field has to be considered in all three.
 */
#include "coremz/model/Status.h"

#include <cstdint>
#include <cstring>

#include "coremz/wire/MzStream.h"

Status::Status() {}

Status::~Status() { dispatchUsage(nullptr); }

// A switch and not a table, because the codes have gaps: 6 to 10 and 17 name no state.
const char *Status::stateName(int code) {
    switch (code) {
        case IDLE:
            return "IDLE";
        case PENDING:
            return "PENDING";
        case READY:
            return "READY";
        case SOME_RUNNING:
            return "SOME_RUNNING";
        case RUNNING:
            return "RUNNING";
        case SUSPENDED:
            return "SUSPENDED";
        case COMPLETED:
            return "COMPLETED";
        case REJECTED:
            return "REJECTED";
        case REMOVED:
            return "REMOVED";
        case MACHINE_FAILED:
            return "MACHINE_FAILED";
        case VACATED:
            return "VACATED";
        case TERMINATED:
            return "TERMINATED";
        case PREEMPTED:
            return "PREEMPTED";
        default:
            return "UNKNOWN";
    }
}

// PREEMPTED is not an end, and a code without a name counts as not ended.
int Status::isTerminated() const {
    switch (state_code) {
        case COMPLETED:
        case REJECTED:
        case REMOVED:
        case MACHINE_FAILED:
        case VACATED:
        case TERMINATED:
            return 1;
        default:
            return 0;
    }
}

void Status::setMessage(const string &text, int level) {
    messages.insert(text);
    // An error at level 2 followed by an information at level 1 leaves the level at 2.
    if (level > message_level) message_level = level;
}

void Status::clearMessages() {
    messages.clear();
    // Reset along with the texts, or the level of a dropped error would stick to later messages.
    message_level = 0;
}

void Status::update(Status &from) {
    if (&from == this) return;
    state_code = from.state_code;
    previous_state = from.previous_state;
    start_time = from.start_time;
    pending_update = from.pending_update;
    smt = from.smt;
    messages = from.messages;
    message_level = from.message_level;
    exit_status = from.exit_status;
    reported_power = from.reported_power;
    saved_state = from.saved_state;
    // Assigned by value into this status's own usage, so others who hold that object see the new
    // figures. Without a usage in the source, the one here stays as it is.
    if (from._dispatch_usage) from._dispatch_usage->assign(usage());
}

void Status::dispatchUsage(DispatchUsage *du) {
    static const char *sig = "void Status::dispatchUsage(DispatchUsage*)";
    if (du == _dispatch_usage) return;
    // The new reference is taken and stored before the old one is released, so the member never
    // points at a usage that release has freed.
    if (du) du->get_ref(sig);
    DispatchUsage *old = _dispatch_usage;
    _dispatch_usage = du;
    if (old) old->rel_ref(sig);
}

DispatchUsage &Status::usage() {
    if (_dispatch_usage == nullptr) dispatchUsage(new DispatchUsage());
    return *_dispatch_usage;
}

void Status::accumRusage(const rusage64 &u) { rusage64_add(usage().step_rusage, u); }

void Status::setStarterRusage(const rusage64 &u) { usage().starter_rusage = u; }

void Status::addVacateEvent(int64_t when) { usage().addEvent("VACATE", when); }

// A usage that arrives for a status without one is read into a new one.
int Status::decode(MZ_Specification specno, MzStream &s) {
    // The general decode reads into the object describe() hands out, which would be null without
    // this.
    if (specno == MZ_StatusDispatchUsage) usage();
    return Context::decode(specno, s);
}

int Status::routeFastPath(MzStream &s) {
    // The double travels as its bit pattern: copied out before routing when encoding, copied back
    // only after the fields have been read when decoding.
    uint64_t power_bits = 0;
    if (mzstream_encoding(s)) std::memcpy(&power_bits, &reported_power, sizeof power_bits);
    if (!s.route(state_code) || !s.route(previous_state) || !s.route(start_time) ||
        !s.route(pending_update) || !s.route(smt) || !s.route(message_level) ||
        !s.route(exit_status) || !s.route(saved_state) || !s.route(power_bits) ||
        !messages.route(s))
        return 0;
    if (mzstream_decoding(s)) std::memcpy(&reported_power, &power_bits, sizeof power_bits);
    // When decoding, the marker read replaces this value. A 0 leaves an attached usage alone, and
    // a marker other than 0 or 1 fails before usage() could attach one.
    int has_usage = _dispatch_usage != nullptr ? 1 : 0;
    if (!s.route(has_usage)) return 0;
    if (has_usage == 0) return 1;
    if (has_usage != 1) return 0;
    return usage().routeFastPath(s);
}

void Status::describe(FieldVisitor &v) {
    v.field(MZ_StatusState, state_code);
    v.field(MZ_StatusPreviousState, previous_state);
    v.field(MZ_StatusStartTime, start_time);
    v.field(MZ_StatusPendingUpdate, pending_update);
    v.field(MZ_StatusSmt, smt);
    v.field(MZ_StatusMessages, messages);
    v.field(MZ_StatusMessageLevel, message_level);
    v.field(MZ_StatusExitStatus, exit_status);
    v.field(MZ_StatusReportedPower, reported_power);
    v.field(MZ_StatusSavedState, saved_state);
    v.object(MZ_StatusDispatchUsage, _dispatch_usage);
}
