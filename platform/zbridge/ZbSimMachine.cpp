#include "ZbSimMachine.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace zbsim {

NodeCard::NodeCard(const NodeCard &o)
    : Rec(K_NODECARD),
      id(o.id),
      bp(o.bp),
      part_id(o.part_id),
      quarter(o.quarter),
      state(o.state),
      sdb(o.sdb),
      part_state(o.part_state),
      declared_ionodes(o.declared_ionodes) {
    for (const auto &io : o.ionodes) ionodes.push_back(std::make_unique<IONode>(*io));
}

Switch::Switch(const Switch &o)
    : Rec(K_SWITCH),
      id(o.id),
      bp(o.bp),
      dim(o.dim),
      state(o.state),
      conns(o.conns),
      declared_conns(o.declared_conns) {}

Partition::Partition(const Partition &o)
    : Rec(K_PARTITION),
      id(o.id),
      desc(o.desc),
      owner(o.owner),
      boot(o.boot),
      state(o.state),
      conn(o.conn),
      small(o.small),
      ionode_sets(o.ionode_sets),
      users(o.users),
      ionodes(o.ionodes) {
    for (int i = 0; i < 3; i++) images[i] = o.images[i];
    for (const auto &b : o.bps) {
        bps.push_back(std::make_unique<BP>());
        bps.back()->id = b->id;
    }
    for (const auto &n : o.nodecards) nodecards.push_back(std::make_unique<NodeCard>(*n));
    for (const auto &s : o.switches) switches.push_back(std::make_unique<Switch>(*s));
}

namespace {

const char *special = " %,;:=\n\t/>";

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t i = s.find(sep, start);
        out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
        if (i == std::string::npos) break;
        start = i + 1;
    }
    return out;
}

bool to_int(const std::string &s, int &v) {
    if (s.empty()) return false;
    char *end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || n < -1000000000L || n > 1000000000L) return false;
    v = static_cast<int>(n);
    return true;
}

bool triple(const std::string &s, char sep, int out[3]) {
    std::vector<std::string> p = split(s, sep);
    return p.size() == 3 && to_int(p[0], out[0]) && to_int(p[1], out[1]) && to_int(p[2], out[2]);
}

std::string join(const std::vector<std::string> &v, char sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (i) out += sep;
        out += escape(v[i]);
    }
    return out;
}

std::vector<std::string> unescaped_list(const std::string &s, char sep) {
    std::vector<std::string> out;
    for (const std::string &p : split(s, sep)) out.push_back(unescape(p));
    return out;
}

typedef std::map<std::string, std::string> Fields;

struct Reader {
    Fields f;
    std::string error;
    bool has(const char *k) const { return f.count(k) != 0; }
    std::string text(const char *k, const char *def = "") const {
        auto i = f.find(k);
        return i == f.end() ? std::string(def) : unescape(i->second);
    }
    bool num(const char *k, int &v) {
        auto i = f.find(k);
        if (i == f.end()) return true;
        if (to_int(i->second, v)) return true;
        error = std::string("bad number for ") + k;
        return false;
    }
    bool need(const char *k) {
        if (has(k)) return true;
        error = std::string("missing ") + k;
        return false;
    }
};

bool port_end(const std::string &s, Port &p) {
    size_t i = s.rfind(':');
    if (i == std::string::npos) return false;
    p.component = unescape(s.substr(0, i));
    return to_int(s.substr(i + 1), p.port) && !p.component.empty();
}

// "X_R000/6>0;1>7" : a switch id and its connections.
bool switch_setting(const std::string &s, Switch &sw) {
    size_t slash = s.find('/');
    sw.id = unescape(s.substr(0, slash));
    if (sw.id.size() < 3) return false;
    sw.bp = sw.id.substr(2);
    if (slash == std::string::npos) return true;
    for (const std::string &c : split(s.substr(slash + 1), ';')) {
        size_t gt = c.find('>');
        Connection conn;
        if (gt == std::string::npos || !to_int(c.substr(0, gt), conn.from_port) ||
            !to_int(c.substr(gt + 1), conn.to_port))
            return false;
        sw.conns.push_back(conn);
    }
    return true;
}

}  // namespace

std::string escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::string(special).find(static_cast<char>(c)) != std::string::npos || c < 32) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

BP *Machine::find_bp(const std::string &id) const {
    for (const auto &b : bps)
        if (b->id == id) return b.get();
    return nullptr;
}
Switch *Machine::find_switch(const std::string &id) const {
    for (const auto &s : switches)
        if (s->id == id) return s.get();
    return nullptr;
}
Wire *Machine::find_wire(const std::string &id) const {
    for (const auto &w : wires)
        if (w->id == id) return w.get();
    return nullptr;
}
Partition *Machine::find_partition(const std::string &id) const {
    for (const auto &p : partitions)
        if (p->id == id) return p.get();
    return nullptr;
}

