// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/xlutil.h"

namespace {

// Each case changes one column and leaves the rest at their default widths, so one fix or none is
// expected only as long as no default in columns[] needs correcting. A width of 0 stays 0 for the
// date columns but not for the identifier or the machine name, and -3 is raised to 11 like other
// small widths.
TEST(ColumnWidths, CorrectionsRaiseTheIdentifierDatesAndMachineName) {
    struct Case {
        int column;
        int width;
        int kept;  // the width after the correction
    } cases[] = {
        {0, 0, 24},          {0, 10, 24},         {0, 24, 24},           {0, 30, 30},  // jobid
        {4, 5, 11},          {4, 0, 0},           {4, -3, 11},           {4, 12, 12},  // job_dh
        {15, 1, 11},         {15, 0, 0},                                               // job_dc
        {JOB_COLUMNS, 0, 8}, {JOB_COLUMNS, 7, 8}, {JOB_COLUMNS, 25, 25},               // mach_name
        {8, 2, 2},  // job_prio is never corrected
    };
    for (const Case &c : cases) {
        int len[COLUMNS];
        for (int i = 0; i < COLUMNS; i++) len[i] = columns[i].width;
        len[c.column] = c.width;
        std::vector<WidthFix> fixes = correct_widths(len);
        EXPECT_EQ(c.kept, len[c.column]) << columns[c.column].name << " " << c.width;
        if (c.kept != c.width) {
            ASSERT_EQ(1u, fixes.size()) << columns[c.column].name;
            EXPECT_EQ(c.column, fixes[0].column);
            EXPECT_EQ(c.width, fixes[0].from);
            EXPECT_EQ(c.kept, fixes[0].to);
        } else {
            EXPECT_TRUE(fixes.empty()) << columns[c.column].name << " " << c.width;
        }
    }
}

// The widths are set for the machine name, then 15, 0 and 3, yet the fixes must come back as 0, 3,
// 15, JOB_COLUMNS: the order follows the column index, not the order of assignment.
TEST(ColumnWidths, FixesComeInColumnOrder) {
    int len[COLUMNS];
    for (int i = 0; i < COLUMNS; i++) len[i] = columns[i].width;
    len[JOB_COLUMNS] = 1;
    len[15] = 2;
    len[0] = 3;
    len[3] = 4;
    std::vector<WidthFix> fixes = correct_widths(len);
    ASSERT_EQ(4u, fixes.size());
    EXPECT_EQ(0, fixes[0].column);
    EXPECT_EQ(3, fixes[1].column);
    EXPECT_EQ(15, fixes[2].column);
    EXPECT_EQ(JOB_COLUMNS, fixes[3].column);
}

// The last case names ann in both lists and still admits her, because the exclude list counts only
// when the include list is empty.
TEST(UserLists, ANonEmptyIncludeListAdmitsOnlyItsNames) {
    using L = std::vector<std::string>;
    struct Case {
        L include, exclude;
        int admitted;
    } cases[] = {
        {{}, {}, 1},
        {{"ann"}, {}, 1},
        {{"bob"}, {}, 0},
        {{"bob"}, {"carl"}, 0},  // neither names ann: the include list decides
        {{}, {"ann"}, 0},
        {{}, {"bob"}, 1},
        {{"ann"}, {"ann"}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.admitted, xl_userInList("ann", c.include, c.exclude))
            << c.include.size() << " " << c.exclude.size();
}

// Takes the place of unix_group_members through xl_userInGroup's last parameter, so the results do
// not depend on the groups of the host.
std::vector<std::string> staff_members(const std::string &group) {
    if (group == "staff") return {"ann", "dave"};
    return {};
}

// With include {bob, Unix_Group} the lists refuse ann but admit the entry Unix_Group, so her
// membership of staff decides and gives 1. In the last case dave is excluded by name, but nothing
// excludes Unix_Group, so membership lets him in again.
TEST(UserLists, AGroupAdmitsTheMembersOfItsUnixGroupWhenTheListsAdmitUnixGroup) {
    using L = std::vector<std::string>;
    struct Case {
        const char *user, *group;
        L include, exclude;
        int admitted;
    } cases[] = {
        {"ann", "staff", {"ann"}, {}, 1},
        {"ann", "staff", {"bob"}, {}, 0},
        {"ann", "staff", {"bob", "Unix_Group"}, {}, 1},
        {"eve", "staff", {"Unix_Group"}, {}, 0},
        {"ann", "other", {"Unix_Group"}, {}, 0},
        // Excluding Unix_Group leaves only the lists.
        {"dave", "staff", {}, {"dave", "Unix_Group"}, 0},
        {"dave", "staff", {}, {"dave"}, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.admitted, xl_userInGroup(c.user, c.group, c.include, c.exclude, staff_members))
            << c.user << " " << c.group;
}

}  // namespace
