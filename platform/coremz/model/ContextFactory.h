// Creates empty objects by type number. Every daemon registers the
// allocators of its own classes at start-up, so that decoding builds the
// daemon's subclasses; the core classes come registered.
#ifndef COREMZ_CONTEXTFACTORY_H
#define COREMZ_CONTEXTFACTORY_H

#include <map>
#include <mutex>

class Context;

class ContextFactory {
  public:
    typedef Context *(*Allocator)();

    ContextFactory();
    // Registers (or replaces) the allocator of a type; returns 1, or 0 for
    // a null allocator.
    int add_context_allocator(int type, Allocator createNew);
    // A new empty object of the type (reference count 0), or null when no
    // allocator is registered for it.
    Context *allocate(int type);
    bool knows(int type);

  private:
    std::mutex lock;
    std::map<int, Allocator> allocators;
};

// The process's factory.
ContextFactory *context_factory();

#endif
