/*
 * Holds one process-wide registry pointer, null until set; setting it frees nothing.
 */
#include "schedd/context/ScheddRegistry.h"

namespace {
ScheddRegistry *current_registry = nullptr;
}

ScheddRegistry *ScheddRegistry::current() { return current_registry; }

void ScheddRegistry::setCurrent(ScheddRegistry *registry) { current_registry = registry; }
