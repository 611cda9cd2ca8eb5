/* The Zorbane control system's bridge interface as the core calls
 * it, served by libmzzbridge.so.
 *
 * Every call returns 0 on success. rm_get_data stores the item of a
 * field number at the address given: numbers by value, texts as
 * malloc'd strings the caller frees (a null text reads ""), sub-records and
 * list entries as handles the caller does not free. First/next numbers
 * keep their cursor in the record. rm_set_data copies what it is given.
 * rm_get_ZB gives a fresh snapshot of the machine on each call.
 *
 * A connection record (switch items 6006 and 6007) holds the from port and
 * then the to port, both for reading and for writing. */
#ifndef COREMZ_ZBBRIDGEAPI_H
#define COREMZ_ZBBRIDGEAPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rm_record rm_ZB_t;
typedef struct rm_record rm_BP_t;
typedef struct rm_record rm_nodecard_t;
typedef struct rm_record rm_nodecard_list_t;
typedef struct rm_record rm_ionode_t;
typedef struct rm_record rm_switch_t;
typedef struct rm_record rm_wire_t;
typedef struct rm_record rm_port_t;
typedef struct rm_record rm_partition_t;
typedef struct rm_record rm_partition_list_t;
typedef struct rm_record rm_job_t;
typedef struct rm_record rm_job_list_t;

typedef struct rm_connection {
    int from_port;
    int to_port;
    char *part_id; /* owned by the record it was read from */
    int part_state;
} rm_connection_t;

typedef struct rm_size3d {
    int x, y, z;
} rm_size3d_t;

/* Codes other than 0. */
enum { RM_FAILED = -1, RM_NOT_FOUND = -2, RM_BAD_INPUT = -3, RM_NO_BRIDGE = -4, RM_DUPLICATE = -6 };

/* rm_modify_partition kinds. */
enum {
    RM_MODIFY_OWNER = 0,
    RM_MODIFY_MLOADER_IMAGE = 2,
    RM_MODIFY_CN_LOAD_IMAGE = 3,
    RM_MODIFY_ION_LOAD_IMAGE = 4,
    RM_MODIFY_BOOT_OPTIONS = 5
};

int rm_get_ZB(rm_ZB_t **zb);
int rm_free_ZB(rm_ZB_t *zb);
int rm_get_data(rm_ZB_t *record, int field, void *value);
int rm_set_data(rm_ZB_t *record, int field, void *value);
int rm_get_nodecards(const char *bp_id, rm_nodecard_list_t **list);
int rm_free_nodecard_list(rm_nodecard_list_t *list);
int rm_get_jobs(int filter, rm_job_list_t **list);
int rm_free_job_list(rm_job_list_t *list);
/* Bit i of the mask selects the partitions in state i. */
int rm_get_partitions(int state_mask, rm_partition_list_t **list);
int rm_free_partition_list(rm_partition_list_t *list);
int rm_get_partition(const char *id, rm_partition_t **partition);
int rm_free_partition(rm_partition_t *partition);
int rm_new_partition(rm_partition_t **partition);
int rm_add_partition(rm_partition_t *partition);
int rm_remove_partition(const char *id);
int rm_modify_partition(const char *id, int kind, const char *value);
int rm_add_part_user(const char *id, const char *user);
int rm_remove_part_user(const char *id, const char *user);
int rm_new_BP(rm_BP_t **bp);
int rm_free_BP(rm_BP_t *bp);
int rm_new_nodecard(rm_nodecard_t **nc);
int rm_free_nodecard(rm_nodecard_t *nc);
int rm_new_ionode(rm_ionode_t **io);
int rm_free_ionode(rm_ionode_t *io);
int rm_new_switch(rm_switch_t **sw);
int rm_free_switch(rm_switch_t *sw);
int pm_create_partition(const char *id);
int pm_destroy_partition(const char *id);

#ifdef __cplusplus
}
#endif

#endif
