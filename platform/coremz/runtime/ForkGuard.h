// A process-wide mutex held across every fork(): a child forked while
// another thread holds it would otherwise inherit it held, and its first
// use would wait for ever. Made once, at the mutex's side:
//
//     std::mutex g_mu;
//     ForkGuard<g_mu> g_forkGuard;
#ifndef COREMZ_FORKGUARD_H
#define COREMZ_FORKGUARD_H

#include <pthread.h>

#include <mutex>

template <std::mutex &Mu>
struct ForkGuard {
    ForkGuard() { pthread_atfork(take, give, give); }
    static void take() { Mu.lock(); }
    static void give() { Mu.unlock(); }
};

#endif
