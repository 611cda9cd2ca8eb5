/*
 * Checks the query's wire format by writing an answer into an in-memory MzStream and reading it
 * back with the client's MzQueryMClusters::readAnswer(). The first test lets the schedd's own
 * writeAnswer() produce it for several cluster counts and requester versions; the second builds
 * broken answers by hand, which the reader has to reject.
 */
#include "schedd/multicluster/QueryMCluster.h"

#include <gtest/gtest.h>

#include <vector>

#include "coremz/api/MzMClusterQuery.h"
#include "coremz/model/MzMCluster.h"
#include "coremz/wire/Element.h"
#include "coremz/wire/MzStream.h"

namespace {

// Owns n test clusters, each with a reference released at the end. There are three names, so n is
// at most 3; the ports run 9000, 9001, 9002, which lets a swapped record show up.
struct Clusters {
    std::vector<MzMCluster *> list;
    explicit Clusters(int n) {
        const char *names[] = {"home", "east", "west"};
        for (int i = 0; i < n; i++) {
            MzMCluster *c = new MzMCluster(names[i]);
            c->get_ref("test");
            c->inbound_hosts.insert(string(std::string(names[i]).append("-gw").c_str()));
            c->secure_port = 9000 + i;
            list.push_back(c);
        }
    }
    ~Clusters() {
        for (MzMCluster *c : list) c->rel_ref("test");
    }
};

TEST(QueryMCluster, TheCountEqualsTheRecordsAndTheVersionLineGoesAbove131) {
    struct Case {
        int clusters, requester;
        // Whether a version line is due. 132 and 131 sit on either side of the limit, and the case
        // with 0 clusters shows that a new requester gets no line when nothing is counted.
        bool version;
    } cases[] = {{0, 194, false}, {1, 194, true}, {3, 132, true}, {3, 131, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.clusters << " clusters, version " << c.requester);
        Clusters cl(c.clusters);
        MzStream s;
        QueryMClusterCmdInboundTransaction::writeAnswer(s, cl.list, c.requester);
        std::vector<Element *> objs;
        string version;
        // The reader is told to expect a version line by the same limit the writer uses. For 0
        // clusters at 194 it must therefore accept that none comes.
        ASSERT_TRUE(MzQueryMClusters::readAnswer(s, c.requester > 131, objs, version));
        ASSERT_EQ(size_t(c.clusters), objs.size());
        for (size_t i = 0; i < objs.size(); i++) {
            MzMCluster *m = dynamic_cast<MzMCluster *>(objs[i]);
            ASSERT_NE(nullptr, m);
            EXPECT_EQ(cl.list[i]->name(), m->name());
            EXPECT_EQ(cl.list[i]->secure_port, m->secure_port);
            ASSERT_EQ(1, m->inbound_hosts.size());
            // The first is the answering schedd's own cluster.
            EXPECT_EQ(i == 0 ? 1 : 0, m->local);
            // The reader leaves the decoded elements to its caller, so each is discarded once
            // checked.
            Element::discard(objs[i]);
        }
        if (c.version && c.clusters > 0) {
            EXPECT_EQ(QueryMClusterCmdInboundTransaction::versionLine(), version);
            // Pins the last field to protocol version 194, set off by two spaces; comparing with
            // versionLine() alone would not notice a change there.
            EXPECT_NE(std::string::npos, std::string(version.data()).find("  194\n"));
        } else {
            EXPECT_TRUE(version.empty());
        }
    }
}

TEST(QueryMCluster, AShortAnswerOrANegativeCountIsNotRead) {
    // Two records announced, one sent.
    {
        Clusters cl(1);
        MzStream s;
        s.encode();
        int count = 2;
        Element *e = cl.list[0];
        ASSERT_TRUE(s.route(count) && s.endofrecord(1) && Element::route_encode(s, e) &&
                    s.endofrecord(1));
        std::vector<Element *> objs;
        string version;
        EXPECT_FALSE(MzQueryMClusters::readAnswer(s, false, objs, version));
        // The one record that did arrive must not be left in the list after the failure.
        EXPECT_TRUE(objs.empty());
    }
    {
        MzStream s;
        s.encode();
        // The same count do_command() sends when it cannot read the request's parameters.
        int count = -1;
        ASSERT_TRUE(s.route(count) && s.endofrecord(1) && s.endofrecord(1));
        std::vector<Element *> objs;
        string version;
        EXPECT_FALSE(MzQueryMClusters::readAnswer(s, false, objs, version));
    }
}

}  // namespace
