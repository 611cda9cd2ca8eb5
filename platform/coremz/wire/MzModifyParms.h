// The request of a step modification (mzmodify): what to change and the
// new value, for the step ids named. Sent by the commands to the central
// manager after the command code, in the same record; the central manager
// passes it on to the step's schedd in the same form.
//
// Wire order after the CmdParms fields: the types; the number of values
// (at most MAX_VALUES) and each value as a routed plain element (integer,
// 64-bit integer or text); the step ids; the host list; the text.
//
// Type codes (entry 0 of the types): 1 consumable CPUs (int), 2 consumable
// memory (64-bit), 3 wall-clock minutes to add (int), 4 class, 5 account,
// 6 preemptable (int 1/0), 7 system priority (int), 8 Zorbane size (int),
// 9 Zorbane shape, 10 connection (int), 11 partition, 12 rotate (int),
// 13 Zorbane requirements, 14 resources, 15 node resources, 16 cluster
// option, 17 data-staging resources, 18 partition type (int), 19 Zorbane
// user list, 20 start date (int, a time), 21 wall-clock limit (two 64-bit
// values: hard and soft, seconds). Texts otherwise.
#ifndef COREMZ_MZMODIFYPARMS_H
#define COREMZ_MZMODIFYPARMS_H

#include <vector>

#include "coremz/wire/CmdParms.h"
#include "coremz/wire/Vector.h"

class Element;

class MzModifyParms : public CmdParms {
  public:
    enum {
        CONSUMABLE_CPUS = 1,
        CONSUMABLE_MEMORY = 2,
        WCLIMIT_ADD_MIN = 3,
        JOB_CLASS = 4,
        ACCOUNT_NO = 5,
        PREEMPTABLE = 6,
        SYSPRIO = 7,
        ZB_SIZE = 8,
        ZB_SHAPE = 9,
        ZB_CONNECTION = 10,
        ZB_PARTITION = 11,
        ZB_ROTATE = 12,
        ZB_REQUIREMENTS = 13,
        RESOURCES = 14,
        NODE_RESOURCES = 15,
        CLUSTER_OPTION = 16,
        DSTG_RESOURCES = 17,
        ZB_PARTITION_TYPE = 18,
        ZB_USER_LIST = 19,
        STARTDATE = 20,
        WALL_CLOCK_LIMIT = 21,
        LAST_TYPE = 21
    };
    enum { MAX_VALUES = 16 };

    explicit MzModifyParms(int type = 0) : CmdParms(type) {}
    ~MzModifyParms() override;
    MzModifyParms(const MzModifyParms &) = delete;
    MzModifyParms &operator=(const MzModifyParms &) = delete;

    int route(MzStream &s) override;

    // Appends a value (the request owns it).
    void addValue(Element *e) { values.push_back(e); }
    // Frees the values.
    void clearValues();

    Vector<int> types{0, 5};
    std::vector<Element *> values;
    Vector<string> step_ids{0, 5};
    Vector<string> hosts{0, 5};
    string text;
};

#endif
