// libox_kv.so of the stand-in: sessions and queries over the description.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DomainFile.h"
#include "orvex/OrvexRecords.h"

namespace {

// Guards error_text, which is shared by all sessions and threads.
std::mutex error_lock;
std::string error_text;

// Each session keeps the description as read at its start, so later changes to the file do not
// reach it.
struct Session {
    OxDomain domain;
    int scope;
};

// A response and the storage its records point into.
struct Held {
    // The records point into attributes, and those entries point into texts, so all three must
    // live and go together.
    std::vector<ox_response> records;
    std::vector<std::vector<ox_attribute>> attributes;
    std::vector<std::string> texts;
};

// Names whose value travels as a number in the union. The query tests NetworkID64 first, because
// it fills the 64-bit member.
bool numeric(const std::string &name) {
    return name == "DeviceSubType" || name == "LogicalID" || name == "NetworkID" ||
           name == "PortID" || name == "NetworkID64";
}

// Looks up a configured failure by call name, stores its text and returns its code. A result of 0
// lets the call go on.
int failed(const OxDomain &d, const std::string &call) {
    auto it = d.fail.find(call);
    if (it == d.fail.end()) return 0;
    ox_standin_set_error(it->second.first, it->second.second.c_str());
    return it->second.first;
}

}  // namespace

