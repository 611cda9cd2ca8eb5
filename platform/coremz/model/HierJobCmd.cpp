/*
 * Gives a step command its factory hook, its setter for the secondary list and its fields as
 * visitors see them.
 */
#include "coremz/model/HierJobCmd.h"

HierJobCmd *(*HierJobCmd::_allocFcn)() = nullptr;

Context *HierJobCmd::allocate() { return _allocFcn ? _allocFcn() : new HierJobCmd(); }

HierJobCmd::~HierJobCmd() {}

void HierJobCmd::secondary(const Vector<string> *list) {
    // Cleared before the null test, so a null list leaves no old names behind.
    _secondary.clear();
    if (!list) return;
    for (int i = 0; i < list->size(); i++) _secondary.insert((*list)[i]);
}

void HierJobCmd::describe(FieldVisitor &v) {
    v.field(MZ_HierJobCmdStepId, stepId);
    v.field(MZ_HierJobCmdCommand, command);
    v.field(MZ_HierJobCmdDispatchTime, dispatchTime);
    v.field(MZ_HierJobCmdSecondary, _secondary);
}
