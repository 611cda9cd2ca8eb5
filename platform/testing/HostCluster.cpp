// The bodies of testing/HostCluster.h's helpers, compiled once into the test-helper
// library instead of into every test that includes the header.
#include "testing/HostCluster.h"

namespace mztest {

// Changes nothing on the machine, so a test can ask it first and skip with the reason left in why;
// why is set when the answer is false.
bool HostCluster::can_run(std::string &why) {
    if (geteuid() != 0) {
        why = "the masters, startds and starters run as root only";
        return false;
    }
    // These two stand for the whole build: make_bin() passes over the other programs it cannot
    // find, without a word.
    for (const std::string &p : {master_program(), std::string(bin_dir() + "/commands/mzq")})
        if (access(p.c_str(), X_OK) != 0) {
            why = p + " is not built";
            return false;
        }
    return true;
}

// The steps build on each other: the accounts go into the /etc that _hosts keeps, the links and
// each host's configuration go under paths of _base, and write_admin() closes the set. The first
// step that fails ends it with why set, and what was made until then stays for stop().
bool HostCluster::make(std::string &why) {
    if (!NetHosts::private_mounts(why)) return false;
    std::vector<std::pair<std::string, std::string>> names;
    for (size_t i = 0; i < host_count; i++)
        names.push_back({host_names[i], "10.79.0." + std::to_string(i + 1)});
    if (!_hosts.make(names, _base.dir(), why)) {
        why = "no network: " + why;
        return false;
    }
    // The watchdog gets the identity of each host's network namespace and two open descriptors per
    // host, network and UTS, so pins holds twice as many entries as namespaces.
    std::vector<std::string> namespaces;
    std::vector<int> pins;
    for (size_t i = 0; i < _hosts.size(); i++) {
        namespaces.push_back(_hosts.net_id(i));
        pins.push_back(_hosts.net_fd(i));
        pins.push_back(_hosts.uts_fd(i));
    }
    if (!_watchdog.start(namespaces, pins, _base.dir(), why)) return false;
    if (!make_accounts(why)) return false;
    make_bin();
    for (size_t i = 0; i < host_count; i++)
        if (!make_host(i, why)) return false;
    write_admin();
    return true;
}

// Starts all the masters, then waits until the logs show the daemons up. timeout_ms bounds each
// wait by itself, not the whole call, so a slow start may take several times as long. On failure
// _failure holds the reason, which logs() prints first.
bool HostCluster::start(int timeout_ms) {
    if (!_base.munged() && !_base.start_munge(10000)) {
        _failure = "munged did not start: " + read_file(_base.dir() + "/munge/output");
        return false;
    }
    for (size_t i = 0; i < host_count; i++)
        if (!spawn_master(i)) return false;
    if (!wait_log("cm", "CMLog", "MIROZ_NEGOTIATOR STARTING UP", timeout_ms) ||
        !wait_log("cm", "ScheddLog", "init_wakeup_timers:", timeout_ms)) {
        _failure = "the negotiator or the schedd did not start";
        return false;
    }
    // Counts from 1 because host 0 runs no startd. The line is looked for in the negotiator's log,
    // so it proves that the startd's report arrived and not merely that the startd runs.
    for (size_t i = 1; i < host_count; i++)
        if (!wait_log(
                "cm", "CMLog",
                std::string("Marking startd available in machine object for ") + host_names[i],
                timeout_ms)) {
            _failure = std::string("the startd of ") + host_names[i] + " never reported";
            return false;
        }
    return true;
}

// Runs its work once; a later call returns the reports kept from the first. The masters go first,
// then what they left behind, then the namespaces, since the sweep finds the leftovers by the
// namespaces they are in.
std::string HostCluster::stop() {
    if (_stopped) return _reports;
    _stopped = true;
    // All masters are signalled before the first is waited for, so they shut down side by side.
    // Waiting inside this loop would add their stop times together.
    for (size_t i = 0; i < _masters.size(); i++)
        if (_masters[i] && _masters[i]->running()) kill(_masters[i]->pid(), SIGTERM);
    std::string hung;
    for (size_t i = 0; i < _masters.size(); i++)
        if (_masters[i]) {
            if (!_masters[i]->wait_exit(30000)) {
                hung += std::string("the master of ") + host_names[i] +
                        " did not end within 30 s of SIGTERM\n";
                _masters[i]->stop(5000);
            }
            _masters[i].reset();
        }
    sweep_namespaces();
    // A holder that ended before now was killed by something that
    // should not have killed it (a signal to a stale process id): a
    // defect, not a fact of the test.
    std::string holders;
    // Asked before _hosts.stop(), so that an end found here is not part of the cluster's own
    // shutdown.
    for (size_t i = 0; i < _hosts.size(); i++) {
        int st = 0;
        if (_hosts.ended(i, &st))
            holders += "the namespace holder of " + _hosts.name(i) + " ended during the test (" +
                       (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                        : "status " + std::to_string(WEXITSTATUS(st))) +
                       ")\n";
    }
    _hosts.stop();
    _watchdog.dismiss();
    // Gathered last, when the masters are gone and master.out has what they wrote while ending.
    _reports = hung + holders + sanitizer_reports();
    return _reports;
}

// An unknown name fails the test but still returns 0, a valid index, so the caller goes on with
// the central manager instead of reading past the arrays.
size_t HostCluster::host_index(const std::string &host) {
    for (size_t i = 0; i < host_count; i++)
        if (host == host_names[i]) return i;
    ADD_FAILURE() << "no host " << host;
    return 0;
}

// A name that begins with '/' is taken as it is; another one is put under the user's home. The
// mode is set with chmod after the write, so the umask has no say in it, and the file then goes to
// the user and the user's group.
std::string HostCluster::write_file(const std::string &user, const std::string &name,
                                    const std::string &text, mode_t mode) const {
    std::string path = name[0] == '/' ? name : home(user) + "/" + name;
    TestCluster::write_file(path, text);
    chmod(path.c_str(), mode);
    if (chown(path.c_str(), uid(user), gid(user)) != 0)
        ADD_FAILURE() << "chown " << path << ": " << strerror(errno);
    return path;
}

// keywords is put straight before the queue line, so text that is not empty has to be whole lines
// with a newline at the end; otherwise "# @ queue" would join its last line.
std::string HostCluster::write_job(const std::string &user, const std::string &name,
                                   const std::string &executable,
                                   const std::string &keywords) const {
    std::string h = home(user);
    return write_file(user, name + ".cmd",
                      "# @ job_name = " + name + "\n# @ executable = " + executable +
                          "\n# @ output = " + h + "/" + name + ".out\n# @ error = " + h + "/" +
                          name + ".err\n# @ initialdir = " + h +
                          "\n# @ wall_clock_limit = 00:05:00\n" + keywords + "# @ queue\n");
}

// Runs one command as user on host and collects its output and errors together through one pipe.
// Status 125 means the namespaces could not be joined, 126 that the identity or the home could not
// be taken, 127 that the program could not be executed; -1 stands for a time-out or an end by
// signal.
auto HostCluster::run(const std::string &user, const std::string &host, const std::string &program,
                      const std::vector<std::string> &args, int timeout_ms) const -> Outcome {
    Outcome r;
    const Account &a = account(user);
    std::string path = program[0] == '/' ? program : bin() + "/" + program;
    size_t h = host_index(host);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> env{"MIROZ_CONFIG=" + config(host),
                                 "MZ_CLUSTER_LIST=",
                                 "PATH=" + bin() + ":/usr/bin:/bin",
                                 "HOME=" + a.home,
                                 "USER=" + a.name,
                                 "LOGNAME=" + a.name};
    if (const char *asan = getenv("ASAN_OPTIONS"))
        env.push_back(std::string("ASAN_OPTIONS=") + asan);
    if (const char *ubsan = getenv("UBSAN_OPTIONS"))
        env.push_back(std::string("UBSAN_OPTIONS=") + ubsan);
    // The pointers lead into the strings of words and env, so both lists must be complete by now:
    // a later push_back could move the strings. Building all this before the fork also spares the
    // child from allocating memory, which is risky when the parent has other threads.
    std::vector<char *> argv, envp;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The host's namespaces are held open by NetHosts: the child only
    // joins them.
    int net = _hosts.net_fd(h), uts = _hosts.uts_fd(h);
    int p[2];
    // The close-on-exec flag keeps the two pipe ends out of the program; the copies dup2 makes at
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(p, O_CLOEXEC) != 0) {
        r.out = std::string("no pipe for ") + program + ": " + strerror(errno);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        // Joining a namespace needs root's rights, so it comes before the change of user.
        if (setns(net, CLONE_NEWNET) != 0 || setns(uts, CLONE_NEWUTS) != 0) _exit(125);
        // The order is fixed: supplementary groups, then group, then user, because after setuid
        // the process may no longer change its groups. An account with uid 0 keeps root's identity
        // as it is.
        if (a.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(a.gid) != 0 || setuid(a.uid) != 0))
            _exit(126);
        if (chdir(a.home.c_str()) != 0) _exit(126);
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // While the parent held this end open, read would never report the end of the output, and each
    // command would run into its time-out.
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return r;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        // Worked out anew on each turn, so output that trickles in does not extend the limit. A
        // poll that times out or is interrupted comes back here and is judged by the clock. A
        // program left in the background with the output still open also keeps the loop going
        // until the limit.
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count());
        if (left <= 0) {
            timed_out = true;
            break;
        }
        struct pollfd pfd = {p[0], POLLIN, 0};
        if (::poll(&pfd, 1, left) <= 0) continue;
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, size_t(n));
    }
    close(p[0]);
    if (timed_out) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) && !timed_out ? WEXITSTATUS(st) : -1;
    // Checked before the time-out note is added, and kept in _command_reports, so that stop()
    // returns it even if the test ignores the command's outcome.
    if (TestCluster::has_sanitizer_report(r.out))
        _command_reports += host + " " + user + " " + program + ":\n" + r.out + "\n";
    if (timed_out)
        r.out += "\n[" + program + " did not end within " + std::to_string(timeout_ms) +
                 " ms and was killed]\n";
    return r;
}

