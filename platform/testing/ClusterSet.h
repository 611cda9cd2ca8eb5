// Several clusters side by side for the end-to-end tests of the links
// between clusters: each cluster is one central-manager host ("east",
// "west", ...) in network and host-name namespaces of its own
// (testing/NetHosts.h), with its own munged and MUNGE key, its own
// MIROZ_BASE, configuration and administration file, and its own key
// material for the links (made with `mzclusterauth -k` as an administrator
// makes it; every cluster of the set authorises the others' public keys).
// Each host runs its own Miroz_master, which starts the negotiator and the
// schedd. The administration files describe every cluster of the set with
// a cluster stanza (the first cluster is the scale-across main cluster, the
// others local clusters that allow scale-across jobs); a host may also be
// made to play a cluster it is not (impersonate()), for the refusals, or a
// machine of a cluster beside its central-manager host (join()).
//
//     mztest::ClusterSet set({"east", "west", "north"});
//     std::string why;
//     if (!set.make(why)) GTEST_SKIP() << why;
//     ASSERT_TRUE(set.start_all()) << set.logs();
//     EXPECT_TRUE(set.wait_log("east", "CMLog", "Cluster west is marked UP", 120000));
//     set.stop_master("west");
//
// The addresses (10.81.0.x) live in anonymous namespaces of this process;
// ports are the same on every host (each host has its own network). A
// process runs one set at a time (one private /etc). Teardown stops every
// master, kills what is left in the namespaces, then the munged daemons;
// a watchdog (testing/ClusterWatchdog.h) does the same should the test
// process die first. Skipped, with the reason, where namespaces cannot be
// made.
#ifndef TESTING_CLUSTERSET_H
#define TESTING_CLUSTERSET_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/ClusterWatchdog.h"
#include "testing/MzTestCluster.h"
#include "testing/NetHosts.h"
#include "testing/RunAs.h"
#include "testing/RunCommand.h"

namespace mztest {

class ClusterSet {
  public:
    // names: the hosts, one cluster each (the first: the main cluster);
    // extra_hosts: hosts that belong to no cluster of their own until a
    // test makes them play one (impersonate()).
    explicit ClusterSet(std::vector<std::string> names, std::vector<std::string> extra_hosts = {},
                        std::string config_extra = "")
        : _clusters(std::move(names)), _config_extra(std::move(config_extra)) {
        _hosts_all = _clusters;
        _hosts_all.insert(_hosts_all.end(), extra_hosts.begin(), extra_hosts.end());
        _masters.resize(_hosts_all.size());
        _munged.resize(_hosts_all.size());
    }
    ~ClusterSet() { stop(); }
    ClusterSet(const ClusterSet &) = delete;
    ClusterSet &operator=(const ClusterSet &) = delete;

    // Lines for every host's machine stanza (before make(); for instance a
    // class line, so that a host whose startd runs takes jobs).
    void set_machine_lines(const std::string &lines) { _machine_lines = lines; }
    // Every host's munged gets the same key (before the first start): the
    // clusters of a scale-across set trust one another's daemons, as a
    // step's start orders cross from one cluster's schedd to the others'
    // startds.
    void share_munge_key() { _one_munge_key = true; }

    static bool can_run(std::string &why) {
        if (geteuid() != 0) {
            why = "the masters run as root only";
            return false;
        }
        for (const char *p : {"/master/Miroz_master", "/commands/mzclusterauth"})
            if (access((bin_dir() + p).c_str(), X_OK) != 0) {
                why = bin_dir() + p + " is not built";
                return false;
            }
        return true;
    }

