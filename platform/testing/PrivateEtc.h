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
    bool mount(const std::string &dir, std::string &why);

    bool mounted() const { return _mounted; }

    // Replaces /etc/<name> (mode 0644) with text.
    bool write(const std::string &name, const std::string &text, std::string &why);

    // Adds an ordinary account (and its group of the same name) to the
    // private passwd and group files, in place of any of that name there.
    bool add_account(const std::string &name, uid_t uid, gid_t gid, const std::string &home,
                     std::string &why, const std::string &shell = "/bin/sh");

    // The first number from `from` that is neither a user's nor a group's.
    static uid_t free_id(uid_t from);

    void unmount();

  private:
    static bool fail(const std::string &what, std::string &why);
    // Writes text to path.
    static bool put(const std::string &path, const std::string &text, int how, std::string &why);
    // Rewrites the colon-separated file path with the entry named name
    // replaced by line (added at the end when there was none).
    static bool replace_entry(const std::string &path, const std::string &name,
                              const std::string &line, std::string &why);

    std::string _layers;
    bool _tmpfs = false;
    bool _mounted = false;
};

}  // namespace mztest

#endif
