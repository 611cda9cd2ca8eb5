// Test helper for the processor-affinity checks: a negotiator (which
// registers the affinity managers), hand-built machines with a CPU, MCM
// and core layout, extra virtual spaces with CPUs in use, and the reasons
// the checks stored for the machine.
#ifndef CM_AFFINITYTESTMACHINES_H
#define CM_AFFINITYTESTMACHINES_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cm/daemon/cm.h"
#include "cm/state/cmCpuManager.h"
#include "cm/state/cmMachine.h"
#include "cm/state/cmMcmManager.h"
#include "cm/state/cmPCoreManager.h"
#include "coremz/model/MzAdapter.h"
#include "coremz/model/StepScheduleResult.h"
#include "util/VirtualSpaces.h"

class AffinityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        virtual_spaces()->reset(0);
        negotiator = std::make_unique<cm>();
        StepScheduleResult::setupScheduleResult(nullptr);
    }
    void TearDown() override {
        StepScheduleResult::setupScheduleResult(nullptr);
        // The machines go before the negotiator, so the affinity managers it registered still
        // exist while the machines are destroyed.
        machines.clear();
        negotiator.reset();
        virtual_spaces()->reset(0);
    }

    // Sets one bit for each listed number. machine() passes its CPU count as the size, so its MCM
    // and core masks are all equally wide.
    static BitArray bits(const std::vector<int> &members, int size = 0) {
        BitArray b(size);
        for (int i : members) b.set(i);
        return b;
    }
    static std::string text(const BitArray &b) {
        string s;
        b.output_vector(s);
        return s.data();
    }
    // A machine of n CPUs with these MCMs and cores (CPU lists), support
    // type, SMT state and ConsumableCpus.
    cmMachine *machine(int n, const std::vector<std::vector<int>> &mcms,
                       const std::vector<std::vector<int>> &cores, int support, int smt,
                       bool consumable_cpus) {
        auto m = std::make_unique<cmMachine>("node1");
        m->rset_support_type = support;
        m->smt_state = smt;
        // Without consumable_cpus the resource is not added at all, which is different from having
        // it with an amount of 0.
        if (consumable_cpus) m->resources.add("ConsumableCpus", static_cast<uint64_t>(n));
        std::vector<BitArray> mb, cb;
        for (auto &l : mcms) mb.push_back(bits(l, n));
        for (auto &l : cores) cb.push_back(bits(l, n));
        m->setProcessorLayout(n, mb, cb);
        machines.push_back(std::move(m));
        StepScheduleResult::setupScheduleResult(nullptr);
        // Results are started afresh under the name each of these machines has, so reasons stored
        // before this call are dropped. A test with two machines has to read the first one's
        // reasons before making the second.
        StepScheduleResult::setupMachineScheduleResult(string("node1"));
        // m is empty after the move, so the pointer comes from the vector. It stays valid when
        // more machines are added, because growth moves the owners and not the machines, and it
        // ends with TearDown.
        return machines.back().get();
    }
    // Cores of width CPUs each over n CPUs: {0..w-1}, {w..2w-1}, ...
    static std::vector<std::vector<int>> even_groups(int n, int width) {
        std::vector<std::vector<int>> out;
        // A width of 0 would never advance the loop below, so it is raised to 1.
        if (width < 1) width = 1;
        for (int c = 0; c < n; c += width) {
            out.emplace_back();
            // The last group is cut off at n: five CPUs with width 2 give {0,1}, {2,3} and {4}.
            for (int i = c; i < c + width && i < n; i++) out.back().push_back(i);
        }
        return out;
    }
    static cmCpuManager *cpus(cmMachine *m) {
        // The cast gives null when the machine's manager is of another type. used_in dereferences
        // the result without a check, so it needs a machine that has this manager.
        return dynamic_cast<cmCpuManager *>(m->cpuManager());
    }
    static cmMcmManager *mcms(cmMachine *m) {
        return dynamic_cast<cmMcmManager *>(m->mcmManager());
    }
    static cmPCoreManager *cores(cmMachine *m) {
        return dynamic_cast<cmPCoreManager *>(m->pcoreManager());
    }
    // Spaces V0 .. V(n-1), the window from..n-1.
    static void spaces(int n, int from = 0) {
        VirtualSpaces *vs = virtual_spaces();
        vs->reset(0);
        // Starts at 1 because position 0 is there after the reset. spaces(3, 1) adds times 100 and
        // 200 with slots 1 and 2, sets the count to 3 and makes the window 1..2.
        for (int i = 1; i < n; i++) {
            vs->times.insert(i * 100);
            vs->order.insert(i);
        }
        vs->count = n;
        vs->current_index = from;
        vs->last_index = n - 1;
    }
    // Marks CPUs used in the space at a position.
    static void used_in(cmMachine *m, int position, const std::vector<int> &cpu_list) {
        // A position in time order is turned into its slot first, since the used-CPU arrays are
        // kept by slot.
        BitArray &b = cpus(m)->usedCpusBArray().slot(virtual_spaces()->slot(position));
        for (int i : cpu_list) b.set(i);
    }
    static std::vector<int> reason_codes() {
        std::vector<int> out;
        StepScheduleResult *r = StepScheduleResult::current();
        if (r == nullptr) return out;
        for (auto &e : r->machines["node1"].reasons) out.push_back(e.first);
        return out;
    }
    static std::string reason_texts() {
        std::string out;
        StepScheduleResult *r = StepScheduleResult::current();
        if (r == nullptr) return out;
        // Every text is followed by a bar, the last one too, so two reasons read as "a|b|".
        for (auto &e : r->machines["node1"].reasons) out += std::string(e.second.data()) + "|";
        return out;
    }
    static void clear_reasons() {
        StepScheduleResult::setupScheduleResult(nullptr);
        StepScheduleResult::setupMachineScheduleResult(string("node1"));
    }
    static std::vector<std::string> usage_texts(const std::vector<CpuUsage *> &u) {
        std::vector<std::string> out;
        for (CpuUsage *c : u) out.push_back(text(c->cpuBArray()));
        return out;
    }
    static std::vector<std::string> usage_texts(const std::vector<RSetUsagePair> &u) {
        std::vector<std::string> out;
        // A pair without CPU usage gives "-", so the texts keep the positions of the pairs.
        for (const RSetUsagePair &p : u) out.push_back(p.cpu ? text(p.cpu->cpuBArray()) : "-");
        return out;
    }
    static void release(std::vector<CpuUsage *> &u) {
        for (CpuUsage *c : u) c->rel_ref("test");
        // Emptying the list keeps a second release from giving the same references back again.
        u.clear();
    }
    static void release(std::vector<RSetUsagePair> &u) {
        for (RSetUsagePair &p : u) {
            if (p.cpu) p.cpu->rel_ref("test");
            if (p.adapter) p.adapter->rel_ref("test");
        }
        u.clear();
    }

    // Declared before the machines, so that it is also destroyed after them should TearDown not
    // have run.
    std::unique_ptr<cm> negotiator;
    std::vector<std::unique_ptr<cmMachine>> machines;
};

#endif
