/*
 * Sends a query to another cluster through RemoteCmdClient and turns the returned bytes into
 * objects, class vectors or stanzas. askCluster and askClasses go through ask, which gives back
 * either a payload or word that a reader has already decoded the parts as they arrived. Both ways
 * end in read, which picks the layout by query code, so a payload is simply wrapped in an MzStream
 * over its memory. A decoded object belongs to the take callback it is passed to, and without one
 * it is freed here. The analysis call stands apart: its result is the message text, not records.
 */
#include "coremz/api/RemoteQueryAnswer.h"

#include <string>

#include "coremz/api/ApiClient.h"
#include "coremz/api/MzQuery.h"
#include "coremz/api/RemoteCmdClient.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/MzCluster.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/RemoteCmdParms.h"
#include "coremz/model/ZbMachine.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/Thread.h"
#include "coremz/runtime/debug.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// The most objects one answer may hold (as for a local answer).
enum { MAX_ANSWER_OBJECTS = 1000000 };

// The cast yields null for an element of another class, and that null is how read_elements
// recognises an object that does not belong in the answer.
Element *accept_machine(Element *e) { return dynamic_cast<MzMachine *>(e); }
Element *accept_cluster(Element *e) { return dynamic_cast<MzCluster *>(e); }
Element *accept_job(Element *e) { return dynamic_cast<Job *>(e); }

Element::Filter filter_of(int code) {
    switch (code) {
        case MZ_CMD_QUERY_MACHINES:
            return accept_machine;
        case MZ_CMD_QUERY_CLUSTERS:
            return accept_cluster;
        case MZ_CMD_QUERY_JOBS:
            return accept_job;
    }
    // Codes whose answers are not plain lists of objects have no filter; read turns this null into
    // a failed read.
    return nullptr;
}

// Objects, then the ending integer.
bool read_elements(MzStream &s, Element::Filter accept,
                   const std::function<void(Element *)> *take) {
    // n counts the objects already accepted. The ending integer is tested before the limit, so an
    // answer of exactly 1000000 objects still succeeds; one more object arrives with n at 1000000
    // and is refused.
    for (size_t n = 0;; n++) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e, accept) || e == nullptr) return false;
        // This test must precede the accept test, which would reject the integer as a foreign
        // element. Only its presence matters, not its value: without it the answer counts as cut
        // short.
        if (e->type() == MZ_IntegerElement) {
            Element::discard(e);
            return true;
        }
        // Objects passed to take in earlier rounds are not recalled, so a caller can hold part of
        // an answer when false comes back.
        if (accept(e) == nullptr || n >= size_t(MAX_ANSWER_OBJECTS)) {
            Element::discard(e);
            return false;
        }
        if (take != nullptr)
            (*take)(e);
        else
            Element::discard(e);
    }
}

// The Zorbane answer: its status (1: the machine follows in the next
// record in its fast form; 0: none, an empty answer), which the machine
// is read in the current form whatever peer the thread serves.
bool read_zorbane(MzStream &s, const std::function<void(Element *)> *take, bool *counted) {
    // Any status but 0 and 1 is a failure, and so is the -1 kept here if nothing is read. counted
    // becomes true as soon as the status is in, even if the machine after it then fails to decode.
    int status = -1;
    if (counted != nullptr) *counted = false;
    if (!s.route(status)) return false;
    if (counted != nullptr) *counted = true;
    if (status != 1) return status == 0;
    ZbMachine *machine = new ZbMachine();
    // The thread's current_machine is cleared for this one decode and put back before the result
    // is looked at, so both the failing and the successful return leave the thread as it was. A
    // caller without a Thread object skips both steps.
    Thread *record = Thread::origin_thread ? Thread::origin_thread->current() : nullptr;
    Machine *was = record != nullptr ? record->current_machine : nullptr;
    if (record != nullptr) record->current_machine = nullptr;
    s.setRouteFlag(RemoteQueryAnswer::ZORBANE_ROUTE_FLAG);
    // The machine lies in the record after the status, so the stream must move on before the fast
    // path reads.
    bool ok = s.skiprecord() && machine->routeFastPath(s);
    s.setRouteFlag(0);
    if (record != nullptr) record->current_machine = was;
    // take never sees a half-decoded machine.
    if (!ok) {
        delete machine;
        return false;
    }
    if (take != nullptr)
        (*take)(machine);
    else
        delete machine;
    return true;
}

