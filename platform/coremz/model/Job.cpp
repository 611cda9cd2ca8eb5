/*
 * Keeps a job's steps, credential, cluster information and environments consistent while it is
 * built, read from a stream and let go. describe() names the fields for the visitors; decode()
 * takes over the items that need their own handling and leaves the rest to the base class.
 * Environments arrive through decode_environments() or do_insert(), and both end in
 * take_environments(), which replaces the whole set or changes nothing. Steps point back at the
 * job and at its environments, so verify_content() sets both links.
 */
#include "coremz/model/Job.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coremz/runtime/debug.h"
#include "coremz/wire/StreamPeek.h"

Job *(*Job::_allocFcn)() = nullptr;

Context *Job::allocate() {
    if (_allocFcn) return _allocFcn();
    return new Job();
}

// The first credential is referenced here, so setCredential() and the destructor can release the
// old one without a null test.
Job::Job() : _credential(new Credential()) { _credential->get_ref(__PRETTY_FUNCTION__); }

Job::~Job() {
    // Steps point back at the job; they may outlive it through others'
    // references.
    UiLink<Step> *cur = nullptr;
    // The list member is destroyed after this body, so its steps can still be walked. A step that
    // names another job by now keeps that link.
    for (int i = 0, n = steps._list.count(); i < n; i++)
        if (Step *s = steps._list.next(cur))
            if (s->_job == this) s->_job = nullptr;
    _credential->rel_ref(__PRETTY_FUNCTION__);
    if (_cluster_info) _cluster_info->rel_ref(__PRETTY_FUNCTION__);
    for (Vector<string> *env : _environments) delete env;
}

Vector<string> *Job::environment(int index) const {
    if (index < 0 || index >= environmentCount()) return nullptr;
    return _environments[index];
}

int Job::addEnvironment(const Vector<string> &env) {
    // Each environment is a heap object of its own, so the pointers that steps hold stay good when
    // _environments grows.
    _environments.push_back(new Vector<string>(env));
    return environmentCount() - 1;
}

void Job::link_environments() {
    UiLink<Step> *cur = nullptr;
    for (int i = 0, n = steps._list.count(); i < n; i++)
        if (Step *s = steps._list.next(cur))
            s->editStepVars().env_ref._env = environment(s->stepVars().env_ref._index);
}

namespace {

// Two environments, {A=1, B=2} and an empty one, become "2", "A=1", "B=2", "0". The count in front
// tells the reader where each one ends.
Vector<string> flatten_environments(const std::vector<Vector<string> *> &envs) {
    Vector<string> flat;
    for (const Vector<string> *env : envs) {
        flat.insert(string(env->size()));
        for (int i = 0; i < env->size(); i++) flat.insert((*env)[i]);
    }
    return flat;
}

}  // namespace

int Job::do_insert(MZ_Specification specno, Element *value) {
    if (specno != MZ_JobEnvironments) return Context::do_insert(specno, value);
    ArrayElement *a = dynamic_cast<ArrayElement *>(value);
    Vector<string> flat;
    // The member type counts only when there are members; for an empty array to_vector() alone
    // decides.
    if (a == nullptr || (a->member_type != MZ_StringElement && a->count() != 0) ||
        !a->to_vector(flat))
        return 0;
    return take_environments(flat);
}

// Builds the new set aside in got, so a malformed list leaves the job's environments as they were.
// For "2", "A=1", "B=2", "0" the first count takes two texts, the second makes an empty
// environment, and i ends at 4. The caller's list is used up even on failure, as its texts are
// moved out on the way.
int Job::take_environments(Vector<string> &flat) {
    std::vector<Vector<string> *> got;
    bool ok = true;
    for (int i = 0; ok && i < flat.size();) {
        const string &count = flat[i++];
        // Nine digits at most keep the value inside an int (999999999), so the narrowing below
        // loses nothing. Whatever else stands here becomes -1 and is refused, a zero-padded
        // "0000000001" included.
        long long n = count.empty() || !IsStringOfDigits(count) || count.length() > 9
                          ? -1
                          : atoll(count.data());
        // i is already past the count, so the difference is the number of texts left: for "3",
        // "A=1" it is 1, and the list is refused before anything is read past its end.
        if (n < 0 || n > flat.size() - i) {
            ok = false;
            break;
        }
        Vector<string> *env = new Vector<string>(int(n));
        for (long long k = 0; k < n; k++) (*env)[int(k)] = std::move(flat[i++]);
        got.push_back(env);
    }
    if (!ok) {
        for (Vector<string> *env : got) delete env;
        return 0;
    }
    // Steps still point at the old environments here, so link_environments() has to follow before
    // anything reads through them.
    for (Vector<string> *env : _environments) delete env;
    _environments = got;
    link_environments();
    return 1;
}

