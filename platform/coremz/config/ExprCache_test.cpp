// The cache of parsed right-hand sides: the same parse as scan_rhs for
// every text, one scan per text, texts that do not parse refused (and
// logged) on every call, the name part of the key, the bound, and use from
// several threads.
#include "coremz/config/ExprCache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "coremz/config/ExprEval.h"
#include "testing/LogCapture.h"

namespace {

const char *const kTexts[] = {
    "(Memory >= 16384) && (Cpus >= 1)",
    "(LoadAvg < 64.0) && (Cpus >= 1)",
    "Arch == \"x86_64\" || OpSys != \"Linux\"",
    "Feature == {\"gpu\" \"ssd\"}",
    "!(Memory > 4096) && -Disk < 0",
    "(Memory * 2) / 3 + 1 > 2",
    "TRUE",
    "machine.step1 == \"node1\"",
};

const char *const kBadTexts[] = {
    "(Memory >= 1", "Memory >= 1) || (TRUE", "Memory = 1", "", "\"open",
};

TEST(ExprCacheTest, GivesTheParseOfScanRhsAndScansEachTextOnce) {
    ExprCache cache;
    for (const char *t : kTexts) {
        EXPR *plain = scan_rhs("REQUIREMENTS", t);
        ASSERT_NE(plain, nullptr) << t;
        ParsedExpr kept = cache.rhs("REQUIREMENTS", t);
        ASSERT_NE(kept, nullptr) << t;
        EXPECT_EQ(std::string(FormatExpression2(kept.get()).data()),
                  std::string(FormatExpression2(plain).data()))
            << t;
        EXPECT_EQ(kept->len(), plain->len()) << t;
        EXPECT_STREQ(kept->name.data(), "REQUIREMENTS");
        free_expr(plain);
        EXPECT_EQ(cache.rhs("REQUIREMENTS", t), kept) << "the same parse again";
    }
    EXPECT_EQ(cache.scans(), sizeof kTexts / sizeof kTexts[0]);
    EXPECT_EQ(cache.size(), sizeof kTexts / sizeof kTexts[0]);
}

TEST(ExprCacheTest, TextsThatDoNotParseAreRefusedAndLoggedOnEveryCall) {
    ExprCache cache;
    for (const char *t : kBadTexts) {
        EXPECT_EQ(scan_rhs("START", t), nullptr) << t;
        for (int i = 0; i < 2; i++) {
            LogCapture log(D_ALWAYS | D_EXPR);
            EXPECT_EQ(cache.rhs("START", t), nullptr) << t;
            bool logged = false;
            for (const std::string &line : log.lines())
                if (line.find("Expression syntax error") != std::string::npos) logged = true;
            EXPECT_TRUE(logged) << t;
        }
    }
    EXPECT_EQ(cache.rhs("START", nullptr), nullptr);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.scans(), 2 * (sizeof kBadTexts / sizeof kBadTexts[0]));
}

TEST(ExprCacheTest, TheNameIsPartOfTheKeyAndAChangedTextIsANewParse) {
    ExprCache cache;
    ParsedExpr start = cache.rhs("START", "Cpus >= 1");
    ParsedExpr req = cache.rhs("REQUIREMENTS", "Cpus >= 1");
    ASSERT_NE(start, nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_NE(start, req);
    EXPECT_STREQ(start->name.data(), "START");
    EXPECT_STREQ(req->name.data(), "REQUIREMENTS");
    // A configuration that changes the text asks for another key.
    ParsedExpr changed = cache.rhs("START", "Cpus >= 2");
    ASSERT_NE(changed, nullptr);
    Context machine;
    machine.addAttribute("Cpus", Element::allocate_int(1));
    int a = -1, b = -1;
    EXPECT_EQ(evaluate_bool(start.get(), &a, &machine), 0);
    EXPECT_EQ(evaluate_bool(changed.get(), &b, &machine), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 0);
}

TEST(ExprCacheTest, AFullCacheStartsAfreshAndWhatACallerHoldsStaysValid) {
    ExprCache cache(2);
    ParsedExpr first = cache.rhs("R", "Memory > 1");
    cache.rhs("R", "Memory > 2");
    ParsedExpr third = cache.rhs("R", "Memory > 3");
    EXPECT_LE(cache.size(), 2u);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(FormatExpression2(first.get()).data()), "Memory > 1");
    EXPECT_EQ(std::string(FormatExpression2(third.get()).data()), "Memory > 3");
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(std::string(FormatExpression2(first.get()).data()), "Memory > 1");
}

TEST(ExprCacheTest, SeveralThreadsGetEqualParses) {
    ExprCache cache;
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&cache, &seen, i] {
            for (int n = 0; n < 200; n++) {
                ParsedExpr e = cache.rhs("REQUIREMENTS", kTexts[n % 3]);
                if (n % 3 == 0 && e) seen[i] = FormatExpression2(e.get()).data();
            }
        });
    for (auto &t : threads) t.join();
    for (const std::string &s : seen) EXPECT_EQ(s, "(Memory >= 16384) && (Cpus >= 1)");
    EXPECT_EQ(cache.size(), 3u);
}

// The front of a thread's last texts: the shared cache's parse, the same
// one again while the text is kept (even once the shared cache forgot it),
// bad texts refused and logged each time, and each thread a front of its
// own.
TEST(ExprCacheTest, TheThreadsFrontGivesTheSharedParseAndKeepsNoBadText) {
    ParsedExpr first = cached_rhs("REQUIREMENTS", kTexts[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ExprCache::shared().rhs("REQUIREMENTS", kTexts[0]), first);
    ExprCache::shared().clear();
    EXPECT_EQ(cached_rhs("REQUIREMENTS", kTexts[0]), first) << "kept in the front";
    // The name is part of what the front compares.
    ParsedExpr pref = cached_rhs("PREFERENCES", kTexts[0]);
    ASSERT_NE(pref, nullptr);
    EXPECT_NE(pref, first);
    EXPECT_STREQ(pref->name.data(), "PREFERENCES");
    const size_t kept = cached_rhs_front_size();
    for (int i = 0; i < 2; i++) {
        LogCapture log(D_ALWAYS | D_EXPR);
        EXPECT_EQ(cached_rhs("REQUIREMENTS", kBadTexts[0]), nullptr);
        bool logged = false;
        for (const std::string &line : log.lines())
            if (line.find("Expression syntax error") != std::string::npos) logged = true;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(cached_rhs_front_size(), kept);
    // Many more texts than the front holds: each still its own parse.
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < 40; i++) {
            const std::string t = "Memory > " + std::to_string(i);
            ParsedExpr e = cached_rhs("START", t.c_str());
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::string(FormatExpression2(e.get()).data()), t);
        }
    std::thread other([] { EXPECT_EQ(cached_rhs_front_size(), 0u); });
    other.join();
}

}  // namespace
