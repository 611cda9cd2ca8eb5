/*
 * Sets a table up with V0 alone, and switches which table the calling thread reads through a
 * thread-local pointer that scopes save and restore.
 */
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

namespace virtual_spaces_detail {

constinit thread_local VirtualSpaces *current = nullptr;

VirtualSpaces *process_table() {
    static VirtualSpaces table;
    current = &table;
    return &table;
}

}  // namespace virtual_spaces_detail

ThreadVirtualSpaces::ThreadVirtualSpaces(VirtualSpaces *table)
    : _before(virtual_spaces_detail::current) {
    virtual_spaces_detail::current = table;
}

// A null _before is put back as well; the thread's next lookup then finds the process's table.
ThreadVirtualSpaces::~ThreadVirtualSpaces() { virtual_spaces_detail::current = _before; }
