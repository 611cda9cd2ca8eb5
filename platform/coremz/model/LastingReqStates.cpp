/*
 * Deep-copies an optional requirement list held on the heap, so no two objects share one.
 */
#include "coremz/model/LastingReqStates.h"

#include "coremz/model/MzResource.h"

LastingReqStates::LastingReqStates(const LastingReqStates &o)
    : _list(o._list ? new ResourceReqList(*o._list) : nullptr) {}

LastingReqStates &LastingReqStates::operator=(const LastingReqStates &o) {
    if (this == &o) return *this;
    if (o._list)
        keep(*o._list);
    else {
        delete _list;
        // Without the null, a later keep() would assign into freed memory.
        _list = nullptr;
    }
    return *this;
}

LastingReqStates::~LastingReqStates() { delete _list; }

void LastingReqStates::keep(const ResourceReqList &reqs) {
    // Assigning in place keeps pointers handed out by list() valid.
    if (_list)
        *_list = reqs;
    else
        _list = new ResourceReqList(reqs);
}