// Returns the job's id, or "" when mzsubmit fails or its output names no job; out, when given,
// receives the outcome in both cases, so a test can show why.
std::string HostCluster::submit(const std::string &user, const std::string &jcf, Outcome *out,
                                const std::string &host) const {
    Outcome o = run(user, host, "mzsubmit", {jcf});
    if (out) *out = o;
    if (o.status != 0) return "";
    return job_id_of(o.out);
}

// Takes what stands between the quotes after the first 'job "'. For 'job "cm.1"' at is 0 and the
// closing quote is at 9, so 4 characters from position 5 give cm.1. Without a closing quote the
// answer is "".
std::string HostCluster::job_id_of(const std::string &text) {
    std::string::size_type at = text.find("job \"");
    if (at == std::string::npos) return "";
    std::string::size_type end = text.find('"', at + 5);
    return end == std::string::npos ? "" : text.substr(at + 5, end - at - 5);
}

auto HostCluster::history_records() const -> std::vector<HistoryRecord> {
    std::vector<HistoryRecord> all;
    for_each_history([&](Job &, Step &s) {
        all.push_back({std::string(s.id().data()), s.state_code, s.completion_code});
    });
    return all;
}

// A step may have several records; each one replaces the one before, so the map holds the last in
// file order. Use history_records() to see them all.
auto HostCluster::history() const -> std::map<std::string, HistoryRecord> {
    std::map<std::string, HistoryRecord> by_step;
    for (const HistoryRecord &r : history_records()) by_step[r.step] = r;
    return by_step;
}

