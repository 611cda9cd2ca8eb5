/*
 * Moves a step's virtual addresses between the servers that hand them out, the Step struct and a
 * small text file kept under the step owner's ids. On a first start take fills a Taken map, assign
 * spreads it over the step, render makes the text and writeAsOwner stores it. On a restart
 * readAsOwner, parse and reuse run the other way, and release works from the step's fields alone.
 * The walks over the instances share one rule: a machine begins where the name differs from the
 * previous instance's. File access happens in a child process that has switched to the owner's
 * ids, with a pipe carrying the text.
 */
#include "schedd/records/QdStepVipFile.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "coremz/net/HarvaneVipClient.h"
#include "coremz/runtime/Process.h"
#include "coremz/runtime/debug.h"

namespace ckptvip {

namespace {

const int VERSION = 340;

// Takes strings only, so callers append numbers with std::to_string. Arguments beyond the
// conversions in f are ignored, and a message of 2048 bytes or more is cut, not overrun.
std::string fmt(const char *f, const std::string &a, const std::string &b = "",
                const std::string &c = "") {
    char buf[2048];
    snprintf(buf, sizeof buf, f, a.c_str(), b.c_str(), c.c_str());
    return buf;
}

// Linear search that keeps the order of first appearance; the lists here are short, and their
// order matters to networks().
bool add_unique(std::vector<std::string> &v, const std::string &a) {
    for (const std::string &x : v)
        if (x == a) return false;
    v.push_back(a);
    return true;
}

// The value after the first "=" to the end of the line; for two-value
// records the first ends at the ":" after it and the second follows the
// next "=".
bool value_of(const std::string &line, const char *key, std::string &first, std::string *second) {
    if (line.find(key) == std::string::npos) return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string v = line.substr(eq + 1);
    if (!second) {
        first = v;
        return true;
    }
    size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    first = v.substr(0, colon);
    size_t eq2 = v.find('=', colon);
    if (eq2 == std::string::npos) return false;
    *second = v.substr(eq2 + 1);
    return true;
}

bool to_int(const std::string &s, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol reports overflow only through errno, so it has to be cleared first. The test on *end
    // refuses trailing characters such as "3x", and the bounds keep the cast to int exact where
    // long is wider.
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < -2147483647L || v > 2147483647L) return false;
    out = int(v);
    return true;
}

// Runs fn in a child as uid/gid; its exit status (0 good), -1 when it
// cannot start. The child never stays root. The child is started and
// reaped through the process manager, which in a daemon reaps every child
// that ends: a waitpid of our own could find it gone and take a failed
// child for a good one.
template <typename Fn>
int as_owner(uid_t uid, gid_t gid, int in_fd, int out_fd, Fn fn) {
    // uid_t(-1) stands for an owner without an account. It is refused before the fork, so nothing
    // is attempted on the file system for it.
    if (uid == uid_t(-1) || gid == gid_t(-1)) return -1;
    Process proc;
    int pid = proc.fork(nullptr, 0, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        // The pipe ends become the child's standard input or output, which is why the fn bodies
        // read from 0 and write to 1. A negative descriptor leaves that stream alone.
        if (in_fd >= 0) dup2(in_fd, 0);
        if (out_fd >= 0) dup2(out_fd, 1);
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The last test confirms that a non-root uid really took effect; a failure in this
        // chain ends the child with 126 before fn touches a file.
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            (uid != 0 && (getuid() == 0 || geteuid() == 0)))
            _exit(126);
        // With this mask the modes 0755 and 0644 used by the callers come out unchanged, whatever
        // mask the parent had.
        umask(022);
        // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
        // which would otherwise run or be written twice.
        _exit(fn());
    }
    // The end is looked for here too, not only by the signal thread.
    while (proc.wait_for_exit(200) == 0) Process::handle(SIGCHLD);
    // 125 marks a child that did not exit normally. With 126 from the failed id switch it stays
    // apart from the small codes (2 to 4) that the fn bodies return.
    return proc.exited_normally() ? proc.exit_status() : 125;
}

// The directory and its parents, outermost first (made before a child
// starts: the child of a threaded process allocates nothing).
std::vector<std::string> prefixes_of(const std::string &dir) {
    std::vector<std::string> out;
    // The search starts at 1 to step over the leading "/". "/a/b" gives "/a" and then, when no
    // further slash is found, the whole "/a/b".
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        out.push_back(dir.substr(0, pos));
        if (pos == std::string::npos) break;
    }
    return out;
}

