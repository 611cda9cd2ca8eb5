// The class query of the commands (mz_query(CLASSES)): the central
// manager's class answer (code 119: names, maximum and free slots,
// constraint bits) made into one class object per class, in the order of
// the answer. The rest of a class object comes from that class's stanza in
// the configuration the command read.
//
// Attributes of a class object (mz_get_data):
//   3700 name; 3701 priority; 3702..3706 exclude/include users and groups
//   and admin (lists); 3759, 3760 exclude/include Zorbane lists; 3761
//   allow scale-across; 3767 max node; 3711 maxjobs; 3714 comment; 3715
//   checkpoint directory; limit pairs (hard, soft; 64-bit, -1 unset, at or
//   above 2147483647 unlimited): 3716/17 checkpoint, 3718/19 wall clock,
//   3745/46 default wall clock, 3720/21 job CPU, 3722/23 CPU, 3724/25
//   data, 3749/50 address space, 3751/52 processes, 3753/54 locked memory,
//   3755/56 locks, 3757/58 open files, 3726/27 core, 3728/29 file, 3730/31
//   stack, 3732/33 resident set; 3734 nice; 3735 free slots; 3736 maximum
//   slots; 3737 constraint bits (1 free slots held by MAX_STARTERS, 2
//   maximum slots held by MAX_STARTERS, 4 free slots held by MAXJOBS); 3739
//   max total tasks; 3742 max protocol instances; 3766 stripe min
//   networks; 3740 preempt class; 3741 start class.
// Sub-objects, walked on the class object (first, then next until null):
//   resources 3712/3713, node resources 3747/3748, max resources
//   3762/3763, max node resources 3764/3765 (3000 name, 3002 amount: bytes
//   for memory resources); users 3743/3744 (5000 name, 5001 maxidle, 5002
//   maxqueued, 5003 maxjobs, 5004 max total tasks).
#ifndef COREMZ_MZCLASSQUERY_H
#define COREMZ_MZCLASSQUERY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "coremz/api/MzQuery.h"
#include "coremz/wire/Context.h"

class ConfigStanza;

// One named amount of a class's resource lists.
class MzClassResource : public Context {
  public:
    MzClassResource(const string &name, int64_t amount) : _name(name), _amount(amount) {}
    Element *fetch(MZ_Specification specno) override;

  private:
    string _name;
    int64_t _amount;
};

// The limits of one user within a class.
class MzClassUser : public Context {
  public:
    MzClassUser(const string &name, int maxidle, int maxqueued, int maxjobs, int max_total_tasks)
        : _name(name), _values{maxidle, maxqueued, maxjobs, max_total_tasks} {}
    Element *fetch(MZ_Specification specno) override;

  private:
    string _name;
    int _values[4];
};

class MzClassInfo : public Context {
  public:
    // The slots and bits of the answer; the rest from the class's stanza
    // (null: the defaults of a class without one).
    MzClassInfo(const string &name, int maximum_slots, int free_slots, int constraints,
                ConfigStanza *stanza);
    ~MzClassInfo() override;
    Element *fetch(MZ_Specification specno) override;

  private:
    struct Walk {
        std::vector<std::unique_ptr<Context>> items;
        size_t next = 0;
    };
    Element *walk(Walk &w, bool first);
    void read_stanza(ConfigStanza *s);

    string _name;
    int _maximum_slots, _free_slots, _constraints;
    std::vector<std::pair<int, int>> _ints;                   // specification, value
    std::vector<std::pair<int, int64_t>> _limits;             // specification, value
    std::vector<std::pair<int, string>> _texts;               // specification, value
    std::vector<std::pair<int, std::vector<string>>> _lists;  // specification, names
    Walk _resources, _node_resources, _max_resources, _max_node_resources, _users;
};

// The query itself: code 119 to the central manager. An answer without
// classes is no failure: count 0 and err 0.
class MzQueryClasses : public MzQuery {
  public:
    MzQueryClasses();
    Element *getObjs(int daemon, const char *host, int *count, int *err) override;

  protected:
    bool acceptsObject(Element *e) const override;
    bool servedBy(int daemon) const override { return daemon == MZ_CM; }

  private:
    // The classes of another cluster, with that cluster's class settings.
    Element *askCluster(const char *cluster, int *count, int *err);
};

#endif