    // The namespaces, the private /etc, the directories, every cluster's
    // configuration and key material. False with the reason when the
    // machine does not allow it.
    bool make(std::string &why) {
        if (!can_run(why) || !NetHosts::private_mounts(why)) return false;
        std::vector<std::pair<std::string, std::string>> names;
        for (size_t i = 0; i < _hosts_all.size(); i++)
            names.push_back({_hosts_all[i], "10.81.0." + std::to_string(i + 1)});
        if (!_hosts.make(names, _base.dir(), why)) {
            why = "no network: " + why;
            return false;
        }
        std::vector<std::string> namespaces;
        std::vector<int> pins;
        for (size_t i = 0; i < _hosts.size(); i++) {
            namespaces.push_back(_hosts.net_id(i));
            pins.push_back(_hosts.net_fd(i));
            pins.push_back(_hosts.uts_fd(i));
        }
        if (!_watchdog.start(namespaces, pins, _base.dir(), why)) return false;
        if (getpwnam("miroz") == nullptr) {
            uid_t id = PrivateEtc::free_id(61000);
            if (!_hosts.etc().add_account("miroz", id, id, "/nonexistent", why,
                                          "/usr/sbin/nologin"))
                return false;
        }
        make_bin();
        for (size_t i = 0; i < _hosts_all.size(); i++) {
            std::string d = host_dir(_hosts_all[i]);
            mkdir(d.c_str(), 0755);
            for (const char *sub : {"/log", "/spool", "/mail", "/munge"})
                mkdir((d + sub).c_str(), 0700);
            chmod((d + "/munge").c_str(), 0711);
            for (const char *sub : {"/comm", "/execute"}) {
                mkdir((d + sub).c_str(), 0755);
                chmod((d + sub).c_str(), 01777);
            }
        }
        _secure_port = free_loopback_port();
        _secure_schedd_port = free_loopback_port();
        for (const std::string &c : _clusters) {
            write_config(c, c);
            Outcome o = run_command(bin() + "/mzclusterauth", {"-k"}, config(c));
            if (o.status != 0) {
                why = "mzclusterauth -k for " + c + ": " + o.out;
                return false;
            }
        }
        namespace fs = std::filesystem;
        for (const std::string &c : _clusters)
            for (const std::string &peer : _clusters)
                if (peer != c)
                    fs::copy_file(security(peer) + "/cluster_key.pub",
                                  security(c) + "/authorized_keys/" + peer + ".pub");
        return true;
    }

    // Makes host (an extra host) play cluster: its configuration says it is
    // that cluster, with a copy of that cluster's key material (stolen)
    // or with key material of its own that nobody authorised.
    bool impersonate(const std::string &host, const std::string &cluster, bool stolen_keys,
                     std::string &why) {
        namespace fs = std::filesystem;
        write_config(host, cluster);
        std::error_code ec;
        fs::remove_all(security(host), ec);
        if (stolen_keys) {
            fs::copy(security(cluster), security(host), fs::copy_options::recursive, ec);
            if (ec) {
                why = "copy of the key material: " + ec.message();
                return false;
            }
            return true;
        }
        Outcome o = run_command(bin() + "/mzclusterauth", {"-k"}, config(host));
        if (o.status != 0) {
            why = "mzclusterauth -k on " + host + ": " + o.out;
            return false;
        }
        for (const std::string &peer : _clusters)
            fs::copy_file(security(peer) + "/cluster_key.pub",
                          security(host) + "/authorized_keys/" + peer + ".pub", ec);
        return true;
    }

    // Makes host (an extra host, after make()) a machine of cluster beside
    // its central-manager host: its own master and schedd, no negotiator;
    // the cluster's central manager, MUNGE key and key material; the
    // administration files of both name both machines. Start it with
    // start_member().
    bool join(const std::string &host, const std::string &cluster, std::string &why) {
        namespace fs = std::filesystem;
        _members[host] = cluster;
        write_config(host, cluster, cluster);
        write_config(cluster, cluster);
        std::error_code ec;
        fs::remove_all(security(host), ec);
        fs::copy(security(cluster), security(host), fs::copy_options::recursive, ec);
        if (ec) {
            why = "copy of the key material: " + ec.message();
            return false;
        }
        return true;
    }
    // Starts a member's munged (with its cluster's key) and master, and
    // waits until its schedd is up (once more than before).
    bool start_member(const std::string &host, int timeout_ms = 120000) {
        size_t i = index(host);
        if (!_munged[i] && !start_munge(i)) {
            _failure = "the munged of " + host + " did not start";
            return false;
        }
        size_t schedds = count_in_log(host, "ScheddLog", "init_wakeup_timers:");
        if (!spawn_master(i)) return false;
        if (!wait_for(
                [&] { return count_in_log(host, "ScheddLog", "init_wakeup_timers:") > schedds; },
                timeout_ms)) {
            _failure = "the schedd of " + host + " did not come up";
            return false;
        }
        return true;
    }

