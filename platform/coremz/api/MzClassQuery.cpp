/*
 * Answers the class query by asking the central manager, or another cluster when MZ_CLUSTER_LIST
 * names one, and builds one object per class from the parallel vectors that come back. Names,
 * slots and constraint bits come from the answer; everything else comes from a configuration
 * stanza, found locally or rebuilt from the remote reply. The class constructor copies all it
 * needs out of the stanza, so the stanza only has to live through that call. Later fetch calls
 * work from these copies by specification number, and each list of sub-objects keeps its own
 * cursor between calls.
 */
#include "coremz/api/MzClassQuery.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include "coremz/api/ApiClient.h"
#include "coremz/api/ParmsOrder.h"
#include "coremz/api/RemoteQueryAnswer.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/jcf/JcfValueParsers.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/RefHolder.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/QueryParms.h"
#include "coremz/wire/Vector.h"

namespace {

// The four vectors and the ending integer of the class answer.
class ClassAnswerOrder : public WaitedOrder {
  public:
    // Keeps a reference to parms, so the request must outlive the order; getObjs declares the
    // request first for that reason.
    ClassAnswerOrder(QueryParms &parms)
        : WaitedOrder(MZ_CMD_QUERY_CLASSES, WaitedOrder::KIND_CM), _parms(parms) {}
    // Sends the request, then turns the stream round and reads the answer into the public vectors.
    // _ran is set before anything can fail, so getObjs can tell an order that never got here from
    // one whose exchange broke off.
    void do_command() override {
        _ran = true;
        if (!_parms.route(*_stream) || !_stream->endofrecord(TRUE)) {
            _result = 0;
            return;
        }
        _stream->decode();
        // The reads follow the order on the wire and stop at the first one that fails. Reordering
        // them would put one vector's numbers into another, since the three integer vectors have
        // the same type.
        answered = _stream->skiprecord() && names.route(*_stream) && maximum.route(*_stream) &&
                   free.route(*_stream) && constraints.route(*_stream);
        if (answered) {
            // The ending integer shows that the reader is still in step with the sender. Its value
            // is not used, only its type.
            Element *e = nullptr;
            answered = Element::route_decode(*_stream, e, nullptr) && e != nullptr &&
                       e->type() == MZ_IntegerElement;
            Element::discard(e);
        }
        // getObjs indexes all four vectors by the position of the name, so unequal lengths void
        // the whole answer: three names with two maxima fail here. Four empty vectors pass and
        // give an answer without classes.
        answered = answered && maximum.size() == names.size() && free.size() == names.size() &&
                   constraints.size() == names.size();
        if (!answered) _result = 0;
    }
    bool answered = false;
    Vector<string> names{0, 5};
    Vector<int> maximum{0, 5}, free{0, 5}, constraints{0, 5};

  private:
    QueryParms &_parms;
};

// Splits on blanks, tabs and commas, and runs of them count as one: "a, b,,c" gives a, b and c.
// Null text gives an empty list, which read_stanza relies on for absent keywords.
std::vector<string> words(const char *text) {
    std::vector<string> out;
    if (text == nullptr) return out;
    const char *p = text;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
        // p equals start only when trailing separators led to the end of the text, so "a, " does
        // not add an empty word.
        if (p > start) out.push_back(string(std::string(start, p - start).c_str()));
    }
    return out;
}

// The cluster MZ_CLUSTER_LIST names when it is not this one: neither the
// local cluster nor the local cluster of the multicluster configuration.
string other_cluster(const char *list) {
    string other = mzapi::otherCluster(list);
    if (other.empty()) return other;
    MzConfig *config = MzNetProcess::theConfig;
    // Either holder may stay empty, local without a configuration and mc without a multicluster;
    // the name found in the list is then kept.
    RefHolder<MzCluster> local = RefHolder<MzCluster>::adopt(
        config != nullptr ? config->this_cluster() : nullptr, "other_cluster");
    RefHolder<MzMCluster> mc = RefHolder<MzMCluster>::adopt(
        local && local->multicluster ? local->getMCluster() : nullptr, "other_cluster");
    // An empty result means "ask the local central manager", which is how the caller reads it.
    if (mc && mc->name() == other) other = string();
    return other;
}

// Maps a parsed limit to the value callers see: unset becomes -1, and anything from 2147483647 up
// becomes exactly 2147483647. So 3600 stays 3600, while 4294967296 is cut to 2147483647.
int64_t limit_value(long long v) {
    if (v == JCF_LIMIT_UNSET) return -1;
    return v >= INT_MAX ? int64_t(INT_MAX) : int64_t(v);
}

}  // namespace