extern "C" {

void ox_standin_set_error(int, const char *message) {
    std::lock_guard<std::mutex> l(error_lock);
    error_text = message ? message : "";
}

const char *ox_standin_error_text() {
    std::lock_guard<std::mutex> l(error_lock);
    // The copy is made under the lock, so a later error cannot change it. The caller owns it and
    // releases it with free.
    return strdup(error_text.c_str());
}

int kv_start_session_2(int, int, int scope, void **session) {
    Session *s = new Session{readDomain(), scope};
    // The failure can be looked up only after the description is read into the session. On failure
    // the session is deleted and the output pointer stays untouched.
    if (int rc = failed(s->domain, "start_session")) {
        delete s;
        return rc;
    }
    *session = s;
    return 0;
}

int kv_query_p_select_bp_1(void *session, ox_response **response, unsigned *count,
                           const char *resource_class, const char *selection,
                           const char **attributes, unsigned attribute_count) {
    // Both outputs are cleared before any check, so each error return leaves a null response and a
    // count of 0.
    Session *s = static_cast<Session *>(session);
    *response = nullptr;
    *count = 0;
    if (s == nullptr || resource_class == nullptr) return 1;
    const OxDomain &d = s->domain;
    std::string call;
    std::vector<std::map<std::string, std::string>> rows;
    if (strcmp(resource_class, "Dravik.PeerNode") == 0) {
        call = "query_nodes";
        for (const std::string &n : d.nodes) rows.push_back({{"Name", n}});
    } else if (strcmp(resource_class, "Dravik.NetworkInterface") == 0) {
        // NodeNameList == "<node>"
        // NodeNameList == "<node>", with \" and \\ inside the quotes.
        std::string sel = selection ? selection : "";
        // The selection must be this head, a node name and a closing quote as its last character.
        // A backslash takes the next character literally: "a\"b" names the node a"b, while text
        // after the closing quote is refused.
        const std::string head = "NodeNameList == \"";
        std::string node;
        bool closed = false;
        if (sel.compare(0, head.size(), head) == 0) {
            for (size_t i = head.size(); i < sel.size(); i++) {
                if (sel[i] == '\\' && i + 1 < sel.size()) {
                    node += sel[++i];
                } else if (sel[i] == '"') {
                    closed = i + 1 == sel.size();
                    break;
                } else {
                    node += sel[i];
                }
            }
        }
        if (!closed) {
            ox_standin_set_error(2, "the selection cannot be parsed");
            return 2;
        }
        call = "query_if:" + node;
        auto it = d.interfaces.find(node);
        if (it != d.interfaces.end()) rows = it->second;
        auto r = d.retry.find(node);
        // Only a query for exactly 10 attributes is told to retry; one with another number gets
        // the real rows. This answer comes before any configured failure of the call is looked up.
        if (r != d.retry.end() && attribute_count == 10) {
            Held *h = new Held();
            h->records.resize(1);
            memset(&h->records[0], 0, sizeof(ox_response));
            h->records[0].error = OX_RETRY_FEWER_ATTRIBUTES;
            h->texts.push_back("fewer attributes, please");
            h->records[0].message = h->texts.back().c_str();
            *response = h->records.data();
            *count = 1;
            // The holder is found again from the first record on release.
            *reinterpret_cast<Held **>(h->records[0].reserved2) = h;
            return 0;
        }
    } else {
        ox_standin_set_error(3, "no such resource class");
        return 3;
    }
    // The key is query_nodes, or query_if: followed by the node, such as query_if:n1.
    if (int rc = failed(d, call)) return rc;
    Held *h = new Held();
    // Entries keep c_str pointers into texts, and growth would move the strings and could leave
    // those pointers dangling. The reserve covers the worst case: 2 rows of 10 attributes need at
    // most 20 values and one error message, and 2 * 11 + 1 = 23 are reserved.
    h->texts.reserve(rows.size() * (attribute_count + 1) + 1);
    // One record exists even without rows, since the first record carries the pointer to the
    // holder.
    size_t n = rows.empty() ? 1 : rows.size();
    h->records.resize(n);
    h->attributes.resize(n);
    for (size_t i = 0; i < n; i++) memset(&h->records[i], 0, sizeof(ox_response));
    for (size_t i = 0; i < rows.size(); i++) {
        for (unsigned a = 0; a < attribute_count; a++) {
            auto v = rows[i].find(attributes[a]);
            // An attribute the row lacks is left out, so entries may be fewer than asked for and
            // must be found by name, not position.
            if (v == rows[i].end()) continue;
            ox_attribute e;
            memset(&e, 0, sizeof e);
            // The name is not copied: the caller's string must outlive the response.
            e.name = attributes[a];
            if (v->first == "NetworkID64")
                e.value.u64 = strtoull(v->second.c_str(), nullptr, 0);
            else if (numeric(v->first))
                e.value.u32 = uint32_t(strtoul(v->second.c_str(), nullptr, 0));
            else {
                h->texts.push_back(v->second);
                e.value.text = h->texts.back().c_str();
            }
            h->attributes[i].push_back(e);
        }
        // The address is taken only after the last push_back, which could have moved the entries.
        h->records[i].attributes = h->attributes[i].data();
        h->records[i].count = uint32_t(h->attributes[i].size());
    }
    // A record error marks the first record and leaves the rows in place. Without rows it raises
    // the count to 1; with neither, the count is 0 but the response is not null and still has to
    // be freed.
    auto re = d.record_error.find(call);
    if (re != d.record_error.end()) {
        h->records[0].error = re->second.first;
        h->texts.push_back(re->second.second);
        h->records[0].message = h->texts.back().c_str();
    }
    *reinterpret_cast<Held **>(h->records[0].reserved2) = h;
    *response = h->records.data();
    *count =
        rows.empty() && re == d.record_error.end() ? 0u : unsigned(rows.empty() ? 1 : rows.size());
    return 0;
}

void kv_free_response_1(ox_response *response) {
    if (response == nullptr) return;
    // Takes the pointer the query returned, because only the first record leads to the holder.
    // Deleting it releases the records, entries and texts together.
    delete *reinterpret_cast<Held **>(response[0].reserved2);
}

int kv_end_session_1(void *session) {
    Session *s = static_cast<Session *>(session);
    if (s == nullptr) return 1;
    // The failure is looked up before the delete because it lives in the session. The session is
    // gone even when an error code is returned, so it must not be ended again.
    int rc = failed(s->domain, "end_session");
    delete s;
    return rc;
}
}
