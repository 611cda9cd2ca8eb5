// libmzzbridge.so: the bridge interface (zbridge.h) over a running
// simulator. The configuration file named by ZORBANE_BRIDGE_CONFIG gives
// the simulator's socket (SOCKET=...). Machine records are snapshots: each
// rm_get_ZB reads the whole machine afresh; node-card lists come from the
// latest snapshot (a fresh one when there is none).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZbSimMachine.h"
#include "ZbSimProtocol.h"
#include "zbridge.h"

using namespace zbsim;

namespace {

// Handles are the records themselves behind the opaque type.
rm_record *to_handle(Rec *r) { return reinterpret_cast<rm_record *>(r); }
Rec *from_handle(rm_record *r) { return reinterpret_cast<Rec *>(r); }

struct MachineRec : Rec {
    MachineRec() : Rec(K_MACHINE) {}
    std::shared_ptr<Machine> m;
};

struct NodeCardList : Rec {
    NodeCardList() : Rec(K_NODECARD_LIST) {}
    std::shared_ptr<Machine> m;
    BP *bp = nullptr;
};

struct PartitionList : Rec {
    PartitionList() : Rec(K_PARTITION_LIST) {}
    std::vector<std::unique_ptr<Partition>> items;
};

struct JobList : Rec {
    JobList() : Rec(K_JOB_LIST) {}
    std::vector<std::unique_ptr<Job>> items;
};

std::mutex lock;
std::shared_ptr<Machine> latest;
std::vector<Fault> faults;

std::string socket_name() {
    const char *conf = std::getenv("ZORBANE_BRIDGE_CONFIG");
    return conf ? config_value(conf, "SOCKET") : std::string();
}

void take_faults(Machine &scratch) {
    std::lock_guard<std::mutex> hold(lock);
    for (const Fault &f : scratch.faults) faults.push_back(f);
    scratch.faults.clear();
}

// The fault due for this call of a function the library serves itself.
int local_fault(const char *fn) {
    std::lock_guard<std::mutex> hold(lock);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->fn != fn) continue;
        if (it->after > 0) {
            it->after--;
            return 0;
        }
        int rc = it->rc;
        if (--it->count <= 0) faults.erase(it);
        return rc;
    }
    return 0;
}

// Calls the simulator; the answer's lines go into scratch.
int remote(const std::string &request, Machine &scratch) {
    std::string payload, why;
    int rc = call(socket_name(), request, payload);
    if (rc == RM_NO_BRIDGE) return rc;
    std::string text;
    size_t start = 0;
    while (start < payload.size()) {
        size_t nl = payload.find('\n', start);
        std::string line =
            payload.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!parse_line(line, scratch, why)) return RM_FAILED;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    take_faults(scratch);
    return rc;
}

char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

int put_text(void *out, const std::string &s) {
    char *p = dup_text(s);
    if (p == nullptr) return RM_FAILED;
    *static_cast<char **>(out) = p;
    return 0;
}

int put_int(void *out, int v) {
    *static_cast<int *>(out) = v;
    return 0;
}

int put_byte(void *out, int v) {
    *static_cast<char *>(out) = static_cast<char>(v);
    return 0;
}

int put_triple(void *out, const int v[3]) {
    std::memcpy(out, v, 3 * sizeof(int));
    return 0;
}

int put_rec(void *out, Rec *r) {
    *static_cast<rm_record **>(out) = to_handle(r);
    return 0;
}

// First (first = true) or next entry of a list, the cursor in slot c.
template <class V>
int walk(Rec *r, int c, bool first, V &items, void *out) {
    if (first)
        r->cursor[c] = 0;
    else
        r->cursor[c]++;
    if (r->cursor[c] < 0 || r->cursor[c] >= static_cast<int>(items.size())) return RM_NOT_FOUND;
    return put_rec(out, items[static_cast<size_t>(r->cursor[c])].get());
}