Element *MzClassResource::fetch(MZ_Specification specno) {
    switch (int(specno)) {
        case 3000:
            return allocate_string(_name);
        case 3002:
            return allocate_int64(_amount);
    }
    return nullptr;
}

Element *MzClassUser::fetch(MZ_Specification specno) {
    const int n = int(specno);
    if (n == 5000) return allocate_string(_name);
    // The numbers 5001 to 5004 index the values in constructor order: 5003 - 5001 = 2 picks
    // maxjobs. A new value has to go at the end of both.
    if (n >= 5001 && n <= 5004) return allocate_int(_values[n - 5001]);
    return nullptr;
}

// The three integers come in the order maximum, free, constraints, as in the answer's vectors.
// Swapping two of them at a call would still compile.
MzClassInfo::MzClassInfo(const string &name, int maximum_slots, int free_slots, int constraints,
                         ConfigStanza *stanza)
    : _name(name),
      _maximum_slots(maximum_slots),
      _free_slots(free_slots),
      _constraints(constraints) {
    read_stanza(stanza);
}

MzClassInfo::~MzClassInfo() {}

// Each table row ties a specification number to a stanza keyword. Plain values, texts, lists and
// limits get an entry even when s is null, so fetch then returns the default rather than null. A
// new attribute of these kinds needs only a row here, provided its number is used nowhere else.
void MzClassInfo::read_stanza(ConfigStanza *s) {
    static const struct {
        int field;
        const char *key;
        int def;
    } ints[] = {{3701, "priority", 0},
                {3711, "maxjobs", -1},
                {3734, "nice", 0},
                {3739, "max_total_tasks", -1},
                {3742, "max_protocol_instances", 1},
                {3767, "max_node", -1}};
    static const struct {
        int field;
        const char *key;
        // Booleans have no store of their own: they go into _ints as 1 or 0 and are fetched as
        // integers.
        bool def;
    } bools[] = {{3761, "allow_scale_across_jobs", false}, {3766, "stripe_min_networks", false}};
    static const struct {
        int field;
        const char *key;
    } texts[] = {{3714, "class_comment"},
                 {3715, "ckpt_dir"},
                 {3740, "preempt_class"},
                 {3741, "start_class"}};
    static const struct {
        int field;
        const char *key;
    } lists[] = {{3702, "exclude_users"},  {3703, "include_users"}, {3704, "exclude_groups"},
                 {3705, "include_groups"}, {3706, "admin"},         {3759, "exclude_zb"},
                 {3760, "include_zb"}};
    // field is the number of the hard limit, and the soft limit takes field + 1: wall_clock_limit
    // fills 3718 and 3719. The number after each row must therefore stay free.
    static const struct {
        int field;
        const char *key;
        JcfLimitKind kind;
    } limits[] = {
        {3716, "ckpt_time_limit", JCF_LIMIT_TIME},
        {3718, "wall_clock_limit", JCF_LIMIT_TIME},
        {3745, "default_wall_clock_limit", JCF_LIMIT_TIME},
        {3720, "job_cpu_limit", JCF_LIMIT_TIME},
        {3722, "cpu_limit", JCF_LIMIT_TIME},
        {3724, "data_limit", JCF_LIMIT_SIZE},
        {3749, "as_limit", JCF_LIMIT_SIZE},
        {3751, "nproc_limit", JCF_LIMIT_COUNT},
        {3753, "memlock_limit", JCF_LIMIT_SIZE},
        {3755, "locks_limit", JCF_LIMIT_COUNT},
        {3757, "nofile_limit", JCF_LIMIT_COUNT},
        {3726, "core_limit", JCF_LIMIT_SIZE},
        {3728, "file_limit", JCF_LIMIT_SIZE},
        {3730, "stack_limit", JCF_LIMIT_SIZE},
        {3732, "rss_limit", JCF_LIMIT_SIZE},
    };
    // Pointers to members let a single loop fill the four resource lists.
    static const struct {
        Walk MzClassInfo::*walk;
        const char *key;
    } resources[] = {{&MzClassInfo::_resources, "resources"},
                     {&MzClassInfo::_node_resources, "node_resources"},
                     {&MzClassInfo::_max_resources, "max_resources"},
                     {&MzClassInfo::_max_node_resources, "max_node_resources"}};

    for (const auto &i : ints) _ints.push_back({i.field, s ? s->get_int(i.key, i.def) : i.def});
    for (const auto &b : bools)
        _ints.push_back({b.field, (s ? s->get_bool(b.key, b.def) : b.def) ? 1 : 0});
    for (const auto &t : texts) _texts.push_back({t.field, s ? s->get_string(t.key) : string()});
    for (const auto &l : lists) _lists.push_back({l.field, words(s ? s->value(l.key) : nullptr)});
    for (const auto &l : limits) {
        JcfLimit limit;
        string why;
        const char *text = s ? s->value(l.key) : nullptr;
        // A failed parse may have filled part of limit, so it is reset to a fresh one. The text in
        // why is dropped: a malformed limit counts as an absent one and raises no message here.
        if (text == nullptr || !jcfParseLimit(text, l.kind, limit, why)) limit = JcfLimit();
        _limits.push_back({l.field, limit_value(limit.hard)});
        _limits.push_back({l.field + 1, limit_value(limit.soft)});
    }
    for (const auto &r : resources) {
        const char *text = s ? s->value(r.key) : nullptr;
        std::vector<JcfResourceEntry> entries;
        string why;
        // A list that does not scan is left out whole, even if some entries were read before the
        // error; its walk then returns null at once.
        if (text == nullptr || jcfScanResources(text, entries, why) != 0) continue;
        for (const JcfResourceEntry &e : entries) {
            if (e.nameFlag != 0 || e.amountFlag == 1) continue;
            // Memory amounts are megabytes in the file, bytes here.
            int64_t amount = e.amount;
            // An amount of 512 becomes 536870912. The bound keeps the product within 64 bits.
            if (jcfIsMemoryResource(e.name.data()) && amount < INT64_MAX / (1024 * 1024))
                amount *= 1024 * 1024;
            (this->*r.walk).items.emplace_back(new MzClassResource(e.name, amount));
        }
    }
    if (s != nullptr) {
        // The substanzas of a class are its users. A keyword missing for a user gives -1, and the
        // values are passed in the order that the numbers 5001 to 5004 expect.
        for (const string &user : s->substanza_names()) {
            RefHolder<ConfigStanza> u = RefHolder<ConfigStanza>::adopt(
                s->get_substanza(user.data()), "MzClassInfo::read_stanza");
            if (!u) continue;
            _users.items.emplace_back(
                new MzClassUser(user, u->get_int("maxidle", -1), u->get_int("maxqueued", -1),
                                u->get_int("maxjobs", -1), u->get_int("max_total_tasks", -1)));
        }
    }
}

