// The settings of the links between clusters, as the configuration reader
// takes them from a cluster stanza:
//   secure_negotiator_port  the port of that cluster's negotiator for other
//                           clusters (0 or unset: none; the local stanza's
//                           is the port this cluster's negotiator opens)
//   secure_schedd_port      the port of that cluster's gateway schedds for
//                           other clusters (0 or unset: none; the local
//                           stanza's is the port this cluster's gateway
//                           schedds open)
//   ssl_cipher_list         the TLS 1.2 ciphers its links may use (unset:
//                           the library's defaults; read from the local
//                           stanza for this cluster's links)
// and the negotiator's own keywords, read at each configuration:
//   LOCAL_CM_POLLING_INTERVAL  seconds between the main cluster's polls of
//                              the local clusters that are down (0: none)
// The key material of a cluster lives in the directory "security" under
// MIROZ_BASE (the cluster-authorisation command makes it).
#ifndef COREMZ_CLUSTERLINKSETTINGS_H
#define COREMZ_CLUSTERLINKSETTINGS_H

#include <string>

class ConfigStanza;
class MzConfig;
class MzMCluster;

// Fills mc's link settings from its stanza.
void read_cluster_link_settings(const ConfigStanza &st, MzMCluster &mc);

enum { DEFAULT_LOCAL_CM_POLLING_INTERVAL = 60 };
// LOCAL_CM_POLLING_INTERVAL in seconds: the default when unset, and when
// the value is not a whole number from 0 to 86400 (logged).
int local_cm_polling_interval(MzConfig &config);
// The directory of this cluster's key material.
std::string cluster_keys_dir(MzConfig &config);

#endif
