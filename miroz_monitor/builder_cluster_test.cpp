// The cluster list and the cluster file lists: what the dialogs store.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_cluster.h"

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"

namespace {

// First_Proc and BuilderProcs are globals that outlive a test, so fresh_procs runs on both sides
// of each one.
class Cluster : public ::testing::Test {
  protected:
    void SetUp() override {
        builder_steps_init();
        fresh_procs();
    }
    void TearDown() override { fresh_procs(); }
};

TEST_F(Cluster, ListsLabelsAndTitles) {
    std::vector<std::string> names = {"c1", "c2", "c3"};
    // The any flag wins even though c1 and c2 are set as well.
    EXPECT_EQ("any", cluster_list_of(names, {true, true, false}, true));
    EXPECT_EQ("c1 c3 ", cluster_list_of(names, {true, false, true}, false));
    EXPECT_EQ("", cluster_list_of(names, {false, false, false}, false));
    EXPECT_EQ("Submit to any cluster", cluster_submit_label("ANY"));
    // Two blanks end the label: one from the list itself, one added by the label.
    EXPECT_EQ("Submit to\nc1 c3  ", cluster_submit_label("c1 c3 "));
    EXPECT_EQ("Submit", cluster_submit_label(""));
    EXPECT_EQ("Submit a job to any cluster", cluster_submit_title("any"));
    EXPECT_EQ("Submit a job to c2 ", cluster_submit_title("c2"));
    EXPECT_EQ("Submit a job", cluster_submit_title(""));
    cmdSetCluster("c1 ");
    EXPECT_EQ("c1 ", First_Proc->cluster_list);
    cmdSetCluster("");
    EXPECT_TRUE(First_Proc->cluster_list.empty());
}

TEST_F(Cluster, SavingRowsSkipsEmptyOnesAndStopsAtAHalfRow) {
    BuilderProc &p = *BuilderProcs;
    int count = 0;
    EXPECT_EQ(0, cluster_save_rows(p.cluster_input_file, count,
                                   {{"/l/a", "/r/a"}, {"", ""}, {"/l/c", "/r/c"}}));
    // The empty middle row leaves no gap: the third pair lands in slot 1, and slot 2 is emptied.
    EXPECT_EQ(2, count);
    EXPECT_EQ("/l/a,/r/a", p.cluster_input_file[0]);
    EXPECT_EQ("/l/c,/r/c", p.cluster_input_file[1]);
    EXPECT_TRUE(p.cluster_input_file[2].empty());
    // A row with one path: the rows before it stay stored.
    EXPECT_EQ(2, cluster_save_rows(p.cluster_input_file, count, {{"/l/a", "/r/a"}, {"/l/b", ""}}));
    // The half row is reported as 2, counting from 1. Slot 1 still holds the /l/c pair from the
    // first save, so only the count tells that it is out of use.
    EXPECT_EQ(1, count);
    // More rows than the ten slots grow the list.
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 12; ++i) many.push_back({"/l" + std::to_string(i), "/r"});
    EXPECT_EQ(0, cluster_save_rows(p.cluster_output_file, count, many));
    EXPECT_EQ(12, count);
    EXPECT_EQ("/l11,/r", p.cluster_output_file[11]);
    auto parts = cluster_file_parts(" /l/x , /r/x");
    EXPECT_EQ("/l/x", parts.first);
    EXPECT_EQ("/r/x", parts.second);
}

TEST_F(Cluster, ClearingTheFieldRemovesTheFirstEntryOnly) {
    BuilderProc &p = *BuilderProcs;
    // A reference to the step's own count, so the changes made by cmdSetClusterIn show up here.
    int &count = p.cluster_input_file_count;
    ASSERT_EQ(0, cluster_save_rows(p.cluster_input_file, count,
                                   {{"/l/1", "/r/1"}, {"/l/2", "/r/2"}, {"/l/3", "/r/3"}}));
    // A stale entry past the count must not move into the list.
    p.cluster_input_file.push_back("/stale,/x");
    // The list may already have spare slots, in which case push_back lands further back. It does
    // guarantee that slot 3, the first one past the count, exists to be written.
    p.cluster_input_file[3] = "/stale,/x";
    cmdSetClusterIn("");
    EXPECT_EQ(2, count);
    // The second and third pairs each move down one slot, and the slot they free is emptied rather
    // than filled from slot 3.
    EXPECT_EQ("/l/2,/r/2", p.cluster_input_file[0]);
    EXPECT_EQ("/l/3,/r/3", p.cluster_input_file[1]);
    EXPECT_TRUE(p.cluster_input_file[2].empty());
    std::string text = builder_job_text(First_Proc, "BACKFILL", nullptr);
    EXPECT_EQ(std::string::npos, text.find("/stale"));
    EXPECT_NE(std::string::npos, text.find("# @ cluster_input_file = /l/3,/r/3\n"));
    // A single blank clears like an empty string, so the two calls take the count from 2 to 0.
    cmdSetClusterIn(" ");
    cmdSetClusterIn("");
    EXPECT_EQ(0, count);
}

}  // namespace
