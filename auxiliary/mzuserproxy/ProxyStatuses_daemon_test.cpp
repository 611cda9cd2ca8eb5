// The real mzuserproxy's stage 2 driven over its records directly, as the
// schedd's side drives it once stage 1 has become the owner: what it
// answers and the status it ends with when a copy's lists differ in length
// (10) and when a file cannot be received into a missing directory (14).
// (The schedd's side ends its child with SIGTERM once the answer is in, so
// its own tests see status 15; only a direct run shows these.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/MzStream.h"
#include "coremz/wire/Vector.h"
#include "testing/MzTestCluster.h"

namespace {

struct ProxyRun {
    std::vector<int> ints;           // each answer's integer, in order
    std::vector<std::string> texts;  // the reason after each 0
    int status = -1;
};

// Starts "mzuserproxy -f <mode>", reads its ready flag, sends the lists in
// one record, reads every answer until its output ends and waits for it.
ProxyRun drive(const char *mode, const std::vector<Vector<string> *> &lists) {
    ProxyRun r;
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return r;
    pid_t child = fork();
    if (child < 0) return r;
    if (child == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        for (int fd : {to[0], to[1], from[0], from[1]}) close(fd);
        execl(MIROZ_BINARY_DIR "/auxiliary/mzuserproxy", "mzuserproxy", "-f", mode, nullptr);
        _exit(98);
    }
    close(to[0]);
    close(from[1]);
    FileDesc *w = new FileDesc(to[1]);
    FileDesc *rd = new FileDesc(from[0]);
    w->setTimeout(30000);
    rd->setTimeout(30000);
    {
        MzStream out(w, 0, 4096, 4096), in(rd, 0, 4096, 4096);
        out.encode();
        in.decode();
        in.skiprecord();
        int ready = 0;
        in.decode();
        if (in.route(ready)) r.ints.push_back(ready);
        out.encode();
        bool sent = true;
        for (Vector<string> *l : lists) sent = sent && l->route(out);
        if (sent) out.endofrecord(TRUE);
        for (;;) {
            in.decode();
            int v = 0;
            if (!in.skiprecord() || !in.route(v)) break;
            r.ints.push_back(v);
            if (v == 0) {
                string text;
                r.texts.push_back(in.route(text) ? std::string(text.data()) : std::string());
            }
        }
    }
    delete w;
    delete rd;
    int status = 0;
    if (waitpid(child, &status, 0) == child) r.status = status;
    return r;
}

Vector<string> list(std::initializer_list<std::string> items) {
    Vector<string> v(0, 5);
    for (const std::string &s : items) v.insert(string(s.c_str()));
    return v;
}

bool any_has(const std::vector<std::string> &texts, const char *what) {
    for (const std::string &t : texts)
        if (t.find(what) != std::string::npos) return true;
    return false;
}

TEST(ProxyStatuses, TheFailedCopyAndTheFailedReceiveEndWithTheirStatuses) {
    mztest::TempDir dir{"mzproxyst"};
    ASSERT_FALSE(dir.path().empty());
    const std::string a = dir.path() + "/a", b = dir.path() + "/b", c = dir.path() + "/c";
    for (const std::string &f : {a, b, c}) mztest::TestCluster::write_file(f, "x\n");

    // -rw with three sources and two destinations: 2539-864, status 10,
    // nothing copied.
    Vector<string> src = list({a, b, c});
    Vector<string> dst = list({dir.path() + "/ca", dir.path() + "/cb"});
    ProxyRun copy = drive("-rw", {&src, &dst});
    ASSERT_FALSE(copy.ints.empty());
    EXPECT_EQ(1, copy.ints.front());  // ready
    EXPECT_EQ(0, copy.ints.back());
    EXPECT_TRUE(any_has(copy.texts, "2539-864")) << (copy.texts.empty() ? "" : copy.texts[0]);
    EXPECT_TRUE(WIFEXITED(copy.status) && WEXITSTATUS(copy.status) == 10)
        << "status " << copy.status;
    struct stat st;
    EXPECT_NE(0, lstat((dir.path() + "/ca").c_str(), &st));

    // -w into a directory that does not exist: not ready for the file
    // (2539-866), status 14.
    Vector<string> into = list({dir.path() + "/missing/ra"});
    ProxyRun recv = drive("-w", {&into});
    ASSERT_GE(recv.ints.size(), 2u);
    EXPECT_EQ(1, recv.ints[0]);  // ready
    EXPECT_EQ(0, recv.ints[1]);  // not ready for the file
    EXPECT_TRUE(any_has(recv.texts, "2539-866")) << (recv.texts.empty() ? "" : recv.texts[0]);
    EXPECT_TRUE(WIFEXITED(recv.status) && WEXITSTATUS(recv.status) == 14)
        << "status " << recv.status;
}

}  // namespace
