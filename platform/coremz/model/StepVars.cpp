/*
 * Holds a step's variables and moves them between memory and a stream: decode() reads one value by
 * its number, describe() shows the values to a visitor, and copyRecord() and valueKey() duplicate
 * and compare records. Process limits live in a separate block behind the atomic _limits, and each
 * record inside it, like the default wall clock limit and the user's data, is made only when
 * needed. Reading therefore goes through peek or made() and writing through get(), which makes the
 * record. verify_content() takes away again what turned out to hold nothing but defaults.
 */
#include "coremz/model/StepVars.h"

#include <string>
#include <type_traits>
#include <utility>

#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/StreamPeek.h"

StepVars::StepVars() {}

// A record that never had process limits holds null here, and deleting null does nothing.
StepVars::~StepVars() { delete _limits.load(); }

// Returns the block of process limits, making it on first use. Two threads may both find null and
// both build one: the first exchange wins, the other fails, and the failed exchange loads the
// winner's pointer into l. The loser then deletes its own block and returns the winner's, so both
// callers write to the same one.
StepVars::ProcessLimits &StepVars::limits() {
    // Acquire pairs with the release half of the exchange below, so a thread that sees the pointer
    // also sees the block fully constructed.
    ProcessLimits *l = _limits.load(std::memory_order_acquire);
    if (l != nullptr) return *l;
    ProcessLimits *fresh = new ProcessLimits;
    // The strong form matters: a weak exchange may fail with l still null, and the return at the
    // end would then dereference it.
    if (_limits.compare_exchange_strong(l, fresh, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
        return *fresh;
    delete fresh;
    return *l;
}

// Reads the limits without making the block. With no block it returns one default block shared by
// all StepVars, built on the first call and never deleted, so a reference to it stays valid.
// Writing through that reference would change what other steps without limits read.
const StepVars::ProcessLimits &StepVars::peek_limits() const {
    // Never made into: its records stay unmade and read as defaults.
    static const ProcessLimits *const none = new ProcessLimits;
    const ProcessLimits *l = _limits.load(std::memory_order_acquire);
    return l != nullptr ? *l : *none;
}

// Picks the block that describe() visits. A visitor that needs the object for this number gets the
// step's own block, made if absent. Another gets whatever peek_limits() returns, perhaps the
// shared default block, with const cast away, so a visitor answering false to needs_object() must
// not write to what it is shown.
StepVars::ProcessLimits &StepVars::limits_for(FieldVisitor &v, MZ_Specification specno) {
    if (v.needs_object(specno)) return limits();
    return const_cast<ProcessLimits &>(peek_limits());
}

// Maps a number to the object the usual decode reads into. It is not a plain lookup: for a process
// limit it makes both the block and the record through get(), and likewise for the default wall
// clock limit and the user's data. Ask only when the object is about to be filled. Null means the
// number names no object here.
Context *StepVars::object_to_read(MZ_Specification specno) {
    switch (specno) {
        case MZ_StepVarsCoreProcLimit:
            return &limits()._core_proc_limit.get();
        case MZ_StepVarsCpuProcLimit:
            return &limits()._cpu_proc_limit.get();
        case MZ_StepVarsDataProcLimit:
            return &limits()._data_proc_limit.get();
        case MZ_StepVarsAsProcLimit:
            return &limits()._as_proc_limit.get();
        case MZ_StepVarsNprocProcLimit:
            return &limits()._nproc_proc_limit.get();
        case MZ_StepVarsMemlockProcLimit:
            return &limits()._memlock_proc_limit.get();
        case MZ_StepVarsLocksProcLimit:
            return &limits()._locks_proc_limit.get();
        case MZ_StepVarsNofileProcLimit:
            return &limits()._nofile_proc_limit.get();
        case MZ_StepVarsFileProcLimit:
            return &limits()._file_proc_limit.get();
        case MZ_StepVarsRssProcLimit:
            return &limits()._rss_proc_limit.get();
        case MZ_StepVarsStackProcLimit:
            return &limits()._stack_proc_limit.get();
        case MZ_StepVarsSavedCoreLimit:
            return &limits()._saved_core_limit.get();
        case MZ_StepVarsSavedCpuLimit:
            return &limits()._saved_cpu_limit.get();
        case MZ_StepVarsSavedDataLimit:
            return &limits()._saved_data_limit.get();
        case MZ_StepVarsSavedFileLimit:
            return &limits()._saved_file_limit.get();
        case MZ_StepVarsSavedRssLimit:
            return &limits()._saved_rss_limit.get();
        case MZ_StepVarsSavedStackLimit:
            return &limits()._saved_stack_limit.get();
        case MZ_StepVarsCkptTimeLimit:
            return &ckpt_time_limit;
        case MZ_StepVarsJobCpuLimit:
            return &job_cpu_limit;
        case MZ_StepVarsWallClockLimit:
            return &wall_clock_limit;
        case MZ_StepVarsOrigWallClockLimit:
            return &orig_wall_clock_limit;
        case MZ_StepVarsDefaultWallClockLimit:
            return &_default_wall_clock_limit.get();
        case MZ_StepVarsEnvRef:
            return &env_ref;
        case MZ_StepVarsZbShape:
            return &zb_shape;
        case MZ_StepVarsUserSpecified:
            return &_user_specified.get();
        default:
            return nullptr;
    }
}

namespace {

// A limit's values as the stream carries them (flag and source: a process
// limit's only).
struct LimitValues {
    // The members carry the same names as those of the limit classes, which lets the copy
    // templates below take either this or a real limit as their source.
    int _resource = 0;
    int64_t _hard = MzLimit::UNSET;
    int64_t _soft = MzLimit::UNSET;
    int _flag = 0;
    int _source = 0;
};

// Takes a limit of type MZ_Limit or MZ_ProcessLimit (its type code, its
// fields and its end) from the bytes the stream holds at hand, when it
// was written as the limit's describe() writes it: every field once, in
// that order and of its own type. Such a limit reads the same values the
// usual way. Any other form, or one not wholly at hand, is left unread
// (false) for the usual decode, with its refusals.
bool take_limit(MzStream &s, int type, LimitValues &v) {
    // A plain limit has one type word, three for the resource, four each for hard and soft, and
    // one end word: 1 + 3 + 4 + 4 + 1 = 13. Flag and source add three each, giving 19. The end is
    // thus word 12 or word 18, which is why it is checked as words - 1.
    const bool process = type == MZ_ProcessLimit;
    // In words: the type code; the resource (number, type, value), the hard
    // and the soft value (number, type, two words each); a process limit's
    // flag and source (three words each); the end.
    const u_int words = process ? 19 : 13;
    // The usual decode refuses objects nested too deeply at these levels
    // (the element, then its fields): so does this, by leaving it to it.
    RouteDecodeScope element, fields;
    // Both scopes are named locals, so the first is still open when the second is entered and the
    // two levels are counted together.
    if (element.too_deep() || fields.too_deep()) return false;
    // Looks at 52 bytes for a plain limit or 76 for a process limit without consuming them. Each
    // false return leaves the stream where it was, so the usual decode can start again from the
    // type code.
    const char *p = stream_peek(s, words * 4);
    if (p == nullptr) return false;
    auto word = [p](u_int i) { return stream_word(p + 4 * i); };
    // Joins two words into a 64-bit value, high word first: words 1 and 2 give 4294967298. The
    // high word is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
    // join is unsigned and converted at the end, so two words of all ones become -1.
    auto wide = [&](u_int i) {
        return static_cast<int64_t>((uint64_t(word(i)) << 32) | word(i + 1));
    };
    // Checks the words that describe the layout, never the values themselves. A field missing,
    // repeated, reordered or of another type puts an unexpected word at one of these positions,
    // and the limit is left to the usual decode.
    if (word(0) != uint32_t(type) || word(1) != MZ_LimitResource || word(2) != MZ_IntegerElement ||
        word(4) != MZ_LimitHard || word(5) != MZ_Int64Element || word(8) != MZ_LimitSoft ||
        word(9) != MZ_Int64Element || word(words - 1) != 0)
        return false;
    // Kept apart from the test above because a plain limit was peeked for 13 words only: words 13
    // to 17 lie beyond what was asked for.
    if (process && (word(12) != MZ_ProcessLimitFlag || word(13) != MZ_IntegerElement ||
                    word(15) != MZ_ProcessLimitSource || word(16) != MZ_IntegerElement))
        return false;
    // From here on nothing can fail, so v is written completely or, on a false return, not at all.
    v._resource = static_cast<int>(word(3));
    v._hard = wide(6);
    v._soft = wide(10);
    if (process) {
        v._flag = static_cast<int>(word(14));
        v._source = static_cast<int>(word(17));
    }
    // Consumes exactly the bytes peeked, end word included, leaving the stream at whatever follows
    // the limit.
    stream_skip_peeked(s, words * 4);
    return true;
}

// A limit's values from another limit, or from those a stream carries.
template <class From>
void copy_limit(MzLimit &to, const From &from) {
    // Copies the values one by one instead of assigning the object, since the source may be a
    // LimitValues, which is no limit class.
    to._resource = from._resource;
    to._hard = from._hard;
    to._soft = from._soft;
}

// For process limits: the three common values go through copy_limit(), then flag and source.
// Passing a process limit to copy_limit() alone would leave those two as they were.
template <class From>
void copy_process_limit(ProcessLimit &to, const From &from) {
    copy_limit(to, from);
    to._flag = from._flag;
    to._source = from._source;
}

}  // namespace

// Reads the value numbered specno in up to three attempts. The quick form of a limit is tried
// first, and consumes nothing if it does not fit. Then the two rarely filled records are decoded
// into a temporary. Whatever remains goes to its object, or to Context::decode() when the number
// names none.
int StepVars::decode(MZ_Specification specno, MzStream &s) {
    // A limit written as it is encoded is taken at once (a step's
    // variables hold over twenty, each an object read the long way
    // otherwise).
    auto process = [&](auto ProcessLimits::*record) -> int {
        // The lambdas return 1 when the limit was taken and -1 when the bytes are untouched and
        // the usual decode must run. The record is passed as a member pointer, not a reference,
        // because forming a reference would need the block to exist already.
        LimitValues v;
        if (!take_limit(s, MZ_ProcessLimit, v)) return -1;
        // Loaded directly, not through limits(), so that looking does not make the block. The
        // decltype below is not evaluated, so a null l does no harm there.
        ProcessLimits *l = _limits.load(std::memory_order_acquire);
        using Record = std::remove_reference_t<decltype((l->*record).get())>;
        // The default test applies only while no record exists. If one is already made, say with a
        // hard value of 100, an arriving unset limit must still overwrite it, or the old 100 would
        // survive the decode.
        if (l == nullptr || !(l->*record).made()) {
            // One that arrives unset makes no record (verify_content would
            // let it go).
            Record probe;
            copy_process_limit(probe, v);
            // The bytes have been consumed by now, so this reports success: an unmade record
            // already reads as these defaults.
            if (probe.holds_defaults()) return 1;
        }
        // Here get() makes the record, and limits() the block, if either is still absent.
        copy_process_limit((limits().*record).get(), v);
        return 1;
    };
    // The plain limits are direct members of the step's variables, so there is nothing to make and
    // defaults are simply stored.
    auto plain = [&](MzLimit &limit) -> int {
        LimitValues v;
        if (!take_limit(s, MZ_Limit, v)) return -1;
        copy_limit(limit, v);
        return 1;
    };
    // Stays -1 for a number with no quick form, such as the environment, the shape or the user's
    // data, and for a limit in another form.
    int taken = -1;
    switch (specno) {
        case MZ_StepVarsCoreProcLimit:
            taken = process(&ProcessLimits::_core_proc_limit);
            break;
        case MZ_StepVarsCpuProcLimit:
            taken = process(&ProcessLimits::_cpu_proc_limit);
            break;
        case MZ_StepVarsDataProcLimit:
            taken = process(&ProcessLimits::_data_proc_limit);
            break;
        case MZ_StepVarsAsProcLimit:
            taken = process(&ProcessLimits::_as_proc_limit);
            break;
        case MZ_StepVarsNprocProcLimit:
            taken = process(&ProcessLimits::_nproc_proc_limit);
            break;
        case MZ_StepVarsMemlockProcLimit:
            taken = process(&ProcessLimits::_memlock_proc_limit);
            break;
        case MZ_StepVarsLocksProcLimit:
            taken = process(&ProcessLimits::_locks_proc_limit);
            break;
        case MZ_StepVarsNofileProcLimit:
            taken = process(&ProcessLimits::_nofile_proc_limit);
            break;
        case MZ_StepVarsFileProcLimit:
            taken = process(&ProcessLimits::_file_proc_limit);
            break;
        case MZ_StepVarsRssProcLimit:
            taken = process(&ProcessLimits::_rss_proc_limit);
            break;
        case MZ_StepVarsStackProcLimit:
            taken = process(&ProcessLimits::_stack_proc_limit);
            break;
        case MZ_StepVarsSavedCoreLimit:
            taken = process(&ProcessLimits::_saved_core_limit);
            break;
        case MZ_StepVarsSavedCpuLimit:
            taken = process(&ProcessLimits::_saved_cpu_limit);
            break;
        case MZ_StepVarsSavedDataLimit:
            taken = process(&ProcessLimits::_saved_data_limit);
            break;
        case MZ_StepVarsSavedFileLimit:
            taken = process(&ProcessLimits::_saved_file_limit);
            break;
        case MZ_StepVarsSavedRssLimit:
            taken = process(&ProcessLimits::_saved_rss_limit);
            break;
        case MZ_StepVarsSavedStackLimit:
            taken = process(&ProcessLimits::_saved_stack_limit);
            break;
        case MZ_StepVarsCkptTimeLimit:
            taken = plain(ckpt_time_limit);
            break;
        case MZ_StepVarsJobCpuLimit:
            taken = plain(job_cpu_limit);
            break;
        case MZ_StepVarsWallClockLimit:
            taken = plain(wall_clock_limit);
            break;
        case MZ_StepVarsOrigWallClockLimit:
            taken = plain(orig_wall_clock_limit);
            break;
        case MZ_StepVarsDefaultWallClockLimit: {
            // Nearly every step brings the defaults here: no record for them.
            LimitValues v;
            // This break leaves taken at -1 with the stream unmoved, so the same limit is decoded
            // the longer way below.
            if (!take_limit(s, MZ_Limit, v)) break;
            // Same rule as for the process limits: defaults are let go only when no earlier value
            // is there to be replaced.
            if (!_default_wall_clock_limit.made()) {
                LimitOf<MzLimit::RES_WALL_CLOCK> probe;
                copy_limit(probe, v);
                if (probe.holds_defaults()) {
                    taken = 1;
                    break;
                }
            }
            copy_limit(_default_wall_clock_limit.get(), v);
            taken = 1;
            break;
        }
        default:
            break;
    }
    // Must come before the decodes below: once a limit is taken its bytes are gone, and a second
    // decode would read into the next field.
    if (taken >= 0) return taken;
    // The two records a step nearly never fills arrive with every step:
    // read into a record of the moment, and made only when what came is
    // not the defaults.
    if (specno == MZ_StepVarsDefaultWallClockLimit && !_default_wall_clock_limit.made()) {
        // Decoding into a local also means a failed decode leaves the step's record unmade, with
        // no half-read values in it. If the record was already made, this branch is skipped and
        // the decode goes straight into it.
        LimitOf<MzLimit::RES_WALL_CLOCK> got;
        Element *e = &got;
        const int ok = Element::route_decode(s, e);
        if (ok && !got.holds_defaults()) {
            copy_limit(_default_wall_clock_limit.get(), got);
        }
        return ok;
    }
    if (specno == MZ_StepVarsUserSpecified && !_user_specified.made()) {
        UserSpecifiedStepData got;
        Element *e = &got;
        const int ok = Element::route_decode(s, e);
        // Done before the values are tested and moved, so that an empty text which arrived is not
        // carried into the step's record.
        got._text.drop_if_empty();
        if (ok && !got.holds_defaults()) {
            // get() makes the record only now, after the decode succeeded and something other than
            // defaults was found. The text can be moved because got ends with this block.
            UserSpecifiedStepData &kept = _user_specified.get();
            kept._flag = got._flag;
            kept._text = std::move(got._text);
        }
        return ok;
    }
    // A process limit in an unusual form gets its record made here even if it then reads as
    // defaults; verify_content() drops such a record later.
    Context *target = object_to_read(specno);
    // Numbers that name no object, such as plain integers and strings, are left to the base class.
    if (target == nullptr) return Context::decode(specno, s);
    Element *e = target;
    return Element::route_decode(s, e);
}

namespace {

template <class T>
void copy_process_record(LazyRecord<T> &to, const LazyRecord<T> &from) {
    // An unmade source leaves the target unmade too. Calling to.get() without this test would give
    // the copy a record of defaults for each limit the original never had.
    if (from.made()) copy_process_limit(to.get(), from.peek());
}

// Every value a visitor that only lists is shown, in order, as bytes: two
// records list the same bytes when they hold the same values.
class ValueBytes : public FieldVisitor {
  public:
    // Each entry starts with the field's number, followed by its raw bytes in the machine's own
    // order. The result is meant for comparing within the process, not for storing or sending.
    std::string bytes;
    void field(MZ_Specification specno, int &v) override { put(specno, &v, sizeof v); }
    void field(MZ_Specification specno, int64_t &v) override { put(specno, &v, sizeof v); }
    // Compared by bytes, not by value: 0.0 and -0.0 are equal numbers but list differently.
    void field(MZ_Specification specno, double &v) override { put(specno, &v, sizeof v); }
    void field(MZ_Specification specno, string &v) override { text(specno, v); }
    // The count goes first and each element then carries its own tag and length, so where one
    // element ends is part of the key.
    void field(MZ_Specification specno, Vector<string> &v) override {
        const int n = v.size();
        put(specno, &n, sizeof n);
        for (int i = 0; i < n; i++) text(specno, v[i]);
    }
    void field(MZ_Specification specno, Vector<int> &v) override {
        const int n = v.size();
        put(specno, &n, sizeof n);
        for (int i = 0; i < n; i++) put(specno, &v[i], sizeof(int));
    }
    // Writes the tag alone to mark the object's place, even for null, then lets the object list
    // its own fields into the same bytes.
    void object(MZ_Specification specno, Context *obj) override {
        put(specno, nullptr, 0);
        if (obj != nullptr) obj->visit_fields(*this);
    }
    // Answering false is what keeps a listing from making anything: limits_for() then takes the
    // peek path.
    bool needs_object(MZ_Specification) const override { return false; }

  private:
    void put(MZ_Specification specno, const void *p, size_t n) {
        const int tag = specno;
        bytes.append(reinterpret_cast<const char *>(&tag), sizeof tag);
        bytes.append(static_cast<const char *>(p), n);
    }
    // The length precedes the characters, so the strings "ab", "c" and "a", "bc" give different
    // bytes although their characters run together the same way.
    void text(MZ_Specification specno, const string &v) {
        const int n = v.length();
        put(specno, &n, sizeof n);
        bytes.append(v.data(), static_cast<size_t>(n));
    }
};

}  // namespace

// Returns a new record that the caller owns, filled value by value. A member added to the class
// has to be added here as well, or the copy silently keeps its default. Records not made in the
// original stay unmade in the copy.
StepVars *StepVars::copyRecord() const {
    StepVars *c = new StepVars;
    c->step_class = step_class;
    c->group = group;
    c->account = account;
    c->hold = hold;
    c->checkpoint = checkpoint;
    c->comment = comment;
    c->shell = shell;
    c->initial_dir = initial_dir;
    c->env_ref._index = env_ref._index;
    // Copies the reference to the environment, not its strings. Both records then name the same
    // list, which valueKey() relies on to find them equal.
    c->env_ref._env = env_ref._env;
    c->input = input;
    c->start_date = start_date;
    c->machine_order = machine_order;
    c->smt = smt;
    c->output = output;
    c->error = error;
    c->ckpt_dir = ckpt_dir;
    c->ckpt_file = ckpt_file;
    c->notify_user = notify_user;
    c->dstg_dependency = dstg_dependency;
    c->execute_dir = execute_dir;
    c->cluster_option = cluster_option;
    c->image_size = image_size;
    c->user_priority = user_priority;
    c->notification = notification;
    c->disk = disk;
    c->large_page = large_page;
    c->blocking_type = blocking_type;
    c->blocking_factor = blocking_factor;
    c->parallel_threads = parallel_threads;
    c->mcm_request = mcm_request;
    c->core_limit = core_limit;
    c->zb_size = zb_size;
    copy_limit(c->ckpt_time_limit, ckpt_time_limit);
    copy_limit(c->job_cpu_limit, job_cpu_limit);
    copy_limit(c->wall_clock_limit, wall_clock_limit);
    copy_limit(c->orig_wall_clock_limit, orig_wall_clock_limit);
    c->zb_shape.x = zb_shape.x;
    c->zb_shape.y = zb_shape.y;
    c->zb_shape.z = zb_shape.z;
    c->zb_connection = zb_connection;
    c->zb_rotate = zb_rotate;
    c->zb_partition = zb_partition;
    c->zb_requirements = zb_requirements;
    c->cluster_dstg = cluster_dstg;
    c->zb_partition_type = zb_partition_type;
    c->execute_dir_source = execute_dir_source;
    c->zb_user_list = zb_user_list;
    // made() is asked first because get() on the copy would make a record; peek() reads the
    // original without making one.
    if (_default_wall_clock_limit.made())
        copy_limit(c->_default_wall_clock_limit.get(), _default_wall_clock_limit.peek());
    if (_user_specified.made()) {
        UserSpecifiedStepData &u = c->_user_specified.get();
        u._flag = _user_specified.peek()._flag;
        u._text = _user_specified.peek()._text;
    }
    c->sv_flags = sv_flags;
    c->flags = flags;
    c->env_copy = env_copy;
    c->mcm_mem_option = mcm_mem_option;
    c->mcm_sni_option = mcm_sni_option;
    c->mcm_task_option = mcm_task_option;
    c->rset = rset;
    c->parallel_path = parallel_path;
    // Without this test c->limits() would allocate a block for a copy that has no limits to put in
    // it.
    if (hasProcessLimits()) {
        const ProcessLimits &from = peek_limits();
        ProcessLimits &to = c->limits();
        copy_process_record(to._core_proc_limit, from._core_proc_limit);
        copy_process_record(to._cpu_proc_limit, from._cpu_proc_limit);
        copy_process_record(to._data_proc_limit, from._data_proc_limit);
        copy_process_record(to._as_proc_limit, from._as_proc_limit);
        copy_process_record(to._nproc_proc_limit, from._nproc_proc_limit);
        copy_process_record(to._memlock_proc_limit, from._memlock_proc_limit);
        copy_process_record(to._locks_proc_limit, from._locks_proc_limit);
        copy_process_record(to._nofile_proc_limit, from._nofile_proc_limit);
        copy_process_record(to._file_proc_limit, from._file_proc_limit);
        copy_process_record(to._rss_proc_limit, from._rss_proc_limit);
        copy_process_record(to._stack_proc_limit, from._stack_proc_limit);
        copy_process_record(to._saved_core_limit, from._saved_core_limit);
        copy_process_record(to._saved_cpu_limit, from._saved_cpu_limit);
        copy_process_record(to._saved_data_limit, from._saved_data_limit);
        copy_process_record(to._saved_file_limit, from._saved_file_limit);
        copy_process_record(to._saved_rss_limit, from._saved_rss_limit);
        copy_process_record(to._saved_stack_limit, from._saved_stack_limit);
    }
    return c;
}

// Builds a byte string that is equal for two records showing the same values through describe()
// and holding the same environment list. Making it walks the whole record, so a caller comparing
// one record with many does better to keep the key.
std::string StepVars::valueKey() const {
    ValueBytes list;
    // Made once per step taken in: room for a record of the usual values
    // at the start rather than a dozen growths.
    list.bytes.reserve(2048);
    const Vector<string> *env = env_ref._env;
    // The address of the environment list goes in, not its contents. Two records whose lists hold
    // the same strings at different addresses therefore have different keys, and a key means
    // nothing outside this process.
    list.bytes.append(reinterpret_cast<const char *>(&env), sizeof env);
    // Only listed: nothing is made or changed.
    const_cast<StepVars *>(this)->visit_fields(list);
    // bytes is a member of a local, not a local itself, so without the move the return would copy
    // it.
    return std::move(list.bytes);
}

// Comparing a record with itself skips building keys; any other comparison builds two.
bool StepVars::sameValues(const StepVars &o) const {
    return this == &o || valueKey() == o.valueKey();
}

// Sets the current and the original limit alike, so the original no longer tells an earlier value.
// The resource of either is left as it is.
void StepVars::setWallClockLimit(int64_t hard, int64_t soft) {
    wall_clock_limit._hard = hard;
    wall_clock_limit._soft = soft;
    orig_wall_clock_limit._hard = hard;
    orig_wall_clock_limit._soft = soft;
}

// Gives back memory for what holds nothing: empty texts, records equal to their defaults, and
// finally the block of process limits. Values read the same afterwards, since unmade records read
// as defaults. It refuses nothing and returns 1 in each case.
int StepVars::verify_content() {
    for (LazyString *t : {&account, &comment, &ckpt_dir, &ckpt_file, &notify_user, &dstg_dependency,
                          &execute_dir, &cluster_option, &mcm_request, &zb_partition,
                          &zb_requirements, &cluster_dstg, &rset, &parallel_path})
        t->drop_if_empty();
    // The text inside goes first, so that the default test on the next line sees the record
    // without an empty text. The made() test keeps get() from creating the record just to clean
    // it.
    if (_user_specified.made()) _user_specified.get()._text.drop_if_empty();
    _user_specified.drop_if_default();
    _default_wall_clock_limit.drop_if_default();
    if (ProcessLimits *l = _limits.load(std::memory_order_acquire)) {
        l->_core_proc_limit.drop_if_default();
        l->_cpu_proc_limit.drop_if_default();
        l->_data_proc_limit.drop_if_default();
        l->_as_proc_limit.drop_if_default();
        l->_nproc_proc_limit.drop_if_default();
        l->_memlock_proc_limit.drop_if_default();
        l->_locks_proc_limit.drop_if_default();
        l->_nofile_proc_limit.drop_if_default();
        l->_file_proc_limit.drop_if_default();
        l->_rss_proc_limit.drop_if_default();
        l->_stack_proc_limit.drop_if_default();
        l->_saved_core_limit.drop_if_default();
        l->_saved_cpu_limit.drop_if_default();
        l->_saved_data_limit.drop_if_default();
        l->_saved_file_limit.drop_if_default();
        l->_saved_rss_limit.drop_if_default();
        l->_saved_stack_limit.drop_if_default();
        // The block goes only when none of its records is left. A process limit added to the class
        // must be named here too, or the block could be deleted while that limit still holds a
        // value.
        if (!(l->_core_proc_limit.made() || l->_cpu_proc_limit.made() ||
              l->_data_proc_limit.made() || l->_as_proc_limit.made() ||
              l->_nproc_proc_limit.made() || l->_memlock_proc_limit.made() ||
              l->_locks_proc_limit.made() || l->_nofile_proc_limit.made() ||
              l->_file_proc_limit.made() || l->_rss_proc_limit.made() ||
              l->_stack_proc_limit.made() || l->_saved_core_limit.made() ||
              l->_saved_cpu_limit.made() || l->_saved_data_limit.made() ||
              l->_saved_file_limit.made() || l->_saved_rss_limit.made() ||
              l->_saved_stack_limit.made())) {
            // The pointer is cleared before the delete, so a later limits() makes a new block and
            // peek_limits() falls back to the shared defaults. References obtained earlier from
            // either call end here, so none may still be in use, on this thread or another.
            _limits.store(nullptr, std::memory_order_release);
            delete l;
        }
    }
    return 1;
}

// Shows the members to a visitor, each under its number. The order is the order in which
// valueKey() lists them, and the numbers must agree with those decode() and object_to_read()
// switch on. What a visitor does with records not yet made depends on its needs_object().
void StepVars::describe(FieldVisitor &v) {
    v.field(MZ_StepVarsClass, step_class);
    v.field(MZ_StepVarsCheckpoint, checkpoint);
    v.field(MZ_StepVarsGroup, group);
    account.visit(v, MZ_StepVarsAccount);
    v.field(MZ_StepVarsHold, hold);
    comment.visit(v, MZ_StepVarsComment);
    v.field(MZ_StepVarsShell, shell);
    v.field(MZ_StepVarsInitialDir, initial_dir);
    v.object(MZ_StepVarsEnvRef, &env_ref);
    v.field(MZ_StepVarsInput, input);
    v.field(MZ_StepVarsStartDate, start_date);
    v.field(MZ_StepVarsMachineOrder, machine_order);
    v.field(MZ_StepVarsOutput, output);
    v.field(MZ_StepVarsError, error);
    ckpt_dir.visit(v, MZ_StepVarsCkptDir);
    ckpt_file.visit(v, MZ_StepVarsCkptFile);
    notify_user.visit(v, MZ_StepVarsNotifyUser);
    v.field(MZ_StepVarsSmt, smt);
    dstg_dependency.visit(v, MZ_StepVarsDstgDependency);
    v.field(MZ_StepVarsNotification, notification);
    execute_dir.visit(v, MZ_StepVarsExecuteDir);
    cluster_option.visit(v, MZ_StepVarsClusterOption);
    v.field(MZ_StepVarsImageSize, image_size);
    v.field(MZ_StepVarsUserPriority, user_priority);
    v.field(MZ_StepVarsDisk, disk);
    v.field(MZ_StepVarsLargePage, large_page);
    v.field(MZ_StepVarsBlockingType, blocking_type);
    v.field(MZ_StepVarsBlockingFactor, blocking_factor);
    v.field(MZ_StepVarsParallelThreads, parallel_threads);
    mcm_request.visit(v, MZ_StepVarsMcmRequest);
    v.field(MZ_StepVarsCoreLimit, core_limit);
    // The number appears three times for each process limit and must be the same in all three,
    // matching the record named: limits_for() uses it to choose the block, the record's visit() to
    // choose the object, and v.object() to label it.
    v.object(MZ_StepVarsCoreProcLimit, limits_for(v, MZ_StepVarsCoreProcLimit)
                                           ._core_proc_limit.visit(v, MZ_StepVarsCoreProcLimit));
    v.object(
        MZ_StepVarsCpuProcLimit,
        limits_for(v, MZ_StepVarsCpuProcLimit)._cpu_proc_limit.visit(v, MZ_StepVarsCpuProcLimit));
    v.object(MZ_StepVarsDataProcLimit, limits_for(v, MZ_StepVarsDataProcLimit)
                                           ._data_proc_limit.visit(v, MZ_StepVarsDataProcLimit));
    v.object(MZ_StepVarsAsProcLimit,
             limits_for(v, MZ_StepVarsAsProcLimit)._as_proc_limit.visit(v, MZ_StepVarsAsProcLimit));
    v.object(MZ_StepVarsNprocProcLimit, limits_for(v, MZ_StepVarsNprocProcLimit)
                                            ._nproc_proc_limit.visit(v, MZ_StepVarsNprocProcLimit));
    v.object(MZ_StepVarsMemlockProcLimit,
             limits_for(v, MZ_StepVarsMemlockProcLimit)
                 ._memlock_proc_limit.visit(v, MZ_StepVarsMemlockProcLimit));
    v.object(MZ_StepVarsLocksProcLimit, limits_for(v, MZ_StepVarsLocksProcLimit)
                                            ._locks_proc_limit.visit(v, MZ_StepVarsLocksProcLimit));
    v.object(MZ_StepVarsNofileProcLimit,
             limits_for(v, MZ_StepVarsNofileProcLimit)
                 ._nofile_proc_limit.visit(v, MZ_StepVarsNofileProcLimit));
    v.object(MZ_StepVarsFileProcLimit, limits_for(v, MZ_StepVarsFileProcLimit)
                                           ._file_proc_limit.visit(v, MZ_StepVarsFileProcLimit));
    v.object(
        MZ_StepVarsRssProcLimit,
        limits_for(v, MZ_StepVarsRssProcLimit)._rss_proc_limit.visit(v, MZ_StepVarsRssProcLimit));
    v.object(MZ_StepVarsStackProcLimit, limits_for(v, MZ_StepVarsStackProcLimit)
                                            ._stack_proc_limit.visit(v, MZ_StepVarsStackProcLimit));
    // These four limits are direct members and exist in each step's variables, so their addresses
    // are passed without asking whether the visitor needs them.
    v.object(MZ_StepVarsCkptTimeLimit, &ckpt_time_limit);
    v.object(MZ_StepVarsJobCpuLimit, &job_cpu_limit);
    v.object(MZ_StepVarsWallClockLimit, &wall_clock_limit);
    v.object(MZ_StepVarsOrigWallClockLimit, &orig_wall_clock_limit);
    v.field(MZ_StepVarsZbSize, zb_size);
    v.object(MZ_StepVarsZbShape, &zb_shape);
    v.field(MZ_StepVarsZbConnection, zb_connection);
    v.field(MZ_StepVarsZbRotate, zb_rotate);
    zb_partition.visit(v, MZ_StepVarsZbPartition);
    zb_requirements.visit(v, MZ_StepVarsZbRequirements);
    cluster_dstg.visit(v, MZ_StepVarsClusterDstg);
    v.field(MZ_StepVarsZbPartitionType, zb_partition_type);
    v.field(MZ_StepVarsZbUserList, zb_user_list);
    v.field(MZ_StepVarsExecuteDirSource, execute_dir_source);
    v.object(MZ_StepVarsSavedCoreLimit, limits_for(v, MZ_StepVarsSavedCoreLimit)
                                            ._saved_core_limit.visit(v, MZ_StepVarsSavedCoreLimit));
    v.object(MZ_StepVarsSavedCpuLimit, limits_for(v, MZ_StepVarsSavedCpuLimit)
                                           ._saved_cpu_limit.visit(v, MZ_StepVarsSavedCpuLimit));
    v.object(MZ_StepVarsSavedDataLimit, limits_for(v, MZ_StepVarsSavedDataLimit)
                                            ._saved_data_limit.visit(v, MZ_StepVarsSavedDataLimit));
    v.object(MZ_StepVarsSavedFileLimit, limits_for(v, MZ_StepVarsSavedFileLimit)
                                            ._saved_file_limit.visit(v, MZ_StepVarsSavedFileLimit));
    v.object(MZ_StepVarsSavedRssLimit, limits_for(v, MZ_StepVarsSavedRssLimit)
                                           ._saved_rss_limit.visit(v, MZ_StepVarsSavedRssLimit));
    v.object(MZ_StepVarsSavedStackLimit,
             limits_for(v, MZ_StepVarsSavedStackLimit)
                 ._saved_stack_limit.visit(v, MZ_StepVarsSavedStackLimit));
    // This record and the next sit directly in the step's variables, outside the block of process
    // limits, so they need no limits_for().
    v.object(MZ_StepVarsDefaultWallClockLimit,
             _default_wall_clock_limit.visit(v, MZ_StepVarsDefaultWallClockLimit));
    v.object(MZ_StepVarsUserSpecified, _user_specified.visit(v, MZ_StepVarsUserSpecified));
    v.field(MZ_StepVarsFlags, flags);
    v.field(MZ_StepVarsEnvCopy, env_copy);
    rset.visit(v, MZ_StepVarsRset);
    v.field(MZ_StepVarsMcmMemOption, mcm_mem_option);
    v.field(MZ_StepVarsMcmSniOption, mcm_sni_option);
    v.field(MZ_StepVarsMcmTaskOption, mcm_task_option);
    parallel_path.visit(v, MZ_StepVarsParallelPath);
}
