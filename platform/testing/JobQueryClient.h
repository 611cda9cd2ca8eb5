// Test helper: the requesting side of the negotiator's job query. Writes a
// request as the commands send it and reads the reply: the jobs, each with
// the ids of the steps it carries with their messages, then the
// administrator integer.
#ifndef CM_JOBQUERYCLIENT_TESTUTIL_H
#define CM_JOBQUERYCLIENT_TESTUTIL_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cm/inbound/UserCommand.h"
#include "coremz/wire/Element.h"
#include "coremz/model/Job.h"
#include "coremz/wire/MzStream.h"
#include "testing/NegotiatorPeers.h"

struct JobQueryReply {
    // Job id and the ids of its steps, in reply order.
    std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    // The messages of each step (by step id), as a job query shows them.
    std::map<std::string, std::string> messages;
    // Per step id: its class and the machines its record names, as read.
    std::map<std::string, std::string> classes;
    std::map<std::string, std::vector<std::string>> machines;
    // The administrator integer; -1 when the reply did not end with one.
    int ending = -1;
};

// The code, the request, the end of the record.
inline bool write_job_query(MzStream &s, QueryParms &request, int code = 31) {
    s.encode();
    return s.route(code) && request.route(s) && s.endofrecord(1);
}

inline JobQueryReply read_job_query_reply(MzStream &s) {
    JobQueryReply reply;
    s.decode();
    if (!s.skiprecord()) return reply;
    for (int i = 0; i < 1000; i++) {
        Element *e = nullptr;
        if (!Element::route_decode(s, e,
                                   [](Element *x) -> Element * { return dynamic_cast<Job *>(x); }))
            break;
        if (e == nullptr) break;
        if (Job *job = dynamic_cast<Job *>(e)) {
            std::vector<std::string> steps;
            UiLink<Step> *cur = nullptr;
            for (Step *st = job->getFirstStep(cur); st != nullptr; st = job->getNextStep(cur)) {
                steps.push_back(st->id().data());
                string text;
                reply.messages[st->id().data()] = st->getMessages(text).data();
                reply.classes[st->id().data()] = st->stepVars().step_class.data();
                std::vector<std::string> &on = reply.machines[st->id().data()];
                for (const Step::AssignedMachine &m : st->assignedMachines())
                    on.push_back(m.name.data());
            }
            reply.jobs.push_back({job->id().data(), steps});
            Element::discard(e);
            continue;
        }
        int v = -1;
        bool is_int = e->type() == MZ_IntegerElement && e->to_int(v);
        Element::discard(e);
        if (is_int) reply.ending = v;
        break;
    }
    return reply;
}

// One job query on an authenticated connection to the negotiator's port on
// this host (tried for 5 s while its listeners come up); an empty reply
// with ending -1 when none came.
inline JobQueryReply query_jobs(int port, QueryParms &request) {
    JobQueryReply reply;
    std::unique_ptr<MzStream> s = mztest::wait_for_session(port);
    if (s == nullptr) return reply;
    if (write_job_query(*s, request)) reply = read_job_query_reply(*s);
    mztest::end_session(*s);
    return reply;
}

#endif
