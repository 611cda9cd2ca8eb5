// The master's start-up checks, before anything starts: the parent that
// forked the master released, the first central manager and the daemons'
// programs checked, the ports of the daemons free (else the list of those
// in use and the end), the banner, the detaching of standard input and
// output, START_DAEMONS; and the version listing (-v) of the daemons and
// commands.
#ifndef MASTER_STARTUPCHECKS_H
#define MASTER_STARTUPCHECKS_H

class Master;

class StartupChecks {
  public:
    explicit StartupChecks(Master *master) : _m(master) {}

    // The checks of a first start (not after a restart or reconfiguration,
    // nor with -n); a refusal begins the shut-down or ends the master.
    void run();
    // Whether a daemon holds port (it cannot be bound).
    static int daemonRunning(int port);
    // The line of a daemon whose port is in use; "final" ends the master
    // with 1.
    void giveStartupErrors(const char *name, int port);
    // Lists the versions and ends the master with 0.
    void versionListing();

  private:
    Master *_m;
};

#endif
