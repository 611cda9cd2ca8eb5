// The Zorbane setters and the checkpoint path check.
#include <gtest/gtest.h>

#include "miroz_monitor/builder_options.h"

#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"

namespace {

std::vector<std::string> shown;
void record(int, const std::string &text) { shown.push_back(text); }

class Options : public ::testing::Test {
  protected:
    // The job type is set after fresh_procs, because a new record is serial and the Zorbane
    // setters would ignore their values.
    void SetUp() override {
        shown.clear();
        builder_error_dialog = record;
        builder_info_dialog = record;
        builder_steps_init();
        fresh_procs();
        cmdSetJobType(2);
        clear_once_flags();
        found_errors = 0;
    }
    // The step records and found_errors are globals, so they are put back for the tests that run
    // after this one.
    void TearDown() override {
        fresh_procs();
        cmdSetJobType(0);
        found_errors = 0;
    }
};

TEST_F(Options, ZorbaneShapesAndSizes) {
    // One row is a request, a setter with its text, and the shape, size and message it must leave.
    // A null message means no dialog and found_errors still 0.
    struct Case {
        int request;
        void (*set)(const char *);
        const char *text;
        int x, y, z, size;
        const char *message;
    } cases[] = {
        {2, cmdSetZBShape, "2x2x4", 2, 2, 4, 0, nullptr},
        {2, cmdSetZBShape, "2x2", 2, 2, 0, 0, "2539-117 The Zorbane Shape, 2x2, is not valid."},
        {2, cmdSetZBShape, "2X0X1", 2, 0, 1, 0, "2539-117 The Zorbane Shape, 2X0X1, is not valid."},
        {2, cmdSetZBShape, "", 0, 0, 0, 0, "2539-117 The Zorbane Shape, , is not valid."},
        {1, cmdSetZBSize, "32", 0, 0, 0, 32, nullptr},
        {1, cmdSetZBSize, "3a", 0, 0, 0, 0, "2539-118 The Zorbane Size, 3a, is not valid."},
        {1, cmdSetZBSize, "", 0, 0, 0, 0, nullptr},
        // Another request's value is ignored.
        {1, cmdSetZBShape, "1x1x1", 0, 0, 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        // Each row starts from a new record with the once flags cleared; otherwise the second bad
        // shape would show no dialog and its row would fail.
        fresh_procs();
        shown.clear();
        clear_once_flags();
        found_errors = 0;
        cmdSetZBRequest(c.request);
        c.set(c.text);
        const BuilderProc &p = *BuilderProcs;
        EXPECT_EQ(c.x, p.zb_shape[0]) << c.text;
        EXPECT_EQ(c.y, p.zb_shape[1]) << c.text;
        EXPECT_EQ(c.z, p.zb_shape[2]) << c.text;
        EXPECT_EQ(c.size, p.zb_size) << c.text;
        EXPECT_EQ(c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{},
                  shown)
            << c.text;
        EXPECT_EQ(c.message ? 1 : 0, found_errors) << c.text;
    }
    // With request 1 the partition setter must not store anything; request 3 lets the same call
    // through.
    cmdSetZBRequest(1);
    cmdSetZBPartition("P");
    EXPECT_EQ("", BuilderProcs->zb_partition);
    cmdSetZBRequest(3);
    cmdSetZBPartition("P");
    EXPECT_EQ("P", BuilderProcs->zb_partition);
    // A requirement alone keeps its leading blank.
    cmdSetZBRequirement("r");
    set_zb_proc(*BuilderProcs);
    EXPECT_EQ(" (r)", BuilderProcs->zb_requirements);
    // On a serial job the requirement setter returns without a change, so the "r" from before
    // remains.
    cmdSetJobType(0);
    cmdSetZBRequirement("ignored");
    EXPECT_EQ("r", BuilderProcs->zb_req_expression);
}

TEST_F(Options, CheckpointPathsAndTheirLength) {
    cmdSetJobType(0);
    BuilderProcs->initialdir = "/home/u";
    EXPECT_EQ("/d/f", ckpt_full_path("/d", "f"));
    EXPECT_EQ("/d/f", ckpt_full_path("/d/", "f"));
    EXPECT_EQ("/home/u/d/f", ckpt_full_path("d", "f"));
    EXPECT_EQ("/abs", ckpt_full_path("/d", "/abs"));

    // dir has 201 characters, so file_of(255) makes 255 - 201 - 1 = 53 of them, the 1 being the
    // slash that joins the two.
    std::string dir = "/" + std::string(200, 'd');
    auto file_of = [&](size_t total) { return std::string(total - dir.size() - 1, 'f'); };
    cmdSetCkptDir(dir.c_str());
    cmdSetCkptFile(file_of(255).c_str());
    EXPECT_TRUE(shown.empty());
    // 256 is the first length refused; the 255 above passes.
    cmdSetCkptFile(file_of(256).c_str());
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(0u, shown[0].rfind("2539-103 The length of the ckpt file full path name exceeds 255 "
                                 "characters: /ddd",
                                 0));
    EXPECT_EQ(1, found_errors);
    // Once per pass.
    cmdSetCkptFile(file_of(300).c_str());
    EXPECT_EQ(1u, shown.size());
    // "$(jobid)" takes the place of 8 of the 44 characters, so the path has 246, one above the
    // limit for the note. The note has a flag of its own, so it appears although 2539-103 was
    // already shown.
    std::string macro = "$(jobid)" + file_of(246).substr(8);
    cmdSetCkptFile(macro.c_str());
    ASSERT_EQ(2u, shown.size());
    EXPECT_EQ(0u, shown[1].rfind("The length of the ckpt file full path name may exceed 255 "
                                 "characters after macros are expanded: ",
                                 0));
}

}  // namespace
