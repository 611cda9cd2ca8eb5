// The virtual addresses of a checkpointable parallel step and its
// virtual-address file ".ckpt_vip.dat" in the step's checkpoint directory.
//
// Before its first start the step takes its addresses from the virtual-IP
// servers of its networks (HarvaneVipClient): network 0, the step's own,
// gives one address per machine and one more for the step's master (the
// last), every other network one per machine. Machine k (in the order its
// task instances come) gets address k of network 0 for its partition
// manager, and each adapter of its task instances address k of the
// adapter's network. The file, written as the step's owner into the
// checkpoint directory, holds them as lines:
//   MZ_API_VERSION::version=340
//   STEP_TARN::virtual_ip=<master address>
//   STEP::step_zpx_count=<machines>
//   STEP_ZPX::virtual_ip=<address>:task_instance_count=<n>   (per machine)
//   TASK_INSTANCE::task_id=<id>:task_instance_adapter_count=<n>
//   TASK_INSTANCE_ADAPTER::virtual_ip=<address>              (per adapter)
// At a restart from the checkpoint the file is read back as the owner,
// checked against the step, and its addresses are taken again only when
// each server confirms they are free or still this step's. At the step's
// end, vacate or reject they are released. Any failure rejects the step,
// with what was taken given back.
#ifndef SCHEDD_QDSTEPVIPFILE_H
#define SCHEDD_QDSTEPVIPFILE_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

class MzConfig;

namespace ckptvip {

// One adapter of a task instance: the network it is on ("" for the
// step's own) and the virtual address it gets.
struct Adapter {
    std::string network;
    std::string address;
};

struct TaskInstance {
    std::string machine;
    int task_id = 0;
    std::vector<Adapter> adapters;
    std::string zpx_address;  // its machine's partition-manager address
};

// The step as the walk sees it: its task instances in order (those of one
// machine one after another; master tasks left out), its own network and
// the addresses given.
struct Step {
    std::string id;
    std::string network;  // network 0
    std::vector<TaskInstance> instances;
    std::string tarn_address;
    std::string netmask;
    // The machines in order and how many task instances each has.
    std::vector<std::pair<std::string, int>> machines() const;
    // The networks in order, network 0 first.
    std::vector<std::string> networks() const;
};

// Addresses per network, as taken from the servers.
using Taken = std::map<std::string, std::vector<std::string>>;

// Gives the step its addresses from taken (see above); false with why when
// a network has too few.
bool assign(Step &step, const Taken &taken, std::string &why);
// The file's text.
std::string render(const Step &step);
// Reads text back onto step (its machines, task ids and adapter counts
// must match); the addresses found, per network, into found. False with
// the line for the step's messages in why.
bool parse(const std::string &text, const std::string &path, Step &step, Taken &found,
           std::string &why);

// The file's place: "<dir>/.ckpt_vip.dat", dir being ckptFile when it is
// absolute, else ckptDir "/" ckptFile.
std::string filePath(const std::string &ckptDir, const std::string &ckptFile);

// Writes text into path as uid/gid in a child (the directory and its
// missing parents made first; an existing link at path is not followed).
// 0, or -1 with why; an owner without an account (-1) always fails.
int writeAsOwner(const std::string &path, const std::string &text, uid_t uid, gid_t gid,
                 std::string &why);
// Reads path as uid/gid in a child, the text handed over a pipe.
int readAsOwner(const std::string &path, uid_t uid, gid_t gid, std::string &text, std::string &why);

// The servers' side. take: the addresses of every network (released again
// on a failure); reuse: the file's addresses taken again for the step;
// release: every address the step holds given back (failures logged).
int take(const MzConfig *config, Step &step, Taken &taken, std::string &why);
int reuse(const MzConfig *config, Step &step, const Taken &found, std::string &why);
void release(const MzConfig *config, const Step &step);

}  // namespace ckptvip

#endif
