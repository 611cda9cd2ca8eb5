// The machine-status lists a command decodes: both wire forms for peers
// that know the locate setting (version 100) and peers that do not (99),
// and the cluster attributes made through the allocator a command
// registers, whose machine sets look machines up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/CmdFrontEnd.h"
#include "coremz/model/ContextFactory.h"
#include "coremz/model/MzClusterAttribute.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/runtime/Thread.h"
#include "coremz/wire/AttributedList.h"

namespace {

typedef AttributedList<MzMachine, Status> MachineStatusList;

struct Wire {
    datum block{nullptr, 0};
    ~Wire() { std::free(block.dptr); }
};

class MachineStatusListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        live_at_start = Context::live_objects();
        for (const char *n : {"n1.example", "n2.example"}) {
            MzMachine *m = new MzMachine(n);
            Machine::add_machine(m);
            known.push_back(m);
        }
        peer = new Machine("peer.example");
        peer->get_ref("test");
        record = Thread::origin_thread->current();
        ASSERT_NE(nullptr, record);
    }
    void TearDown() override {
        record->current_machine = nullptr;
        peer->rel_ref("test");
        for (MzMachine *m : known) Machine::remove_machine(m);
        EXPECT_EQ(live_at_start, Context::live_objects());
    }
    void fill(MachineStatusList &l) {
        l.add(*known[0])->_attribute->state(Status::RUNNING);
        l.add(*known[1])->_attribute->state(Status::PENDING);
    }
    static std::vector<std::string> contents(MachineStatusList &l) {
        std::vector<std::string> out;
        UiLink<MachineStatusList::AttributedAssociation> *cur = nullptr;
        for (int i = 0; i < l.count(); i++) {
            auto *a = l._associations.next(cur);
            out.push_back(std::string(a->_object->name().data()) + ":" +
                          a->_attribute->stateName());
        }
        return out;
    }
    // Sends from through the form to a peer of version (-1: no peer) and
    // reads it into into as the same peer; the bytes sent, or -1.
    int send(MachineStatusList &from, MachineStatusList &into, bool fast, int version) {
        if (version >= 0) {
            peer->setLastKnownVersion(version);
            record->current_machine = peer;
        }
        Wire w;
        int ok;
        {
            MzStream out(&w.block, 0);
            ok = (fast ? from.routeFastPath(out) : Element::route_encode(out, &from)) &&
                 out.endofrecord(1);
        }
        if (ok) {
            MzStream in(&w.block, 1);
            Element *target = &into;
            ok = fast ? into.routeFastPath(in) : Element::route_decode(in, target);
        }
        record->current_machine = nullptr;
        return ok ? w.block.dsize : -1;
    }

    int live_at_start = 0;
    std::vector<MzMachine *> known;
    Machine *peer = nullptr;
    Thread *record = nullptr;
};

TEST_F(MachineStatusListTest, BothFormsRoundTripForOldAndNewPeers) {
    const std::vector<std::string> expected{"n1.example:RUNNING", "n2.example:PENDING"};
    for (bool fast : {false, true}) {
        int bytes[2];
        const int versions[2] = {99, 100};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(testing::Message() << (fast ? "compact" : "tagged") << " " << versions[i]);
            MachineStatusList sent, got;
            fill(sent);
            // The receiver looks the machines up.
            got._locate_by_key = 1;
            bytes[i] = send(sent, got, fast, versions[i]);
            ASSERT_GT(bytes[i], 0);
            EXPECT_EQ(expected, contents(got));
            // The machines are the process's own, not copies.
            UiLink<MachineStatusList::AttributedAssociation> *cur = nullptr;
            EXPECT_EQ(known[0], got._associations.next(cur)->_object);
            // An old peer's list carries no locate flag: the receiver keeps
            // its own. A newer one carries the sender's setting (0 here).
            EXPECT_EQ(versions[i] == 99 ? 1 : 0, got._locate_by_key);
        }
        // The newer peer gets the locate setting as well.
        EXPECT_GT(bytes[1], bytes[0]) << (fast ? "compact" : "tagged");
    }
}

TEST_F(MachineStatusListTest, AListCutShortFailsInBothForms) {
    MachineStatusList sent;
    fill(sent);
    for (bool fast : {false, true}) {
        Wire w;
        {
            MzStream out(&w.block, 0);
            ASSERT_TRUE(fast ? sent.routeFastPath(out) : Element::route_encode(out, &sent));
            ASSERT_TRUE(out.endofrecord(1));
        }
        for (int len = 4; len < w.block.dsize; len += 4) {
            datum cut{static_cast<char *>(std::malloc(size_t(w.block.dsize))), len};
            std::memcpy(cut.dptr, w.block.dptr, size_t(len));
            {
                MachineStatusList got;
                got._locate_by_key = 1;
                MzStream in(&cut, 1);
                Element *target = &got;
                int ok = fast ? got.routeFastPath(in) : Element::route_decode(in, target);
                EXPECT_FALSE(ok) << (fast ? "compact " : "tagged ") << len;
            }
            std::free(cut.dptr);
        }
    }
}

TEST_F(MachineStatusListTest, ClusterAttributesComeFromTheRegisteredAllocator) {
    CmdFrontEnd::registerAllocators();
    Context *made = context_factory()->allocate(MZ_ClusterAttribute);
    MzClusterAttribute *a = dynamic_cast<MzClusterAttribute *>(made);
    ASSERT_NE(nullptr, a);
    a->get_ref("test");
    Element *flag = a->machines.fetch(MZ_AttributedListLocate);
    ASSERT_NE(nullptr, flag);
    int v = 0;
    EXPECT_TRUE(flag->to_int(v));
    EXPECT_EQ(1, v);
    flag->deallocate();
    a->rel_ref("test");
}

}  // namespace