// Calls fn for each step of each job in the central manager's history file, in file order; a file
// that cannot be opened counts as no records. The holder lets go of the job after its steps, so fn
// has to copy what it wants to keep, as history_records() does.
void HostCluster::for_each_history(const std::function<void(Job &, Step &)> &fn) const {
    std::string file = host_dir("cm") + "/spool/history";
    JobHistoryReader r(file.c_str());
    if (r.open() != 0) return;
    int status = 0;
    while (Job *j = r.next(status)) {
        RefHolder<Job> job = RefHolder<Job>::adopt(j, "JobHistoryReader");
        UiLink<Step> *cur = nullptr;
        for (Step *st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) fn(*job, *st);
    }
}

// n counts step records and not jobs: a job with three steps adds three. Each check reads the
// history again from its start.
bool HostCluster::wait_history(size_t n, int timeout_ms) const {
    return wait_for([&] { return history_records().size() >= n; }, timeout_ms);
}

std::string HostCluster::log(const std::string &host, const std::string &name) const {
    return read_file(host_dir(host) + "/log/" + name);
}

bool HostCluster::wait_log(const std::string &host, const std::string &name,
                           const std::string &text, int timeout_ms) const {
    return wait_for_log_line(host_dir(host) + "/log/" + name, text, timeout_ms);
}

