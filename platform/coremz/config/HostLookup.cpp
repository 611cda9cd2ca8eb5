#include "coremz/config/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// Host names are ASCII: lowered without the locale's per-character call,
// which was most of the cost of taking in a hosts file of a thousand lines.
std::string lower(const std::string &s) {
    std::string l(s);
    for (char &c : l)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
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
    _hosts_text.clear();
    _files_first = files_first(_files.nsswitch);
    if (!_files_first) return;
    std::ifstream in(_files.hosts, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    _hosts_text = lower(all.str());
    _hosts_reads++;
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The key of an answer's address, "" for one of another kind.
std::string entry_address(int family, const std::vector<unsigned char> &addr) {
    if (family == AF_INET && addr.size() >= sizeof(struct sockaddr_in)) {
        auto *sin = reinterpret_cast<const struct sockaddr_in *>(addr.data());
        return address_key(AF_INET, &sin->sin_addr);
    }
    if (family == AF_INET6 && addr.size() >= sizeof(struct sockaddr_in6)) {
        auto *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(addr.data());
        return IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)
                   ? address_key(AF_INET, &sin6->sin6_addr.s6_addr[12])
                   : address_key(AF_INET6, &sin6->sin6_addr);
    }
    return "";
}

}  // namespace

std::vector<std::string> HostLookup::addressesOf(const char *node) const {
    // The addresses of the lines that list the name (as a whole word, before
    // any "#"): the file is searched, not parsed, so that a process that
    // looks up one or two names pays no more than the resolver's own read.
    const std::string name = lower(node);
    const std::string &t = _hosts_text;
    std::vector<std::string> given;
    if (name.empty()) return given;
    for (size_t at = t.find(name); at != std::string::npos; at = t.find(name, at + 1)) {
        size_t after = at + name.size();
        if (at > 0 && !blank(t[at - 1])) continue;
        if (after < t.size() && !blank(t[after]) && t[after] != '\n' && t[after] != '#') continue;
        size_t line = t.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        size_t hash = t.find('#', line);
        if (hash < at) continue;
        size_t a = line;
        while (a < at && blank(t[a])) a++;
        size_t b = a;
        while (b < at && !blank(t[b])) b++;
        if (b >= at) continue;  // the name is the line's first word
        std::string word = t.substr(a, b - a);
        unsigned char bytes[16];
        if (inet_pton(AF_INET, word.c_str(), bytes) == 1)
            given.push_back(address_key(AF_INET, bytes));
        else if (inet_pton(AF_INET6, word.c_str(), bytes) == 1)
            given.push_back(address_key(AF_INET6, bytes));
    }
    return given;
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

namespace {

// A port the look-up can put in itself: decimal, within range.
bool numeric_port(const char *service, int &port) {
    if (service == nullptr || *service == '\0' || strlen(service) > 5) return false;
    port = 0;
    for (const char *c = service; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        port = port * 10 + (*c - '0');
    }
    return port <= 65535;
}

}  // namespace

std::vector<HostLookup::Entry> HostLookup::copy(const struct addrinfo *list) {
    std::vector<Entry> entries;
    for (const struct addrinfo *a = list; a; a = a->ai_next) {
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
    return entries;
}

int HostLookup::ask(const char *node, const char *service, const struct addrinfo *hints,
                    std::vector<Entry> &entries) {
    struct addrinfo *got = nullptr;
    int rc = _resolver(node, service, hints, &got);
    entries = rc == 0 ? copy(got) : std::vector<Entry>();
    if (got) freeaddrinfo(got);
    return rc;
}

int HostLookup::getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                            struct addrinfo **res) {
    if (res == nullptr) return EAI_SYSTEM;
    *res = nullptr;
    struct addrinfo none;
    memset(&none, 0, sizeof none);
    const struct addrinfo &h = hints ? *hints : none;
    std::vector<Entry> entries;
    auto plain = [&]() {
        int rc = ask(node, service, hints, entries);
        if (rc == 0) *res = build(entries);
        return rc;
    };
    // What may be kept: a name, asked without a flag whose answer depends
    // on more than the files.
    if (node == nullptr || *node == '\0' || (h.ai_flags & AI_ADDRCONFIG) != 0) return plain();
    // A question for a stream or datagram socket with a numeric port, or for
    // the name alone, is answered from the resolver's answer for the name
    // alone (every socket type, with the canonical name): the same addresses
    // in the same order, of that type, with the port put in.
    int port = 0;
    bool derived = (service == nullptr && h.ai_socktype == 0 && h.ai_protocol == 0) ||
                   ((h.ai_socktype == SOCK_STREAM || h.ai_socktype == SOCK_DGRAM) &&
                    (service == nullptr || numeric_port(service, port)));
    Key key = derived ? Key(node, "", h.ai_flags & ~AI_CANONNAME, h.ai_family, 0, 0)
                      : Key(node, service ? service : "\x01", h.ai_flags, h.ai_family,
                            h.ai_socktype, h.ai_protocol);
    auto answer = [&](const std::vector<Entry> &kept) {
        if (!derived) {
            *res = build(kept);
            return true;
        }
        std::vector<Entry> out;
        for (const Entry &e : kept) {
            if (h.ai_socktype != 0 && e.socktype != h.ai_socktype) continue;
            if (h.ai_protocol != 0 && e.protocol != h.ai_protocol) continue;
            Entry d = e;
            d.flags = h.ai_flags;
            d.has_canonname = false;
            d.canonname.clear();
            if (service != nullptr && d.family == AF_INET &&
                d.addr.size() >= sizeof(struct sockaddr_in))
                reinterpret_cast<struct sockaddr_in *>(d.addr.data())->sin_port =
                    htons(uint16_t(port));
            else if (service != nullptr && d.family == AF_INET6 &&
                     d.addr.size() >= sizeof(struct sockaddr_in6))
                reinterpret_cast<struct sockaddr_in6 *>(d.addr.data())->sin6_port =
                    htons(uint16_t(port));
            out.push_back(std::move(d));
        }
        if (out.empty()) return false;
        if ((h.ai_flags & AI_CANONNAME) != 0 && kept.front().has_canonname) {
            out.front().has_canonname = true;
            out.front().canonname = kept.front().canonname;
        }
        *res = build(out);
        return true;
    };
    {
        // The resolver is never asked while the lock is held: a slow name
        // server would hold every other look-up of the process.
        std::unique_lock<std::mutex> hold(_lock);
        refresh();
        auto it = _files_first ? _answers.find(key) : _answers.end();
        if (it != _answers.end()) {
            if (answer(it->second)) return 0;
            hold.unlock();
            return plain();
        }
        // A name the file does not list is a name server's: never kept.
        if (!_files_first || addressesOf(node).empty()) {
            hold.unlock();
            return plain();
        }
    }
    struct addrinfo base;
    memset(&base, 0, sizeof base);
    base.ai_flags = h.ai_flags | AI_CANONNAME;
    base.ai_family = h.ai_family;
    int rc = derived ? ask(node, nullptr, &base, entries) : ask(node, service, hints, entries);
    bool kept = false;
    if (rc == 0 && !entries.empty()) {
        // Kept only when every address is one the hosts file gives this
        // name: then the files answered, and will answer so until changed.
        std::lock_guard<std::mutex> hold(_lock);
        refresh();
        std::vector<std::string> given =
            _files_first ? addressesOf(node) : std::vector<std::string>();
        kept = !given.empty();
        for (const Entry &e : entries) {
            std::string addr = entry_address(e.family, e.addr);
            bool found = false;
            for (const std::string &g : given) found = found || g == addr;
            kept = kept && found;
        }
        if (kept) _answers[key] = entries;
    }
    if (!derived) {
        if (rc == 0) *res = build(entries);
        return rc;
    }
    if (kept && answer(entries)) return 0;
    return plain();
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
