// Error objects: catalog messages with positional arguments, chains and
// their copies, explaining by severity, and mz_error.
#include "coremz/runtime/MzError.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "coremz/runtime/Catalog.h"
#include "testing/LogCapture.h"
#include "testing/MzTestCluster.h"

namespace {

std::string texts(const MzError &e) {
    string out;
    e.explain(out);
    return out.data();
}

bool run_gencat(const std::string &cat, const std::string &msg) {
    pid_t pid = fork();
    if (pid == 0) {
        execlp("gencat", "gencat", cat.c_str(), msg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(MzErrorTest, CatalogTextTakesThePositionalArguments) {
    // Without a catalog the default text is used, its arguments by position.
    Catalog::open("/nonexistent/miroz.cat");
    MzError plain(0, MzError::ERROR, nullptr, 77, 1, "%1$s: step %3$d of %2$s\n", "mzsubmit",
                  "job.cmd", 3);
    EXPECT_EQ(texts(plain), "mzsubmit: step 3 of job.cmd\n");
    EXPECT_EQ(plain.set(), 77);
    EXPECT_EQ(plain.number(), 1);

    mztest::TempDir dir("mzerr");
    std::string msg = dir.path() + "/t.msg", cat = dir.path() + "/t.cat";
    std::ofstream(msg)
        << "$quote \"\n$set 77\n1 \"%2$s (step %3$d) -- %1$s\\n\"\n2 \"%1$d wrong\\n\"\n";
    if (!run_gencat(cat, msg)) GTEST_SKIP() << "no gencat";
    ASSERT_EQ(Catalog::open(cat.c_str()), 0);
    MzError translated(0, MzError::ERROR, nullptr, 77, 1, "%1$s: step %3$d of %2$s\n", "mzsubmit",
                       "job.cmd", 3);
    EXPECT_EQ(texts(translated), "job.cmd (step 3) -- mzsubmit\n");
    // A catalog text that would take other arguments is not used.
    MzError guarded(0, MzError::ERROR, nullptr, 77, 2, "%1$s is right\n", "text");
    EXPECT_EQ(texts(guarded), "text is right\n");
    Catalog::close();
}

// A chain as the submit call builds one: a note, an error, and an error
// that carries the one it was caused by.
MzError *sample_chain() {
    MzError *head = new MzError(0, MzError::INFORMATION, nullptr, "note one\n");
    head->append(new MzError(0, MzError::ERROR, nullptr, "error two\n"));
    MzError *cause = new MzError(MzError::SOFT, MzError::ERROR, nullptr, "cause four\n");
    head->append(new MzError(0, MzError::ERROR, cause, "error three\n"));
    return head;
}

TEST(MzErrorTest, ChainKeepsItsOrderAndCopiesDeeply) {
    MzError *chain = sample_chain();
    EXPECT_EQ(chain->count(), 4);
    EXPECT_EQ(chain->maxSeverity(), MzError::ERROR);
    EXPECT_EQ(texts(*chain), "note one\nerror two\nerror three\ncause four\n");
    string errors, notes;
    EXPECT_EQ(chain->explain(MzError::ERROR, errors), 3);
    EXPECT_EQ(chain->explain(MzError::INFORMATION, notes), 1);
    EXPECT_EQ(errors, "error two\nerror three\ncause four\n");
    EXPECT_EQ(notes, "note one\n");

    // A copy owns a chain of its own: it outlives the original, and an
    // assignment replaces a chain without leaking or sharing it.
    MzError copy(*chain);
    MzError assigned(0, MzError::INFORMATION, new MzError(0, 0, nullptr, "old\n"), "older\n");
    assigned = *chain;
    delete chain;
    EXPECT_EQ(texts(copy), "note one\nerror two\nerror three\ncause four\n");
    EXPECT_EQ(texts(assigned), texts(copy));
    EXPECT_EQ(copy.next()->next()->next()->flags(), MzError::SOFT);
    assigned = assigned;
    EXPECT_EQ(assigned.count(), 4);
}

TEST(MzErrorTest, ThrownErrorIsCaughtAndChainedUnderANewOne) {
    MzError *outer = nullptr;
    try {
        throw MzError(MzError::SOFT, MzError::ERROR, nullptr, "%s: inner\n", "f");
    } catch (const MzError &e) {
        outer = new MzError(0, MzError::ERROR, new MzError(e), "%s: outer\n", "g");
    }
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(texts(*outer), "g: outer\nf: inner\n");
    EXPECT_EQ(outer->next()->flags(), MzError::SOFT);
    delete outer;
}

TEST(MzErrorTest, ExplainPrintsOnTheDefaultPrinterBySeverity) {
    MzError *chain = sample_chain();
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(chain->explain(MzError::INFORMATION, 1), 1);
        EXPECT_EQ(chain->explain(MzError::ERROR, 1), 3);
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"note one\n", "error two\nerror three\ncause four\n"}));
    }
    {
        LogCapture log(D_ALWAYS);
        chain->explain(1);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], "note one\nerror two\nerror three\ncause four\n");
    }
    delete chain;
}

TEST(MzErrorTest, MzErrorShowsDeletesAndHandsBackTheText) {
    MzError *err = sample_chain();
    testing::internal::CaptureStdout();
    char *text = mz_error(&err, 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, nullptr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(out, "note one\nerror two\nerror three\ncause four\n");
    EXPECT_EQ(out, text);
    free(text);
    EXPECT_EQ(mz_error(&err, 1), nullptr);  // nothing left to show

    // Without an error object: the pending one, once, on standard error.
    MzError::setPending(new MzError(0, MzError::ERROR, nullptr, "first\n"));
    MzError::setPending(new MzError(0, MzError::ERROR, nullptr, "pending\n"));  // replaces
    testing::internal::CaptureStderr();
    text = mz_error(nullptr, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pending\n");
    free(text);
    EXPECT_EQ(mz_error(nullptr, 2), nullptr);
}

}  // namespace
