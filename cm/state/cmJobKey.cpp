// The negotiator's job-key pool: keys 1 to 65519, key k in use when bit
// k - 1 of job_keys is set. All of it is changed under "job key lock".
#include <ctime>

#include "cm/state/NegotiatorContext.h"
#include "cm/state/cmStep.h"
#include "coremz/runtime/SemaphoreHolder.h"
#include "coremz/runtime/debug.h"

namespace {
const char *const lock_name = "job key lock";
}

bool NegotiatorContext::jobKeyInUse(int key) {
    // The range test keeps key - 1 a valid bit index, 0 to 65518.
    if (key < 1 || key > JOB_KEY_COUNT) return false;
    PlainHold hold(job_key_lock, PlainHold::READ);
    return job_keys.test(key - 1);
}

int NegotiatorContext::createJobKey() {
    static const char *sig = "int cm::createJobKey()";
    SemaphoreHolder hold(job_key_lock, SemaphoreHolder::WRITE, lock_name, sig);
    uint32_t last = static_cast<uint32_t>(last_job_key);
    // All bits set (-1 as an int) means there is no last key to follow, so the clock picks the
    // start. The mask leaves 0 to 65519, and the range test in the loop turns a 0 into 1.
    if (last == 0xffffffffu)
        last = static_cast<uint32_t>(time(nullptr)) & 0xffef;
    else
        last++;
    // One pass over the pool at most: when every key is in use there is
    // none to give.
    int tried = 0;
    for (;;) {
        // The unsigned subtraction catches both ends in one comparison: 0 wraps to 0xffffffff and
        // 65520 gives 65519, both above 65518, so the search goes on at 1.
        if (last - 1 > static_cast<uint32_t>(JOB_KEY_COUNT - 1)) last = 1;
        if (!job_keys.test(last - 1)) break;
        // last_job_key stays as it was on this path, so a failed call does not move the starting
        // point.
        if (++tried >= JOB_KEY_COUNT) {
            hold.release();
            dprintfx(D_ALWAYS, "All %d job keys are in use; no job key is available.\n",
                     JOB_KEY_COUNT);
            return -1;
        }
        last++;
    }
    job_keys.set(last - 1);
    last_job_key = static_cast<int>(last);
    hold.release();
    return static_cast<int>(last);
}

// Records of one key share one count: the steps using the key, including the first holder, which
// has no record itself. A return lowers the count in each record and removes the returning step's
// own. With b and c recorded at 3, returning c leaves 2, and returning b leaves 1, so the first
// holder's key stays in use.
void NegotiatorContext::returnJobKey(cmStep *step, int key) {
    static const char *sig = "void cm::returnJobKey(cmStep*, int)";
    if (key < 1 || key > JOB_KEY_COUNT) return;
    SemaphoreHolder hold(job_key_lock, SemaphoreHolder::WRITE, lock_name, sig);
    bool remembered = false;
    int count = 0;
    UiLink<DuplicateKey> *cur = nullptr;
    for (DuplicateKey *d = duplicate_keys.next(cur); d != nullptr;) {
        if (d->key != key) {
            d = duplicate_keys.next(cur);
            continue;
        }
        d->count--;
        count = d->count;
        remembered = true;
        if (d->step == step) {
            // Unlink it; the cursor then stands before the next record.
            duplicate_keys.delete_next(cur);
            delete d;
            d = duplicate_keys.next(cur);
            continue;
        }
        d = duplicate_keys.next(cur);
    }
    if (remembered && count != 0) {
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is reduced to %d.\n", key, count);
    } else {
        job_keys.clear(key - 1);
        dprintfx(D_FULLDEBUG, "Job key %x is now available to be reassigned .\n", key);
    }
}

void NegotiatorContext::recordJobKey(cmStep *step, int key) {
    static const char *sig = "void cm::recordJobKey(cmStep*, int)";
    if (key < 1 || key > JOB_KEY_COUNT) return;
    SemaphoreHolder hold(job_key_lock, SemaphoreHolder::WRITE, lock_name, sig);
    if (!job_keys.test(key - 1)) {
        job_keys.set(key - 1);
        // Recording 7 makes 8 the next candidate in createJobKey.
        last_job_key = key;
    } else {
        int count = 0;
        UiLink<DuplicateKey> *cur = nullptr;
        for (DuplicateKey *d = duplicate_keys.next(cur); d != nullptr; d = duplicate_keys.next(cur))
            if (d->key == key) count = ++d->count;
        // The first duplicate starts at 2 to include the holder without a record; the next one
        // takes over the count the loop has just raised to 3.
        DuplicateKey *rec = new DuplicateKey{key, step, count != 0 ? count : 2};
        duplicate_keys.insert_last(rec);
        // Keys are logged in hexadecimal, so key 300 appears as 12c.
        dprintfx(D_ALWAYS, "Job key %x is assigned to more than one step.\n", key);
        dprintfx(D_FULLDEBUG, "Duplicate count for job key %x is %d.\n", key, rec->count);
    }
}
