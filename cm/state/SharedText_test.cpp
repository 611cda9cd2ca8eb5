#include "cm/state/SharedText.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Holders given the same bytes share one text; each still reads its own
// bytes after another holder is set anew, and after the kept texts are let
// go.
TEST(SharedTextTest, HoldersOfTheSameBytesShareOneTextAndKeepTheirOwn) {
    SharedText a, b, c;
    string lines("Minimum initiators needed: 1 per machine, 1 total.\n");
    a.intern(lines);
    lines += "No machine can be used to run this job step.\n";
    b.intern(lines);
    c.intern(lines);
    EXPECT_STREQ(a.data(), "Minimum initiators needed: 1 per machine, 1 total.\n");
    EXPECT_EQ(std::string(b.data()), std::string(lines.data()));
    EXPECT_EQ(b.data(), c.data()) << "the same bytes are one text";
    EXPECT_NE(a.data(), b.data());

    // Setting one holder anew leaves the others as they were.
    c = "other\n";
    EXPECT_STREQ(c.data(), "other\n");
    EXPECT_EQ(std::string(b.data()), std::string(lines.data()));
    a = string();
    EXPECT_TRUE(a.empty());
    EXPECT_STREQ(a.data(), "");
    EXPECT_EQ(a.length(), 0);
    a.intern(string());
    EXPECT_TRUE(a.empty());

    // Past the pool's size the kept texts are let go in a batch; every
    // holder keeps what it was given.
    std::vector<SharedText> many(5000);
    for (size_t i = 0; i < many.size(); i++) {
        string t("line ");
        t += static_cast<int>(i);
        many[i].intern(t);
    }
    for (size_t i = 0; i < many.size(); i++)
        ASSERT_EQ(std::string(many[i].data()), "line " + std::to_string(i));
    SharedText again;
    again.intern(lines);
    EXPECT_EQ(std::string(again.data()), std::string(lines.data()));
}

// Texts kept on one thread are read and let go on others (a step's reasons
// are made by the cycle and read by the query path).
TEST(SharedTextTest, ATextMadeOnOneThreadIsReadAndDroppedOnOthers) {
    std::vector<SharedText> held(64);
    const string lines("1000 machines cannot be used: REQUIREMENTS not met.\n");
    for (SharedText &h : held) h.intern(lines);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; t++)
        readers.emplace_back([&held, t] {
            for (size_t i = static_cast<size_t>(t); i < held.size(); i += 4) {
                const string copy = held[i];
                EXPECT_EQ(copy.length(), 52);
                held[i] = string();
            }
        });
    for (std::thread &r : readers) r.join();
    for (SharedText &h : held) EXPECT_TRUE(h.empty());
}