// Stanzas, each with its sub-stanzas (one level below a class stanza).
bool route_stanzas(MzStream &s, std::vector<RemoteClassStanza> &stanzas, int depth) {
    // One routine serves both directions: when encoding, count goes out as the vector's size; when
    // decoding, it is overwritten by the value read. The range check comes before assign so that a
    // bad count cannot set the size of the allocation.
    int count = int(stanzas.size());
    if (!s.route(count) || count < 0 || count > MAX_ANSWER_OBJECTS) return false;
    if (s.isDecoding()) stanzas.assign(size_t(count), RemoteClassStanza());
    for (RemoteClassStanza &st : stanzas) {
        // When decoding, st was just created blank, so these locals start empty and route fills
        // them; when encoding they carry the stanza's contents out.
        string name = st.name.c_str();
        Vector<string> keys(0, 5), values(0, 5);
        for (const auto &kv : st.values) {
            keys.insert(string(kv.first.c_str()));
            values.insert(string(kv.second.c_str()));
        }
        // Keys and values travel as two parallel vectors and are paired by index below, so unequal
        // lengths make the answer unreadable.
        if (!s.route(name) || !keys.route(s) || !values.route(s) || keys.size() != values.size())
            return false;
        if (s.isDecoding()) {
            st.name = name.data();
            st.values.clear();
            for (int i = 0; i < keys.size(); i++)
                st.values.emplace_back(keys[i].data(), values[i].data());
        }
        // Only the top level carries sub-stanzas. A class with two users is written as name, keys,
        // values, then a count of 2 and the two user stanzas, which have no count of their own.
        // Writer and reader must agree on this depth, or the next stanza's fields would be read
        // from the wrong place.
        if (depth == 0 && !route_stanzas(s, st.users, 1)) return false;
    }
    return true;
}

}  // namespace

bool RemoteQueryAnswer::served(int code) {
    return code == MZ_CMD_QUERY_MACHINES || code == MZ_CMD_QUERY_CLUSTERS ||
           code == MZ_CMD_QUERY_JOBS || code == MZ_CMD_QUERY_CLASSES ||
           code == MZ_CMD_QUERY_MCLUSTER || code == MZ_CMD_QUERY_ZORBANE;
}

const char *RemoteQueryAnswer::itemOf(int code) {
    switch (code) {
        case MZ_CMD_QUERY_MACHINES:
            return "Machine";
        case MZ_CMD_QUERY_CLUSTERS:
            return "Cluster";
        case MZ_CMD_QUERY_JOBS:
            return "Job";
        case MZ_CMD_QUERY_CLASSES:
            return "classNames";
        case MZ_CMD_QUERY_MCLUSTER:
            return "MzMCluster";
        case MZ_CMD_QUERY_ZORBANE:
            return "ZBL";
    }
    return "answer";
}

bool RemoteQueryAnswer::read(int code, MzStream &s, const std::function<void(Element *)> *take,
                             RemoteClassVectors *classes) {
    s.decode();
    if (code == MZ_CMD_QUERY_CLASSES) {
        // The vectors must be taken off the stream even when the caller does not want them, since
        // the ending integer comes after them.
        RemoteClassVectors own;
        RemoteClassVectors &v = classes != nullptr ? *classes : own;
        if (!v.names.route(s) || !v.maximum.route(s) || !v.free.route(s) || !v.constraints.route(s))
            return false;
        Element *e = nullptr;
        bool ended =
            Element::route_decode(s, e, nullptr) && e != nullptr && e->type() == MZ_IntegerElement;
        Element::discard(e);
        // The four vectors describe the same classes by index: three names with two maximums fail.
        // On false, classes may already hold what was read.
        return ended && v.maximum.size() == v.names.size() && v.free.size() == v.names.size() &&
               v.constraints.size() == v.names.size();
    }
    if (code == MZ_CMD_QUERY_ZORBANE) return read_zorbane(s, take, nullptr);
    Element::Filter accept = filter_of(code);
    return accept != nullptr && read_elements(s, accept, take);
}

bool RemoteQueryAnswer::readZorbane(MzStream &s, const std::function<void(Element *)> *take,
                                    bool *counted) {
    s.decode();
    return read_zorbane(s, take, counted);
}