    // Starts every cluster's munged and master and waits until each
    // negotiator serves other clusters and each schedd is up.
    bool start_all(int timeout_ms = 120000) {
        for (const std::string &c : _clusters)
            if (!start_master(c, timeout_ms)) return false;
        return true;
    }

    // Starts host's munged (once) and master, and waits until its
    // negotiator and schedd are up (once more than before).
    bool start_master(const std::string &host, int timeout_ms = 120000) {
        size_t i = index(host);
        if (!_munged[i] && !start_munge(i)) {
            _failure = "the munged of " + host + " did not start";
            return false;
        }
        size_t cms = count_in_log(host, "CMLog", "MIROZ_NEGOTIATOR STARTING UP");
        size_t links = count_in_log(host, "CMLog", "serves other clusters on port");
        size_t schedds = count_in_log(host, "ScheddLog", "init_wakeup_timers:");
        size_t schedd_links = count_in_log(host, "ScheddLog", "serves other clusters on port");
        if (!spawn_master(i)) return false;
        auto more = [&](const char *log, const char *mark, size_t before) {
            return wait_for([&] { return count_in_log(host, log, mark) > before; }, timeout_ms);
        };
        if (!more("CMLog", "MIROZ_NEGOTIATOR STARTING UP", cms) ||
            !more("CMLog", "serves other clusters on port", links) ||
            !more("ScheddLog", "init_wakeup_timers:", schedds) ||
            !more("ScheddLog", "serves other clusters on port", schedd_links)) {
            _failure = "the daemons of " + host + " did not come up";
            return false;
        }
        return true;
    }

    // Stops host's master with SIGTERM (it stops its daemons) and waits for
    // its end; false when it did not end in time (it is then killed).
    bool stop_master(const std::string &host, int timeout_ms = 60000) {
        std::unique_ptr<Child> &m = _masters[index(host)];
        if (!m || !m->running()) return false;
        kill(m->pid(), SIGTERM);
        bool ended = m->wait_exit(timeout_ms);
        if (!ended) m->stop(5000);
        m.reset();
        return ended;
    }

    // Adds an ordinary account to the set's private /etc, which every host
    // reads (after make()); its uid, 0 when it cannot be added.
    uid_t add_account(const std::string &name, std::string &why) {
        uid_t id = PrivateEtc::free_id(62000);
        return _hosts.etc().add_account(name, id, id, "/nonexistent", why) ? id : 0;
    }

    // The pid of program (a daemon's name, "Miroz_schedd") as host's
    // master last logged its start (in the output of the master started
    // last that logged one); 0 when none did.
    pid_t daemon_pid(const std::string &host, const std::string &program) const {
        const std::string key = program + " started, pid = ";
        auto started = _starts.find(index(host));
        for (int n = started == _starts.end() ? 0 : started->second; n > 0; n--) {
            std::string text = read_file(host_dir(host) + "/master.out." + std::to_string(n));
            std::string::size_type at = text.rfind(key);
            if (at != std::string::npos) return pid_t(atoi(text.c_str() + at + key.size()));
        }
        return 0;
    }

    // Stops everything; what went wrong on the way ("" when all ended clean).
    std::string stop() {
        if (_stopped) return _reports;
        _stopped = true;
        std::string hung;
        for (size_t i = 0; i < _masters.size(); i++)
            if (_masters[i] && _masters[i]->running()) kill(_masters[i]->pid(), SIGTERM);
        for (size_t i = 0; i < _masters.size(); i++)
            if (_masters[i]) {
                if (!_masters[i]->wait_exit(30000)) {
                    hung += "the master of " + _hosts_all[i] + " did not end within 30 s\n";
                    _masters[i]->stop(5000);
                }
                _masters[i].reset();
            }
        sweep_namespaces();
        hung += ended_holders();
        _hosts.stop();
        for (auto &m : _munged) m.reset();
        _watchdog.dismiss();
        _reports = hung + sanitizer_reports();
        return _reports;
    }

