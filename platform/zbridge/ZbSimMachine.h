// The simulated Zorbane machine: what the simulator serves and what the
// bridge library reads from a snapshot, with the description format both
// speak.
//
// A description holds one object per line, "kind key=value ...", values
// with blanks, '%', ',', ';', ':' or '=' escaped as %XX; empty lines and
// lines starting with '#' are skipped:
//   machine name=N bpsize=8x8x8 size=2x2x2 images=ml,ck,lx,rd,cn,io
//           linux=ml,cn,io
//   bp id=R000 loc=0,0,0 state=0 item2010=16 memory=2 sdb=0
//   nodecard bp=R000 id=N00 quarter=0 state=0 sdb=0 ionodes=J00,J01
//   switch id=X_R000 dim=0 state=0     (the base partition is the id from
//                                       its third character on)
//   wire id=W1 from=X_R000:0 to=X_R100:1 state=0
//   partition id=P1 state=2 conn=1 desc=... small=0 owner=u users=a,b
//           boot=s images=ml,cn,io bps=R000,R001 nodecards=R000-N00
//           ionodes=R000-N00-J00 switches=X_R000/6>0;1>7,Y_R000/...
//   job id=J1 partition=P1 state=2 dbid=17
//   fault fn=rm_get_data count=1 after=0 rc=-1
#ifndef ZBRIDGE_ZBSIMMACHINE_H
#define ZBRIDGE_ZBSIMMACHINE_H

#include <memory>
#include <string>
#include <vector>

namespace zbsim {

// Kinds of record handles the bridge library gives out.
enum Kind {
    K_MACHINE = 1,
    K_BP,
    K_NODECARD_LIST,
    K_NODECARD,
    K_IONODE,
    K_SWITCH,
    K_WIRE,
    K_PORT,
    K_PARTITION_LIST,
    K_PARTITION,
    K_JOB_LIST,
    K_JOB
};

// The common head of every handle: its kind and its cursors.
struct Rec {
    explicit Rec(Kind k) : kind(k) {}
    virtual ~Rec() {}
    Kind kind;
    int cursor[4] = {0, 0, 0, 0};
};

struct Connection {
    int from_port = 0, to_port = 0;
    std::string part_id;
    int part_state = 0;
};

struct IONode : Rec {
    IONode() : Rec(K_IONODE) {}
    std::string id, ip, part_id;
    int part_state = 0;
};

struct NodeCard : Rec {
    NodeCard() : Rec(K_NODECARD) {}
    NodeCard(const NodeCard &o);
    std::string id, bp, part_id;
    int quarter = 4, state = 0, sdb = 0, part_state = 0;
    int declared_ionodes = -1;  // 4009 as set by a writer
    std::vector<std::unique_ptr<IONode>> ionodes;
};

struct BP : Rec {
    BP() : Rec(K_BP) {}
    std::string id, part_id;
    int loc[3] = {0, 0, 0};
    int state = 0, item2010 = 16, memory = 2, sdb = 0, part_state = 0;
    std::vector<std::unique_ptr<NodeCard>> nodecards;
};

struct Switch : Rec {
    Switch() : Rec(K_SWITCH) {}
    Switch(const Switch &o);
    std::string id, bp;
    int dim = 0, state = 0;
    std::vector<Connection> conns;
    int declared_conns = -1;
};

struct Port : Rec {
    Port() : Rec(K_PORT) {}
    std::string component;
    int port = 0;
};

struct Wire : Rec {
    Wire() : Rec(K_WIRE) {}
    std::string id, part_id;
    int state = 0, part_state = 0;
    Port from, to;
};

struct Partition : Rec {
    Partition() : Rec(K_PARTITION) {}
    Partition(const Partition &o);
    std::string id, desc, owner, boot, images[3];
    int state = 0, conn = 0, small = 0, ionode_sets = 0;
    std::vector<std::string> users, ionodes;
    std::vector<std::unique_ptr<BP>> bps;              // by id only
    std::vector<std::unique_ptr<NodeCard>> nodecards;  // by id ("R000-N00" or "N00")
    std::vector<std::unique_ptr<Switch>> switches;
};

struct Job : Rec {
    Job() : Rec(K_JOB) {}
    std::string id, partition;
    int state = 0, dbid = 0;
};

struct Fault {
    std::string fn;
    int count = 0, after = 0, rc = -1;
};

struct Machine {
    std::string name;
    int bpsize[3] = {8, 8, 8};
    int size[3] = {0, 0, 0};
    std::string images[6], linux_images[3];
    std::vector<std::unique_ptr<BP>> bps;
    std::vector<std::unique_ptr<Switch>> switches;
    std::vector<std::unique_ptr<Wire>> wires;
    std::vector<std::unique_ptr<Partition>> partitions;
    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<Fault> faults;

    BP *find_bp(const std::string &id) const;
    Switch *find_switch(const std::string &id) const;
    Wire *find_wire(const std::string &id) const;
    Partition *find_partition(const std::string &id) const;
    // Sets the current partition id and state of the partition's
    // components (clear: takes them off again).
    void mark_components(const Partition &p, bool clear);
};

// Parses a description; false with "line N: what" in error.
bool parse(const std::string &text, Machine &m, std::string &error);
// One line of an object kind into the machine (same rules).
bool parse_line(const std::string &line, Machine &m, std::string &error);
std::string serialize(const Machine &m, bool with_faults);
std::string partition_line(const Partition &p);
// The description of a regular machine of x by y by z base partitions.
std::string generate(int x, int y, int z);
// Every partition with its state, description, owner, users, boot
// options and components, one block each.
std::string dump_partitions(const Machine &m);

std::string escape(const std::string &s);
std::string unescape(const std::string &s);

}  // namespace zbsim

#endif