int get_machine(MachineRec *r, int field, void *out) {
    Machine &m = *r->m;
    switch (field) {
        case 1000:
            return put_triple(out, m.bpsize);
        case 1001:
            return put_triple(out, m.size);
        case 1002:
            return put_int(out, static_cast<int>(m.bps.size()));
        case 1003:
        case 1004:
            return walk(r, 0, field == 1003, m.bps, out);
        case 1005:
            return put_int(out, static_cast<int>(m.switches.size()));
        case 1006:
        case 1007:
            return walk(r, 1, field == 1006, m.switches, out);
        case 1008:
            return put_int(out, static_cast<int>(m.wires.size()));
        case 1009:
        case 1010:
            return walk(r, 2, field == 1009, m.wires, out);
    }
    return RM_BAD_INPUT;
}

int get_bp(BP *b, int field, void *out) {
    switch (field) {
        case 2000:
            return put_text(out, b->id);
        case 2001:
            return put_int(out, b->state);
        case 2003:
            return put_triple(out, b->loc);
        case 2004:
            return put_text(out, b->part_id);
        case 2005:
            return put_int(out, b->part_state);
        case 2007:
            return put_byte(out, b->sdb);
        case 2008:
            return put_byte(out, 0);
        case 2009:
            return put_int(out, b->memory);
        case 2010:
            return put_int(out, b->item2010);
    }
    return RM_BAD_INPUT;
}

int get_nodecard(NodeCard *n, int field, void *out) {
    switch (field) {
        case 4000:
            return put_text(out, n->id);
        case 4001:
            return put_int(out, n->quarter);
        case 4002:
            return put_int(out, n->state);
        case 4004:
        case 4009:
            return put_int(out, static_cast<int>(n->ionodes.size()));
        case 4005:
            return put_text(out, n->part_id);
        case 4006:
            return put_int(out, n->part_state);
        case 4008:
            return put_byte(out, n->sdb);
        case 4010:
        case 4011:
            return walk(n, 0, field == 4010, n->ionodes, out);
    }
    return RM_BAD_INPUT;
}

int get_ionode(IONode *io, int field, void *out) {
    switch (field) {
        case 5000:
            return put_text(out, io->id);
        case 5002:
            return put_text(out, io->ip);
        case 5004:
            return put_text(out, io->part_id);
        case 5005:
            return put_int(out, io->part_state);
    }
    return RM_BAD_INPUT;
}

int get_switch(Switch *s, int field, void *out) {
    switch (field) {
        case 6000:
            return put_text(out, s->id);
        case 6001:
            return put_text(out, s->bp);
        case 6002:
            return put_int(out, s->state);
        case 6004:
            return put_int(out, s->dim);
        case 6005:
            return put_int(out, static_cast<int>(s->conns.size()));
        case 6006:
        case 6007: {
            if (field == 6006)
                s->cursor[0] = 0;
            else
                s->cursor[0]++;
            if (s->cursor[0] >= static_cast<int>(s->conns.size())) return RM_NOT_FOUND;
            Connection &c = s->conns[static_cast<size_t>(s->cursor[0])];
            rm_connection_t *to = static_cast<rm_connection_t *>(out);
            to->from_port = c.from_port;
            to->to_port = c.to_port;
            to->part_id = const_cast<char *>(c.part_id.c_str());
            to->part_state = c.part_state;
            return 0;
        }
    }
    return RM_BAD_INPUT;
}

int get_wire(Wire *w, int field, void *out) {
    switch (field) {
        case 7000:
            return put_text(out, w->id);
        case 7001:
            return put_int(out, w->state);
        case 7002:
            return put_rec(out, &w->from);
        case 7003:
            return put_rec(out, &w->to);
        case 7004:
            return put_text(out, w->part_id);
        case 7005:
            return put_int(out, w->part_state);
    }
    return RM_BAD_INPUT;
}

