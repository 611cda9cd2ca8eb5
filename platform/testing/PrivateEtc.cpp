// The bodies of testing/PrivateEtc.h's helpers, compiled once into the test-helper
// library instead of into every test that includes the header.
#include "testing/PrivateEtc.h"

namespace mztest {

// Each layer that gets mounted sets its own flag at once, so after a failure halfway unmount()
// takes away just what was put in place.
bool PrivateEtc::mount(const std::string &dir, std::string &why) {
    if (_mounted) return true;
    _layers = dir + "/etc-layers";
    if (mkdir(_layers.c_str(), 0755) != 0 && errno != EEXIST) return fail("mkdir " + _layers, why);
    // An overlay needs its upper and work directories on one filesystem; this tmpfs holds both and
    // starts empty.
    if (::mount("tmpfs", _layers.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return fail("tmpfs on " + _layers, why);
    _tmpfs = true;
    std::string upper = _layers + "/upper", work = _layers + "/work";
    if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0)
        return fail("the overlay's layers", why);
    // A comma would end the upperdir option early in the string built below, so such a path is
    // refused before the overlay is tried.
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

bool PrivateEtc::write(const std::string &name, const std::string &text, std::string &why) {
    // Without the overlay the path below would name the machine's own /etc.
    if (!_mounted) {
        why = "no private /etc";
        return false;
    }
    return put("/etc/" + name, text, O_TRUNC, why);
}

bool PrivateEtc::add_account(const std::string &name, uid_t uid, gid_t gid, const std::string &home,
                             std::string &why, const std::string &shell) {
    if (!_mounted) {
        why = "no private /etc";
        return false;
    }
    // For mzuser1 with uid and gid 5001 the group line is "mzuser1:x:5001:"; group is left alone
    // when passwd cannot be written.
    std::string u = std::to_string(uid), g = std::to_string(gid);
    return replace_entry("/etc/passwd", name,
                         name + ":x:" + u + ":" + g + "::" + home + ":" + shell, why) &&
           replace_entry("/etc/group", name, name + ":x:" + g + ":", why);
}

// Both databases are asked, so one number can serve as uid and gid alike.
uid_t PrivateEtc::free_id(uid_t from) {
    for (uid_t id = from;; id++)
        if (getpwuid(id) == nullptr && getgrgid(gid_t(id)) == nullptr) return id;
}

void PrivateEtc::unmount() {
    // The overlay goes first because its layers lie in the tmpfs. Cleared flags make a repeated
    // call, such as the destructor's, do nothing.
    if (_mounted) umount2("/etc", MNT_DETACH);
    _mounted = false;
    if (_tmpfs) umount2(_layers.c_str(), MNT_DETACH);
    _tmpfs = false;
}

bool PrivateEtc::fail(const std::string &what, std::string &why) {
    why = what + ": " + strerror(errno);
    return false;
}

bool PrivateEtc::put(const std::string &path, const std::string &text, int how, std::string &why) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
    if (fd < 0) return fail(path, why);
    // A short write counts as failure, and the descriptor is closed either way.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (close(fd) != 0) ok = false;
    if (!ok) return fail(path, why);
    return true;
}

bool PrivateEtc::replace_entry(const std::string &path, const std::string &name,
                               const std::string &line, std::string &why) {
    std::ifstream in(path);
    std::string text, l;
    // The colon is part of the comparison: replacing "mz" drops "mz:x:..." but keeps "mz1:x:...".
    while (std::getline(in, l))
        if (l.compare(0, name.size() + 1, name + ":") != 0) text += l + "\n";
    // The old text is fully read before O_TRUNC empties the file.
    return put(path, text + line + "\n", O_TRUNC, why);
}

}  // namespace mztest
