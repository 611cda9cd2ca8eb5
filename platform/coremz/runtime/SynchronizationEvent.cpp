/*
 * Defines the destructor out of line, anchoring the class's vtable here.
 */
#include "coremz/runtime/SynchronizationEvent.h"

SynchronizationEvent::~SynchronizationEvent() = default;
