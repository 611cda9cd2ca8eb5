// Test helper: a simulator serving a description, the bridge configured
// to it, and a manager with a model to load; for the placement and
// reservation tests, the machine loaded with its partitions; a partition
// the test holds, and the base partitions a partition names.
#ifndef CM_ZBSIMFIXTURE_H
#define CM_ZBSIMFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
#include "cm/zorbane/cmZbPartition.h"
#include "cm/zorbane/cmZbPartitionManager.h"
#include "cm/zorbane/cmZbPlacement.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "util/VirtualSpaces.h"
#include "zbridge/ZbSimMachine.h"
#include "zbridge/ZbSimProcess.h"

struct cmZbTestMachine {
    explicit cmZbTestMachine(const std::string &description) : sim(description) {
        ZbManager::configure(true, ZbSimProcess::library().c_str(), sim.config().c_str());
        ZbManager::setZbActive(false);
    }
    ~cmZbTestMachine() {
        ZbManager::setZbActive(false);
        ZbManager::configure(false, "", "");
    }
    int load(int mode = 1) { return manager.loadResources(model.get(), mode); }
    // The model loaded, the bridge active and its partitions read into pm,
    // the virtual spaces cleared and partitions of any size placed (a fatal
    // failure when the model does not load: call under
    // ASSERT_NO_FATAL_FAILURE).
    void startPartitions(cmZbPartitionManager &pm) {
        ASSERT_TRUE(sim.ok());
        ASSERT_EQ(0, load());
        ZbManager::setZbActive(true);
        {
            MZ_WRITE_HOLD(h, pm.lock, "zb_part_manager.lock");
            pm.loadPartitions();
        }
        virtual_spaces()->reset(0);
        cmZbPlacement::min_partition_size = 0;
    }
    cmZbBP *bp(const char *id) {
        auto f = model->bpHash.find(string(id));
        return f == model->bpHash.end() ? nullptr : f->value;
    }

    ZbSimProcess sim;
    cmZbManager manager;
    std::unique_ptr<cmZbMachine> model{new cmZbMachine()};
};

// A partition of m held by the test for as long as it lives.
struct cmZbHeldPartition {
    explicit cmZbHeldPartition(cmZbMachine *m, const char *id = "") : p(new cmZbPartition(m)) {
        p->id = id;
        p->get_ref(nullptr);
    }
    ~cmZbHeldPartition() { p->rel_ref(nullptr); }
    cmZbHeldPartition(const cmZbHeldPartition &) = delete;
    cmZbHeldPartition &operator=(const cmZbHeldPartition &) = delete;
    cmZbPartition *operator->() { return p; }
    cmZbPartition *p;
};

// The names of p's base partitions, in order (none for a null p).
inline std::vector<std::string> bps_of(const ZbPartition *p) {
    std::vector<std::string> out;
    for (int i = 0; p != nullptr && i < p->base_partitions.size(); i++)
        out.push_back(p->base_partitions[i].data());
    return out;
}

#endif
