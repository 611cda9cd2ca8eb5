// Whether anything listens on a port: a command waiting for a daemon's
// answer on a port of its own looks now and then whether the daemon's port
// still takes connections, so that a daemon that died ends the wait.
#ifndef COREMZ_NET_PORTPROBE_H
#define COREMZ_NET_PORTPROBE_H

// True when every address of host refuses a connection to port: nothing
// listens there. A connection that is made, or times out (5 s an address),
// is not taken as the daemon's end; nor is a host that cannot be resolved.
bool mz_nothing_listens(const char *host, int port);

#endif