    // --- what the hosts show ----------------------------------------------

    std::string host_dir(const std::string &host) const { return _base.dir() + "/" + host; }
    std::string config(const std::string &host) const { return host_dir(host) + "/config"; }
    std::string security(const std::string &host) const { return host_dir(host) + "/security"; }
    std::string bin() const { return _base.dir() + "/bin"; }
    int secure_port() const { return _secure_port; }
    // The schedds' port for other clusters (the same on every host).
    int secure_schedd_port() const { return _secure_schedd_port; }
    // host's IPv4 address.
    std::string address(const std::string &host) const { return _hosts.address(index(host)); }

    std::string log(const std::string &host, const std::string &name) const {
        return read_file(host_dir(host) + "/log/" + name);
    }
    bool wait_log(const std::string &host, const std::string &name, const std::string &text,
                  int timeout_ms) const {
        return wait_for_log_line(host_dir(host) + "/log/" + name, text, timeout_ms);
    }
    size_t count_in_log(const std::string &host, const std::string &name,
                        const std::string &text) const {
        std::string t = log(host, name);
        size_t n = 0;
        for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) n++;
        return n;
    }
    // Waits until text is in the log more than before times.
    bool wait_count(const std::string &host, const std::string &name, const std::string &text,
                    size_t before, int timeout_ms) const {
        return wait_for([&] { return count_in_log(host, name, text) > before; }, timeout_ms);
    }

    // Every host's master outputs and logs (the last 30000 characters of
    // each), for a failure message.
    std::string logs() const {
        std::string all = _failure.empty() ? "" : "\n===== " + _failure;
        for (const std::string &h : _hosts_all)
            for (const std::string &f : files_of(h)) {
                std::string text = read_file(f);
                if (text.size() > 30000) text = "[...]\n" + text.substr(text.size() - 30000);
                all += "\n===== " + h + " " + f.substr(f.rfind('/') + 1) + "\n" + text;
            }
        return all;
    }

    // Every line of every host's outputs and logs that holds text, whole,
    // under its file's name: what the daemons said of one job or step.
    std::string lines_naming(const std::string &text) const {
        std::string all;
        for (const std::string &h : _hosts_all)
            for (const std::string &f : files_of(h)) {
                std::string body = read_file(f), kept;
                for (size_t at = 0; at < body.size();) {
                    size_t end = body.find('\n', at);
                    if (end == std::string::npos) end = body.size();
                    if (body.substr(at, end - at).find(text) != std::string::npos)
                        kept += body.substr(at, end - at) + "\n";
                    at = end + 1;
                }
                if (!kept.empty())
                    all += "\n===== " + h + " " + f.substr(f.rfind('/') + 1) + "\n" + kept;
            }
        return all;
    }

    // The sanitizer reports in the masters' outputs, "" when none.
    std::string sanitizer_reports() const {
        std::string reports;
        for (const std::string &h : _hosts_all)
            for (const std::string &f : files_of(h))
                if (f.find("/master.out") != std::string::npos) {
                    std::string text = read_file(f);
                    if (TestCluster::has_sanitizer_report(text))
                        reports += h + " " + f + ":\n" + text + "\n";
                }
        return reports;
    }

    // Runs program (a name in bin()) with args on host as uid/gid, with
    // host's configuration, the way that user would there.
    Outcome run_on(const std::string &host, uid_t uid, gid_t gid, const std::string &program,
                   const std::vector<std::string> &args) const {
        size_t i = index(host);
        return run_as(uid, gid, bin() + "/" + program, args, config(host),
                      [this, i] { return _hosts.enter(i); });
    }

