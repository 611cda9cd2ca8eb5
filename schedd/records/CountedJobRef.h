// A job record's reference (one the caller has, taken over) whose give-back
// writes the count it leaves, as the job commands always have:
//
//     <label>: Job <id>, jobRef count decremented to <n>.              (D_LOCKING)
//     <label>: Job <id>, jobRef count decremented to 0. Job deleted.  (D_ALWAYS)
//
// It is given back with the scope, on every way out, or earlier by
// release() at the point the line belongs. A null record is nothing.
#ifndef SCHEDD_COUNTEDJOBREF_H
#define SCHEDD_COUNTEDJOBREF_H

#include "coremz/runtime/debug.h"
#include "schedd/records/ScheddJob.h"

// Gives back a reference the caller has on record (not null) and writes its
// line, as above.
inline void releaseJobRef(ScheddJob *record, const char *label, const string &id) {
    int n = record->rel_ref(label);
    if (n > 0)
        dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", label, id.data(), n);
    else
        dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", label,
                 id.data(), n);
}

class CountedJobRef {
  public:
    CountedJobRef(ScheddJob *record, const char *label, const string &id)
        : _record(record), _label(label), _id(id) {}
    ~CountedJobRef() { release(); }

    CountedJobRef(const CountedJobRef &) = delete;
    CountedJobRef &operator=(const CountedJobRef &) = delete;

    ScheddJob *get() const { return _record; }

    // Gives the reference back and writes its line; nothing the second time.
    void release() {
        ScheddJob *record = _record;
        if (!record) return;
        _record = nullptr;
        releaseJobRef(record, _label, _id);
    }

  private:
    ScheddJob *_record;
    const char *_label;
    string _id;
};

#endif
