/*
 * Ties links to their master through one shared anchor, whose pointer unlink() clears under the
 * mutex that with() holds while its action runs.
 */
#include "master/settings/MasterContext.h"

#include "coremz/frame/NetProcess.h"

bool MasterLink::with(const std::function<void(MasterContext &)> &act) const {
    if (!_anchor) return false;
    std::lock_guard<std::recursive_mutex> hold(_anchor->mutex);
    if (!_anchor->master) return false;
    act(*_anchor->master);
    return true;
}

MasterContext::MasterContext() {
    _link._anchor = std::make_shared<MasterLink::Anchor>();
    _link._anchor->master = this;
}

MasterContext::~MasterContext() { unlink(); }

MasterLink MasterContext::link() const { return _link; }

void MasterContext::unlink() {
    std::lock_guard<std::recursive_mutex> hold(_link._anchor->mutex);
    _link._anchor->master = nullptr;
}

// The void pointer must have been made from a NetProcess pointer; only from that type can the
// dynamic_cast find the MasterContext side of the object.
MasterContext *MasterContext::of(void *driverArgument) {
    // A listener's driver argument is the process that listens.
    return driverArgument ? dynamic_cast<MasterContext *>(static_cast<NetProcess *>(driverArgument))
                          : nullptr;
}
