// The schedd's machine-status association lists through a stream, in both
// forms, with the schedd's machine class installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "coremz/wire/AttributedList.h"
#include "coremz/model/MzMachine.h"
#include "coremz/wire/MzStream.h"
#include "coremz/model/Status.h"
#include "schedd/daemon/QdDaemon.h"
#include "schedd/records/ScheddMachine.h"

namespace {

typedef AttributedList<MzMachine, Status> MachineStatusList;
typedef AttributedSet<MzMachine, Status> MachineStatusSet;

// Owns the encoded bytes between the writing and the reading stream, so they are freed on each
// return from send, a failed encoding included.
struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

// Encodes one list and decodes the bytes into another within the same process; fast picks the
// compact form on both sides. A failed encoding gives -1, which keeps it apart from the 0 that the
// tests expect of a refused decoding.
template <class L>
int send(L &from, L &into, int mode, bool fast) {
    Wire w;
    {
        // The writing stream lives in its own block, so it is gone before the reading stream opens
        // on the same datum.
        MzStream out(&w.block, 0);
        out.list_merge_mode = mode;
        if (!(fast ? from.routeFastPath(out) : Element::route_encode(out, &from)) ||
            !out.endofrecord(1))
            return -1;
    }
    MzStream in(&w.block, 1);
    if (fast) return into.routeFastPath(in);
    Element *target = &into;
    return Element::route_decode(in, target);
}

// name -> (machine, status state) of every association.
template <class L>
std::map<std::string, std::pair<MzMachine *, int>> contents(L &l) {
    std::map<std::string, std::pair<MzMachine *, int>> out;
    UiLink<typename L::AttributedAssociation> *cur = nullptr;
    for (int i = 0; i < l.count(); i++) {
        auto *a = l._associations.next(cur);
        // Keyed by name, so two associations of one machine would collapse into one entry; the
        // size checks below count distinct names.
        out[a->_object->name().data()] = {a->_object, a->_attribute->state_code};
    }
    return out;
}

// Puts two ScheddMachines into the process-wide machine table for each test and takes them out
// again, so that one test's machines are not found by the next.
class AssociationListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *n : {"node1", "node2"}) {
            MzMachine *m = new ScheddMachine(n);
            ASSERT_EQ(1, Machine::add_machine(m));
            // Recorded after the table has accepted the machine, so TearDown removes just what was
            // really added.
            known[n] = m;
        }
    }
    void TearDown() override {
        for (auto &k : known) Machine::remove_machine(k.second);
    }
    // A sender's list: node1 running, node2 completed, and a machine the
    // receiving process does not know.
    template <class L>
    void fill(L &l, MzMachine *stranger) {
        l.add(*known["node1"])->_attribute->state(Status::RUNNING);
        l.add(*known["node2"])->_attribute->state(Status::COMPLETED);
        if (stranger) l.add(*stranger)->_attribute->state(Status::PENDING);
    }

    // As a member it is built before SetUp makes the machines and still exists when TearDown
    // removes them.
    QdDaemon daemon;  // the schedd's machine class
    std::map<std::string, MzMachine *> known;
};

TEST_F(AssociationListTest, KnownMachinesAreAttachedWithTheirStatusInBothForms) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "compact" : "standard");
        // Fresh lists for each form: both give up their machine references at the end of the pass,
        // which is why the count of 3 below holds the second time too.
        MachineStatusList sender, receiver;
        sender._locate_by_key = 1;
        receiver._locate_by_key = 1;
        fill(sender, nullptr);
        ASSERT_EQ(1, send(sender, receiver, 0, fast));
        auto got = contents(receiver);
        ASSERT_EQ(2u, got.size());
        EXPECT_EQ(known["node1"], got["node1"].first);
        EXPECT_EQ(Status::RUNNING, got["node1"].second);
        EXPECT_EQ(known["node2"], got["node2"].first);
        EXPECT_EQ(Status::COMPLETED, got["node2"].second);
        // The table's reference, the sender's and the receiver's.
        EXPECT_EQ(3, known["node1"]->display_ref());

        // An update in place: the same machines, the new states.
        UiLink<MachineStatusList::AttributedAssociation> *cur = nullptr;
        // A null cursor yields the first association, which is node1 because fill adds it first.
        sender._associations.next(cur)->_attribute->state(Status::COMPLETED);
        // Mode 1 merges into what the receiver already has: the count stays 2 while node1 goes
        // from RUNNING to COMPLETED.
        ASSERT_EQ(1, send(sender, receiver, 1, fast));
        EXPECT_EQ(2, receiver.count());
        EXPECT_EQ(Status::COMPLETED, contents(receiver)["node1"].second);
    }
}

TEST_F(AssociationListTest, UnknownMachineFailsWithTheLookupFlagAndIsMadeAsTheScheddsOwnWithout) {
    for (bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "compact" : "standard");
        MzMachine *stranger = new MzMachine("far.away");
        // The test's own reference keeps the stranger alive after the sender's set is destroyed,
        // so its address can still be compared and it is given back at the end. It is not added to
        // the machine table, so a look-up by name does not find it.
        stranger->get_ref("test");
        {
            MachineStatusSet sender, receiver;
            fill(sender, stranger);
            sender._locate_by_key = 1;
            EXPECT_EQ(0, send(sender, receiver, 0, fast));
            EXPECT_EQ(nullptr, Machine::find_machine("far.away"));

            // A fresh set, so that whatever the refused decoding left in the first receiver cannot
            // count toward the three expected entries.
            MachineStatusSet second;
            // Between the two sends the sender's flag is all that changes, and both receivers keep
            // their default, so it is the sender's value that decides whether an unknown machine
            // is refused or made.
            sender._locate_by_key = 0;
            ASSERT_EQ(1, send(sender, second, 0, fast));
            auto got = contents(second);
            ASSERT_EQ(3u, got.size());
            // The sender's object is a plain MzMachine; the cast proves that the receiving side
            // built its own object of the schedd's class from what came through the stream.
            EXPECT_NE(nullptr, dynamic_cast<ScheddMachine *>(got["far.away"].first));
            EXPECT_NE(stranger, got["far.away"].first);
            EXPECT_EQ(Status::PENDING, got["far.away"].second);
            EXPECT_EQ(known["node2"], got["node2"].first);
            // Made for the list only: the machine table does not learn it.
            EXPECT_EQ(nullptr, Machine::find_machine("far.away"));
        }
        stranger->rel_ref("test");
    }
}

}  // namespace
