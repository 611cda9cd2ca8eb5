#include "util/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces()
    : times(0, 5), order(0, 5), free_slots(0, 5), current_index(0), last_index(0), count(1) {
    reset(0);
}

void VirtualSpaces::reset(long now) {
    times.resize(0);
    order.resize(0);
    free_slots.resize(0);
    times.insert(now);
    order.insert(0);
    current_index = 0;
    last_index = 0;
    count = 1;
}

namespace {

thread_local VirtualSpaces *thread_table = nullptr;

}  // namespace

VirtualSpaces *virtual_spaces() {
    if (thread_table != nullptr) return thread_table;
    static VirtualSpaces table;
    return &table;
}

ThreadVirtualSpaces::ThreadVirtualSpaces(VirtualSpaces *table) : _before(thread_table) {
    thread_table = table;
}

ThreadVirtualSpaces::~ThreadVirtualSpaces() { thread_table = _before; }
