// Test helper: a query written on one end of a socket pair and served on
// the other by the negotiator's query transaction, run in this process as
// a connection thread runs it for a user bob; the reply is read back as
// the commands read it. The reply must fit in the socket pair's buffers.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "cm/inbound/UserCommand.h"
#include "cm/state/cmMachine.h"
#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/MzStream.h"
#include "testing/JobQueryClient.h"

namespace mztest {

// A query (code, then request) written on one end of a socket pair and
// served on the other by the transaction make gives for the serving
// stream, run in this process as a connection thread runs it for user bob;
// read reads the reply from the asking stream, and served, when given,
// looks at the serving stream once the query has run.
template <class Reply>
Reply serve_in_process(int code, QueryParms &request,
                       const std::function<TransAction *(MzStream &)> &make,
                       const std::function<Reply(MzStream &)> &read,
                       const std::function<void(MzStream &)> &served = nullptr) {
    FileDesc *a = nullptr, *b = nullptr;
    EXPECT_EQ(0, FileDesc::socketpair(a, b));
    a->setTimeout(5000);
    b->setTimeout(5000);
    MzStream client(a), server(b);
    EXPECT_TRUE(write_job_query(client, request, code));
    server.decode();
    int got = 0;
    EXPECT_TRUE(server.skiprecord() && server.route(got));
    server.setRouteFlag(got);
    server.setIdentity("bob", 1000, 1000, false);
    TransAction *tx = make(server);
    tx->get_ref(nullptr);
    tx->reExecute();
    tx->rel_ref(nullptr);
    if (served) served(server);
    return read(client);
}

// The job query so served for schedd.
inline JobQueryReply query_in_process(QueryParms &request, cmMachine *schedd,
                                      const std::function<void(MzStream &)> &served = nullptr) {
    return serve_in_process<JobQueryReply>(
        31, request, [&](MzStream &s) -> TransAction * { return new QueryJobs(s, schedd); },
        [](MzStream &s) { return read_job_query_reply(s); }, served);
}

}  // namespace mztest