// Returns the item under the cursor and moves on: with two items, first gives item 0, next gives
// item 1, and further calls give null until a new first. The list keeps ownership of the items, so
// the pointer is valid only as long as this object and must not be deleted by the caller.
Element *MzClassInfo::walk(Walk &w, bool first) {
    if (first) w.next = 0;
    if (w.next >= w.items.size()) return nullptr;
    return w.items[w.next++].get();
}

Element *MzClassInfo::fetch(MZ_Specification specno) {
    const int n = int(specno);
    switch (n) {
        case 3700:
            return allocate_string(_name);
        case 3735:
            return allocate_int(_free_slots);
        case 3736:
            return allocate_int(_maximum_slots);
        case 3737:
            return allocate_int(_constraints);
        case 3712:
        // The lower number of each pair restarts the walk and the higher one continues it, so 3712
        // passes first as true and 3713 as false. On a new object the higher number alone also
        // starts at item 0, because the cursor begins there.
        case 3713:
            return walk(_resources, n == 3712);
        case 3747:
        case 3748:
            return walk(_node_resources, n == 3747);
        case 3762:
        case 3763:
            return walk(_max_resources, n == 3762);
        case 3764:
        case 3765:
            return walk(_max_node_resources, n == 3764);
        case 3743:
        case 3744:
            return walk(_users, n == 3743);
    }
    // The numbers in these stores do not overlap, so the order of the searches does not affect the
    // result. Limits are returned as 64-bit values, unlike the plain integers.
    for (const auto &i : _ints)
        if (i.first == n) return allocate_int(i.second);
    for (const auto &l : _limits)
        if (l.first == n) return allocate_int64(l.second);
    for (const auto &t : _texts)
        if (t.first == n) return allocate_string(t.second);
    for (const auto &l : _lists)
        if (l.first == n) return allocate_array(l.second);
    return nullptr;
}

MzQueryClasses::MzQueryClasses() : MzQuery(CLASSES, MZ_CMD_QUERY_CLASSES) {}

