#include "coremz/config/HostLookup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

// A scratch directory with a hosts file and an nsswitch.conf, and a
// resolver that answers from a table of its own and counts its calls, so
// that what the look-up keeps shows as calls that were not made.
class HostLookupTest : public ::testing::Test {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/hostlookup.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        files.hosts = dir + "/hosts";
        files.nsswitch = dir + "/nsswitch.conf";
        files.others = {dir + "/host.conf"};
        write(files.nsswitch, "passwd: files\nhosts:  files dns\n");
        write(files.hosts,
              "127.0.0.1 localhost\n10.1.0.1 node1 node1.lab  # first\n"
              "10.1.0.2\tnode2\n");
        answers = {{"node1", "10.1.0.1"},
                   {"node2", "10.1.0.2"},
                   {"node3", "10.1.0.3"},
                   {"NODE1", "10.1.0.1"}};
        lookup.reset(
            new HostLookup(files, [this](const char *node, const char *service,
                                         const struct addrinfo *hints, struct addrinfo **res) {
                calls++;
                auto it = answers.find(node ? node : "");
                if (it == answers.end()) return EAI_NONAME;
                struct addrinfo h;
                memset(&h, 0, sizeof h);
                h.ai_flags = AI_NUMERICHOST;
                h.ai_family = AF_INET;
                h.ai_socktype = hints ? hints->ai_socktype : 0;
                return ::getaddrinfo(it->second.c_str(), service, &h, res);
            }));
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    // Writes the file in place and gives it a time of its own: a rewrite
    // within one tick of the kernel's coarse file clock would otherwise keep
    // the time it had.
    static void write(const std::string &path, const std::string &text) {
        {
            std::ofstream out(path, std::ios::trunc);
            out << text;
        }
        static long tick = 0;
        struct timespec times[2] = {{1000000000 + ++tick, 0}, {1000000000 + tick, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Replaces the file as editors do: a new file renamed over it.
    static void replace(const std::string &path, const std::string &text) {
        write(path + ".new", text);
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    // The first address of a look-up, "" when it failed.
    std::string resolve(const char *name, int socktype = SOCK_STREAM, const char *service = "9605",
                        int *rc_out = nullptr) {
        struct addrinfo hints, *res = nullptr;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = socktype;
        int rc = lookup->getaddrinfo(name, service, &hints, &res);
        if (rc_out) *rc_out = rc;
        if (rc != 0) {
            EXPECT_EQ(res, nullptr);
            return "";
        }
        EXPECT_NE(res, nullptr);
        char text[INET6_ADDRSTRLEN] = "";
        auto *sin = reinterpret_cast<struct sockaddr_in *>(res->ai_addr);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        EXPECT_EQ(ntohs(sin->sin_port), service ? atoi(service) : 0) << name;
        EXPECT_EQ(res->ai_socktype, socktype);
        mz_freeaddrinfo(res);
        return text;
    }

    std::string dir;
    HostLookup::Files files;
    std::map<std::string, std::string> answers;
    std::unique_ptr<HostLookup> lookup;
    int calls = 0;
};

TEST_F(HostLookupTest, ANameOfTheHostsFileIsAskedOnceWhileTheFileIsUnchanged) {
    EXPECT_EQ(resolve("node1"), "10.1.0.1");
    EXPECT_EQ(resolve("node1"), "10.1.0.1");
    EXPECT_EQ(resolve("node2"), "10.1.0.2");
    EXPECT_EQ(resolve("node2"), "10.1.0.2");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lookup->hostsReads(), 1);
    // Another socket type or port is answered from what the name gave.
    EXPECT_EQ(resolve("node1", SOCK_DGRAM), "10.1.0.1");
    EXPECT_EQ(resolve("node1", SOCK_STREAM, "9614"), "10.1.0.1");
    EXPECT_EQ(resolve("node1", SOCK_STREAM, nullptr), "10.1.0.1");
    EXPECT_EQ(calls, 2);
    // A service by name is a question of its own, asked every time.
    int rc = 0;
    resolve("node1", SOCK_STREAM, "no-such-service", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(calls, 3);
    // Names are matched in the file without case; the question is the
    // caller's own (the resolver's canonical name may differ by case).
    EXPECT_EQ(resolve("NODE1"), "10.1.0.1");
    EXPECT_EQ(resolve("NODE1"), "10.1.0.1");
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(lookup->hostsReads(), 1);
}

TEST_F(HostLookupTest, AChangedFileIsReadAgainAndItsNamesAskedAgain) {
    struct Change {
        const char *what;
        std::function<void(HostLookupTest &)> make;
        std::string node1_after;
    };
    const Change changes[] = {
        {"replaced by rename",
         [](HostLookupTest &t) {
             t.replace(t.files.hosts, "10.1.0.9 node1\n");
             t.answers["node1"] = "10.1.0.9";
         },
         "10.1.0.9"},
        {"rewritten in place, same size",
         [](HostLookupTest &t) {
             t.write(t.files.hosts, "10.1.0.8 node1\n");
             t.answers["node1"] = "10.1.0.8";
         },
         "10.1.0.8"},
        {"nsswitch.conf changed",
         [](HostLookupTest &t) { t.replace(t.files.nsswitch, "hosts: files\n"); }, "10.1.0.8"},
        {"host.conf appeared", [](HostLookupTest &t) { t.write(t.files.others[0], "multi on\n"); },
         "10.1.0.8"},
    };
    EXPECT_EQ(resolve("node1"), "10.1.0.1");
    int reads = lookup->hostsReads(), asked = calls;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        c.make(*this);
        EXPECT_EQ(resolve("node1"), c.node1_after);
        EXPECT_EQ(lookup->hostsReads(), reads + 1);
        EXPECT_EQ(calls, asked + 1);
        // and unchanged again: kept
        EXPECT_EQ(resolve("node1"), c.node1_after);
        EXPECT_EQ(lookup->hostsReads(), reads + 1);
        EXPECT_EQ(calls, asked + 1);
        reads = lookup->hostsReads();
        asked = calls;
    }
    // A name the file no longer lists goes to the resolver every time.
    EXPECT_EQ(resolve("node2"), "10.1.0.2");
    EXPECT_EQ(resolve("node2"), "10.1.0.2");
    EXPECT_EQ(calls, asked + 2);
}

TEST_F(HostLookupTest, WhatTheFilesDoNotAnswerIsNeverKept) {
    struct Row {
        const char *what;
        const char *nsswitch;  // null: unchanged
        const char *name;
        std::string address;  // "" : the look-up fails
    };
    const Row rows[] = {
        {"a name the file does not list (a name server's)", nullptr, "node3", "10.1.0.3"},
        {"a failed look-up", nullptr, "nosuch", ""},
        {"an address of the file's name that the file does not give", nullptr, "node2", "10.1.0.7"},
        {"files not first", "hosts: dns files\n", "node1", "10.1.0.1"},
        {"no hosts line", "passwd: files\n", "node1", "10.1.0.1"},
    };
    answers["node2"] = "10.1.0.7";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.nsswitch) replace(files.nsswitch, r.nsswitch);
        int before = calls;
        int rc = 0;
        EXPECT_EQ(resolve(r.name, SOCK_STREAM, "9605", &rc), r.address);
        EXPECT_EQ(rc == 0, !r.address.empty());
        int between = calls;
        EXPECT_EQ(resolve(r.name), r.address);
        EXPECT_GT(between, before);
        EXPECT_GT(calls, between);
    }
    // With files not first, the hosts file is not even read.
    EXPECT_EQ(lookup->hostsReads(), 1);
}

TEST(HostLookupProcess, EveryKindOfQuestionIsAnsweredAsTheResolverAnswersIt) {
    // On the machine's own files: whatever they say about "localhost" (and
    // so whether the answers are kept), each question, asked twice, gets
    // the resolver's own answer, entry by entry.
    struct Row {
        int family, socktype, flags;
        const char *service;
    };
    std::vector<Row> rows;
    for (int family : {AF_UNSPEC, AF_INET})
        for (int socktype : {0, int(SOCK_STREAM), int(SOCK_DGRAM)})
            for (int flags : {0, AI_CANONNAME})
                for (const char *service : {(const char *)nullptr, "9605"})
                    rows.push_back({family, socktype, flags, service});
    for (const char *name : {"localhost", "LocalHost"})
        for (const Row &r : rows)
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(std::string(name) + " family " + std::to_string(r.family) +
                             " socktype " + std::to_string(r.socktype) + " flags " +
                             std::to_string(r.flags) + " service " +
                             (r.service ? r.service : "none") + " round " + std::to_string(round));
                struct addrinfo hints, *mine = nullptr, *theirs = nullptr;
                memset(&hints, 0, sizeof hints);
                hints.ai_family = r.family;
                hints.ai_socktype = r.socktype;
                hints.ai_flags = r.flags;
                int a = mz_getaddrinfo(name, r.service, &hints, &mine);
                int b = ::getaddrinfo(name, r.service, &hints, &theirs);
                ASSERT_EQ(a, b);
                struct addrinfo *m = mine, *t = theirs;
                for (; m && t; m = m->ai_next, t = t->ai_next) {
                    EXPECT_EQ(m->ai_flags, t->ai_flags);
                    EXPECT_EQ(m->ai_family, t->ai_family);
                    EXPECT_EQ(m->ai_socktype, t->ai_socktype);
                    EXPECT_EQ(m->ai_protocol, t->ai_protocol);
                    ASSERT_EQ(m->ai_addrlen, t->ai_addrlen);
                    EXPECT_EQ(memcmp(m->ai_addr, t->ai_addr, m->ai_addrlen), 0);
                    EXPECT_EQ(m->ai_canonname == nullptr, t->ai_canonname == nullptr);
                    if (m->ai_canonname && t->ai_canonname) {
                        EXPECT_STREQ(m->ai_canonname, t->ai_canonname);
                    }
                }
                EXPECT_EQ(m, nullptr);
                EXPECT_EQ(t, nullptr);
                mz_freeaddrinfo(mine);
                if (theirs) freeaddrinfo(theirs);
            }
}

}  // namespace