void Machine::mark_components(const Partition &p, bool clear) {
    const std::string id = clear ? std::string() : p.id;
    const int state = clear ? 0 : p.state;
    for (const auto &ref : p.bps) {
        BP *bp = find_bp(ref->id);
        if (bp == nullptr) continue;
        if (!p.small) {
            bp->part_id = id;
            bp->part_state = state;
        }
        for (const auto &nc : bp->nodecards) {
            bool mine = !p.small;
            for (const auto &n : p.nodecards)
                if (n->id == nc->id || n->id == bp->id + "-" + nc->id) mine = true;
            if (!mine) continue;
            nc->part_id = id;
            nc->part_state = state;
            for (const auto &io : nc->ionodes) {
                io->part_id = id;
                io->part_state = state;
            }
        }
    }
    for (const auto &setting : p.switches) {
        Switch *sw = find_switch(setting->id);
        if (sw == nullptr) continue;
        if (clear) {
            std::vector<Connection> kept;
            for (const Connection &c : sw->conns)
                if (c.part_id != p.id) kept.push_back(c);
            sw->conns = kept;
        } else {
            for (Connection c : setting->conns) {
                c.part_id = p.id;
                c.part_state = p.state;
                bool found = false;
                for (Connection &old : sw->conns)
                    if (old.part_id == p.id && old.from_port == c.from_port &&
                        old.to_port == c.to_port) {
                        old.part_state = p.state;
                        found = true;
                    }
                if (!found) sw->conns.push_back(c);
            }
        }
    }
}

