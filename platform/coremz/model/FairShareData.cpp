/*
 * Keeps one user's or group's usage figures and ages them. Usage decays exponentially with the
 * time since the record's stamp, and other records can be added to it or taken from it. The
 * display label is derived from kind and name, is not routed, and is rebuilt by verify_content()
 * after decoding.
 */
#include "coremz/model/FairShareData.h"

#include <cmath>
#include <ctime>

#include "coremz/model/FairShare.h"

#include "coremz/runtime/debug.h"

FairShareData::FairShareData(const string &name, double cpu, int64_t time_stamp, int type,
                             int index, double zbu)
    : type(type),
      index(index),
      cpu(cpu),
      zbu(zbu),
      time_stamp(time_stamp),
      _name(name),
      _label(formKey(type, name)) {}

string FairShareData::formKey(int type, const string &name) {
    // Every kind other than GROUP gets the user prefix: (GROUP, "staff") gives "GROUP_staff",
    // (USER, "ann") gives "USER_ann".
    return string(type == GROUP ? "GROUP_" : "USER_") + name;
}

int FairShareData::get_ref(const char *label) {
    string who = _label;
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(FAIRSHARE): %s: count incremented to %d, label %s.\n",
                 who.data(), n, ref_label(label));
    return n;
}

int FairShareData::rel_ref(const char *label) {
    // Copied before the release, because dropping the last reference deletes this object and the
    // trace below still needs its label.
    string who = _label;
    int n = Context::rel_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "-REF(FAIRSHARE): %s: count decremented to %d, label %s.\n",
                 who.data(), n, ref_label(label));
    return n;
}

int FairShareData::verify_content() {
    // Returning 0 rejects a record whose kind is neither user nor group, before a misleading
    // "USER_" label is made for it.
    if (type != USER && type != GROUP) return 0;
    _label = formKey(type, _name);
    return 1;
}

void FairShareData::printData(const char *caller) const {
    if (caller == nullptr) caller = "void FairShareData::printData(const char*) const";
    char when[64] = "";
    std::time_t t = static_cast<std::time_t>(time_stamp);
    struct tm parts;
    // If the time cannot be converted, the text stays empty and the line is still written.
    if (localtime_r(&t, &parts)) std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &parts);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Zbu: %lf, Time Stamp: %d(%s)\n", caller,
             _label.data(), cpu, zbu, static_cast<int>(time_stamp), when);
}

void FairShareData::describe(FieldVisitor &v) {
    v.field(MZ_FairShareName, _name);
    v.field(MZ_FairShareType, type);
    v.field(MZ_FairShareCpu, cpu);
    v.field(MZ_FairShareZbu, zbu);
    v.field(MZ_FairShareTimeStamp, time_stamp);
    v.field(MZ_FairShareIndex, index);
}

void FairShareData::update(int64_t t) {
    if (t == 0) t = static_cast<int64_t>(std::time(nullptr));
    if (t <= time_stamp) return;
    int hours = FairShare::fair_share_interval.load();
    if (hours > 0) {
        // With an interval of 24 hours and a stamp 24 hours old, the factor is e^-1, about 0.368,
        // so a cpu of 100 becomes about 36.8. Two updates 12 hours apart give the same result as
        // one over 24 hours.
        double factor = std::exp(-static_cast<double>(t - time_stamp) / (hours * 3600.0));
        cpu *= factor;
        zbu *= factor;
    }
    time_stamp = t;
}

// The figures are added as they stand and the stamp is left alone, so the sum is meaningful only
// when both records were first brought to the same time.
void FairShareData::plus(const FairShareData *other) {
    if (other == nullptr) return;
    cpu += other->cpu;
    zbu += other->zbu;
}

void FairShareData::minus(const FairShareData *other) {
    if (other == nullptr) return;
    // Each figure is limited on its own: cpu 5 minus 8 gives 0, while zbu 4 minus 1 still gives 3.
    cpu = cpu > other->cpu ? cpu - other->cpu : 0;
    zbu = zbu > other->zbu ? zbu - other->zbu : 0;
}