    // Runs program (a whole path) with args as root in host's network and
    // host-name namespaces, with host's configuration (ss, ip).
    Outcome run_in(const std::string &host, const std::string &program,
                   const std::vector<std::string> &args) const {
        return run_command(NetHosts::nsenter_program, _hosts.enter_args(index(host), program, args),
                           config(host));
    }

    // Takes host's links to each of peers down (in host's namespace: the
    // peers' ends lose their carrier, and what either side sends over them
    // is lost), or up again with their routes. False, with the reason, when
    // ip refuses.
    bool set_links(const std::string &host, const std::vector<std::string> &peers, bool up,
                   std::string &why) const {
        std::string ip = NetHosts::ip_program, cmd = "true";
        for (const std::string &p : peers) {
            // In host a the link towards b is v<b> (testing/NetHosts.h); a
            // link taken down loses its route, which comes back with it.
            size_t j = index(p);
            std::string v = "v" + std::to_string(j);
            cmd += " && " + ip + " link set " + v + (up ? " up" : " down");
            if (up) cmd += " && " + ip + " route replace " + _hosts.address(j) + "/32 dev " + v;
        }
        Outcome o = run_in(host, "/bin/sh", {"-c", cmd});
        if (o.status != 0) why = cmd + ": " + o.out;
        return o.status == 0;
    }

  private:
    static std::string bin_dir() { return MIROZ_BINARY_DIR; }

    size_t index(const std::string &host) const {
        for (size_t i = 0; i < _hosts_all.size(); i++)
            if (_hosts_all[i] == host) return i;
        ADD_FAILURE() << "no host " << host;
        return 0;
    }

    std::vector<std::string> files_of(const std::string &host) const {
        std::vector<std::string> files;
        std::string d = host_dir(host);
        for (const std::string &sub : {std::string(""), std::string("/log")})
            if (DIR *dir = opendir((d + sub).c_str())) {
                while (struct dirent *e = readdir(dir)) {
                    std::string n = e->d_name;
                    if (n[0] == '.') continue;
                    if (sub.empty() && n.rfind("master.out", 0) != 0) continue;
                    files.push_back(d + sub + "/" + n);
                }
                closedir(dir);
            }
        return files;
    }

    void make_bin() const {
        mkdir(bin().c_str(), 0755);
        for (const char *p : {"master/Miroz_master", "cm/Miroz_negotiator", "schedd/Miroz_schedd",
                              "commands/mzclusterauth", "commands/mzq", "commands/mzstatus",
                              "commands/mzsubmit", "auxiliary/mzuserproxy", "commands/mzhold",
                              "commands/mzcancel", "commands/mzmodify", "schedd/mzremoteorder",
                              "schedd/mzremotequery", "commands/mzclass", "commands/mzmovejob",
                              // for a test whose hosts run jobs too
                              "auxiliary/mzcheckpriv", "platform/stepnotify/mzstepnotify"}) {
            std::string from = bin_dir() + "/" + p;
            if (access(from.c_str(), X_OK) != 0) continue;
            std::string to = bin() + from.substr(from.rfind('/'));
            if (symlink(from.c_str(), to.c_str()) != 0)
                ADD_FAILURE() << "symlink " << to << ": " << strerror(errno);
        }
    }