bool parse_line(const std::string &raw, Machine &m, std::string &error) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return true;
    std::istringstream in(line.substr(first));
    std::string kind, tok;
    in >> kind;
    Reader r;
    while (in >> tok) {
        size_t eq = tok.find('=');
        if (eq == std::string::npos || eq == 0) {
            error = "not key=value: " + tok;
            return false;
        }
        r.f[tok.substr(0, eq)] = tok.substr(eq + 1);
    }
    bool ok = true;
    if (kind == "machine") {
        m.name = r.text("name");
        if (r.has("bpsize") && !triple(r.f["bpsize"], 'x', m.bpsize))
            ok = false, r.error = "bad bpsize";
        if (ok && (!r.need("size") || !triple(r.f["size"], 'x', m.size))) {
            ok = false;
            if (r.error.empty()) r.error = "bad size";
        }
        std::vector<std::string> im = unescaped_list(r.f["images"], ',');
        std::vector<std::string> lx = unescaped_list(r.f["linux"], ',');
        for (size_t i = 0; i < 6 && i < im.size(); i++) m.images[i] = im[i];
        for (size_t i = 0; i < 3 && i < lx.size(); i++) m.linux_images[i] = lx[i];
    } else if (kind == "bp") {
        auto bp = std::make_unique<BP>();
        ok = r.need("id") && r.need("loc");
        if (ok) {
            bp->id = r.text("id");
            ok = triple(r.f["loc"], ',', bp->loc);
            if (!ok) r.error = "bad loc";
        }
        ok = ok && r.num("state", bp->state) && r.num("item2010", bp->item2010) &&
             r.num("memory", bp->memory) && r.num("sdb", bp->sdb);
        if (ok && m.find_bp(bp->id)) ok = false, r.error = "duplicate bp " + bp->id;
        if (ok) m.bps.push_back(std::move(bp));
    } else if (kind == "nodecard") {
        auto nc = std::make_unique<NodeCard>();
        ok = r.need("bp") && r.need("id");
        BP *bp = ok ? m.find_bp(r.text("bp")) : nullptr;
        if (ok && bp == nullptr) ok = false, r.error = "unknown bp " + r.text("bp");
        if (ok) {
            nc->id = r.text("id");
            nc->bp = bp->id;
            ok =
                r.num("quarter", nc->quarter) && r.num("state", nc->state) && r.num("sdb", nc->sdb);
            int n = 0;
            for (const std::string &io : unescaped_list(r.f["ionodes"], ',')) {
                auto node = std::make_unique<IONode>();
                node->id = io;
                node->ip = "10.1." + std::to_string(m.bps.size() % 250) + "." + std::to_string(n++);
                nc->ionodes.push_back(std::move(node));
            }
        }
        if (ok) bp->nodecards.push_back(std::move(nc));
    } else if (kind == "switch") {
        auto sw = std::make_unique<Switch>();
        ok = r.need("id");
        if (ok) {
            sw->id = r.text("id");
            if (sw->id.size() < 3)
                ok = false, r.error = "switch id too short";
            else
                sw->bp = sw->id.substr(2);
        }
        ok = ok && r.num("dim", sw->dim) && r.num("state", sw->state);
        if (ok && m.find_switch(sw->id)) ok = false, r.error = "duplicate switch " + sw->id;
        if (ok) m.switches.push_back(std::move(sw));
    } else if (kind == "wire") {
        auto w = std::make_unique<Wire>();
        ok = r.need("id") && r.need("from") && r.need("to");
        if (ok) {
            w->id = r.text("id");
            if (!port_end(r.f["from"], w->from) || !port_end(r.f["to"], w->to))
                ok = false, r.error = "bad wire end";
        }
        ok = ok && r.num("state", w->state);
        if (ok && m.find_wire(w->id)) ok = false, r.error = "duplicate wire " + w->id;
        if (ok) m.wires.push_back(std::move(w));
    } else if (kind == "partition") {
        auto p = std::make_unique<Partition>();
        ok = r.need("id");
        if (ok) {
            p->id = r.text("id");
            p->desc = r.text("desc");
            p->owner = r.text("owner");
            p->boot = r.text("boot");
            p->users = unescaped_list(r.f["users"], ',');
            p->ionodes = unescaped_list(r.f["ionodes"], ',');
            std::vector<std::string> im = unescaped_list(r.f["images"], ',');
            for (size_t i = 0; i < 3 && i < im.size(); i++) p->images[i] = im[i];
            for (const std::string &b : unescaped_list(r.f["bps"], ',')) {
                auto ref = std::make_unique<BP>();
                ref->id = b;
                p->bps.push_back(std::move(ref));
            }
            for (const std::string &n : unescaped_list(r.f["nodecards"], ',')) {
                auto ref = std::make_unique<NodeCard>();
                ref->id = n;
                p->nodecards.push_back(std::move(ref));
            }
            for (const std::string &s : split(r.f["switches"], ',')) {
                auto sw = std::make_unique<Switch>();
                if (!switch_setting(s, *sw)) {
                    ok = false;
                    r.error = "bad switch setting " + s;
                    break;
                }
                p->switches.push_back(std::move(sw));
            }
            ok = ok && r.num("state", p->state) && r.num("conn", p->conn) &&
                 r.num("small", p->small) && r.num("ionodesets", p->ionode_sets);
            // Each I/O node of the list ("N00-J00", "R000-N00-J00") belongs
            // to the node card its name starts with.
            for (const std::string &io : p->ionodes)
                for (const auto &nc : p->nodecards)
                    if (io.size() > nc->id.size() + 1 &&
                        io.compare(0, nc->id.size(), nc->id) == 0 && io[nc->id.size()] == '-') {
                        auto ion = std::make_unique<IONode>();
                        ion->id = io.substr(nc->id.size() + 1);
                        nc->ionodes.push_back(std::move(ion));
                        break;
                    }
        }
        if (ok && m.find_partition(p->id)) ok = false, r.error = "duplicate partition " + p->id;
        if (ok) {
            m.mark_components(*p, false);
            m.partitions.push_back(std::move(p));
        }
    } else if (kind == "job") {
        auto j = std::make_unique<Job>();
        ok = r.need("id");
        if (ok) {
            j->id = r.text("id");
            j->partition = r.text("partition");
            ok = r.num("state", j->state) && r.num("dbid", j->dbid);
        }
        if (ok) m.jobs.push_back(std::move(j));
    } else if (kind == "fault") {
        Fault f;
        ok =
            r.need("fn") && r.num("count", f.count) && r.num("after", f.after) && r.num("rc", f.rc);
        f.fn = r.text("fn");
        if (ok) m.faults.push_back(f);
    } else {
        error = "unknown object " + kind;
        return false;
    }
    if (!ok) error = r.error.empty() ? "bad " + kind : r.error;
    return ok;
}

bool parse(const std::string &text, Machine &m, std::string &error) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    bool have_machine = false;
    while (std::getline(in, line)) {
        n++;
        std::string why;
        if (!parse_line(line, m, why)) {
            error = "line " + std::to_string(n) + ": " + why;
            return false;
        }
        if (line.compare(0, 8, "machine ") == 0) have_machine = true;
    }
    if (!have_machine) {
        error = "line " + std::to_string(n) + ": no machine line";
        return false;
    }
    return true;
}

