// The status file of one step on an execute machine: keyed records that a
// starter writes while it runs the step, so that a starter taking over
// after a crash can tell what is left to undo (prologs and epilogs that
// ran, adapter windows loaded, a resource set made, interfaces mounted,
// the step's variables).
//
// One file per step id, "<directory>/<step id>.status", mode 0600. Each
// record has a kind (a positive number) and an int, a text or an int pair.
// save() replaces every record of its kind with the one given; append()
// adds one more. Every change rewrites the file whole (a new file renamed
// over the old one), so a crash leaves either the old or the new contents.
//
// Results: OK (0), NO_RECORD (4: no record of that kind), FAILED (any
// other failure: the file cannot be written or read, a record of the kind
// has another form, the name cannot be used).
#ifndef COREMZ_STATUSFILE_H
#define COREMZ_STATUSFILE_H

#include <vector>

#include "coremz/runtime/string.h"

class StatusFile {
  public:
    enum { OK = 0, FAILED = 1, NO_RECORD = 4 };

    // An adapter window loaded for the step: the window number, then the
    // adapter's logical id.
    struct _adapter_window {
        int window = 0;
        int lid = 0;
        bool operator==(const _adapter_window &o) const {
            return window == o.window && lid == o.lid;
        }
    };

    // A step id that is empty, begins with '.' or holds '/' cannot name a
    // file in the directory: every call then answers FAILED.
    StatusFile(const string &directory, const string &step_id);
    StatusFile(const StatusFile &) = delete;
    StatusFile &operator=(const StatusFile &) = delete;

    const string &path() const { return _path; }
    bool usable() const { return _usable; }

    int save(int kind, int value);
    int save(int kind, const string &value);
    int save(int kind, const _adapter_window &value);
    int append(int kind, int value);
    int append(int kind, const string &value);
    int append(int kind, const _adapter_window &value);

    // The last record of the kind.
    int restore(int kind, int &value);
    int restore(int kind, string &value);
    // Every record of the kind, in the order they were added (appended to
    // values).
    int restore(int kind, std::vector<string> &values);
    int restore(int kind, std::vector<_adapter_window> &values);

    // Removes the file; OK also when there was none.
    int remove();

  private:
    enum Form { INT = 'i', TEXT = 's', PAIR = 'w' };
    struct Record {
        int kind;
        char form;
        int a;
        int b;
        string text;
    };
    int load(std::vector<Record> &records);
    int store(const std::vector<Record> &records);
    int put(const Record &r, bool replace);
    int collect(int kind, char form, std::vector<Record> &out);

    string _path;
    bool _usable;
};

#endif
