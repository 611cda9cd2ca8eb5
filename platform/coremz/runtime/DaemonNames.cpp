/*
 * Defines the shared name strings and process-wide switches, and turns a service name into a port
 * number. service_port asks the system's service database first and falls back to the table in
 * default_service_port, so a database entry overrides the built-in number. Both give ports in host
 * byte order, and 0 when no port is known.
 */
#include "coremz/runtime/DaemonNames.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

const char *const cmName = "Miroz_negotiator";
const char *const cmName_DCE = "Miroz_negotiator_DCE";
const char *const scheddName = "Miroz_schedd";
const char *const scheddName_DCE = "Miroz_schedd_DCE";
const char *const starterName = "Miroz_starter";
const char *const starterName_DCE = "Miroz_starter_DCE";
const char *const masterName = "Miroz_master";
const char *const masterName_DCE = "Miroz_master_DCE";
const char *const startdName = "Miroz_startd";
const char *const kbddName = "Miroz_kbdd";
const char *const kbddName_DCE = "Miroz_kbdd_DCE";
const char *const gsmonitorName = "Miroz_GSmonitor";
const char *const apiProcessName = "Miroz_api";

const char *const NegotiatorService = "miroz_negotiator";
const char *const NegotiatorCollectorService = "miroz_negotiator_collector";
const char *const ScheddService = "miroz_schedd";
const char *const ScheddStatusService = "miroz_schedd_status";
const char *const ScheddSslService = "miroz_schedd_ssl";
const char *const MasterService = "miroz_master";
const char *const MasterDgramService = "miroz_master_dgram";

const char *const NegotiatorUnixStreamFileName = "negotiator_unix_stream";
const char *const StartdUnixDgramFileName = "startd_unix_dgram";
const char *const StartdUnixStreamFileName = "startd_unix_stream";

// The pointer may be set to another text, but the literal it starts with must not be written to.
const char *DefaultPath = "/bin:/usr/bin";
char *OfficialHostname = nullptr;
char *MyName = nullptr;
int DCE_is_inuse = 0;
int Terse = 0;
int Silent = 0;

int default_service_port(const char *service) {
    if (!service) return 0;
    // Holds the addresses of the name constants above, so each spelling stays in one place. A name
    // without a row, such as miroz_schedd_ssl, ends in the 0 below.
    static const struct {
        const char *const *name;
        int port;
    } table[] = {
        {&NegotiatorService, 9614}, {&NegotiatorCollectorService, 9612},
        {&ScheddService, 9605},     {&ScheddStatusService, 9606},
        {&MasterService, 9616},     {&MasterDgramService, 9617},
    };
    for (const auto &e : table)
        if (strcmp(*e.name, service) == 0) return e.port;
    return 0;
}

int service_port(const char *service, bool stream) {
    if (!service || !*service) return 0;
    struct servent se, *res = nullptr;
    char buf[1024];
    // A lookup that finds nothing can still return 0, with res null, so both are tested. s_port is
    // in network byte order.
    if (getservbyname_r(service, stream ? "tcp" : "udp", &se, buf, sizeof buf, &res) == 0 && res)
        return ntohs((uint16_t)res->s_port);
    // The default ignores stream: miroz_schedd without a database entry gives 9605 for tcp and udp
    // alike.
    return default_service_port(service);
}