size_t HostCluster::count_in_log(const std::string &host, const std::string &name,
                                 const std::string &text) const {
    return count_of(log(host, name), text);
}

// A file's share is cut by tail(), so one long log does not drown the others. A log directory that
// cannot be opened is passed over, which lets this be called after a start that failed halfway.
std::string HostCluster::logs() const {
    std::string all = _failure.empty() ? "" : "\n===== " + _failure;
    for (size_t i = 0; i < host_count; i++) {
        std::string d = host_dir(host_names[i]);
        all += tail("\n===== " + std::string(host_names[i]) + " master.out\n",
                    read_file(d + "/master.out"));
        if (DIR *dir = opendir((d + "/log").c_str())) {
            while (struct dirent *e = readdir(dir))
                if (e->d_name[0] != '.')
                    all += tail("\n===== " + std::string(host_names[i]) + " " + e->d_name + "\n",
                                read_file(d + "/log/" + e->d_name));
            closedir(dir);
        }
    }
    return all;
}

std::vector<std::string> HostCluster::mails(const std::string &host) const {
    std::vector<std::string> names, texts;
    std::string d = host_dir(host) + "/mail";
    if (DIR *dir = opendir(d.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(dir);
    }
    // readdir gives the names in no set order; sorting them makes the result the same from one
    // call to the next.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) texts.push_back(read_file(d + "/" + n));
    return texts;
}

// The last start line wins, so after a restart this is the new process. master_text() puts
// MasterLog after master.out, so a line in the log goes before one in the output. 0 means that no
// start was written; it must not be passed to kill, where 0 is the caller's own process group.
pid_t HostCluster::daemon_pid(const std::string &host, const std::string &program) const {
    std::string text = master_text(host);
    std::string key = program + " started, pid = ";
    std::string::size_type at = text.rfind(key);
    return at == std::string::npos ? 0 : pid_t(atoi(text.c_str() + at + key.size()));
}

// Adds up both of the master's texts, so a start written to both counts twice. kill_daemon()
// relies on its growth alone.
size_t HostCluster::daemon_starts(const std::string &host, const std::string &program) const {
    return count_of(master_text(host), program + " started, pid = ");
}

// Both counts are taken before the signal, so a quick restart cannot slip in ahead of them. True
// means that the master wrote a new start and, for a daemon that up_mark() knows, that its log
// shows it up again. Each of the two waits may use the whole timeout_ms.
bool HostCluster::kill_daemon(const std::string &host, const std::string &program, int sig,
                              int timeout_ms) const {
    pid_t pid = daemon_pid(host, program);
    if (pid <= 0) return false;
    size_t starts = daemon_starts(host, program);
    std::string log_name, mark;
    up_mark(program, log_name, mark);
    size_t ups = count_in_log(host, log_name, mark);
    if (kill(pid, sig) != 0) return false;
    return wait_for([&] { return daemon_starts(host, program) > starts; }, timeout_ms) &&
           (mark.empty() ||
            wait_for([&] { return count_in_log(host, log_name, mark) > ups; }, timeout_ms));
}

// Returns -1 when no master runs there or when it does not end in time, otherwise its wait status.
// The slot is emptied after either end, so that start_master() can fill it and stop() passes it
// by.
int HostCluster::stop_master(const std::string &host, int timeout_ms, int sig) {
    std::unique_ptr<Child> &m = _masters[host_index(host)];
    if (!m || !m->running()) return -1;
    kill(m->pid(), sig);
    bool ended = m->wait_exit(timeout_ms);
    int status = ended ? m->wait_status() : -1;
    m.reset();
    return status;
}

// The logs still hold the marks of earlier runs, so the marks are counted before the master starts
// and one more is awaited: with one "init_wakeup_timers:" in ScheddLog, the second one ends the
// wait. Finding the text alone would succeed at once.
bool HostCluster::start_master(const std::string &host, int timeout_ms) {
    size_t i = host_index(host);
    std::vector<std::string> programs =
        i == 0 ? std::vector<std::string>{"Miroz_negotiator", "Miroz_schedd"}
               : std::vector<std::string>{"Miroz_startd"};
    std::vector<size_t> ups;
    for (const std::string &p : programs) {
        std::string log_name, mark;
        up_mark(p, log_name, mark);
        ups.push_back(count_in_log(host, log_name, mark));
    }
    if (!spawn_master(i)) return false;
    for (size_t k = 0; k < programs.size(); k++) {
        std::string log_name, mark;
        up_mark(programs[k], log_name, mark);
        if (!wait_for([&] { return count_in_log(host, log_name, mark) > ups[k]; }, timeout_ms))
            return false;
    }
    return true;
}

// The kernel keeps 15 characters of a program's name, and the file ends with a newline.
// Miroz_negotiator has 16, so it is compared as Miroz_negotiato; two programs alike in their first
// 15 characters cannot be told apart here.
std::vector<pid_t> HostCluster::processes_named(const std::string &host,
                                                const std::string &program) const {
    std::vector<pid_t> found;
    std::string ns = net_namespace(host), comm = program.substr(0, 15) + "\n";
    for (pid_t pid : all_pids())
        if (ns_of(pid) == ns && alive(pid) &&
            read_file("/proc/" + std::to_string(pid) + "/comm") == comm)
            found.push_back(pid);
    return found;
}

std::vector<pid_t> HostCluster::processes(const std::string &user, const std::string &host) const {
    std::vector<pid_t> found;
    uid_t u = uid(user);
    std::string ns = _hosts.net_id(host_index(host));
    for (pid_t pid : all_pids()) {
        if (ns_of(pid) != ns || real_uid(pid) != long(u)) continue;
        found.push_back(pid);
    }
    return found;
}

std::string HostCluster::net_namespace(const std::string &host) const {
    size_t i = host_index(host);
    return i < _hosts.size() ? _hosts.net_id(i) : "";
}

// Takes the namespace's identity instead of a host, so it needs no cluster object; a test can
// fetch the identity with net_namespace() beforehand.
std::vector<pid_t> HostCluster::processes_in(const std::string &net_namespace) {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids())
        if (ns_of(pid) == net_namespace && alive(pid)) found.push_back(pid);
    return found;
}