int get_partition(Partition *p, int field, void *out) {
    switch (field) {
        case 10000:
            return put_text(out, p->id);
        case 10001:
            return put_int(out, p->state);
        case 10003:
            return put_int(out, p->conn);
        case 10004:
            return put_text(out, p->desc);
        case 10005:
            return put_byte(out, p->small);
        case 10006:
            return put_int(out, p->ionode_sets);
        case 10008:
            return put_text(out, p->owner);
        case 10009:
            return put_text(out, p->boot);
        case 10010:
        case 10011:
        case 10012:
            return put_text(out, p->images[field - 10010]);
        case 10013:
            return put_int(out, static_cast<int>(p->bps.size()));
        case 10014:
        case 10015:
            return walk(p, 0, field == 10014, p->bps, out);
        case 10016:
            return put_int(out, static_cast<int>(p->switches.size()));
        case 10017:
        case 10018:
            return walk(p, 1, field == 10017, p->switches, out);
        case 10019:
            return put_int(out, static_cast<int>(p->nodecards.size()));
        case 10020:
        case 10021:
            return walk(p, 2, field == 10020, p->nodecards, out);
        case 10022:
            return put_int(out, static_cast<int>(p->users.size()));
        case 10023:
        case 10024: {
            if (field == 10023)
                p->cursor[3] = 0;
            else
                p->cursor[3]++;
            if (p->cursor[3] >= static_cast<int>(p->users.size())) return RM_NOT_FOUND;
            return put_text(out, p->users[static_cast<size_t>(p->cursor[3])]);
        }
    }
    return RM_BAD_INPUT;
}

const char *text_in(void *in) { return in ? static_cast<const char *>(in) : ""; }

int int_in(void *in, int &v) {
    if (in == nullptr) return RM_BAD_INPUT;
    v = *static_cast<int *>(in);
    return 0;
}

int set_partition(Partition *p, int field, void *in) {
    int n = 0;
    switch (field) {
        case 10000:
            p->id = text_in(in);
            return 0;
        case 10001:
            return int_in(in, p->state);
        case 10003:
            return int_in(in, p->conn);
        case 10004:
            p->desc = text_in(in);
            return 0;
        case 10005:
            if (in == nullptr) return RM_BAD_INPUT;
            p->small = *static_cast<char *>(in) ? 1 : 0;
            return 0;
        case 10006:
            return int_in(in, p->ionode_sets);
        case 10008:
            p->owner = text_in(in);
            return 0;
        case 10009:
            p->boot = text_in(in);
            return 0;
        case 10010:
        case 10011:
        case 10012:
            p->images[field - 10010] = text_in(in);
            return 0;
        case 10013:
        case 10016:
        case 10019:
            return int_in(in, n);
        case 10014:
        case 10015: {
            Rec *r = static_cast<Rec *>(in);
            if (r == nullptr || r->kind != K_BP) return RM_BAD_INPUT;
            if (field == 10014) p->bps.clear();
            auto b = std::make_unique<BP>();
            b->id = static_cast<BP *>(r)->id;
            p->bps.push_back(std::move(b));
            return 0;
        }
        case 10017:
        case 10018: {
            Rec *r = static_cast<Rec *>(in);
            if (r == nullptr || r->kind != K_SWITCH) return RM_BAD_INPUT;
            if (field == 10017) p->switches.clear();
            p->switches.push_back(std::make_unique<Switch>(*static_cast<Switch *>(r)));
            return 0;
        }
        case 10020:
        case 10021: {
            Rec *r = static_cast<Rec *>(in);
            if (r == nullptr || r->kind != K_NODECARD) return RM_BAD_INPUT;
            if (field == 10020) p->nodecards.clear();
            p->nodecards.push_back(std::make_unique<NodeCard>(*static_cast<NodeCard *>(r)));
            for (const auto &io : p->nodecards.back()->ionodes)
                p->ionodes.push_back(p->nodecards.back()->id + "-" + io->id);
            return 0;
        }
    }
    return RM_BAD_INPUT;
}