// The direction is the caller's choice: this neither sets it nor moves between records. askClasses
// relies on read having left the stream decoding, and calls skiprecord itself.
bool RemoteQueryAnswer::routeStanzas(MzStream &s, std::vector<RemoteClassStanza> &stanzas) {
    return route_stanzas(s, stanzas, 0);
}

int RemoteQueryAnswer::ask(int code, QueryParms &parms, const char *cluster, const char *targetHost,
                           std::string &payload, MzError **why,
                           const std::function<bool(MzStream &)> *reader, bool *readAsItCame) {
    const char *cmd = dprintf_command();
    *why = nullptr;
    payload.clear();
    if (readAsItCame != nullptr) *readAsItCame = false;
    RemoteCmdClient client(ApiProcess::theApiProcess);
    RemoteCmdOutcome out =
        client.send(RemoteCmdRequest::QUERY, parms, cluster, code, targetHost, reader);
    // The messages of the answer in the order they came, then the reason.
    auto with_messages = [&](MzError *first) {
        MzError *all = first;
        // The chain is built from its end, each new error taking the chain so far as its
        // successor: with messages A and B and reason R, B is put before R, then A before B. The
        // text goes through "%s" so that a percent sign in it is not taken as a format.
        for (auto it = out.messages.rbegin(); it != out.messages.rend(); ++it)
            all = new MzError(0, MzError::ERROR, all, "%s", it->c_str());
        return all;
    };
    switch (out.state) {
        case RemoteCmdOutcome::ANSWERED:
            if (out.rc == 0 && out.read_as_it_came) {
                // The reader's own result says whether it was read.
                if (readAsItCame != nullptr) *readAsItCame = true;
                return 0;
            }
            // A zero rc alone is not enough: without a payload, and with nothing read as it came,
            // the query is reported as failed with -3.
            if (out.rc == 0 && out.has_payload) {
                payload.swap(out.payload);
                return 0;
            }
            *why = with_messages(new MzError(0, MzError::ERROR, nullptr, 60, 39,
                                             "%1$s: The query failed in cluster %2$s (%3$d).\n",
                                             cmd, cluster, out.rc));
            return -3;
        case RemoteCmdOutcome::NO_MULTICLUSTER:
            *why = new MzError(0, MzError::ERROR, nullptr, 60, 40,
                               "%1$s: This cluster has no multicluster environment; cluster %2$s "
                               "cannot be asked.\n",
                               cmd, cluster);
            return -5;
        case RemoteCmdOutcome::NO_SCHEDD:
            *why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 41,
                               "%1$s: No schedd of this cluster took the query for cluster %2$s.\n",
                               cmd, cluster);
            return -2;
        // Covers both NO_PORT and NO_ANSWER.
        default:
            *why = with_messages(new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 42,
                                             "%1$s: No answer came from cluster %2$s.\n", cmd,
                                             cluster));
            return -2;
    }
}

// Calls send directly, because ask would treat a zero rc without a payload as a failure, while
// here the result is in the messages.
int RemoteQueryAnswer::analysis(QueryParms &parms, const char *cluster, std::string &output,
                                MzError **why) {
    *why = nullptr;
    output.clear();
    RemoteCmdClient client(ApiProcess::theApiProcess);
    RemoteCmdOutcome out =
        client.send(RemoteCmdRequest::QUERY, parms, cluster, MZ_CMD_QUERY_JOBS, nullptr);
    if (out.state != RemoteCmdOutcome::ANSWERED) {
        *why = new MzError(MzError::SOFT, MzError::ERROR, nullptr, 60, 42,
                           "%1$s: No answer came from cluster %2$s.\n", dprintf_command(), cluster);
        for (auto it = out.messages.rbegin(); it != out.messages.rend(); ++it)
            *why = new MzError(0, MzError::ERROR, *why, "%s", it->c_str());
        return -2;
    }
    // The analysis's output is the answer's text.
    for (const std::string &m : out.messages) output += m;
    // Any nonzero rc becomes 1; output is filled either way.
    return out.rc == 0 ? 0 : 1;
}

