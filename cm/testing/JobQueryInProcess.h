// Test helper: a job query written on one end of a socket pair and served
// on the other by the negotiator's query transaction, run in this process
// as a connection thread runs it for a user bob; the reply is read back as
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

// served, when given, looks at the serving stream once the query has run.
inline JobQueryReply query_in_process(QueryParms &request, cmMachine *schedd,
                                      const std::function<void(MzStream &)> &served = nullptr) {
    FileDesc *a = nullptr, *b = nullptr;
    EXPECT_EQ(0, FileDesc::socketpair(a, b));
    a->setTimeout(5000);
    b->setTimeout(5000);
    MzStream client(a), server(b);
    EXPECT_TRUE(write_job_query(client, request));
    server.decode();
    int code = 0;
    EXPECT_TRUE(server.skiprecord() && server.route(code));
    server.setRouteFlag(code);
    server.setIdentity("bob", 1000, 1000, false);
    QueryJobs *tx = new QueryJobs(server, schedd);
    tx->get_ref(nullptr);
    tx->reExecute();
    tx->rel_ref(nullptr);
    if (served) served(server);
    return read_job_query_reply(client);
}

}  // namespace mztest