std::string HostCluster::sanitizer_reports() const {
    std::string reports = _command_reports;
    for (size_t i = 0; i < host_count; i++) {
        std::string text = read_file(host_dir(host_names[i]) + "/master.out");
        if (TestCluster::has_sanitizer_report(text))
            reports += std::string(host_names[i]) + " master.out:\n" + text + "\n";
    }
    return reports;
}

// The search goes on one character after each find, so overlapping matches count: "aa" is found
// twice in "aaa". An empty what would match at each position, giving the length plus one.
size_t HostCluster::count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

auto HostCluster::account(const std::string &user) const -> const Account & {
    for (const Account &a : _accounts)
        if (a.name == user) return a;
    ADD_FAILURE() << "no account " << user;
    static const Account none{"nobody-here", 65534, 65534, "/"};
    return none;
}

bool HostCluster::make_accounts(std::string &why) {
    _accounts.push_back({"root", 0, 0, _base.dir()});
    // The product's own account: the master refuses to run without it.
    if (getpwnam("miroz") == nullptr) {
        uid_t id = PrivateEtc::free_id(61000);
        if (!_hosts.etc().add_account("miroz", id, id, "/nonexistent", why, "/usr/sbin/nologin"))
            return false;
    }
    std::string homes = _base.dir() + "/home";
    mkdir(homes.c_str(), 0755);
    // The search for the next user starts one above the id just given, so two users of the cluster
    // cannot share one: if 62000 and 62001 are free, the first two users get them. The same number
    // serves as the group.
    uid_t next = 62000;
    for (const std::string &name : _options.users) {
        uid_t id = PrivateEtc::free_id(next);
        next = id + 1;
        std::string home = homes + "/" + name;
        if (mkdir(home.c_str(), 0755) != 0 || chown(home.c_str(), id, id) != 0) {
            why = "home " + home + ": " + strerror(errno);
            return false;
        }
        if (!_hosts.etc().add_account(name, id, id, home, why)) return false;
        // Looks the account up as any program would. If the answer does not carry the new id,
        // lookups do not reach the private file, and commands that search by user name would fail
        // later with less to go by.
        struct passwd *pw = getpwnam(name.c_str());
        if (pw == nullptr || pw->pw_uid != id) {
            why = "the private /etc/passwd is not read";
            return false;
        }
        _accounts.push_back({name, id, id, home});
    }
    return true;
}