int RemoteQueryAnswer::askClasses(QueryParms &parms, const char *cluster,
                                  RemoteClassVectors &classes,
                                  std::vector<RemoteClassStanza> &stanzas, MzError **why) {
    std::string payload;
    int rc = ask(MZ_CMD_QUERY_CLASSES, parms, cluster, nullptr, payload, why);
    if (rc != 0) return rc;
    // block points into payload, so payload must stay alive and unchanged while s is in use. An
    // empty payload gives a null pointer with length 0.
    datum block = {payload.empty() ? nullptr : &payload[0], int(payload.size())};
    MzStream s(&block, 1);
    // The order is fixed: vectors first, then on to the next record, where the stanzas are.
    if (read(MZ_CMD_QUERY_CLASSES, s, nullptr, &classes) && s.skiprecord() &&
        routeStanzas(s, stanzas))
        return 0;
    *why = new MzError(0, MzError::ERROR, nullptr, 60, 43,
                       "%1$s: The answer of cluster %2$s could not be read.\n", dprintf_command(),
                       cluster);
    return -3;
}

// ------------------------------------------------- the queries' other side

Element *MzQuery::askCluster(const string &cluster, int daemon, const char *host, int *count,
                             int *err, const std::function<void(Element *)> *take) {
    const char *cmd = dprintf_command();
    if (!servedBy(daemon)) {
        *err = fail(MZQ_NOT_SERVED, new MzError(0, MzError::ERROR, nullptr, 60, 32,
                                                "%1$s: The %2$s does not answer this kind of "
                                                "query.\n",
                                                cmd, "Miroz_schedd"));
        return nullptr;
    }
    // Informative only: the serving cluster runs the query as the user the
    // connection's credential names, mapped there.
    _parms.user_name = mzapi::invokingUser();
    std::string payload;
    MzError *why = nullptr;
    // A host names a schedd of that cluster only for a job query there;
    // the central manager asked is always the target cluster's own.
    const char *target = daemon == MZ_SCHEDD && host != nullptr && *host ? host : nullptr;
    // Without take, objects gather in objs and stay this call's to free until holdAnswer gets
    // them; with take, hand passes each one on and only counts it.
    std::vector<Element *> objs;
    std::function<void(Element *)> keep = [&](Element *e) { objs.push_back(e); };
    size_t handed = 0;
    std::function<void(Element *)> hand = [&](Element *e) {
        handed++;
        (*take)(e);
    };
    // A job or machine answer is decoded as it comes when it comes in
    // parts; an answer that comes whole is decoded once it is in.
    const bool as_it_comes = _code == MZ_CMD_QUERY_JOBS || _code == MZ_CMD_QUERY_MACHINES;
    const int code = _code;
    bool reader_ok = false;
    std::function<bool(MzStream &)> reader = [&](MzStream &s) {
        // The result is also kept in reader_ok, because ask returns 0 for an answer read as it
        // came even if the reader failed.
        reader_ok = RemoteQueryAnswer::read(code, s, take != nullptr ? &hand : &keep, nullptr);
        return reader_ok;
    };
    bool read_already = false;
    int rc = RemoteQueryAnswer::ask(_code, _parms, cluster.data(), target, payload, &why,
                                    as_it_comes ? &reader : nullptr, &read_already);
    if (rc != 0) {
        // The reader may have decoded objects before the final record brought a failing rc, so
        // objs need not be empty here.
        for (Element *e : objs) Element::discard(e);
        *err = fail(rc, why);
        return nullptr;
    }
    bool ok = reader_ok;
    if (!read_already) {
        datum block = {payload.empty() ? nullptr : &payload[0], int(payload.size())};
        MzStream s(&block, 1);
        ok = RemoteQueryAnswer::read(_code, s, take != nullptr ? &hand : &keep, nullptr);
    }
    if (!ok) {
        for (Element *e : objs) Element::discard(e);
        *err = fail(MZQ_BAD_REPLY, new MzError(0, MzError::ERROR, nullptr, 60, 43,
                                               "%1$s: The answer of cluster %2$s could not be "
                                               "read.\n",
                                               cmd, cluster.data()));
        return nullptr;
    }
    // With take the return is null on success as well, so the caller must go by *err: three
    // objects give a count of 3 and 0, none gives MZQ_NONE_MATCHED.
    if (take != nullptr) {
        *count = int(handed);
        *err = handed == 0 ? MZQ_NONE_MATCHED : 0;
        return nullptr;
    }
    *count = int(objs.size());
    *err = objs.empty() ? MZQ_NONE_MATCHED : 0;
    return holdAnswer(objs);
}
