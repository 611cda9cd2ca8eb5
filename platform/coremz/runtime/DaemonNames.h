// The fixed names of the system's programs, their services and the files of
// their local sockets, shared by every program.
#ifndef COREMZ_DAEMONNAMES_H
#define COREMZ_DAEMONNAMES_H

// Program names (each daemon's name is the first word of its command line).
extern const char *const cmName;
extern const char *const cmName_DCE;
extern const char *const scheddName;
extern const char *const scheddName_DCE;
extern const char *const starterName;
extern const char *const starterName_DCE;
extern const char *const masterName;
extern const char *const masterName_DCE;
extern const char *const startdName;
extern const char *const kbddName;
extern const char *const kbddName_DCE;
extern const char *const gsmonitorName;
extern const char *const apiProcessName;

// Service names of the listening ports.
extern const char *const NegotiatorService;           // 9614
extern const char *const NegotiatorCollectorService;  // 9612
extern const char *const ScheddService;               // 9605
extern const char *const ScheddStatusService;         // 9606
extern const char *const ScheddSslService;
extern const char *const MasterService;       // 9616
extern const char *const MasterDgramService;  // 9617

// File names of local sockets in the communication directory.
extern const char *const NegotiatorUnixStreamFileName;
extern const char *const StartdUnixDgramFileName;
extern const char *const StartdUnixStreamFileName;

// The default port of a service above (tcp: stream, else datagram); 0 for a
// service without a default (or null).
int default_service_port(const char *service);

// The port of a service: the system's service database when it names it,
// else the default above; 0 when neither knows it.
int service_port(const char *service, bool stream = true);

// Process-wide texts and switches.
extern const char *DefaultPath;
extern char *OfficialHostname;  // set by the process object
extern char *MyName;            // the program's name as started
extern int DCE_is_inuse;        // never set: no DCE on these clusters
extern int Terse;
extern int Silent;

#endif
