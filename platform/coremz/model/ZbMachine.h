// The Zorbane machine: its base partitions, switches and wires (and, in a
// query reply, its partitions), its sizes, default and Linux-mode boot
// images, name and Zorbane job counts.
//
// Fast form, the fields in order: the four lists, the base-partition and
// machine sizes, the nine images, the name, the job and running-job
// counts, the initialised mark, the last-update time and the smallest
// partition size. A base partition whose route flag is 0 is left out of
// the list, and its node cards with it. The tagged form sends nothing.
#ifndef COREMZ_ZBMACHINE_H
#define COREMZ_ZBMACHINE_H

#include <cstdint>

#include "coremz/model/StepVars.h"
#include "coremz/model/ZbBP.h"
#include "coremz/model/ZbPartition.h"
#include "coremz/model/ZbSwitch.h"
#include "coremz/model/ZbWire.h"
#include "coremz/runtime/string.h"
#include "coremz/wire/Context.h"
#include "coremz/wire/ContextList.h"
#include "coremz/wire/Vector.h"

class ZbMachine : public Context {
  public:
    ZbMachine();
    ~ZbMachine() override;

    int type() const override { return MZ_ContextType; }
    int sub_type() const override { return MZ_ZbMachine; }
    const char *type_name() const override { return "ZbMachine"; }
    int encode(MzStream &) override { return 0; }
    int routeFastPath(MzStream &s) override;
    Element *key() override { return allocate_string(name); }

    // Routes only the base partitions named (all of them for a null or
    // empty list).
    void enableBPRoute(Vector<string> *names);
    void setLastUpdate();

    ContextList<ZbBP> bps;
    ContextList<ZbSwitch> switches;
    ContextList<ZbWire> wires;
    ContextList<ZbPartition> partitions;
    Size3D bp_size;
    Size3D machine_size;
    string mloader_image;
    string cnode_image;
    string linux_image;
    string ramdisk_image;
    string cn_load_image;
    string ion_load_image;
    string linux_mloader_image;
    string linux_cn_load_image;
    string linux_ion_load_image;
    string name;
    int job_count = 0;
    int running_job_count = 0;
    int initialized = 0;
    int64_t last_update = 0;
    int smallest_partition = 0;

  protected:
    void describe(FieldVisitor &v) override;
};

#endif
