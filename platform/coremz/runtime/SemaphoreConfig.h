// The process-wide configuration lock: transactions and worker threads hold
// it shared, configuration and reconfiguration hold it exclusively. Its
// trace lines have a form of their own.
#ifndef COREMZ_SEMAPHORECONFIG_H
#define COREMZ_SEMAPHORECONFIG_H

#include "coremz/runtime/Semaphore.h"

class SemaphoreConfig : public Semaphore {
  public:
    SemaphoreConfig();
    virtual ~SemaphoreConfig();

    // p(), pr() and v() with the configuration lock's trace lines; caller is
    // the full signature of the calling function.
    int write_lock(const char *caller);
    int read_lock(const char *caller);
    int unlock(const char *caller);

    // The lock of the process object, when one is installed. Interval timers
    // run their actions holding it shared.
    static SemaphoreConfig *process_lock();
    static void set_process_lock(SemaphoreConfig *lock);
};

#define MZ_CONFIG_WRITE_LOCK(cfg) (cfg).write_lock(__PRETTY_FUNCTION__)
#define MZ_CONFIG_READ_LOCK(cfg) (cfg).read_lock(__PRETTY_FUNCTION__)
#define MZ_CONFIG_UNLOCK(cfg) (cfg).unlock(__PRETTY_FUNCTION__)

#endif
