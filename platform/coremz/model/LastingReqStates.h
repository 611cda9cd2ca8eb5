// The requirement states a placement check left on a node or a task: a
// copy of the requirement list the check resolved, kept on the record so
// that the split of a step between clusters can carry one node's states
// over to another. Not routed and not part of what the record says; empty
// until a check keeps one.
#ifndef COREMZ_LASTINGREQSTATES_H
#define COREMZ_LASTINGREQSTATES_H

class ResourceReqList;

class LastingReqStates {
  public:
    LastingReqStates() = default;
    LastingReqStates(const LastingReqStates &o);
    LastingReqStates &operator=(const LastingReqStates &o);
    ~LastingReqStates();

    // The list kept, or null.
    ResourceReqList *list() const { return _list; }
    // Keeps a copy of reqs, states included (the one kept before goes).
    void keep(const ResourceReqList &reqs);

  private:
    ResourceReqList *_list = nullptr;
};

#endif