void HostCluster::make_bin() const {
    mkdir(bin().c_str(), 0755);
    for (const char *p : {"master/Miroz_master",
                          "cm/Miroz_negotiator",
                          "schedd/Miroz_schedd",
                          "platform/startd/Miroz_startd",
                          "starter/Miroz_starter",
                          "auxiliary/mzcheckpriv",
                          "platform/stepnotify/mzstepnotify",
                          "platform/testing/mz_history_show",
                          "commands/mzsubmit",
                          "commands/mzq",
                          "commands/mzstatus",
                          "commands/mzcancel",
                          "commands/mzhold",
                          "commands/mzctl",
                          "commands/mzmodify",
                          "commands/mzprio",
                          "commands/mzpreempt",
                          "commands/mzfavorjob",
                          "commands/mzfavoruser",
                          "commands/mzckpt",
                          "commands/mzmovejob",
                          "commands/mzrunscheduler",
                          "commands/mzclass",
                          "commands/mzfs",
                          "commands/mzacctmrg",
                          "commands/mzsummary"}) {
        // The links lie side by side whatever directory the program was built in:
        // platform/startd/Miroz_startd becomes Miroz_startd in bin(), because the part from the
        // last '/' on is kept. A program that is not built gets no link.
        std::string from = bin_dir() + "/" + p;
        if (access(from.c_str(), X_OK) != 0) continue;
        std::string to = bin() + from.substr(from.rfind('/'));
        if (symlink(from.c_str(), to.c_str()) != 0)
            ADD_FAILURE() << "symlink " << to << ": " << strerror(errno);
    }
}

bool HostCluster::make_host(size_t i, std::string &why) {
    std::string host = host_names[i];
    std::string d = host_dir(host);
    if (mkdir(d.c_str(), 0755) != 0) {
        why = "mkdir " + d + ": " + strerror(errno);
        return false;
    }
    for (const char *sub : {"/log", "/spool", "/mail"}) mkdir((d + sub).c_str(), 0700);
    // Every user reaches the daemons' sockets in COMM, and the starter
    // makes the step's run directory as the step's owner.
    for (const char *sub : {"/comm", "/execute"}) {
        // mkdir's mode is cut by the umask, so chmod sets the full one. The sticky bit in 01777
        // lets any user create entries while keeping users from removing each other's.
        mkdir((d + sub).c_str(), 0755);
        chmod((d + sub).c_str(), 01777);
    }
    // Chosen for the first host and kept for the others, so all configurations name the same port.
    // The startds do not collide on it, since each host has a network namespace of its own.
    if (_startd_port == 0) _startd_port = free_loopback_port();
    if (_startd_port <= 0) {
        why = "no free port";
        return false;
    }
    bool central = i == 0;
    std::string b = bin();
    std::string text =
        "MIROZ_BASE = " + d + "\nADMIN_FILE = " + admin_file() + "\nCENTRAL_MANAGERS = cm" +
        "\nMUNGE_SOCKET = " + _base.munge_socket() + "\nMAIL_DROP_DIR = " + d +
        "/mail\nBIN = " + b + "\nMASTER = " + b + "/Miroz_master\nNEGOTIATOR = " + b +
        "/Miroz_negotiator\nSCHEDD = " + b + "/Miroz_schedd\nSTARTD = " + b +
        "/Miroz_startd\nSTARTER = " + b + "/Miroz_starter\nMASTER_LOG = " + d +
        "/log/MasterLog\nLOGDIR = " + d + "/log\nCOMM = " + d + "/comm\nEXECUTE = " + d +
        "/execute\nMIROZ_ADMIN = root\n" + "Schedd_runs_here = " + (central ? "true" : "false") +
        "\nStartd_runs_here = " + (central ? "false" : "true") +
        "\nMIROZ_STARTD_PORT = " + std::to_string(_startd_port) +
        "\nACCT = A_ON\nFS_INTERVAL = 0\nDAEMON_STOP_TIMEOUT = 5\n"
        "MASTER_DEBUG = D_FULLDEBUG\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_JOB\n"
        "SCHEDD_DEBUG = D_SCHEDD D_FULLDEBUG\nSTARTD_DEBUG = D_FULLDEBUG\n"
        "STARTER_DEBUG = D_FULLDEBUG\nMin_CM_cycle_delay = " +
        std::to_string(_options.min_cycle_delay) +
        "\nMax_CM_cycle_delay = " + std::to_string(_options.max_cycle_delay) +
        "\nSTARTD_INTERVAL = 2\n";
    if (!_options.scheduler.empty()) text += "SCHEDULER_TYPE = " + _options.scheduler + "\n";
    for (const char *k : {"NEGOTIATOR_PORT", "NEGOTIATOR_UPDATE_PORT", "SCHEDD_PORT",
                          "SCHEDD_UPDATE_PORT", "MASTER_PORT", "MASTER_HEARTBEAT_PORT"})
        text += std::string(k) + " = " + std::to_string(_base.port(k)) + "\n";
    // The text under "*" goes to each host and the host's own text follows it. Both are added as
    // they stand, so each has to end with a newline.
    for (const std::string &key : {std::string("*"), host}) {
        auto it = _options.config_extra.find(key);
        if (it != _options.config_extra.end()) text += it->second;
    }
    TestCluster::write_file(config(host), text);
    // The commands read the configuration as the jobs' owners.
    chmod(config(host).c_str(), 0644);
    return true;
}

