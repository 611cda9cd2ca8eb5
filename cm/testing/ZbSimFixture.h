// Test helper: a simulator serving a description, the bridge configured
// to it, and a manager with a model to load.
#ifndef CM_ZBSIMFIXTURE_H
#define CM_ZBSIMFIXTURE_H

#include <memory>
#include <string>

#include "cm/zorbane/cmZbMachine.h"
#include "cm/zorbane/cmZbManager.h"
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
    cmZbBP *bp(const char *id) {
        auto f = model->bpHash.find(string(id));
        return f == model->bpHash.end() ? nullptr : f->value;
    }

    ZbSimProcess sim;
    cmZbManager manager;
    std::unique_ptr<cmZbMachine> model{new cmZbMachine()};
};

#endif
