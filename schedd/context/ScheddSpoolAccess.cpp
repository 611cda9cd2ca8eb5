/*
 * Holds one process-wide spool pointer, null until set; replacing it frees nothing.
 */
#include "schedd/context/ScheddSpoolAccess.h"

namespace {
ScheddSpoolAccess *current_spool = nullptr;
}

ScheddSpoolAccess *ScheddSpoolAccess::current() { return current_spool; }

void ScheddSpoolAccess::setCurrent(ScheddSpoolAccess *spool) { current_spool = spool; }