int make_dirs(const std::vector<std::string> &prefixes) {
    for (const std::string &p : prefixes)
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return 1;
    // EEXIST is also what mkdir reports when a plain file has the name, so the last prefix is
    // checked to be a directory.
    struct stat sb;
    return !prefixes.empty() && stat(prefixes.back().c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) ? 0
                                                                                               : 1;
}

}  // namespace

std::vector<std::pair<std::string, int>> Step::machines() const {
    std::vector<std::pair<std::string, int>> out;
    for (const TaskInstance &t : instances) {
        // Only neighbours are compared. Instances on m1, m1, m2 give {m1,2}, {m2,1}, while m1, m2,
        // m1 would count as three machines and need three addresses.
        if (out.empty() || out.back().first != t.machine)
            out.push_back({t.machine, 1});
        else
            out.back().second++;
    }
    return out;
}

std::vector<std::string> Step::networks() const {
    // The step's own network is listed even when no adapter names it, since the machine and master
    // addresses come from it. Adapters with an empty network belong to it and add nothing.
    std::vector<std::string> out{network};
    for (const TaskInstance &t : instances)
        for (const Adapter &a : t.adapters)
            if (!a.network.empty()) add_unique(out, a.network);
    return out;
}

bool assign(Step &step, const Taken &taken, std::string &why) {
    // The counts are checked for every network before the step is touched, so a false return
    // leaves its addresses as they were. With two machines the step's own network needs 3
    // addresses and each other network 2.
    size_t machines = step.machines().size();
    for (const std::string &net : step.networks()) {
        auto it = taken.find(net);
        size_t need = net == step.network ? machines + 1 : machines;
        if (it == taken.end() || it->second.size() < need) {
            why = fmt("CKPT: %s: %s: Got too few virtual addresses for network %s.", "assign",
                      step.id, net);
            return false;
        }
    }
    // The loop above has shown that each network of the step is present and long enough, so
    // neither at() nor the indexing below can miss.
    const std::vector<std::string> &own = taken.at(step.network);
    int k = -1;
    std::string last;
    for (TaskInstance &t : step.instances) {
        // k starts at -1 so that the first instance moves it to 0; for m1, m1, m2 it runs 0, 0, 1.
        // Adapters of one machine on the same network therefore share an address, and those on the
        // step's own network share the machine's zpx_address.
        if (k < 0 || t.machine != last) k++;
        last = t.machine;
        t.zpx_address = own[size_t(k)];
        for (Adapter &a : t.adapters)
            a.address = taken.at(a.network.empty() ? step.network : a.network)[size_t(k)];
    }
    step.tarn_address = own[machines];
    return true;
}

std::string render(const Step &step) {
    std::ostringstream out;
    out << "MZ_API_VERSION::version=" << VERSION << "\n";
    out << "STEP_TARN::virtual_ip=" << step.tarn_address << "\n";
    std::vector<std::pair<std::string, int>> machines = step.machines();
    out << "STEP::step_zpx_count=" << machines.size() << "\n";
    size_t k = 0;
    std::string last;
    bool first = true;
    for (const TaskInstance &t : step.instances) {
        // k advances at the same name changes by which machines() starts a new entry, so
        // machines[k] is the count for the run beginning here. parse expects the records in
        // exactly this order.
        if (first || t.machine != last) {
            if (!first) k++;
            out << "STEP_ZPX::virtual_ip=" << t.zpx_address
                << ":task_instance_count=" << machines[k].second << "\n";
        }
        first = false;
        last = t.machine;
        out << "TASK_INSTANCE::task_id=" << t.task_id
            << ":task_instance_adapter_count=" << t.adapters.size() << "\n";
        for (const Adapter &a : t.adapters)
            out << "TASK_INSTANCE_ADAPTER::virtual_ip=" << a.address << "\n";
    }
    return out.str();
}

