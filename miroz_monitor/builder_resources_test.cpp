// The resources statement read into the rows and built back from them.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_resources.h"

#include "miroz_monitor/xldprintf.h"
#include "miroz_monitor/xlutil.h"

namespace {

// The messages logged during a case, in order; collect adds to it.
std::vector<std::string> seen;
void collect(const char *text) { seen.push_back(text); }

// The three rows cover the three kinds of amount: a CPU count, memory with a unit, and a plain
// resource that the cluster does not schedule by.
class Resources : public ::testing::Test {
  protected:
    void SetUp() override {
        seen.clear();
        DebugFlags = D_ALWAYS | D_NOHEADER;
        // Sends the log text to collect, so a test can look for message codes.
        ExternDprintfRoutine = collect;
        builder_info.resource_names = {"ConsumableCpus", "ConsumableMemory", "Licenses"};
        builder_info.resource_is_scheduled = {1, 1, 0};
        // Has to follow the lines that fill builder_info, since the rows are made from it.
        resources_rows_init();
        resources_cpu_mode = 0;
    }
    // The globals are put back so that later tests do not inherit them; resources_cpu_mode is set
    // again by SetUp.
    void TearDown() override {
        ExternDprintfRoutine = nullptr;
        DebugFlags = D_ALWAYS;
        builder_info = BuilderInfo();
        Resources_array.clear();
    }
    // Each value is followed by "|", so "3||1|" means 3 CPUs, no memory and one license.
    static std::string joined() {
        std::string s;
        for (const auto &r : Resources_array) s += r.value + "|";
        return s;
    }
};

TEST_F(Resources, StatementsReadIntoTheRowsTable) {
    struct Case {
        const char *text;
        int result;
        const char *rows;     // the rows' values joined by "|"
        const char *message;  // the code logged, or ""
    } cases[] = {
        {"ConsumableCpus(2) ConsumableMemory(512 mb)", 0, "2|512 mb||", ""},
        {"consumablecpus (3) Licenses(1)", 0, "3||1|", ""},
        {"ConsumableMemory(0)", -1, "|||", "2539-186"},
        {"ConsumableCpus(1) Unknown(4)", 0, "1|||", "2539-188"},
        {"ConsumableCpus(-1)", -1, "|||", "2539-121"},
        {"2cpus", -1, "|||", "2539-191"},
        {"ConsumableCpus", -1, "|||", "2539-184"},
        {"ConsumableCpus()", -1, "|||", "2539-185"},
        {"ConsumableCpus(2", -1, "|||", "2539-185"},
        {"ConsumableCpus(2 x", -1, "2||||", "2539-187"},
        {"  ", 0, "|||", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The reader does not clear the rows itself, so values of the previous case would
        // otherwise remain.
        clear_Resources_array();
        seen.clear();
        EXPECT_EQ(c.result, build_restore_resources(c.text));
        // An error can leave the rows partly filled, so they are compared only after a full read.
        if (c.result == 0) {
            EXPECT_EQ(c.rows, joined());
        }
        // A message does not imply failure: Unknown(4) is logged with 2539-188 while the result
        // stays 0.
        if (*c.message) {
            ASSERT_FALSE(seen.empty());
            EXPECT_NE(std::string::npos, seen.back().find(c.message)) << seen.back();
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

// The CPU value "0" appears twice to show the effect of the mode: refused in mode 1, written as
// "ConsumableCpus(0)" in mode 0.
TEST_F(Resources, TheRowsBuildTheStatementOrRefuseAValue) {
    struct Case {
        const char *cpus, *memory, *licenses;
        int cpu_mode;
        bool ok;
        const char *expected;  // the statement, or the message's code
    } cases[] = {
        {"2", "512 mb", "", 0, true, "ConsumableCpus(2) ConsumableMemory(512mb)"},
        {"", "", " 3", 0, true, "Licenses(3)"},
        {"", "", "", 0, true, ""},
        {"0", "", "", 1, false, "2539-186"},
        {"0", "", "", 0, true, "ConsumableCpus(0)"},
        {"", "mb", "", 0, false, "2539-190"},
        {"", "0", "", 0, false, "2539-186"},
        {"", "12 zz", "", 0, false, "2539-189"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cpus) + "/" + c.memory + "/" + c.licenses);
        // The indexes follow the order of the names given in SetUp.
        Resources_array[0].value = c.cpus;
        Resources_array[1].value = c.memory;
        Resources_array[2].value = c.licenses;
        resources_cpu_mode = c.cpu_mode;
        // The non-empty start value would reveal a refusal that still wrote to out.
        std::string out = "unchanged", error;
        EXPECT_EQ(c.ok, resources_text_of_rows(out, error));
        if (c.ok)
            EXPECT_EQ(c.expected, out);
        else {
            EXPECT_EQ("unchanged", out);
            EXPECT_NE(std::string::npos, error.find(c.expected)) << error;
        }
    }
}

}  // namespace