    // host's configuration and administration file, as cluster `cluster`;
    // cm: the cluster's central-manager host when it is another (a member).
    void write_config(const std::string &host, const std::string &cluster,
                      const std::string &cm = "") const {
        std::string d = host_dir(host), b = bin();
        const std::string own = cm.empty() ? host : cm;
        std::string text =
            "MIROZ_BASE = " + d + "\nADMIN_FILE = " + d + "/admin" + "\nCENTRAL_MANAGERS = " + own +
            "\nMUNGE_SOCKET = " + d + "/munge/socket\nMAIL_DROP_DIR = " + d + "/mail\nBIN = " + b +
            "\nMASTER = " + b + "/Miroz_master\nNEGOTIATOR = " + b +
            "/Miroz_negotiator\nSCHEDD = " + b + "/Miroz_schedd\nMASTER_LOG = " + d +
            "/log/MasterLog\nLOGDIR = " + d + "/log\nCOMM = " + d + "/comm\nEXECUTE = " + d +
            "/execute\nMIROZ_ADMIN = root\nSchedd_runs_here = true\n"
            "Startd_runs_here = false\nDAEMON_STOP_TIMEOUT = 5\n"
            "MASTER_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_MUSTER\n"
            "SCHEDD_DEBUG = D_FULLDEBUG D_MUSTER\nLOCAL_CM_POLLING_INTERVAL = 1\n"
            "Min_CM_cycle_delay = 1\nMax_CM_cycle_delay = 5\n";
        for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                              "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
            text += std::string(k) + " = " + std::to_string(_base.port(k)) + "\n";
        text += _config_extra;
        TestCluster::write_file(config(host), text);
        chmod(config(host).c_str(), 0644);
        std::string admin = host + ": type = machine\n" + _machine_lines;
        // The other machines of the cluster: its central-manager host and
        // its members.
        if (own != host) admin += own + ": type = machine\n" + _machine_lines;
        for (const auto &m : _members)
            if (m.second == cluster && m.first != host)
                admin += m.first + ": type = machine\n" + _machine_lines;
        for (size_t j = 0; j < _clusters.size(); j++) {
            const std::string &c = _clusters[j];
            admin += c + ": type = cluster\n";
            if (c == cluster) admin += "\tlocal = true\n";
            // A host playing a cluster takes itself for that cluster's
            // central manager and gateway; the real clusters know better.
            admin += "\tcentral_managers = " + (c == cluster ? own : c) + "\n";
            admin += "\tnegotiator_port = " + std::to_string(_base.port("NEGOTIATOR_PORT")) + "\n";
            admin += "\tsecure_negotiator_port = " + std::to_string(_secure_port) + "\n";
            admin += "\tinbound_schedd_port = " + std::to_string(_base.port("SCHEDD_PORT")) + "\n";
            admin += "\tsecure_schedd_port = " + std::to_string(_secure_schedd_port) + "\n";
            admin += "\tinbound_hosts = " + (c == cluster ? own : c) + "\n";
            admin += "\toutbound_hosts = " + (c == cluster ? own : c) + "\n";
            admin += j == 0 ? "\tmain_scale_across_cluster = true\n"
                            : "\tallow_scale_across_jobs = true\n";
        }
        TestCluster::write_file(d + "/admin", admin);
        chmod((d + "/admin").c_str(), 0644);
    }

    bool spawn_master(size_t i) {
        const std::string &host = _hosts_all[i];
        auto m = std::make_unique<Child>();
        const char *asan = getenv("ASAN_OPTIONS");
        if (!m->start(
                NetHosts::nsenter_program,
                _hosts.enter_args(i, bin() + "/Miroz_master", {"-f", "-t"}),
                {"MIROZ_CONFIG=" + config(host), std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                                     (asan && *asan ? ":" : "") + "handle_segv=0"},
                host_dir(host) + "/master.out." + std::to_string(++_starts[i]))) {
            _failure = "the master of " + host + " cannot be started";
            return false;
        }
        _masters[i] = std::move(m);
        return true;
    }

