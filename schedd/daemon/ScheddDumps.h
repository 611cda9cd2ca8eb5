// The schedd's debug dumps (print_btree_info_schedd = true): the
// reservation tree and the step tree written into a named file of the log
// directory (LOGDIR) at every reconfiguration. The file is created with
// mode 0600 and never followed when it is a link; only a plain name is
// taken.
#ifndef SCHEDD_SCHEDDDUMPS_H
#define SCHEDD_SCHEDDDUMPS_H

#include <atomic>

class MzConfig;
class QdDaemon;

class ScheddDumps {
  public:
    explicit ScheddDumps(QdDaemon &daemon) : _d(daemon) {}
    ScheddDumps(const ScheddDumps &) = delete;
    ScheddDumps &operator=(const ScheddDumps &) = delete;

    // Whether the dumps are asked for, from the configuration read (off
    // without one).
    void configure(MzConfig *config);
    bool enabled() const { return _enabled.load(); }
    // 0 written, 1 not asked for (or nothing to write), -1 when the file
    // cannot be opened or written.
    int reservations(const char *fileName);
    int steps(const char *fileName);

  private:
    // The log directory's file, or -1 (logged).
    int open(const char *fileName);

    QdDaemon &_d;
    std::atomic<bool> _enabled{false};
};

#endif
