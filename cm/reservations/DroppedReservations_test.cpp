// What the negotiator remembers of a dropped reservation, and which copies
// of it count as stale.
#include "cm/reservations/DroppedReservations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coremz/model/Reservation.h"

namespace {

const int64_t NOW = 1800000000;

struct Copy {
    std::string id;
    int64_t created;
    int count;
    int type = Reservation::ONE_TIME;
    int64_t start = NOW + 3600;
    int duration = 600;
    int64_t expiration = -1;
};

std::unique_ptr<Reservation> make(const Copy &c) {
    std::unique_ptr<Reservation> r(new Reservation());
    r->id = c.id.c_str();
    r->creation_time = c.created;
    r->update_count = c.count;
    r->reservation_type = c.type;
    r->start_time = c.start;
    r->duration = c.duration;
    r->expiration = c.expiration;
    return r;
}

TEST(DroppedReservationsTest, OnlyACopyOfTheDroppedReservationWithNoNewerUpdateIsStale) {
    DroppedReservations dropped;
    dropped.remember(*make({"s0.1.r", 100, 4}), NOW);
    const struct {
        Copy copy;
        int64_t at;
        bool stale;
    } cases[] = {
        {{"s0.1.r", 100, 4}, NOW, true},          // the count it had
        {{"s0.1.r", 100, 2}, NOW + 60, true},     // an older copy
        {{"s0.1.r", 100, 5}, NOW, false},         // a newer update
        {{"s0.1.r", 101, 4}, NOW, false},         // another reservation of that id
        {{"s0.2.r", 100, 4}, NOW, false},         // never dropped
        {{"s0.1.r", 100, 4}, NOW + 4200, false},  // past its end: forgotten
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.stale, dropped.isStale(*make(c.copy), c.at))
            << c.copy.id << " created " << c.copy.created << " count " << c.copy.count << " at +"
            << c.at - NOW;
    EXPECT_EQ(0u, dropped.size());
}

TEST(DroppedReservationsTest, ADropIsKeptUntilItsReservationWouldEndADayAtMost) {
    DroppedReservations dropped;
    // Over already: nothing to keep.
    dropped.remember(*make({"s0.1.r", 100, 1, Reservation::ONE_TIME, NOW - 700}), NOW);
    EXPECT_EQ(0u, dropped.size());
    // A series without expiration, and one expiring in an hour.
    dropped.remember(*make({"s0.2.r", 100, 1, Reservation::RECURRING}), NOW);
    dropped.remember(*make({"s0.3.r", 100, 1, Reservation::RECURRING, NOW, 600, NOW + 3600}), NOW);
    EXPECT_TRUE(dropped.isStale(*make({"s0.3.r", 100, 1}), NOW + 3599));
    EXPECT_FALSE(dropped.isStale(*make({"s0.3.r", 100, 1}), NOW + 3600));
    const int64_t day = DroppedReservations::KEEP_SECONDS;
    EXPECT_TRUE(dropped.isStale(*make({"s0.2.r", 100, 1}), NOW + day - 1));
    EXPECT_FALSE(dropped.isStale(*make({"s0.2.r", 100, 1}), NOW + day));
    EXPECT_EQ(0u, dropped.size());
}

TEST(DroppedReservationsTest, ALaterDropOfTheSameIdKeepsItsOwnTime) {
    DroppedReservations dropped;
    // Dropped, restored from a newer copy, and dropped again later.
    dropped.remember(*make({"s0.1.r", 100, 1, Reservation::ONE_TIME, NOW, 600}), NOW - 300);
    dropped.remember(*make({"s0.1.r", 100, 6, Reservation::ONE_TIME, NOW, 7200}), NOW);
    // The first drop's time has come; the second's has not.
    EXPECT_TRUE(dropped.isStale(*make({"s0.1.r", 100, 6}), NOW + 900));
    EXPECT_FALSE(dropped.isStale(*make({"s0.1.r", 100, 7}), NOW + 900));
    EXPECT_FALSE(dropped.isStale(*make({"s0.1.r", 100, 6}), NOW + 7200));
}

}  // namespace
