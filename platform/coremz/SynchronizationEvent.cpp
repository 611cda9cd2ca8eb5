/*
 * Defines the destructor out of line, with the default member-wise cleanup.
 */
#include "coremz/SynchronizationEvent.h"

SynchronizationEvent::~SynchronizationEvent() = default;
