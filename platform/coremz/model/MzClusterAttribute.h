// What a step has in one cluster of a multicluster or scale-across job:
// the machines that cluster gave it (each with its status), the step's
// state there, its dispatch time there, and the two opaque map buffers
// that cluster's central manager prepared for the job.
//
// Items: 41501 state, 41502 the machine set, 41505 the dispatch time (as a
// 32-bit integer), then 41503 the job map and 41504 the credential map,
// each as one counted byte block and only when present. The machine set
// looks the machines it receives up among the process's machines.
//
// Daemons with their own attribute class register its allocator for type
// 76 with the context factory (add_context_allocator replaces this one).
#ifndef COREMZ_MZCLUSTERATTRIBUTE_H
#define COREMZ_MZCLUSTERATTRIBUTE_H

#include <cstdint>

#include "coremz/wire/AttributedList.h"
#include "coremz/model/MzMachine.h"
#include "coremz/model/Status.h"
#include "coremz/wire/datum.h"

class MzClusterAttribute : public Context {
  public:
    MzClusterAttribute();
    ~MzClusterAttribute() override;

    // A new, empty attribute.
    static Context *createNew();

    int sub_type() const override { return MZ_ClusterAttribute; }
    const char *type_name() const override { return "MzClusterAttribute"; }
    int encode(MzStream &s) override;
    int decode(MZ_Specification specno, MzStream &s) override;
    // Traced under D_REFCOUNT together with D_MUSTER.
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    // Every attribute has the same key and matches none.
    Element *key() override { return allocate_int(0); }
    int matches(Element *) override { return 0; }

    // The map buffers (owned; null when absent). Setting one replaces
    // what was there with a copy of the bytes; null removes it.
    const datum *jobMap() const { return _job_map; }
    const datum *credMap() const { return _cred_map; }
    void setJobMap(const datum *map) { replace(_job_map, map); }
    void setCredMap(const datum *map) { replace(_cred_map, map); }

    AttributedSet<MzMachine, Status> machines;
    int state = 0;
    int64_t dispatchTime = 0;

  protected:
    void describe(FieldVisitor &v) override;

  private:
    static void replace(datum *&slot, const datum *map);
    static void release(datum *&slot);

    datum *_job_map = nullptr;
    datum *_cred_map = nullptr;
};

#endif
