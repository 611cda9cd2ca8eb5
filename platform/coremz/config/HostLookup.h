// Host name look-ups that remember the answers for the names of the hosts
// file while that file is unchanged.
//
// The C library reads the whole hosts file again at each getaddrinfo (it
// gathers every line of the name), so on a cluster whose machines are
// named there a look-up costs a parse of the whole file, and a request
// between daemons makes several. HostLookup keeps the resolver's own answer
// for a name that the hosts file lists, and gives it again as long as the
// hosts file and the files that decide how it is read (nsswitch.conf,
// host.conf, gai.conf) keep their inode, size and times; any change, or a
// file that appears or goes, empties what it keeps. A name the hosts file
// does not list goes to the resolver every time (a name server's answer may
// change without any local file changing), as does every look-up when the
// "hosts:" line of nsswitch.conf does not put "files" first.
//
// The lists it gives are its own: free them with mz_freeaddrinfo, never
// with freeaddrinfo.
#ifndef COREMZ_CONFIG_HOSTLOOKUP_H
#define COREMZ_CONFIG_HOSTLOOKUP_H

#include <netdb.h>
#include <sys/types.h>

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

class HostLookup {
  public:
    // The resolver asked on a miss; its lists are freed with freeaddrinfo.
    using Resolver =
        std::function<int(const char *, const char *, const struct addrinfo *, struct addrinfo **)>;
    struct Files {
        std::string hosts = "/etc/hosts";
        std::string nsswitch = "/etc/nsswitch.conf";
        std::vector<std::string> others = {"/etc/host.conf", "/etc/gai.conf"};
    };

    HostLookup();
    HostLookup(Files files, Resolver resolver);
    HostLookup(const HostLookup &) = delete;
    HostLookup &operator=(const HostLookup &) = delete;

    // getaddrinfo's contract; the list is freed with mz_freeaddrinfo.
    int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                    struct addrinfo **res);

    // Times the hosts file has been read and parsed.
    int hostsReads() const;

    // The process's instance, on the system's files and resolver.
    static HostLookup &process();

  private:
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime = {0, 0};
        struct timespec ctime = {0, 0};
        bool operator==(const Stamp &o) const;
    };
    struct Entry {
        int flags, family, socktype, protocol;
        std::vector<unsigned char> addr;
        std::string canonname;
        bool has_canonname;
    };
    using Key = std::tuple<std::string, std::string, int, int, int, int>;

    static Stamp stamp(const std::string &path);
    // Reads the files again when one has changed; under _lock.
    void refresh();
    // The address keys the hosts file gives the name; under _lock.
    std::vector<std::string> addressesOf(const char *node) const;
    // The resolver's answer, copied.
    int ask(const char *node, const char *service, const struct addrinfo *hints,
            std::vector<Entry> &entries);
    static std::vector<Entry> copy(const struct addrinfo *list);
    static struct addrinfo *build(const std::vector<Entry> &entries);

    Files _files;
    Resolver _resolver;
    mutable std::mutex _lock;
    std::vector<Stamp> _stamps;
    bool _read = false;
    bool _files_first = false;
    std::string _hosts_text;  // in lower case
    std::map<Key, std::vector<Entry>> _answers;
    int _hosts_reads = 0;
};

// HostLookup::process().getaddrinfo, and the free of its lists.
int mz_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res);
void mz_freeaddrinfo(struct addrinfo *res);

#endif