// The central manager has no stanza of its own, hence the shift by one: host 1 takes
// exec_stanzas[0]. A stanza follows its machine's first line directly, and admin_extra comes last.
void HostCluster::write_admin() const {
    std::string admin = "cm: type = machine\n";
    for (size_t i = 1; i < host_count; i++)
        admin += std::string(host_names[i]) + ": type = machine\n" + _options.exec_stanzas[i - 1];
    admin += _options.admin_extra;
    TestCluster::write_file(admin_file(), admin);
    chmod(admin_file().c_str(), 0644);
}

// True means that the process was started, not that its daemons are up; callers wait for the log
// marks. The output goes to master.out, where master_text() and sanitizer_reports() read it.
bool HostCluster::spawn_master(size_t i) {
    auto m = std::make_unique<Child>();
    const char *asan = getenv("ASAN_OPTIONS");
    std::string host = host_names[i];
    // The caller's sanitizer options are kept and one is added behind a colon: detect_leaks=0
    // becomes detect_leaks=0:handle_segv=0, and an unset or empty variable gives handle_segv=0
    // alone. Coming last, it overrides an earlier handle_segv.
    std::vector<std::string> env{"MIROZ_CONFIG=" + config(host),
                                 std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                     (asan && *asan ? ":" : "") + "handle_segv=0"};
    // The base partition drain file the negotiator reads from its
    // environment, when the test names one.
    if (const char *drain = getenv("MZ_BP_DRAIN_FILE"))
        env.push_back(std::string("MZ_BP_DRAIN_FILE=") + drain);
    if (!m->start(NetHosts::nsenter_program,
                  _hosts.enter_args(i, bin() + "/Miroz_master", {"-f", "-t"}), env,
                  host_dir(host) + "/master.out")) {
        _failure = "the master of " + host + " cannot be started";
        return false;
    }
    _masters[i] = std::move(m);
    return true;
}

// Names the log and the line that show a daemon is up. start() waits for two of the same texts by
// itself, so a changed message has to be changed in both places. Another program gets empty
// strings, which kill_daemon() takes as nothing to wait for.
void HostCluster::up_mark(const std::string &program, std::string &log_name, std::string &mark) {
    if (program == "Miroz_negotiator") {
        log_name = "CMLog";
        mark = "MIROZ_NEGOTIATOR STARTING UP";
    } else if (program == "Miroz_schedd") {
        log_name = "ScheddLog";
        mark = "init_wakeup_timers:";
    } else if (program == "Miroz_startd") {
        log_name = "StartLog";
        mark = "MIROZ_STARTD STARTING UP";
    } else {
        log_name.clear();
        mark.clear();
    }
}

std::string HostCluster::master_text(const std::string &host) const {
    return read_file(host_dir(host) + "/master.out") + read_file(host_dir(host) + "/log/MasterLog");
}

