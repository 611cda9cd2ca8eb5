/*
 * Keeps one credential per distinct content in a map keyed by the routed fields. The key is
 * computed once, on entry, so a held credential must not change afterwards or it would be found
 * under its old content.
 */
#include "coremz/model/SharedCredentials.h"

#include "coremz/model/Job.h"

namespace {

const char *const kHoldLabel = "SharedCredentials";

// The routed fields, each ended by a NUL (a text holds none).
std::string content_key(const Credential &c) {
    std::string key;
    auto text = [&key](const string &t) {
        key.append(t.data(), static_cast<size_t>(t.length()));
        key.push_back('\0');
    };
    auto number = [&key](long long n) {
        key += std::to_string(n);
        key.push_back('\0');
    };
    text(c.user_name);
    number(c.uid);
    number(c.gid);
    text(c.group_name);
    text(c.unix_group);
    text(c.dce_principal);
    number(c.flags);
    // The groups come last, so their varying number cannot blur into another field. Their order
    // counts: 1,2 and 2,1 give different keys.
    for (int i = 0; i < c.groups.size(); i++) number(c.groups[i]);
    return key;
}

}  // namespace

SharedCredentials::~SharedCredentials() {
    for (auto &held : _held) held.second->rel_ref(kHoldLabel);
}

Credential *SharedCredentials::share(Credential *c) {
    if (c == nullptr || c->afs_token != nullptr || c->dce_env != nullptr) return c;
    std::string key = content_key(*c);
    std::lock_guard<std::mutex> hold(_lock);
    auto it = _held.find(key);
    // A credential already in the table also ends here, so it gets no second table reference.
    if (it != _held.end()) return it->second;
    c->get_ref(kHoldLabel);
    c->shared = true;
    _held.emplace(std::move(key), c);
    return c;
}

void SharedCredentials::shareInto(Job &job) { job.setCredential(share(job.credential())); }

size_t SharedCredentials::size() const {
    std::lock_guard<std::mutex> hold(_lock);
    return _held.size();
}
