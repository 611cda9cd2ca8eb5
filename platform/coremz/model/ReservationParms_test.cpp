// How the reservation requests show their lists in the negotiator's log:
// every entry, in order, joined by commas, and nothing for an empty list.
#include "coremz/model/ReservationParms.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "coremz/model/ChangeReservationParms.h"
#include "coremz/model/RemoveReservationParms.h"

namespace {

// Appends in the order given, which the expected texts below rely on.
void fill(Vector<string> &list, std::initializer_list<const char *> names) {
    for (const char *n : names) list.insert(string(n));
}

// Fills some lists of each request and leaves others empty, then looks for each list's piece of
// the log line rather than comparing the whole line, so other fields may change freely.
TEST(ReservationParmsText, EachRequestShowsItsListsJoinedByCommas) {
    MzMakeReservationParms make;
    fill(make.node_list, {"n1", "n2", "n3"});
    fill(make.groups, {"physics"});
    MzChangeReservationParms change;
    fill(change.node_list, {"n4"});
    fill(change.user_list, {"ann", "bob"});
    MzRemoveReservationParms remove;
    fill(remove.ids, {"h.1.r", "h.2.r"});
    fill(remove.hosts, {"n5", "n6", "n7"});
    fill(remove.base_partitions, {"R00"});

    struct Case {
        const char *what;
        // A std::string copy, because the text printData returns is a temporary that ends with the
        // initialiser.
        std::string shown;
        std::vector<const char *> parts;
    };
    // The space closing each part marks the end of the field: "node_list=n1,n2,n3 " would not
    // match a list with a fourth entry, and "users= " matches only an empty one.
    const Case cases[] = {
        {"make", make.printData().data(), {"node_list=n1,n2,n3 ", "users= ", "groups=physics "}},
        {"change",
         change.printData().data(),
         {"node_list=n4 ", "user_list=ann,bob ", "group_list= "}},
        {"remove",
         remove.printData().data(),
         {"reservation_ids=h.1.r,h.2.r ", "users= ", "groups= ", "hosts=n5,n6,n7 ",
          "base_partitions=R00 "}},
    };
    for (const Case &c : cases)
        for (const char *part : c.parts)
            EXPECT_NE(std::string::npos, c.shown.find(part)) << c.what << ": " << c.shown;
}

TEST(ReservationParmsText, AListIsItsEntriesInOrderWithCommasBetween) {
    struct Case {
        std::initializer_list<const char *> names;
        const char *text;
    };
    // The last case has an empty first entry, which must still be followed by its comma.
    const Case cases[] = {{{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a,b,c"}, {{"", "b"}, ",b"}};
    for (const Case &c : cases) {
        Vector<string> list(0, 5);
        fill(list, c.names);
        EXPECT_STREQ(c.text, reservation_list_text(list).data());
    }
}

}  // namespace