// Walks the step's instances, not the file, and asks for the next line each time the step calls
// for one. Addresses are stored on the way, so after a false return step and found may be partly
// filled and should not be used.
bool parse(const std::string &text, const std::string &path, Step &step, Taken &found,
           std::string &why) {
    static const char *op = "addQuiescorVirtualRestartInfo";
    const std::string &id = step.id;
    std::istringstream in(text);
    std::string line, a, b;
    auto next = [&]() -> bool {
        if (std::getline(in, line)) return true;
        why = fmt("%s: %s: Error reading line from file %s.", op, id, path);
        return false;
    };
    found.clear();
    if (!next()) return false;
    int n = 0;
    if (!value_of(line, "MZ_API_VERSION", a, nullptr) || !to_int(a, n)) {
        why = fmt("%s: %s: Error reading MZ_API_VERSION from file %s.", op, id, path);
        return false;
    }
    // The version must match exactly; a file from a higher version is refused just as one from a
    // lower.
    if (n != VERSION) {
        why = fmt("%s: %s: File %s was created with MZ_API_VERSION ", op, id, path) +
              std::to_string(n) + ".  This Schedd is running " + std::to_string(VERSION) + ".";
        return false;
    }
    if (!next()) return false;
    if (!value_of(line, "STEP_TARN", a, nullptr) || a.empty()) {
        why = fmt("%s: %s: Error reading STEP_TARN from file %s.", op, id, path);
        return false;
    }
    step.tarn_address = a;
    // The master's address goes in first here, whereas take delivers it last. found is therefore a
    // set of addresses for reuse, not an input for assign.
    found[step.network].push_back(a);
    if (!next()) return false;
    int zpx = 0;
    if (!value_of(line, "STEP::step_zpx_count", a, nullptr) || !to_int(a, zpx)) {
        why = fmt("%s: %s: Error reading step zpx count from file %s.", op, id, path);
        return false;
    }
    std::vector<std::pair<std::string, int>> machines = step.machines();
    int seen = 0;
    std::string last, zpx_address;
    for (size_t i = 0; i < step.instances.size(); i++) {
        TaskInstance &t = step.instances[i];
        if (i == 0 || t.machine != last) {
            seen++;
            // A surplus machine in the step is caught as soon as it is met, hence "at least" in
            // the message. The opposite case, a file with more machines than the step, shows only
            // after the walk and is tested at the end.
            if (seen > zpx) {
                why = fmt("%s: %s: File %s has zpx count of ", op, id, path) + std::to_string(zpx) +
                      ", but this job step has at least " + std::to_string(seen) + " machines.";
                return false;
            }
            if (!next()) return false;
            int count = 0;
            if (!value_of(line, "STEP_ZPX", a, &b) || a.empty() || !to_int(b, count)) {
                why = fmt("%s: %s: Error reading STEP_ZPX from file %s.", op, id, path);
                return false;
            }
            // seen rises at the same name changes that machines() uses, so seen - 1 is the index
            // of the current machine.
            int here = machines[size_t(seen - 1)].second;
            if (count != here) {
                why = fmt("%s: %s: File %s has a task instance count of ", op, id, path) +
                      std::to_string(count) + " for machine " + t.machine +
                      ", but this job step has " + std::to_string(here) + ".";
                return false;
            }
            // Kept beyond this block because the machine has one STEP_ZPX line, while each of its
            // task instances gets the address.
            zpx_address = a;
            add_unique(found[step.network], a);
        }
        last = t.machine;
        t.zpx_address = zpx_address;
        if (!next()) return false;
        int task = 0, adapters = 0;
        // The "::" belongs to the key: without it a TASK_INSTANCE_ADAPTER line would match too.
        if (!value_of(line, "TASK_INSTANCE::", a, &b) || !to_int(a, task) || !to_int(b, adapters)) {
            why = fmt("%s: %s: Error reading TASK_INSTANCE from file %s.", op, id, path);
            return false;
        }
        if (task != t.task_id) {
            why = fmt("%s: %s: Error reading file %s. Task ID mismatch encountered.", op, id, path);
            return false;
        }
        if (adapters != int(t.adapters.size())) {
            why = fmt("%s: %s: File %s has an adapter usage count of ", op, id, path) +
                  std::to_string(adapters) + " for task " + std::to_string(task) +
                  ", but this job step has " + std::to_string(t.adapters.size()) + ".";
            return false;
        }
        for (Adapter &ad : t.adapters) {
            if (!next()) return false;
            if (!value_of(line, "TASK_INSTANCE_ADAPTER", a, nullptr) || a.empty()) {
                why =
                    fmt("%s: %s: Error reading TASK_INSTANCE_ADAPTER from file %s.", op, id, path);
                return false;
            }
            ad.address = a;
            // Tasks of one machine repeat the same address in the file, so duplicates are dropped
            // and each is claimed from the server once.
            add_unique(found[ad.network.empty() ? step.network : ad.network], a);
        }
    }
    if (seen < zpx) {
        why = fmt("%s: %s: File %s has zpx count of ", op, id, path) + std::to_string(zpx) +
              ", but this job step has " + std::to_string(seen) + " machines.";
        return false;
    }
    return true;
}