    bool start_munge(size_t i) {
        std::string d = host_dir(_hosts_all[i]) + "/munge/";
        auto member = _members.find(_hosts_all[i]);
        if (member != _members.end() || (_one_munge_key && i > 0)) {
            // A member shares its cluster's key; with one key, every host
            // the first one's.
            const std::string from =
                member != _members.end() && !_one_munge_key ? member->second : _hosts_all[0];
            std::error_code ec;
            std::filesystem::copy_file(host_dir(from) + "/munge/key", d + "key", ec);
            if (ec) return false;
        } else {
            int in = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            int out = open((d + "key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            char buf[1024];
            bool ok = in >= 0 && out >= 0 && read(in, buf, sizeof buf) == ssize_t(sizeof buf) &&
                      write(out, buf, sizeof buf) == ssize_t(sizeof buf);
            if (in >= 0) close(in);
            if (out >= 0) close(out);
            if (!ok) return false;
        }
        std::string munged = "/usr/sbin/munged";
        for (const char *p : {"/usr/sbin/munged", "/usr/bin/munged", "/sbin/munged"})
            if (access(p, X_OK) == 0) munged = p;
        auto m = std::make_unique<Child>();
        if (!m->start(munged,
                      {"-F", "--force", "--socket=" + d + "socket", "--key-file=" + d + "key",
                       "--pid-file=" + d + "pid", "--seed-file=" + d + "seed",
                       "--log-file=" + d + "log", "--num-threads=2"},
                      {}, d + "output"))
            return false;
        _munged[i] = std::move(m);
        std::string sock = d + "socket";
        return wait_for(
                   [&] {
                       struct stat st;
                       return !_munged[i]->running() || stat(sock.c_str(), &st) == 0;
                   },
                   10000) &&
               _munged[i]->running();
    }

    static std::string ns_of(pid_t pid) {
        char buf[64];
        std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
        ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

    // Kills what still runs in the hosts' namespaces, leaving the holders
    // (a holder's pid is its own only while it lives; the namespaces'
    // identities hold while NetHosts keeps them open).
    void sweep_namespaces() {
        std::map<std::string, size_t> ours;
        for (size_t i = 0; i < _hosts.size(); i++) ours[_hosts.net_id(i)] = i;
        auto left = [&] {
            std::vector<pid_t> pids;
            if (DIR *d = opendir("/proc")) {
                while (struct dirent *e = readdir(d)) {
                    char *end = nullptr;
                    long n = strtol(e->d_name, &end, 10);
                    if (n <= 0 || !end || *end != '\0') continue;
                    auto it = ours.find(ns_of(pid_t(n)));
                    if (it == ours.end()) continue;
                    if (std::stoi(_hosts.pid(it->second)) == pid_t(n) && !_hosts.ended(it->second))
                        continue;
                    std::string s = read_file("/proc/" + std::to_string(n) + "/stat");
                    std::string::size_type at = s.rfind(')');
                    if (at != std::string::npos && at + 2 < s.size() && s[at + 2] != 'Z')
                        pids.push_back(pid_t(n));
                }
                closedir(d);
            }
            return pids;
        };
        for (int round = 0; round < 3; round++) {
            std::vector<pid_t> pids = left();
            if (pids.empty()) return;
            for (pid_t pid : pids) kill(pid, SIGKILL);
            if (wait_for([&] { return left().empty(); }, 10000)) return;
        }
        std::string which;
        for (pid_t pid : left()) {
            std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            which += "\n  " + std::to_string(pid) + " " +
                     stat.substr(0, stat.find(' ', stat.rfind(')') + 2));
        }
        ADD_FAILURE() << "processes left in the clusters' namespaces:" << which;
    }
    // Holders that ended before the teardown, each a line.
    std::string ended_holders() const {
        std::string text;
        for (size_t i = 0; i < _hosts.size(); i++) {
            int st = 0;
            if (_hosts.ended(i, &st))
                text += "the namespace holder of " + _hosts.name(i) + " ended during the test (" +
                        (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                         : "status " + std::to_string(WEXITSTATUS(st))) +
                        ")\n";
        }
        return text;
    }

    std::vector<std::string> _clusters;
    std::vector<std::string> _hosts_all;
    std::string _config_extra;
    std::string _machine_lines;
    bool _one_munge_key = false;
    std::map<std::string, std::string> _members;  // a member host and its cluster
    TestCluster _base;                            // scratch directory and ports
    NetHosts _hosts;
    ClusterWatchdog _watchdog;
    std::vector<std::unique_ptr<Child>> _masters;
    std::vector<std::unique_ptr<Child>> _munged;
    std::map<size_t, int> _starts;
    int _secure_port = 0;
    int _secure_schedd_port = 0;
    std::string _failure;
    bool _stopped = false;
    std::string _reports;
};

}  // namespace mztest

#endif
