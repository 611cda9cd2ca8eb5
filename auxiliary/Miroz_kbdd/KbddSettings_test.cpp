// The keyboard daemon's keywords: a table of values, what each gives and
// the lines it logs.
#include "KbddSettings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row: the text handed to a reader, the value it must return and the whole log it must leave,
// so the exact spelling of the messages counts.
struct Case {
    const char *value;  // null: not set
    int want;
    const char *log;
};

TEST(KbddSettingsTest, PollingFrequencyValues) {
    // The last two rows sit on either side of INT_MAX / 1000 = 2147483: that many seconds make
    // 2147483000 ms, which fits an int, while 2147484 would make 2147484000, above 2147483647.
    const Case cases[] = {
        {nullptr, 5, "Set POLLING_FREQENCY to 5\n"},
        {"10", 10, "Set POLLING_FREQENCY to 10\n"},
        {"0", 0, "Set POLLING_FREQENCY to 0\n"},
        {"abc", 5,
         "Invalid \"POLLING_FEQUENCY\": abc. Using default.\nSet POLLING_FREQENCY to 5\n"},
        {"", 5, "Invalid \"POLLING_FEQUENCY\": . Using default.\nSet POLLING_FREQENCY to 5\n"},
        {"-3", 5, "Invalid \"POLLING_FEQUENCY\": -3. Using default.\nSet POLLING_FREQENCY to 5\n"},
        {"2147484", 5,
         "Invalid \"POLLING_FEQUENCY\": 2147484. Using default.\nSet POLLING_FREQENCY to 5\n"},
        {"2147483", 2147483, "Set POLLING_FREQENCY to 2147483\n"},
    };
    for (const Case &c : cases) {
        // Fresh for each row, since the reader appends and the comparison takes the full text.
        std::string log;
        EXPECT_EQ(c.want, readPollingFrequency(c.value, log)) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(c.log, log) << (c.value ? c.value : "(unset)");
    }
}

TEST(KbddSettingsTest, PollsPerUpdateValues) {
    // The empty text gives 24 without an Invalid line, unlike in the polling table, and -1 comes
    // back unchanged.
    const Case cases[] = {
        {nullptr, 24, "Set POLLS_PER_UPDATE to 24\n"},
        {"", 24, "Set POLLS_PER_UPDATE to 24\n"},
        {"3", 3, "Set POLLS_PER_UPDATE to 3\n"},
        {"1", 1, "Set POLLS_PER_UPDATE to 1\n"},
        {"-1", -1, "Set POLLS_PER_UPDATE to -1\n"},
        {"x1", 24,
         "Invalid \"POLLS_PER_UPDATE\": x1. Using default.\nSet POLLS_PER_UPDATE to 24\n"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(c.want, readPollsPerUpdate(c.value, log)) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(c.log, log) << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