std::string filePath(const std::string &ckptDir, const std::string &ckptFile) {
    // With ckptDir "/u", a ckptFile "sub/dir" gives "/u/sub/dir/.ckpt_vip.dat", while "/v/x"
    // ignores ckptDir and gives "/v/x/.ckpt_vip.dat".
    std::string dir = !ckptFile.empty() && ckptFile[0] == '/' ? ckptFile : ckptDir + "/" + ckptFile;
    return dir + "/.ckpt_vip.dat";
}

int writeAsOwner(const std::string &path, const std::string &text, uid_t uid, gid_t gid,
                 std::string &why) {
    size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        why = "CKPT: received an empty file name.";
        return -1;
    }
    std::string dir = path.substr(0, slash);
    // The text waits in a pipe (it is small: the pipe holds it whole) for
    // the child, which reads it to the end.
    int p[2];
    // The whole text is written before a reader exists, so it must fit the pipe's buffer or the
    // write would block forever; the limit stays below the usual 64 KiB.
    if (text.size() > 60000 || pipe2(p, O_CLOEXEC) != 0) {
        why = "CKPT: Unable to create ckpt_subdir, " + dir + ".";
        return -1;
    }
    bool written = write(p[1], text.data(), text.size()) == ssize_t(text.size());
    // Closed before the fork so that the child inherits no write end. Otherwise its read loop
    // would never see the end of the text.
    close(p[1]);
    if (!written) {
        close(p[0]);
        why = "CKPT: Unable to create ckpt_subdir, " + dir + ".";
        return -1;
    }
    dprintfx(D_CKPT, "CKPT: Creating ckpt_subdir %s.\n", dir.c_str());
    dprintfx(D_CKPT, "CKPT: copying .ckpt_vip.dat to user's ckpt_subdir.\n");
    std::vector<std::string> prefixes = prefixes_of(dir);
    // The child's result comes back only as its exit status: 2 for the directory, 3 for opening
    // the file, 4 for writing it. The parent turns this into why, as changes the child makes to
    // memory are lost.
    int rc = as_owner(uid, gid, p[0], -1, [&]() -> int {
        if (make_dirs(prefixes) != 0) return 2;
        // No link is followed: one planted at the name is replaced.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        // With O_NOFOLLOW a link as the last path component fails with ELOOP. The link itself is
        // removed, not its target, and O_EXCL makes the second open fail if something has taken
        // the name again.
        if (fd < 0 && errno == ELOOP && unlink(path.c_str()) == 0)
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return 3;
        char buf[4096];
        for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;)
            if (write(fd, buf, size_t(n)) != n) return 4;
        // Some file systems report a failed write only at close, so its result counts as well.
        return close(fd) == 0 ? 0 : 4;
    });
    close(p[0]);
    if (rc == 0) return 0;
    if (rc == 2 || rc == -1)
        why = "CKPT: Unable to create ckpt_subdir, " + dir + ", rc=" + std::to_string(rc) + ".";
    else
        why = "CKPT: Unable to copy .ckpt_vip.dat to " + path + ", rc=" + std::to_string(rc) + ".";
    return -1;
}

int readAsOwner(const std::string &path, uid_t uid, gid_t gid, std::string &text,
                std::string &why) {
    text.clear();
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        why = std::string("no pipe: ") + strerror(errno);
        return -1;
    }
    // The child writes the file to the pipe; the parent reads it after the
    // child ends, so the file is kept small (64 KiB at most).
    int rc = as_owner(uid, gid, -1, p[1], [&]() -> int {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 2;
        char buf[4096];
        size_t total = 0;
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
            total += size_t(n);
            // The size is checked before the write, because nobody empties the pipe until the
            // child has ended; a larger file would leave the child blocked and the parent waiting
            // for it. It ends with 3 instead.
            if (total > 60000 || write(1, buf, size_t(n)) != n) return 3;
        }
        return 0;
    });
    // The parent's own write end must go first, or the loop below would wait forever for the end
    // of the data.
    close(p[1]);
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(p[0]);
    // The pipe may hold part of the file when the child failed midway, so the text is cleared
    // again. An empty file counts as success here and is refused by parse at its first line.
    if (rc != 0) {
        why = "Unable to open file " + path + " for reading (rc=" + std::to_string(rc) + ").";
        text.clear();
        return -1;
    }
    return 0;
}

