// A machine of the cluster as the daemons know it: its name, the last
// protocol version its daemons spoke, and the process-wide table of
// machines by name.
#ifndef COREMZ_MACHINE_H
#define COREMZ_MACHINE_H

#include <cstdint>

#include "coremz/wire/Context.h"
#include "coremz/runtime/Semaphore.h"
#include "coremz/model/TransActionCounter.h"

class Machine : public Context {
  public:
    explicit Machine(const string &name = string());
    ~Machine() override;

    int sub_type() const override { return MZ_Machine; }
    const char *type_name() const override { return "Machine"; }
    int get_ref(const char *label) override;
    int rel_ref(const char *label) override;
    Element *key() override { return allocate_string(_name); }
    int matches(Element *k) override;
    // A machine that has a name keeps it: a received name that differs is
    // refused (the table finds machines by the name they had when entered).
    int do_insert(MZ_Specification specno, Element *value) override;
    bool accepts_text(MZ_Specification specno, const string &text) override;

    const string &name() const { return _name; }

    // The last protocol version known for the machine's daemons (read under
    // the machine's "protocol lock"); 0 until one is known.
    int getLastKnownVersion();
    void setLastKnownVersion(int version);

    // Statistics of the connections and transactions exchanged with the
    // machine's daemons.
    TransActionCounter &transactionCounter() { return _transaction_counter; }
    // Adds the counter of every machine of the table, in name order, into
    // total (under MachineSync).
    static void get_transaction_data(TransActionCounter *total);

    // The machine of that name with a reference for the caller (release
    // it with rel_ref), or null; looked up under MachineSync (read).
    static Machine *find_machine(const char *name);
    // The same without the table lock: the caller holds MachineSync.
    static Machine *do_find_machine(const char *name);
    // Counts the entries and removals of the table: what a caller built
    // from the table (under MachineSync) still holds while the count is
    // the one it read then.
    static uint64_t table_generation();
    // The machine of a host with a reference for the caller, or null.
    // Only the table is searched: a host outside the configuration has no
    // machine (the table holds the configured machines), and nothing here
    // adds one for a name that comes from elsewhere.
    static Machine *get_machine(const char *host);
    // Enters a machine in the table (which holds a reference on it); 0 when
    // the name is taken.
    static int add_machine(Machine *m);
    // Takes a machine out of the table, dropping the table's reference.
    static int remove_machine(Machine *m);

    // Guards the table of all machines.
    static Semaphore MachineSync;
    // The hook that makes every machine a daemon's subclass.
    static Machine *(*_allocFcn)();
    static Context *allocate();

  protected:
    void describe(FieldVisitor &v) override { v.field(MZ_MachineName, _name); }
    string _name;

  private:
    Semaphore protocol_lock;
    int last_known_version;
    TransActionCounter _transaction_counter;
};

#endif
