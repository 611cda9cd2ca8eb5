/*
 * Reads a cluster's secure ports and cipher list from its stanza, and the polling interval and key
 * directory from the general configuration.
 */
#include "coremz/config/ClusterLinkSettings.h"

#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzMCluster.h"

void read_cluster_link_settings(const ConfigStanza &st, MzMCluster &mc) {
    mc.secure_cm_port = st.get_int("secure_negotiator_port", 0);
    // A port out of range ends as 0, just like a missing one: 70000 and no setting at all give the
    // same result.
    if (mc.secure_cm_port < 0 || mc.secure_cm_port > 65535) mc.secure_cm_port = 0;
    mc.ssl_cipher_list = st.get_string("ssl_cipher_list");
    mc.secure_port = st.get_int("secure_schedd_port", 0);
    if (mc.secure_port < 0 || mc.secure_port > 65535) mc.secure_port = 0;
}

int local_cm_polling_interval(MzConfig &config) {
    return config.param_int("LOCAL_CM_POLLING_INTERVAL", DEFAULT_LOCAL_CM_POLLING_INTERVAL, 0,
                            86400);
}

std::string cluster_keys_dir(MzConfig &config) {
    return std::string(config.param_string("MIROZ_BASE", "/var/lib/miroz").data()) + "/security";
}
