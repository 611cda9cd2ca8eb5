// The class query (code 119): per job class the slots the cluster offers,
// how many of them could take work now and why no more fit, as four
// parallel vectors (class names, maximum slots, free slots, constraint
// bits) and the administrator integer. The figures are summed over the
// machines that have reported, from their run policies and the class
// records; on the scale-across main cluster they come from the class
// records alone.
#ifndef CM_QUERYCLASSESINBOUNDTRANSACTION_H
#define CM_QUERYCLASSESINBOUNDTRANSACTION_H

#include <cstdint>

#include "cm/inbound/UserCommand.h"
#include "coremz/wire/Vector.h"

class ClassRec;
class MzMachine;

class QueryClassesInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;

    // Constraint bits.
    enum {
        NO_FREE_STARTER = 1,  // some machine has no starter free for the class
        STARTER_LIMIT = 2,    // some machine's starter limit is below the class's slots
        CLASS_AT_MAXJOBS = 4  // the class runs as many steps as it may
    };
    static constexpr uint32_t ROUTE_FLAG = 0x38000077;

    // Adds the machine's run classes to the four vectors. The caller holds
    // "classpath" for read and then the machine's lock.
    void AddMachineClasses(MzMachine *m);
    // Sets the four vectors from the class records (scale-across main).
    void AddClusterClasses();

    Vector<string> class_names{0, 5};
    Vector<int> maximum_slots{0, 5};
    Vector<int> free_slots{0, 5};
    Vector<int> constraints{0, 5};

  private:
    // The index of the class in the vectors, appended when new.
    int index_of(const string &name, const char *log_format, int level);
    static bool class_is_full(ClassRec *c);
};

#endif