// Sends the same request as getObjs, but to the named cluster, and joins the returned vectors with
// the returned stanzas by class name. On failure only *err is set here, and *count is left as it
// was.
Element *MzQueryClasses::askCluster(const char *cluster, int *count, int *err) {
    QueryParms request(0);
    request.flags = parms().flags;
    request.classes = parms().classes;
    request.user_name = mzapi::invokingUser();
    RemoteClassVectors v;
    std::vector<RemoteClassStanza> stanzas;
    MzError *why = nullptr;
    int rc = RemoteQueryAnswer::askClasses(request, cluster, v, stanzas, &why);
    if (rc != 0) {
        // *err carries just the code, so the message is left behind as the pending error.
        MzError::setPending(why);
        *err = rc;
        return nullptr;
    }
    // A class's settings are those of the cluster that has it.
    std::vector<Element *> classes;
    for (int i = 0; i < v.names.size(); i++) {
        const string &name = v.names[i];
        // Stays empty when no stanza matches the name, and the class then gets the defaults. The
        // first match wins.
        RefHolder<ConfigStanza> stanza;
        for (const RemoteClassStanza &st : stanzas) {
            if (st.name != name.data()) continue;
            // Rebuilding a real stanza lets read_stanza treat remote and local classes alike.
            stanza = RefHolder<ConfigStanza>(new ConfigStanza(st.name.c_str(), STANZA_CLASS, "", 0),
                                             "MzQueryClasses::askCluster");
            for (const auto &kv : st.values) stanza->set(kv.first.c_str(), kv.second.c_str());
            for (const RemoteClassStanza &u : st.users) {
                ConfigStanza *sub = new ConfigStanza(u.name.c_str(), STANZA_CLASS_USER, "", 0);
                for (const auto &kv : u.values) sub->set(kv.first.c_str(), kv.second.c_str());
                stanza->add_substanza(u.name.c_str(), sub);
            }
            break;
        }
        classes.push_back(
            new MzClassInfo(name, v.maximum[i], v.free[i], v.constraints[i], stanza.get()));
    }
    *count = int(classes.size());
    *err = 0;
    return holdAnswer(classes);
}

// A null pointer fails the cast too and gives false.
bool MzQueryClasses::acceptsObject(Element *e) const {
    return dynamic_cast<MzClassInfo *>(e) != nullptr;
}

Element *MzQueryClasses::getObjs(int daemon, const char *host, int *count, int *err) {
    OrderQuery q;
    // Another cluster's classes are asked of that cluster (its schedds
    // answer as the mapped user); the checks before it are the same.
    bool asked_there = false;
    Element *there = nullptr;
    // Runs as a hook inside startOrderQuery: true lets the local query go on, false stops it. The
    // remote outcome leaves through the captured variables and through the count and error
    // pointers in o.
    auto other_cluster_there = [&](OrderQuery &o) {
        string cluster = other_cluster(getenv("MZ_CLUSTER_LIST"));
        if (cluster.empty()) return true;
        asked_there = true;
        there = askCluster(cluster.data(), o.count, o.err);
        return false;
    };
    // False has two causes: a check failed, or the hook has already asked the other cluster.
    // asked_there tells them apart, so that the remote answer is returned.
    if (!startOrderQuery(q, daemon, host, count, err, "Miroz_schedd", other_cluster_there))
        return asked_there ? there : nullptr;
    if (q.target.empty())
        return q.fail(MZQ_NO_CONNECTION, new MzError(0, MzError::ERROR, nullptr, 60, 33,
                                                     "%1$s: No host is configured for the %2$s.\n",
                                                     q.cmd, "Miroz_negotiator"));

    QueryParms request(0);
    request.flags = parms().flags;
    request.classes = parms().classes;
    request.user_name = mzapi::invokingUser();
    RefHolder<ClassAnswerOrder> order(new ClassAnswerOrder(request), __PRETTY_FUNCTION__);
    run_order(q.target.data(), q.port, order.get());
    if (!order->ran() || !order->answered) {
        // Read before the release, since the order may be gone afterwards.
        bool ran = order->ran();
        order.release();
        return q.unanswered(ran);
    }
    MzConfig *config = MzNetProcess::theConfig;
    std::vector<Element *> classes;
    for (int i = 0; i < order->names.size(); i++) {
        const string &name = order->names[i];
        // A class without a stanza, or a run without a configuration, passes null on and gets the
        // defaults.
        RefHolder<ConfigStanza> stanza = RefHolder<ConfigStanza>::adopt(
            config ? config->find_stanza(name.data(), STANZA_CLASS) : nullptr,
            "MzQueryClasses::getObjs");
        classes.push_back(new MzClassInfo(name, order->maximum[i], order->free[i],
                                          order->constraints[i], stanza.get()));
    }
    // Released only after the loop, because name refers into the order's own vector.
    order.release();
    return q.answer(classes);
}
