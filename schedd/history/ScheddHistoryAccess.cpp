/*
 * Keeps one unowned pointer to the current history object, null until setCurrent is called.
 */
#include "schedd/history/ScheddHistoryAccess.h"

namespace {
ScheddHistoryAccess *current_history = nullptr;
}

ScheddHistoryAccess *ScheddHistoryAccess::current() { return current_history; }

void ScheddHistoryAccess::setCurrent(ScheddHistoryAccess *history) { current_history = history; }