int take(const MzConfig *config, Step &step, Taken &taken, std::string &why) {
    static const char *op = "addQuiescorVirtualInfo";
    taken.clear();
    size_t machines = step.machines().size();
    // On a failure what the networks before gave goes back (never the
    // step's fields: they may name addresses of an earlier start); -1.
    auto give_back = [&] {
        for (auto &t : taken) {
            std::unique_ptr<HarvaneVipClient> r = HarvaneVipClient::findVipserver(config, t.first);
            std::string ignored;
            if (r) r->release(t.second, ignored);
        }
        taken.clear();
        return -1;
    };
    for (const std::string &net : step.networks()) {
        std::unique_ptr<HarvaneVipClient> c = HarvaneVipClient::findVipserver(config, net);
        if (!c) {
            why = fmt("CKPT: %s: %s: No vipserver found for network %s.", op, step.id, net);
            return give_back();
        }
        std::string err;
        std::vector<std::string> got;
        bool own = net == step.network;
        std::string mask;
        // get comes last in the chain, so a server that fails its status or netmask query has
        // handed out nothing for this network. With two machines it is asked for 3 addresses on
        // the step's own network and 2 on another.
        if (c->status(err) != 0 || (own && c->getVipserverNetmask(mask, err) != 0) ||
            c->get(int(own ? machines + 1 : machines), got, step.id, err) != 0) {
            why = fmt("CKPT: %s: %s: %s", op, step.id, err);
            return give_back();
        }
        // The netmask is the one field of the step written here; the addresses reach it through
        // assign.
        if (own) step.netmask = mask;
        dprintfx(D_CKPT, "CKPT: %s: %s: Got %d virtual addresses for network %s.\n", op,
                 step.id.c_str(), int(got.size()), net.c_str());
        taken[net] = got;
    }
    return 0;
}

int reuse(const MzConfig *config, Step &step, const Taken &found, std::string &why) {
    static const char *op = "addQuiescorVirtualRestartInfo";
    for (const std::string &net : step.networks()) {
        std::unique_ptr<HarvaneVipClient> c = HarvaneVipClient::findVipserver(config, net);
        if (!c) {
            why = fmt("CKPT: %s: %s: No vipserver found for network %s.", op, step.id, net);
            return -1;
        }
        auto it = found.find(net);
        std::string err, mask;
        // The server is asked to confirm the step's id for these addresses, and it refuses when
        // another step holds one. A network missing from found has only its server queried.
        if (c->status(err) != 0 ||
            (net == step.network && c->getVipserverNetmask(mask, err) != 0) ||
            (it != found.end() && c->use(it->second, step.id, err) != 0)) {
            why = fmt("CKPT: %s: %s: %s", op, step.id, err);
            return -1;
        }
        // The netmask kept is the step's own network's.
        if (net == step.network) step.netmask = mask;
        dprintfx(D_CKPT, "CKPT: %s: %s: Re-using addresses on network %s on restart.\n", op,
                 step.id.c_str(), net.c_str());
    }
    return 0;
}

void release(const MzConfig *config, const Step &step) {
    static const char *op = "releaseVirtualAddresses";
    // Rebuilt from the step's fields, so it serves equally after assign and after parse. Tasks of
    // one machine share addresses, and add_unique makes sure each is handed back once per network.
    Taken held;
    if (!step.tarn_address.empty()) add_unique(held[step.network], step.tarn_address);
    for (const TaskInstance &t : step.instances) {
        if (!t.zpx_address.empty()) add_unique(held[step.network], t.zpx_address);
        for (const Adapter &a : t.adapters)
            if (!a.address.empty())
                add_unique(held[a.network.empty() ? step.network : a.network], a.address);
    }
    for (auto &h : held) {
        std::unique_ptr<HarvaneVipClient> c = HarvaneVipClient::findVipserver(config, h.first);
        if (!c) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: No vipserver found for network %s.\n", op,
                     step.id.c_str(), h.first.c_str());
            // One unreachable server must not keep the addresses of the other networks from being
            // released, so the loop goes on after logging.
            continue;
        }
        std::string err;
        if (c->status(err) != 0 || c->release(h.second, err) != 0) {
            dprintfx(D_ALWAYS, "CKPT: %s: %s: %s\n", op, step.id.c_str(), err.c_str());
            continue;
        }
        dprintfx(D_CKPT, "CKPT: %s: %s: Released %d addresses on network %s.\n", op,
                 step.id.c_str(), int(h.second.size()), h.first.c_str());
    }
}

}  // namespace ckptvip
