// gtest before the X headers: they define macros such as None and Bool.
#include <gtest/gtest.h>

#include "miroz_monitor/util.h"

#include <cstdlib>
#include <cstring>

namespace {

// The DGT rows pin the sign rule: with client 1, "-1" passes at position 0, while "-" at position
// 2 and "1-" at position 0 are refused. The NAME rows do the same for a leading digit: with client
// 1, "1a" is refused at 0 but accepted at 4.
TEST(InputFilters, EachFilterRefusesWhatItDoesNotTake) {
    struct Case {
        InputFilter filter;
        long client;
        long start;
        const char *inserted;
        bool accepted;
    } cases[] = {
        {DGT, 0, 0, "123", true},
        {DGT, 0, 0, "-1", false},
        {DGT, 1, 0, "-1", true},
        {DGT, 1, 0, "+", true},
        {DGT, 1, 2, "-", false},
        {DGT, 1, 0, "1-", false},
        {DGT, 0, 3, "", true},  // a deletion
        {NAME, 0, 0, "a_1", true},
        {NAME, 0, 0, "1a", true},
        {NAME, 1, 0, "1a", false},
        {NAME, 1, 4, "1a", true},
        {NAME, 0, 0, "a-b", false},
        {DGT_LIST, 0, 0, "1, 2 3", true},
        {DGT_LIST, 0, 0, "1;2", false},
        {DGT_UNIT, 0, 0, "12 kb", true},
        {DGT_UNIT, 0, 0, "12 KB", false},
        {DGT_UNIT, 0, 0, "3x", false},
        {DGT_MAX, 0, 0, "max", true},
        {DGT_MAX, 0, 0, "MAX12", true},
        {DGT_MAX, 0, 0, "min", false},
        {DGT_X, 0, 0, "2x2X4", true},
        {DGT_X, 0, 0, "2*2", false},
        {ONE_TWO_THREE, 0, 0, "2", true},
        {ONE_TWO_THREE, 0, 0, "4", false},
        {ONE_TWO_THREE, 0, 0, "1 3", true},
        {ONE_TWO_THREE, 0, 0, "1 4", false},
        {ONE_TWO_THREE, 0, 1, "1", false},
        {ASCII, 0, 0, "plain text", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.accepted, filter_accepts(c.filter, c.client, c.start, c.inserted))
            << c.filter << " " << c.client << " " << c.start << " '" << c.inserted << "'";
}

TEST(UnitText, TheUnitIsSplitOffOrRefused) {
    struct Case {
        const char *text;
        const char *unit;  // null: invalid
        const char *left;  // the text after the call
    } cases[] = {
        {"12", " ", "12"},           {"12 kb", "kb", "12"},     {"  5w", "w", "  5"},
        {"7 gw ", "gw", "7"},        {"3 kx", nullptr, "3 kx"}, {"3 q", nullptr, "3 q"},
        {"3 kbx", nullptr, "3 kbx"}, {"3 KB", nullptr, "3 KB"}, {"3 b", "b", "3"},
    };
    for (const Case &c : cases) {
        // get_unit_value cuts the text in place, so it needs a writable copy; a string literal
        // must not be written to.
        char *text = strdup(c.text);
        char *unit = get_unit_value(text);
        if (c.unit == nullptr) {
            EXPECT_EQ(nullptr, unit) << c.text;
        } else {
            ASSERT_NE(nullptr, unit) << c.text;
            EXPECT_STREQ(c.unit, unit) << c.text;
            EXPECT_STREQ(c.left, text) << c.text;
        }
        // For the refused texts unit is null, which free accepts.
        free(unit);
        free(text);
    }
    char *n = get_int_value("128mb");
    EXPECT_STREQ("128", n);
    free(n);
}

TEST(GrowingArrays, TheNewElementsAndTheSpareAreZero) {
    int capacity = 0;
    // A missing array does not use grow: capacity 0 is raised to 1 and the spare is added, so two
    // ints exist and a[1] may be written.
    int *a = static_cast<int *>(gui_list_realloc(nullptr, 0, &capacity, 10, sizeof(int)));
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(1, capacity);
    a[0] = 7;
    // The 9 proves that the zero found here later comes from the second call and not from the
    // first allocation.
    a[1] = 9;  // the spare element
    a = static_cast<int *>(gui_list_realloc(a, 1, &capacity, 10, sizeof(int)));
    EXPECT_EQ(11, capacity);
    EXPECT_EQ(7, a[0]);
    // Capacity 1 plus grow 10 gives 11, and the spare makes 12 elements, so index 11 is valid.
    // Index 0 lies before first_new and keeps its 7.
    for (int i = 1; i <= 11; i++) EXPECT_EQ(0, a[i]) << i;
    free(a);
}

TEST(StringLists, AListStaysNullEndedAsItGrows) {
    char **list = nullptr;
    for (int i = 0; i < 12; i++) {
        // The list takes over the strdup copy, which free_strings releases; the temporary made by
        // to_string is gone after this statement.
        add_string(&list, strdup(std::to_string(i).c_str()));
        // The whole list is read again after each append, since growing may move the array and
        // must carry the earlier pointers along.
        for (int j = 0; j <= i; j++) EXPECT_STREQ(std::to_string(j).c_str(), list[j]);
        EXPECT_EQ(nullptr, list[i + 1]) << i;
    }
    free_strings(list);
    // A new list starts from a null pointer.
    char **other = nullptr;
    add_string(&other, strdup("x"));
    EXPECT_STREQ("x", other[0]);
    EXPECT_EQ(nullptr, other[1]);
    free_strings(other);
}

}  // namespace