std::string partition_line(const Partition &p) {
    std::ostringstream o;
    o << "partition id=" << escape(p.id) << " state=" << p.state << " conn=" << p.conn
      << " desc=" << escape(p.desc) << " small=" << p.small << " owner=" << escape(p.owner)
      << " users=" << join(p.users, ',') << " boot=" << escape(p.boot)
      << " images=" << join({p.images[0], p.images[1], p.images[2]}, ',')
      << " ionodesets=" << p.ionode_sets;
    std::vector<std::string> b, n;
    for (const auto &x : p.bps) b.push_back(x->id);
    for (const auto &x : p.nodecards) n.push_back(x->id);
    o << " bps=" << join(b, ',') << " nodecards=" << join(n, ',')
      << " ionodes=" << join(p.ionodes, ',');
    o << " switches=";
    for (size_t i = 0; i < p.switches.size(); i++) {
        if (i) o << ',';
        o << escape(p.switches[i]->id);
        for (size_t k = 0; k < p.switches[i]->conns.size(); k++)
            o << (k ? ';' : '/') << p.switches[i]->conns[k].from_port << '>'
              << p.switches[i]->conns[k].to_port;
    }
    return o.str();
}

std::string serialize(const Machine &m, bool with_faults) {
    std::ostringstream o;
    o << "machine name=" << escape(m.name) << " bpsize=" << m.bpsize[0] << 'x' << m.bpsize[1] << 'x'
      << m.bpsize[2] << " size=" << m.size[0] << 'x' << m.size[1] << 'x' << m.size[2]
      << " images=" << join(std::vector<std::string>(m.images, m.images + 6), ',')
      << " linux=" << join(std::vector<std::string>(m.linux_images, m.linux_images + 3), ',')
      << '\n';
    for (const auto &b : m.bps) {
        o << "bp id=" << escape(b->id) << " loc=" << b->loc[0] << ',' << b->loc[1] << ','
          << b->loc[2] << " state=" << b->state << " item2010=" << b->item2010
          << " memory=" << b->memory << " sdb=" << b->sdb << '\n';
        for (const auto &nc : b->nodecards) {
            std::vector<std::string> io;
            for (const auto &i : nc->ionodes) io.push_back(i->id);
            o << "nodecard bp=" << escape(b->id) << " id=" << escape(nc->id)
              << " quarter=" << nc->quarter << " state=" << nc->state << " sdb=" << nc->sdb
              << " ionodes=" << join(io, ',') << '\n';
        }
    }
    for (const auto &s : m.switches)
        o << "switch id=" << escape(s->id) << " dim=" << s->dim << " state=" << s->state << '\n';
    for (const auto &w : m.wires)
        o << "wire id=" << escape(w->id) << " from=" << escape(w->from.component) << ':'
          << w->from.port << " to=" << escape(w->to.component) << ':' << w->to.port
          << " state=" << w->state << '\n';
    for (const auto &p : m.partitions) o << partition_line(*p) << '\n';
    for (const auto &j : m.jobs)
        o << "job id=" << escape(j->id) << " partition=" << escape(j->partition)
          << " state=" << j->state << " dbid=" << j->dbid << '\n';
    if (with_faults)
        for (const Fault &f : m.faults)
            o << "fault fn=" << escape(f.fn) << " count=" << f.count << " after=" << f.after
              << " rc=" << f.rc << '\n';
    return o.str();
}

namespace {

const char hexdigit[] = "0123456789abcdefghijklmnopqrstuvwxyz";

std::string bp_name(int x, int y, int z) {
    std::string s = "R";
    s += hexdigit[x];
    s += hexdigit[y];
    s += hexdigit[z];
    return s;
}

// The switch ring of one X line as the cables run: 0, 1, 3, 5, ... up the
// odd positions, then down the even ones to 2.
std::vector<int> x_cable_ring(int n) {
    std::vector<int> ring;
    if (n <= 0) return ring;
    ring.push_back(0);
    for (int p = 1; p < n; p += 2) ring.push_back(p);
    int top_even = (n - 1) % 2 == 0 ? n - 1 : n - 2;
    for (int p = top_even; p >= 2; p -= 2) ring.push_back(p);
    return ring;
}

}  // namespace

