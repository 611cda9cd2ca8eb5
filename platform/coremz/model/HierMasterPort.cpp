/*
 * Builds the payload that tells where a parallel step's master listens, through a replaceable
 * factory hook, and describes its fields.
 */
#include "coremz/model/HierMasterPort.h"

HierMasterPort *(*HierMasterPort::_allocFcn)() = nullptr;

Context *HierMasterPort::allocate() { return _allocFcn ? _allocFcn() : new HierMasterPort(); }

HierMasterPort::~HierMasterPort() {}

void HierMasterPort::describe(FieldVisitor &v) {
    v.field(MZ_HierMasterPortStepId, stepId);
    v.field(MZ_HierMasterPortPort, port);
    v.field(MZ_HierMasterPortHost, masterHost);
}