int set_record(Rec *r, int field, void *in) {
    switch (r->kind) {
        case K_PARTITION:
            return set_partition(static_cast<Partition *>(r), field, in);
        case K_BP:
            if (field != 2000) return RM_BAD_INPUT;
            static_cast<BP *>(r)->id = text_in(in);
            return 0;
        case K_IONODE:
            if (field != 5000) return RM_BAD_INPUT;
            static_cast<IONode *>(r)->id = text_in(in);
            return 0;
        case K_NODECARD: {
            NodeCard *n = static_cast<NodeCard *>(r);
            if (field == 4000) {
                n->id = text_in(in);
                return 0;
            }
            if (field == 4009) return int_in(in, n->declared_ionodes);
            if (field == 4010 || field == 4011) {
                Rec *io = static_cast<Rec *>(in);
                if (io == nullptr || io->kind != K_IONODE) return RM_BAD_INPUT;
                if (field == 4010) n->ionodes.clear();
                n->ionodes.push_back(std::make_unique<IONode>(*static_cast<IONode *>(io)));
                return 0;
            }
            return RM_BAD_INPUT;
        }
        case K_SWITCH: {
            Switch *s = static_cast<Switch *>(r);
            if (field == 6000) {
                s->id = text_in(in);
                s->bp = s->id.size() > 2 ? s->id.substr(2) : std::string();
                return 0;
            }
            if (field == 6005) return int_in(in, s->declared_conns);
            if (field == 6006 || field == 6007) {
                if (in == nullptr) return RM_BAD_INPUT;
                if (field == 6006) s->conns.clear();
                const rm_connection_t *c = static_cast<const rm_connection_t *>(in);
                Connection conn;
                conn.from_port = c->from_port;
                conn.to_port = c->to_port;
                conn.part_state = c->part_state;
                if (c->part_id) conn.part_id = c->part_id;
                s->conns.push_back(conn);
                return 0;
            }
            return RM_BAD_INPUT;
        }
        default:
            return RM_BAD_INPUT;
    }
}

int get_record(Rec *r, int field, void *out) {
    switch (r->kind) {
        case K_MACHINE:
            return get_machine(static_cast<MachineRec *>(r), field, out);
        case K_BP:
            return get_bp(static_cast<BP *>(r), field, out);
        case K_NODECARD_LIST: {
            NodeCardList *l = static_cast<NodeCardList *>(r);
            if (field == 3000) return put_int(out, static_cast<int>(l->bp->nodecards.size()));
            if (field == 3001 || field == 3002)
                return walk(l, 0, field == 3001, l->bp->nodecards, out);
            return RM_BAD_INPUT;
        }
        case K_NODECARD:
            return get_nodecard(static_cast<NodeCard *>(r), field, out);
        case K_IONODE:
            return get_ionode(static_cast<IONode *>(r), field, out);
        case K_SWITCH:
            return get_switch(static_cast<Switch *>(r), field, out);
        case K_WIRE:
            return get_wire(static_cast<Wire *>(r), field, out);
        case K_PORT: {
            Port *p = static_cast<Port *>(r);
            if (field == 8000) return put_text(out, p->component);
            if (field == 8001) return put_int(out, p->port);
            return RM_BAD_INPUT;
        }
        case K_PARTITION_LIST: {
            PartitionList *l = static_cast<PartitionList *>(r);
            if (field == 9000) return put_int(out, static_cast<int>(l->items.size()));
            if (field == 9001 || field == 9002) return walk(l, 0, field == 9001, l->items, out);
            return RM_BAD_INPUT;
        }
        case K_PARTITION:
            return get_partition(static_cast<Partition *>(r), field, out);
        case K_JOB_LIST: {
            JobList *l = static_cast<JobList *>(r);
            if (field == 11000) return put_int(out, static_cast<int>(l->items.size()));
            if (field == 11001 || field == 11002) return walk(l, 0, field == 11001, l->items, out);
            return RM_BAD_INPUT;
        }
        case K_JOB: {
            Job *j = static_cast<Job *>(r);
            switch (field) {
                case 12000:
                    return put_text(out, j->id);
                case 12001:
                    return put_text(out, j->partition);
                case 12002:
                    return put_int(out, j->state);
                case 12006:
                    return put_int(out, j->dbid);
            }
            return RM_BAD_INPUT;
        }
    }
    return RM_BAD_INPUT;
}

