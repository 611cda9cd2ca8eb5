// The records and entry points of the Orvex libraries as mzextQPD uses
// them: the cluster information record, the query response records and
// their attribute entries (layouts fixed by the libraries).
#ifndef ORVEX_ORVEXRECORDS_H
#define ORVEX_ORVEXRECORDS_H

#include <cstddef>
#include <cstdint>

extern "C" {

struct ox_cluster_info {
    char id[64];    // offset 0
    char name[64];  // offset 64
};

struct ox_attribute {
    const char *name;  // offset 0
    char reserved[8];
    union {
        const char *text;  // Name, IPAddress, SubnetMask, DeviceName, DevicePathName
        uint32_t u32;      // DeviceSubType, LogicalID, NetworkID, PortID
        uint64_t u64;      // NetworkID64
    } value;               // offset 16
};

struct ox_response {
    int32_t error;  // offset 0; 0 for none
    char reserved1[12];
    const char *message;  // offset 16
    char reserved2[40];
    ox_attribute *attributes;  // offset 64
    uint32_t count;            // offset 72
    uint32_t reserved3;
};

enum { OX_SCOPE_LOCAL = 1, OX_SCOPE_PEER_DOMAIN = 16, OX_RETRY_FEWER_ATTRIBUTES = 0x30025 };

typedef int (*kv_start_session_fn)(int, int, int scope, void **session);
typedef int (*kv_query_p_select_bp_fn)(void *session, ox_response **response, unsigned *count,
                                       const char *resource_class, const char *selection,
                                       const char **attributes, unsigned attribute_count);
typedef void (*kv_free_response_fn)(ox_response *response);
typedef int (*kv_end_session_fn)(void *session);
typedef int (*cu_get_cluster_info_fn)(ox_cluster_info *info);
typedef int (*cu_get_error_fn)(void **error);
typedef void (*cu_rel_error_fn)(void *error);
typedef int (*cu_get_errmsg_fn)(void *error, char **message);
typedef void (*cu_rel_errmsg_fn)(char *message);
}

static_assert(offsetof(ox_cluster_info, name) == 64, "cluster name at 64");
static_assert(sizeof(ox_attribute) == 24 && offsetof(ox_attribute, value) == 16,
              "attribute entries of 24 bytes");
static_assert(sizeof(ox_response) == 80 && offsetof(ox_response, message) == 16 &&
                  offsetof(ox_response, attributes) == 64 && offsetof(ox_response, count) == 72,
              "response records of 80 bytes");

#endif
