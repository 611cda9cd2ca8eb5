// A private /etc for the test process and its children: an overlay mounted
// on /etc inside the process's own mount namespace (NetHosts::private_mounts
// makes it), whose lower layer is the machine's /etc and whose upper layer
// lives in a tmpfs of its own. Files written through it (the hosts file, the
// test accounts in passwd and group) land in the upper layer; the machine's
// /etc is never written.
//
// The whole directory is overlaid rather than single files bind-mounted: a
// bind mount of one file is silently detached by the kernel when the
// machine's file is replaced by rename, and the test would then read the
// machine's file again.
//
//     mztest::PrivateEtc etc;
//     if (!etc.mount(scratch_dir, why)) ...;
//     etc.write("hosts", "127.0.0.1 localhost\n10.79.0.1 cm\n", why);
//     etc.add_account("mzuser1", uid, gid, home, why);   // replaces one of that name
//
// unmount() (or the object's end) takes the overlay away again; the tmpfs
// goes with it, and both go with the mount namespace if the process dies.
#ifndef TESTING_PRIVATEETC_H
#define TESTING_PRIVATEETC_H

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace mztest {

class PrivateEtc {
  public:
    PrivateEtc() {}
    ~PrivateEtc() { unmount(); }
    PrivateEtc(const PrivateEtc &) = delete;
    PrivateEtc &operator=(const PrivateEtc &) = delete;

    // Mounts the overlay on /etc, its layers in <dir>/etc-layers. Call from
    // a private mount namespace only. True when mounted (also when it was
    // already); false, with the reason, when it cannot be.
    bool mount(const std::string &dir, std::string &why) {
        if (_mounted) return true;
        _layers = dir + "/etc-layers";
        if (mkdir(_layers.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("mkdir " + _layers, why);
        if (::mount("tmpfs", _layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
            return fail("tmpfs on " + _layers, why);
        _tmpfs = true;
        std::string upper = _layers + "/upper", work = _layers + "/work";
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
            return fail("the overlay's layers", why);
        if (upper.find_first_of(",:") != std::string::npos) {
            why = "the scratch directory's name cannot be given to the overlay: " + upper;
            return false;
        }
        std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0)
            return fail("overlay on /etc", why);
        _mounted = true;
        return true;
    }

    bool mounted() const { return _mounted; }

    // Replaces /etc/<name> (mode 0644) with text.
    bool write(const std::string &name, const std::string &text, std::string &why) {
        if (!_mounted) {
            why = "no private /etc";
            return false;
        }
        return put("/etc/" + name, text, O_TRUNC, why);
    }

    // Adds an ordinary account (and its group of the same name) to the
    // private passwd and group files, in place of any of that name there.
    bool add_account(const std::string &name, uid_t uid, gid_t gid, const std::string &home,
                     std::string &why, const std::string &shell = "/bin/sh") {
        if (!_mounted) {
            why = "no private /etc";
            return false;
        }
        std::string u = std::to_string(uid), g = std::to_string(gid);
        return replace_entry("/etc/passwd", name,
                             name + ":x:" + u + ":" + g + "::" + home + ":" + shell, why) &&
               replace_entry("/etc/group", name, name + ":x:" + g + ":", why);
    }

    // The first number from `from` that is neither a user's nor a group's.
    static uid_t free_id(uid_t from) {
        for (uid_t id = from;; id++)
            if (getpwuid(id) == nullptr && getgrgid(gid_t(id)) == nullptr) return id;
    }

    void unmount() {
        if (_mounted) umount2("/etc", MNT_DETACH);
        _mounted = false;
        if (_tmpfs) umount2(_layers.c_str(), MNT_DETACH);
        _tmpfs = false;
    }

  private:
    static bool fail(const std::string &what, std::string &why) {
        why = what + ": " + strerror(errno);
        return false;
    }
    // Writes text to path.
    static bool put(const std::string &path, const std::string &text, int how, std::string &why) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
        if (fd < 0) return fail(path, why);
        bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (close(fd) != 0) ok = false;
        if (!ok) return fail(path, why);
        return true;
    }
    // Rewrites the colon-separated file path with the entry named name
    // replaced by line (added at the end when there was none).
    static bool replace_entry(const std::string &path, const std::string &name,
                              const std::string &line, std::string &why) {
        std::ifstream in(path);
        std::string text, l;
        while (std::getline(in, l))
            if (l.compare(0, name.size() + 1, name + ":") != 0) text += l + "\n";
        return put(path, text + line + "\n", O_TRUNC, why);
    }

    std::string _layers;
    bool _tmpfs = false;
    bool _mounted = false;
};

}  // namespace mztest

#endif