// Keeps the end of a long text, where a failure usually shows: of 50000 characters it prints the
// last 40000 and says that 10000 came before.
std::string HostCluster::tail(const std::string &title, const std::string &text) {
    const size_t most = 40000;
    if (text.size() <= most) return title + text;
    return title + "[... " + std::to_string(text.size() - most) + " characters before]\n" +
           text.substr(text.size() - most);
}

// A name counts when all of it is a positive number, which leaves out entries such as "self". The
// list is a snapshot: a process may end before it is looked at, and ns_of(), real_uid() and
// alive() then answer "", -1 and false.
std::vector<pid_t> HostCluster::all_pids() {
    std::vector<pid_t> pids;
    if (DIR *d = opendir("/proc")) {
        while (struct dirent *e = readdir(d)) {
            char *end = nullptr;
            long n = strtol(e->d_name, &end, 10);
            if (n > 0 && end && *end == '\0') pids.push_back(pid_t(n));
        }
        closedir(d);
    }
    return pids;
}

std::string HostCluster::ns_of(pid_t pid) {
    char buf[64];
    std::string link = "/proc/" + std::to_string(pid) + "/ns/net";
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The line lists the real, effective, saved and file system ids in that order; strtol skips the
// tab and reads the first.
long HostCluster::real_uid(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string::size_type at = s.find("\nUid:");
    return at == std::string::npos ? -1 : strtol(s.c_str() + at + 5, nullptr, 10);
}

// The state letter stands two places after the ')' that closes the program's name. The name may
// itself hold a ')', as in "12 (a) b) Z", so the last one is searched for. A zombie counts as
// dead: it has ended and waits to be collected.
bool HostCluster::alive(pid_t pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type at = s.rfind(')');
    return at != std::string::npos && at + 2 < s.size() && s[at + 2] != 'Z';
}

// Kills what still runs in the cluster's namespaces, except the holders that keep them open. Must
// run before _hosts.stop(), as it needs the identities and the holders' pids.
void HostCluster::sweep_namespaces() {
    std::set<std::string> ours;
    std::set<pid_t> holders;
    for (size_t i = 0; i < _hosts.size(); i++) {
        ours.insert(_hosts.net_id(i));
        holders.insert(std::stoi(_hosts.pid(i)));
    }
    // A holder's pid is its own only while it lives; the namespaces'
    // identities hold as long as NetHosts keeps them open.
    auto left = [&] {
        std::vector<pid_t> pids;
        for (pid_t pid : all_pids())
            if (ours.count(ns_of(pid)) && !(holders.count(pid) && is_holder(pid)) && alive(pid))
                pids.push_back(pid);
        return pids;
    };
    // A process may fork between the listing and the kill, and its child is then missing from the
    // list; another round catches it. What outlasts three rounds fails the test by name.
    for (int round = 0; round < 3; round++) {
        std::vector<pid_t> pids = left();
        if (pids.empty()) return;
        for (pid_t pid : pids) kill(pid, SIGKILL);
        if (wait_for([&] { return left().empty(); }, 10000)) return;
    }
    std::string which;
    for (pid_t pid : left()) {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // Cuts the line after the state letter: "57 (sh) S 1 ..." is shown as "57 (sh) S".
        which += "\n  " + std::to_string(pid) + " " +
                 stat.substr(0, stat.find(' ', stat.rfind(')') + 2));
    }
    ADD_FAILURE() << "processes left in the cluster's namespaces:" << which;
}

// False once the holder has ended, so a process that later got the same pid is swept like any
// other.
bool HostCluster::is_holder(pid_t pid) const {
    for (size_t i = 0; i < _hosts.size(); i++)
        if (std::stoi(_hosts.pid(i)) == pid) return !_hosts.ended(i);
    return false;
}

// What the machine lacks skips the test, while daemons that do not come up fail it with their
// logs. When make() or start() fails the cluster object stays, so TearDown() still stops what was
// begun.
void ClusterTest::SetUp() {
    std::string why;
    if (!HostCluster::can_run(why)) GTEST_SKIP() << why;
    cluster = std::make_unique<HostCluster>(options());
    if (!cluster->make(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(cluster->start()) << cluster->logs();
}

void ClusterTest::TearDown() {
    // There is no cluster when can_run() said no in SetUp(), as TearDown() runs after a skip too.
    if (!cluster) return;
    std::string reports = cluster->stop();
    if (!reports.empty()) ADD_FAILURE() << reports;
    cluster.reset();
}

}  // namespace mztest