std::string generate(int X, int Y, int Z) {
    std::ostringstream o;
    const int size[3] = {X, Y, Z};
    o << "machine name=ZB" << X << 'x' << Y << 'x' << Z << " bpsize=8x8x8 size=" << X << 'x' << Y
      << 'x' << Z << " images=/zb/mloader,/zb/cnk,/zb/linux,/zb/ramdisk,/zb/cnload,/zb/ionload"
      << " linux=/zb/lx-mloader,/zb/lx-cnload,/zb/lx-ionload\n";
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int x = 0; x < X; x++) {
                std::string id = bp_name(x, y, z);
                o << "bp id=" << id << " loc=" << x << ',' << y << ',' << z
                  << " state=0 item2010=16 memory=2 sdb=0\n";
                for (int c = 0; c < 16; c++) {
                    char nc[8];
                    std::snprintf(nc, sizeof nc, "N%02d", c);
                    o << "nodecard bp=" << id << " id=" << nc << " quarter=" << c / 4
                      << " state=0 sdb=0 ionodes=J00,J01\n";
                }
            }
    const char dims[] = "XYZ";
    for (int d = 0; d < 3; d++)
        for (int z = 0; z < Z; z++)
            for (int y = 0; y < Y; y++)
                for (int x = 0; x < X; x++)
                    o << "switch id=" << dims[d] << '_' << bp_name(x, y, z) << " dim=" << d
                      << " state=0\n";
    int wire = 0;
    auto wire_line = [&](const std::string &from, int fp, const std::string &to, int tp) {
        o << "wire id=W" << wire++ << " from=" << from << ':' << fp << " to=" << to << ':' << tp
          << " state=0\n";
    };
    // Each base partition to and from its switches.
    for (int d = 0; d < 3; d++)
        for (int z = 0; z < Z; z++)
            for (int y = 0; y < Y; y++)
                for (int x = 0; x < X; x++) {
                    std::string bp = bp_name(x, y, z);
                    std::string sw = std::string(1, dims[d]) + "_" + bp;
                    wire_line(bp, 6 + 2 * d, sw, 6);
                    wire_line(sw, 7, bp, 7 + 2 * d);
                }
    // The rings: X along its cable ring, Y and Z position by position.
    for (int d = 0; d < 3; d++) {
        int n = size[d];
        if (n < 2) continue;
        std::vector<int> ring;
        if (d == 0)
            ring = x_cable_ring(n);
        else
            for (int i = 0; i < n; i++) ring.push_back(i);
        for (int a = 0; a < (d == 0 ? Y * Z : d == 1 ? X * Z : X * Y); a++)
            for (int k = 0; k < n; k++) {
                int p = ring[k], q = ring[(k + 1) % n];
                int c[3], e[3];
                if (d == 0) c[1] = e[1] = a % Y, c[2] = e[2] = a / Y;
                if (d == 1) c[0] = e[0] = a % X, c[2] = e[2] = a / X;
                if (d == 2) c[0] = e[0] = a % X, c[1] = e[1] = a / X;
                c[d] = p;
                e[d] = q;
                wire_line(std::string(1, dims[d]) + "_" + bp_name(c[0], c[1], c[2]), 2 * d,
                          std::string(1, dims[d]) + "_" + bp_name(e[0], e[1], e[2]), 2 * d + 1);
            }
    }
    // X split cables: positions 2s and 2s + 1 joined both ways.
    for (int z = 0; z < Z; z++)
        for (int y = 0; y < Y; y++)
            for (int s = 0; 2 * s + 1 < X; s++) {
                std::string a = "X_" + bp_name(2 * s, y, z), b = "X_" + bp_name(2 * s + 1, y, z);
                wire_line(a, 8, b, 9);
                wire_line(b, 10, a, 11);
            }
    return o.str();
}

std::string dump_partitions(const Machine &m) {
    std::ostringstream o;
    for (const auto &p : m.partitions) {
        std::string users, bps, ncs, sws;
        for (const auto &u : p->users) users += (users.empty() ? "" : ",") + u;
        for (const auto &b : p->bps) bps += (bps.empty() ? "" : ",") + b->id;
        for (const auto &n : p->nodecards) ncs += (ncs.empty() ? "" : ",") + n->id;
        for (const auto &s : p->switches) {
            sws += (sws.empty() ? "" : " ") + s->id;
            for (size_t k = 0; k < s->conns.size(); k++)
                sws += (k ? ";" : "/") + std::to_string(s->conns[k].from_port) + ">" +
                       std::to_string(s->conns[k].to_port);
        }
        o << "partition " << p->id << " state=" << p->state << " description=\"" << p->desc
          << "\" owner=" << p->owner << " users=" << users << " boot=" << p->boot
          << " small=" << p->small << " connection=" << p->conn << "\n  bps: " << bps
          << "\n  nodecards: " << ncs << "\n  switches: " << sws << "\n";
    }
    return o.str();
}

}  // namespace zbsim
