#include "coremz/config/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string lower(const std::string &s) {
    std::string l(s);
    for (char &c : l) c = char(tolower((unsigned char)c));
    return l;
}

// An address as the hosts file writes it: family and bytes.
std::string address_key(int family, const void *bytes) {
    size_t n = family == AF_INET ? 4 : 16;
    std::string key(n + 1, char(family));
    memcpy(&key[1], bytes, n);
    return key;
}

// Whether "hosts:" in nsswitch.conf names "files" first. Without the file
// the C library asks a name server first, so the answers are not kept.
bool files_first(const std::string &path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string db, first;
        if (!(words >> db)) continue;
        if (db != "hosts:") {
            // "hosts :" is read as the same database
            if (db != "hosts") continue;
            std::string colon;
            if (!(words >> colon) || colon != ":") continue;
        }
        return (words >> first) && first == "files";
    }
    return false;
}

std::mutex process_lock;
HostLookup *process_lookup = nullptr;

}  // namespace

bool HostLookup::Stamp::operator==(const Stamp &o) const {
    if (exists != o.exists) return false;
    if (!exists) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

HostLookup::HostLookup() : HostLookup(Files(), ::getaddrinfo) {}

HostLookup::HostLookup(Files files, Resolver resolver)
    : _files(std::move(files)), _resolver(std::move(resolver)) {}

HostLookup::Stamp HostLookup::stamp(const std::string &path) {
    Stamp s;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

void HostLookup::refresh() {
    std::vector<Stamp> now;
    now.push_back(stamp(_files.hosts));
    now.push_back(stamp(_files.nsswitch));
    for (const std::string &f : _files.others) now.push_back(stamp(f));
    if (_read && now == _stamps) return;
    _stamps = std::move(now);
    _read = true;
    _answers.clear();
    _names.clear();
    _files_first = files_first(_files.nsswitch);
    if (!_files_first) return;
    std::string text;
    {
        std::ifstream in(_files.hosts, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    _hosts_reads++;
    // Each line: an address, then its names; "#" starts a comment.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        size_t stop = text.find('#', pos);
        if (stop == std::string::npos || stop > end) stop = end;
        std::string key;
        bool first = true;
        for (size_t i = pos; i < stop;) {
            while (i < stop && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) i++;
            size_t j = i;
            while (j < stop && text[j] != ' ' && text[j] != '\t' && text[j] != '\r') j++;
            if (j == i) break;
            std::string word = text.substr(i, j - i);
            i = j;
            if (first) {
                first = false;
                unsigned char bytes[16];
                if (inet_pton(AF_INET, word.c_str(), bytes) == 1)
                    key = address_key(AF_INET, bytes);
                else if (inet_pton(AF_INET6, word.c_str(), bytes) == 1)
                    key = address_key(AF_INET6, bytes);
                else
                    break;
                continue;
            }
            _names.insert(lower(word) + '\n' + key);
        }
        pos = end + 1;
    }
}

struct addrinfo *HostLookup::build(const std::vector<Entry> &entries) {
    struct addrinfo *head = nullptr, **tail = &head;
    for (const Entry &e : entries) {
        auto *ai = new struct addrinfo;
        memset(ai, 0, sizeof *ai);
        ai->ai_flags = e.flags;
        ai->ai_family = e.family;
        ai->ai_socktype = e.socktype;
        ai->ai_protocol = e.protocol;
        ai->ai_addrlen = socklen_t(e.addr.size());
        auto *addr = new unsigned char[e.addr.size() ? e.addr.size() : 1];
        if (!e.addr.empty()) memcpy(addr, e.addr.data(), e.addr.size());
        ai->ai_addr = reinterpret_cast<struct sockaddr *>(addr);
        if (e.has_canonname) {
            ai->ai_canonname = new char[e.canonname.size() + 1];
            memcpy(ai->ai_canonname, e.canonname.c_str(), e.canonname.size() + 1);
        }
        *tail = ai;
        tail = &ai->ai_next;
    }
    return head;
}

int HostLookup::getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                            struct addrinfo **res) {
    if (res == nullptr) return EAI_SYSTEM;
    *res = nullptr;
    struct addrinfo none;
    memset(&none, 0, sizeof none);
    const struct addrinfo &h = hints ? *hints : none;
    // What may be kept: a name (not an address, not this host's wildcard),
    // asked without a flag whose answer depends on more than the files.
    bool keepable = node != nullptr && *node != '\0' && (h.ai_flags & AI_ADDRCONFIG) == 0;
    Key key(keepable ? std::string(node) : std::string(), service ? std::string(service) : "\x01",
            h.ai_flags, h.ai_family, h.ai_socktype, h.ai_protocol);
    if (keepable) {
        std::lock_guard<std::mutex> hold(_lock);
        refresh();
        keepable = _files_first;
        if (keepable) {
            auto it = _answers.find(key);
            if (it != _answers.end()) {
                *res = build(it->second.entries);
                return it->second.rc;
            }
        }
    }
    struct addrinfo *got = nullptr;
    int rc = _resolver(node, service, hints, &got);
    std::vector<Entry> entries;
    for (struct addrinfo *a = got; a; a = a->ai_next) {
        Entry e;
        e.flags = a->ai_flags;
        e.family = a->ai_family;
        e.socktype = a->ai_socktype;
        e.protocol = a->ai_protocol;
        if (a->ai_addr && a->ai_addrlen > 0) {
            auto *p = reinterpret_cast<const unsigned char *>(a->ai_addr);
            e.addr.assign(p, p + a->ai_addrlen);
        }
        e.has_canonname = a->ai_canonname != nullptr;
        if (e.has_canonname) e.canonname = a->ai_canonname;
        entries.push_back(std::move(e));
    }
    if (got) freeaddrinfo(got);
    if (rc == 0) *res = build(entries);
    if (rc != 0 || !keepable || entries.empty()) return rc;
    // Kept only when every address is one the hosts file gives this name:
    // then the files answered, and they will answer the same until changed.
    std::lock_guard<std::mutex> hold(_lock);
    refresh();
    if (!_files_first) return rc;
    std::string name = lower(node) + '\n';
    for (const Entry &e : entries) {
        std::string addr;
        if (e.family == AF_INET && e.addr.size() >= sizeof(struct sockaddr_in)) {
            auto *sin = reinterpret_cast<const struct sockaddr_in *>(e.addr.data());
            addr = address_key(AF_INET, &sin->sin_addr);
        } else if (e.family == AF_INET6 && e.addr.size() >= sizeof(struct sockaddr_in6)) {
            auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(e.addr.data());
            addr = IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)
                       ? address_key(AF_INET, &sin6->sin6_addr.s6_addr[12])
                       : address_key(AF_INET6, &sin6->sin6_addr);
        } else {
            return rc;
        }
        if (_names.count(name + addr) == 0) return rc;
    }
    _answers[key] = Answer{rc, std::move(entries)};
    return rc;
}

int HostLookup::hostsReads() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _hosts_reads;
}

HostLookup &HostLookup::process() {
    std::lock_guard<std::mutex> hold(process_lock);
    // Never destroyed: look-ups may still be made while the process ends.
    if (process_lookup == nullptr) process_lookup = new HostLookup;
    return *process_lookup;
}

int mz_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                   struct addrinfo **res) {
    return HostLookup::process().getaddrinfo(node, service, hints, res);
}

void mz_freeaddrinfo(struct addrinfo *res) {
    while (res) {
        struct addrinfo *next = res->ai_next;
        delete[] reinterpret_cast<unsigned char *>(res->ai_addr);
        delete[] res->ai_canonname;
        delete res;
        res = next;
    }
}