template <class T>
int make(rm_record **out) {
    if (out == nullptr) return RM_BAD_INPUT;
    *out = to_handle(new T());
    return 0;
}

template <class T>
int release(rm_record *r, Kind k) {
    if (r == nullptr || from_handle(r)->kind != k) return RM_BAD_INPUT;
    delete static_cast<T *>(from_handle(r));
    return 0;
}

int simple(const std::string &request) {
    Machine scratch;
    return remote(request, scratch);
}

}  // namespace

#define LOCAL_FAULT(fn)                     \
    do {                                    \
        int injected = local_fault(#fn);    \
        if (injected != 0) return injected; \
    } while (0)

extern "C" {

int rm_get_ZB(rm_ZB_t **zb) {
    if (zb == nullptr) return RM_BAD_INPUT;
    *zb = nullptr;
    auto m = std::make_shared<Machine>();
    int rc = remote("rm_get_ZB", *m);
    if (rc != 0) return rc;
    MachineRec *r = new MachineRec();
    r->m = m;
    {
        std::lock_guard<std::mutex> hold(lock);
        latest = m;
    }
    *zb = to_handle(r);
    return 0;
}

int rm_free_ZB(rm_ZB_t *zb) {
    LOCAL_FAULT(rm_free_ZB);
    return release<MachineRec>(zb, K_MACHINE);
}

int rm_get_data(rm_ZB_t *record, int field, void *value) {
    LOCAL_FAULT(rm_get_data);
    if (record == nullptr || value == nullptr) return RM_BAD_INPUT;
    return get_record(from_handle(record), field, value);
}

int rm_set_data(rm_ZB_t *record, int field, void *value) {
    LOCAL_FAULT(rm_set_data);
    if (record == nullptr) return RM_BAD_INPUT;
    return set_record(from_handle(record), field, value);
}

int rm_get_nodecards(const char *bp_id, rm_nodecard_list_t **list) {
    LOCAL_FAULT(rm_get_nodecards);
    if (bp_id == nullptr || list == nullptr) return RM_BAD_INPUT;
    std::shared_ptr<Machine> m;
    {
        std::lock_guard<std::mutex> hold(lock);
        m = latest;
    }
    if (m == nullptr) {
        m = std::make_shared<Machine>();
        int rc = remote("rm_get_ZB", *m);
        if (rc != 0) return rc;
    }
    BP *bp = m->find_bp(bp_id);
    if (bp == nullptr) return RM_NOT_FOUND;
    NodeCardList *l = new NodeCardList();
    l->m = m;
    l->bp = bp;
    *list = to_handle(l);
    return 0;
}

int rm_free_nodecard_list(rm_nodecard_list_t *list) {
    LOCAL_FAULT(rm_free_nodecard_list);
    return release<NodeCardList>(list, K_NODECARD_LIST);
}

int rm_get_jobs(int filter, rm_job_list_t **list) {
    if (list == nullptr) return RM_BAD_INPUT;
    Machine scratch;
    int rc = remote("rm_get_jobs " + std::to_string(filter), scratch);
    if (rc != 0) return rc;
    JobList *l = new JobList();
    l->items = std::move(scratch.jobs);
    *list = to_handle(l);
    return 0;
}

int rm_free_job_list(rm_job_list_t *list) {
    LOCAL_FAULT(rm_free_job_list);
    return release<JobList>(list, K_JOB_LIST);
}

int rm_get_partitions(int state_mask, rm_partition_list_t **list) {
    if (list == nullptr) return RM_BAD_INPUT;
    Machine scratch;
    int rc = remote("rm_get_partitions " + std::to_string(state_mask), scratch);
    if (rc != 0) return rc;
    PartitionList *l = new PartitionList();
    l->items = std::move(scratch.partitions);
    *list = to_handle(l);
    return 0;
}

int rm_free_partition_list(rm_partition_list_t *list) {
    LOCAL_FAULT(rm_free_partition_list);
    return release<PartitionList>(list, K_PARTITION_LIST);
}

int rm_get_partition(const char *id, rm_partition_t **partition) {
    if (id == nullptr || partition == nullptr) return RM_BAD_INPUT;
    Machine scratch;
    int rc = remote("rm_get_partition " + escape(id), scratch);
    if (rc != 0) return rc;
    if (scratch.partitions.size() != 1) return RM_FAILED;
    *partition = to_handle(scratch.partitions[0].release());
    return 0;
}

int rm_free_partition(rm_partition_t *partition) {
    LOCAL_FAULT(rm_free_partition);
    return release<Partition>(partition, K_PARTITION);
}

int rm_new_partition(rm_partition_t **partition) {
    LOCAL_FAULT(rm_new_partition);
    return make<Partition>(partition);
}

int rm_add_partition(rm_partition_t *partition) {
    if (partition == nullptr || from_handle(partition)->kind != K_PARTITION) return RM_BAD_INPUT;
    return simple("rm_add_partition " +
                  partition_line(*static_cast<Partition *>(from_handle(partition))));
}

int rm_remove_partition(const char *id) {
    if (id == nullptr) return RM_BAD_INPUT;
    return simple(std::string("rm_remove_partition ") + escape(id));
}

int rm_modify_partition(const char *id, int kind, const char *value) {
    if (id == nullptr) return RM_BAD_INPUT;
    return simple(std::string("rm_modify_partition ") + escape(id) + " " + std::to_string(kind) +
                  " " + escape(value ? value : ""));
}

int rm_add_part_user(const char *id, const char *user) {
    if (id == nullptr || user == nullptr) return RM_BAD_INPUT;
    return simple(std::string("rm_add_part_user ") + escape(id) + " " + escape(user));
}

int rm_remove_part_user(const char *id, const char *user) {
    if (id == nullptr || user == nullptr) return RM_BAD_INPUT;
    return simple(std::string("rm_remove_part_user ") + escape(id) + " " + escape(user));
}

int rm_new_BP(rm_BP_t **bp) {
    LOCAL_FAULT(rm_new_BP);
    return make<BP>(bp);
}
int rm_free_BP(rm_BP_t *bp) { return release<BP>(bp, K_BP); }
int rm_new_nodecard(rm_nodecard_t **nc) {
    LOCAL_FAULT(rm_new_nodecard);
    return make<NodeCard>(nc);
}
int rm_free_nodecard(rm_nodecard_t *nc) { return release<NodeCard>(nc, K_NODECARD); }
int rm_new_ionode(rm_ionode_t **io) {
    LOCAL_FAULT(rm_new_ionode);
    return make<IONode>(io);
}
int rm_free_ionode(rm_ionode_t *io) { return release<IONode>(io, K_IONODE); }
int rm_new_switch(rm_switch_t **sw) {
    LOCAL_FAULT(rm_new_switch);
    return make<Switch>(sw);
}
int rm_free_switch(rm_switch_t *sw) { return release<Switch>(sw, K_SWITCH); }

int pm_create_partition(const char *id) {
    if (id == nullptr) return RM_BAD_INPUT;
    return simple(std::string("pm_create_partition ") + escape(id));
}

int pm_destroy_partition(const char *id) {
    if (id == nullptr) return RM_BAD_INPUT;
    return simple(std::string("pm_destroy_partition ") + escape(id));
}

}  // extern "C"