// The environments as an array of texts, read straight into the texts the
// environments are made of; any other form is read as an element and
// refused by do_insert (the reads and refusals are the element's).
int Job::decode_environments(MzStream &s) {
    // A peek leaves the two type codes in the stream, so the general decode can still read the
    // value from its start.
    const char *p = stream_peek(s, 8);
    if (p == nullptr || static_cast<int>(stream_word(p)) != MZ_ArrayElement ||
        static_cast<int>(stream_word(p + 4)) != MZ_StringElement)
        return Context::decode(MZ_JobEnvironments, s);
    Vector<string> flat(0, 64);
    {
        // This path must count its own level of nesting for the depth limit to hold here too.
        RouteDecodeScope depth;
        if (depth.too_deep()) return route_failure("objects nested too deeply", 0);
        stream_skip_peeked(s, 8);
        int n = 0;
        if (!s.route(n)) return route_failure("failed to read the value", MZ_ArrayElement);
        if (n < 0) return route_failure("negative array count", n);
        // Members one at a time: a count larger than what follows fails
        // when the stream ends.
        for (int i = 0; i < n; i++) {
            string text;
            if (!s.route(text)) return route_failure("failed to read the value", MZ_ArrayElement);
            // An empty text is inserted and then filled by a move, which spares a copy of a long
            // entry.
            flat.insert(string());
            flat[i] = std::move(text);
        }
    }
    if (!take_environments(flat)) return route_failure("value refused", MZ_JobEnvironments);
    return 1;
}

string Job::id() const {
    const string &host = id_host.empty() ? schedd_host : id_host.str();
    // Put together in place and made a text once: every step's id asks for
    // its job's, many times over while a queue is taken in.
    char text[128];
    const int n = host.length();
    // The 16 spare characters cover the dot and the longest int, -2147483648 with 11 characters,
    // so to_chars() cannot run out of room. The longest host handled here has 112 characters and
    // its id ends at 124 of 128 at most.
    if (n >= 0 && n <= int(sizeof text) - 16) {
        std::memcpy(text, host.data(), size_t(n));
        text[n] = '.';
        const std::to_chars_result r = std::to_chars(text + n + 1, text + sizeof text, number);
        return string(text, int(r.ptr - text));
    }
    string joined = host;
    joined += ".";
    joined += number;
    return joined;
}

// Compares with the same text key() hands out; a null key or one that is no text matches nothing.
int Job::matches(Element *k) {
    if (k == nullptr || k->type() != MZ_StringElement) return 0;
    string text;
    k->to_string(text);
    return text == id();
}

string Job::trace_name() const {
    char addr[32];
    std::snprintf(addr, sizeof addr, "%p", static_cast<const void *>(this));
    return id() + "(" + addr + ")";
}

// The trace's name (the id and the address, written out) is made only
// for a trace that is on: jobs are held and let go for every listing, on
// every intake and by each query.
int Job::get_ref(const char *label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::get_ref(label);
    string who = trace_name();
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

int Job::rel_ref(const char *label) {
    if (!dprintf_flag_is_set(D_REFCOUNT)) return Context::rel_ref(label);
    // Written out before the release, which may destroy the job; the trace below then needs
    // nothing from it.
    string who = trace_name();
    int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", who.data(), n,
                 ref_label(label));
    return n;
}

void Job::setCredential(Credential *c) {
    // Null is ignored rather than stored, as the rest of the class uses _credential without a
    // test.
    if (c == nullptr || c == _credential) return;
    c->get_ref(__PRETTY_FUNCTION__);
    _credential->rel_ref(__PRETTY_FUNCTION__);
    _credential = c;
}

Credential *Job::credentialToChange() {
    if (_credential->shared.load(std::memory_order_acquire)) {
        Credential *own = _credential->copyOf();
        setCredential(own);
    }
    return _credential;
}

void Job::setClusterInfo(ClusterInfo *info) {
    // Unlike the credential, null is accepted here and drops the record.
    if (info == _cluster_info) return;
    if (info) info->get_ref(__PRETTY_FUNCTION__);
    if (_cluster_info) _cluster_info->rel_ref(__PRETTY_FUNCTION__);
    _cluster_info = info;
}

