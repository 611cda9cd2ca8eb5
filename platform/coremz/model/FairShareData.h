// One user's or group's fair-share record: the processor and Zorbane
// usage charged to it and when it was last brought up to date.
//
// The key name is the user or group name; the display name the traces
// print is the name with its kind prefix ("USER_ann", "GROUP_staff").
#ifndef COREMZ_FAIRSHAREDATA_H
#define COREMZ_FAIRSHAREDATA_H

#include <cstdint>

#include "coremz/wire/Context.h"

class FairShareData : public Context {
  public:
    enum { USER = 0, GROUP = 1 };

    FairShareData() {}
    FairShareData(const string &name, double cpu, int64_t time_stamp, int type, int index = -1,
                  double zbu = 0);

    int sub_type() const override { return MZ_FairShareData; }
    const char *type_name() const override { return "FairShareData"; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    Element *key() override { return allocate_string(_name); }
    int matches(Element *) override { return 0; }
    int enableRoute() override { return 1; }
    // The display name follows the received name and kind.
    int verify_content() override;

    // One D_FAIRSHARE line with the usage and the time stamp.
    void printData(const char *caller) const;

    // Brings the usage to time t (0: now): usage decays by e^-1 over each
    // FAIR_SHARE_INTERVAL that passed since time_stamp, which becomes t. A
    // time not after time_stamp, or no interval, changes nothing.
    void update(int64_t t);
    // Add or subtract the other record's cpu and zbu; a subtraction never
    // leaves a figure below 0.
    void plus(const FairShareData *other);
    void minus(const FairShareData *other);

    // "USER_<name>" or "GROUP_<name>".
    static string formKey(int type, const string &name);

    const string &name() const { return _name; }
    const string &label() const { return _label; }

    int type = USER;
    int index = -1;
    double cpu = 0;
    double zbu = 0;
    int64_t time_stamp = 0;

  protected:
    void describe(FieldVisitor &v) override;

  private:
    string _name;
    string _label;
};

#endif