int Job::decode(MZ_Specification specno, MzStream &s) {
    if (specno == MZ_JobClusterInfo && _cluster_info == nullptr) {
        // Attached only after a complete read, so a failure leaves the job without a record.
        // Nothing holds a reference yet, hence the plain delete.
        ClusterInfo *info = new ClusterInfo();
        Element *target = info;
        if (!Element::route_decode(s, target)) {
            delete info;
            return 0;
        }
        setClusterInfo(info);
        return 1;
    }
    // A shared credential is never read into: the job reads its own.
    if (specno == MZ_JobCredential) {
        // Starts from a new credential, not a copy: fields the stream leaves out do not take the
        // shared one's values.
        if (_credential->shared.load(std::memory_order_acquire)) setCredential(new Credential());
        Element *target = _credential;
        return Element::route_decode(s, target);
    }
    if (specno == MZ_JobEnvironments) return decode_environments(s);
    // Its steps are read into without a walk of every field to find them.
    if (specno == MZ_JobSteps) {
        Element *target = &steps;
        return Element::route_decode(s, target);
    }
    return Context::decode(specno, s);
}

void Job::addStep(Step *s) {
    s->_job = this;
    steps.insert_last(s);
}

Step *Job::getFirstStep(UiLink<Step> *&cursor) {
    // A null cursor starts the walk at the head; getNextStep() needs the same cursor back.
    cursor = nullptr;
    return steps._list.next(cursor);
}

Step *Job::getNextStep(UiLink<Step> *&cursor) { return steps._list.next(cursor); }

// Steps read from a stream enter the list without addStep(), so their job is set here.
// Environments that arrived before the steps found nothing to link, which is made up for here as
// well.
int Job::verify_content() {
    UiLink<Step> *cur = nullptr;
    for (int i = 0, n = steps._list.count(); i < n; i++)
        if (Step *s = steps._list.next(cur)) s->_job = this;
    link_environments();
    return 1;
}

void Job::describe(FieldVisitor &v) {
    v.field(MZ_JobName, name);
    v.field(MZ_JobNumber, number);
    v.field(MZ_JobScheddHost, schedd_host);
    // Only a moved job carries it: the form of every other job is as it was.
    if (!id_host.empty() || v.writes_field(MZ_JobIdHost)) id_host.visit(v, MZ_JobIdHost);
    v.field(MZ_JobSubmitHost, submit_host);
    submitting_schedd_host.visit(v, MZ_JobSubmittingScheddHost);
    v.field(MZ_JobQueueDate, queue_date);
    v.field(MZ_JobSubmitTime, submit_time);
    v.field(MZ_JobQueueKey, queue_key);
    v.field(MZ_JobCompleted, completed);
    v.field(MZ_JobType, job_type);
    api_host.visit(v, MZ_JobApiHost);
    v.field(MZ_JobApiPort, api_port);
    v.field(MZ_JobFlags, flags);
    v.field(MZ_JobStepOrder, step_order);
    v.field(MZ_JobSubmitDir, submit_dir);
    v.field(MZ_JobExecutables, executables);
    jcf_text.visit(v, MZ_JobJcfText);
    monitor_program.visit(v, MZ_JobMonitorProgram);
    monitor_arg.visit(v, MZ_JobMonitorArg);
    v.object(MZ_JobCredential, _credential);
    v.object(MZ_JobSteps, &steps);
    v.field(MZ_JobClusterFileFlags, cluster_file_flags);
    v.field(MZ_JobInactiveTime, inactive_time);
    v.field(MZ_JobMoveSpoolStepCount, move_spool_step_count);
    v.field(MZ_JobSpare, spare);
    v.object(MZ_JobClusterInfo, _cluster_info);
    // Written from the job's environments; a reader takes them in
    // do_insert.
    if (v.takes_field(MZ_JobEnvironments)) {
        Vector<string> envs = flatten_environments(_environments);
        v.field(MZ_JobEnvironments, envs);
    }
    cluster_input_local.visit(v, MZ_JobClusterInputLocal);
    cluster_input_remote.visit(v, MZ_JobClusterInputRemote);
    cluster_output_local.visit(v, MZ_JobClusterOutputLocal);
    cluster_output_remote.visit(v, MZ_JobClusterOutputRemote);
    requested_clusters.visit(v, MZ_JobRequestedClusters);
}
