// mzextQPD [-H | -? | -v | [-m] [-a adapter_name] [-h hostlist]]: prints the
// machine and adapter stanzas of the active Orvex peer domain, asking the
// Orvex libraries (loaded by path) for its peer nodes and their network
// interfaces. Output on standard output, every diagnostic on standard
// error; the exit status says what failed (0: nothing).
#include <dlfcn.h>
#include <locale.h>
#include <nl_types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "PeerDomain.h"
#include "coremz/runtime/HostList.h"
#include "coremz/runtime/Version.h"

namespace {

const char *const CmdName = "mzextQPD";
const char *const CatName = "miroz.cat";
nl_catd catd = (nl_catd)-1;

const char *const kv_path = "/usr/sbin/orvex/lib64/libox_kv.so";
const char *const cu_path = "/usr/sbin/orvex/lib64/libox_cu.so";

kv_start_session_fn dll_kv_start_session;
kv_query_p_select_bp_fn dll_kv_query_p_select_bp;
kv_free_response_fn dll_kv_free_response;
kv_end_session_fn dll_kv_end_session;
cu_get_cluster_info_fn dll_cu_get_cluster_info;
cu_get_error_fn dll_cu_get_error;
cu_rel_error_fn dll_cu_rel_error;
cu_get_errmsg_fn dll_cu_get_errmsg;
cu_rel_errmsg_fn dll_cu_rel_errmsg;

const char *msg(int set, int number, const char *text) {
    return catd == (nl_catd)-1 ? text : catgets(catd, set, number, text);
}

const char *const usage_text =
    "%1$s: Usage: mzextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n";
const char *const help_text =
    "%1$s: Usage: mzextQPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] [ -h <hostlist> ] ]\n\t "
    "-H : display long help information.\n\t -? : display usage.\n\t -v : display version "
    "number.\n\t -m : generate only machine stanzas.\n\t -a : the adapter name to use for the "
    "machine stanza\n\t -h : specify one or more host match terms.\n\n\tThis command extracts "
    "information for the machine and adapter stanzas from the\n\tcurrently active Orvex Peer "
    "Domain.\n\n";

// The text of the libraries' last error (released again).
std::string library_error() {
    void *err = nullptr;
    char *text = nullptr;
    dll_cu_get_error(&err);
    dll_cu_get_errmsg(err, &text);
    std::string s = text ? text : "";
    dll_cu_rel_errmsg(text);
    dll_cu_rel_error(err);
    return s;
}

template <class F>
bool bind(void *lib, const char *name, const char *path, F &fn) {
    dlerror();
    fn = reinterpret_cast<F>(dlsym(lib, name));
    const char *e = dlerror();
    if (e == nullptr && fn != nullptr) return true;
    fprintf(stderr,
            msg(40, 17,
                "%1$s: 2512-691 Unable to obtain address of \"%2$s\" symbol in Orvex "
                "library %3$s: %4$s.\n"),
            CmdName, name, path, e ? e : "no such symbol");
    return false;
}

void *open_library(const char *path) {
    void *lib = dlopen(path, RTLD_LAZY);
    if (lib == nullptr) {
        const char *e = dlerror();
        fprintf(stderr,
                msg(40, 16,
                    "%1$s: 2512-690 Unable to open the file %2$s for processing: %3$s. "
                    "Verify that Orvex is installed.\n"),
                CmdName, path, e ? e : "");
        exit(20);
    }
    return lib;
}

// What the command line asks for.
struct Options {
    std::string adapter_option;
    std::unique_ptr<HostList> hosts;
    int adapter_stanzas = 1;
};

// What is read of the domain, and the status the command ends with;
// proceed is 1 once the machines are known.
struct Domain {
    int exit_code = 0, proceed = 0;
    std::string cluster_name, cluster_id;
    void *session = nullptr;
    bool have_session = false;
    std::vector<myMachine> machines;
};

// The options; false where the command ends at once, with status.
bool parse_options(int argc, char **argv, Options &o, int &status) {
    for (int i = 0; i < argc; i++)
        if (argv[i] && strncmp(argv[i], "-?", 2) == 0) {
            printf(msg(40, 20, usage_text), CmdName);
            status = 0;
            return false;
        }
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "va:H?m-h:")) != -1) {
        switch (c) {
            case 'H':
                printf(msg(40, 21, help_text), CmdName);
                status = 0;
                return false;
            case 'v':
                printf(msg(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"), CmdName, MIROZ_RELEASE,
                       MIROZ_BUILD_NAME, MIROZ_RELEASE_DATE, MIROZ_BUILD_OS, 194);
                status = 0;
                return false;
            case 'a':
                o.adapter_option = optarg;
                break;
            case 'm':
                o.adapter_stanzas = 0;
                break;
            case 'h':
                try {
                    o.hosts = std::make_unique<HostList>(optarg, -1, 8192);
                } catch (int e) {
                    fprintf(stderr,
                            msg(40, 19,
                                "%1$s: 2512-693 An error %2$d occurred while processing "
                                "the host list. Error is \"%3$s.\"  Unable to "
                                "continue.\n"),
                            CmdName, e, strerror(e));
                    status = e;
                    return false;
                }
                break;
            default:
                fprintf(stderr, msg(40, 20, usage_text), CmdName);
                status = 1;
                return false;
        }
    }
    return true;
}

// The libraries' entry points; false when one is missing (the library
// that cannot be opened ends the command).
bool bind_libraries() {
    void *kv = open_library(kv_path);
    if (!bind(kv, "kv_start_session_2", kv_path, dll_kv_start_session) ||
        !bind(kv, "kv_query_p_select_bp_1", kv_path, dll_kv_query_p_select_bp) ||
        !bind(kv, "kv_free_response_1", kv_path, dll_kv_free_response) ||
        !bind(kv, "kv_end_session_1", kv_path, dll_kv_end_session))
        return false;
    void *cu = open_library(cu_path);
    if (!bind(cu, "cu_get_cluster_info_1", cu_path, dll_cu_get_cluster_info) ||
        !bind(cu, "cu_get_error_1", cu_path, dll_cu_get_error) ||
        !bind(cu, "cu_rel_error_1", cu_path, dll_cu_rel_error) ||
        !bind(cu, "cu_get_errmsg_1", cu_path, dll_cu_get_errmsg) ||
        !bind(cu, "cu_rel_errmsg_1", cu_path, dll_cu_rel_errmsg))
        return false;
    return true;
}

// The peer nodes of the domain, those the host list matches.
void read_peer_nodes(Domain &d, HostList *hosts) {
    ox_response *resp = nullptr;
    unsigned count = 0;
    const char *name_attr[] = {"Name"};
    int rc = dll_kv_query_p_select_bp(d.session, &resp, &count, "Dravik.PeerNode", nullptr,
                                      name_attr, 1);
    if (rc != 0) {
        fprintf(stderr,
                msg(40, 6,
                    "%1$s: 2512-680 Unable to query the active cluster for "
                    "Dravik.PeerNode data. kv_query_p_select_bp returned "
                    "error code = %2$d and error message:\n%3$s\n"),
                CmdName, rc, library_error().c_str());
        d.exit_code = 18;
        d.proceed = 0;
    } else if (resp != nullptr) {
        if (count > 0 && resp[0].error != 0) {
            fprintf(stderr,
                    msg(40, 7,
                        "%1$s: 2512-681 Unable to query the active cluster "
                        "for Dravik.PeerNode data. kv_query_p_select_bp "
                        "returned successfully but retrieved data contains "
                        "error code = %2$d and error message:\n%3$s\n"),
                    CmdName, resp[0].error, resp[0].message ? resp[0].message : "");
            d.exit_code = 19;
            d.proceed = 0;
        } else {
            for (unsigned i = 0; i < count; i++) {
                myMachine m;
                const ox_attribute *a = findAttribute(resp[i], "Name");
                if (a && a->value.text) m.node_name = a->value.text;
                if (hosts && hosts->regExp().match(m.node_name.c_str()) < 0) continue;
                d.machines.push_back(m);
            }
        }
        dll_kv_free_response(resp);
    }
}

// The active domain: its name and id, a session with it and its machines
// (the local one alone on an independent workstation).
void open_domain(Domain &d, const char *local_host, HostList *hosts) {
    ox_cluster_info info;
    memset(&info, 0, sizeof info);
    int rc = dll_cu_get_cluster_info(&info);
    if (rc != 0) {
        fprintf(stderr,
                msg(40, 3,
                    "%1$s: 2512-677 Unable to obtain machine and adapter information for "
                    "the current Orvex Peer Domain.\ncu_get_cluster_info utility returned "
                    "an error code of %2$d when trying to determine the active cluster.\n"),
                CmdName, rc);
        d.exit_code = 16;
    } else {
        info.name[sizeof info.name - 1] = '\0';
        info.id[sizeof info.id - 1] = '\0';
        d.cluster_name = info.name;
        d.cluster_id = info.id;
        const bool workstation = d.cluster_name == "IW";
        if (workstation) {
            fprintf(stderr,
                    msg(40, 4,
                        "%1$s: 2512-678 Unable to obtain machine and adapter information "
                        "for the current Orvex Peer Domain.\ncu_get_cluster_info utility "
                        "returned a cluster name of %2$s indicating that this is an "
                        "Independent Workstation and that no cluster has been "
                        "started.\nExtracted data will contain information only for the "
                        "local machine \"%3$s\".\n"),
                    CmdName, d.cluster_name.c_str(), local_host);
            d.exit_code = 10;
        }
        d.proceed = 1;
        rc = dll_kv_start_session(0, 0, workstation ? OX_SCOPE_LOCAL : OX_SCOPE_PEER_DOMAIN,
                                  &d.session);
        if (rc != 0) {
            fprintf(stderr,
                    msg(40, 5,
                        "%1$s: 2512-679 Unable to start kivel session. kv_start_session "
                        "returned error code = %2$d and error message:\n%3$s\n"),
                    CmdName, rc, library_error().c_str());
            d.exit_code = 17;
            d.proceed = 0;
        } else {
            d.have_session = true;
            if (workstation) {
                myMachine m;
                m.node_name = local_host;
                d.machines.push_back(m);
            } else {
                read_peer_nodes(d, hosts);
            }
        }
    }
}

// The network interfaces of one machine, its adapters; a query that fails
// leaves it without.
void read_interfaces(Domain &d, myMachine &m) {
    std::string selection = interfaceSelection(m.node_name);
    ox_response *resp = nullptr;
    unsigned count = 0;
    const char **attrs = const_cast<const char **>(interface_attributes);
    int rc = dll_kv_query_p_select_bp(d.session, &resp, &count, "Dravik.NetworkInterface",
                                      selection.c_str(), attrs, 10);
    if (rc == 0 && resp != nullptr && count > 0 && resp[0].error == OX_RETRY_FEWER_ATTRIBUTES) {
        dll_kv_free_response(resp);
        resp = nullptr;
        count = 0;
        attrs = const_cast<const char **>(interface_attributes_retry);
        rc = dll_kv_query_p_select_bp(d.session, &resp, &count, "Dravik.NetworkInterface",
                                      selection.c_str(), attrs, 7);
    }
    if (rc != 0) {
        fprintf(stderr,
                msg(40, 8,
                    "%1$s: 2512-682 Unable to query OSI \"%2$s\" for "
                    "Dravik.NetworkInterface data. kv_query_p_select_bp returned "
                    "error code = %3$d and error message:\n%4$s\n"),
                CmdName, m.node_name.c_str(), rc, library_error().c_str());
        d.exit_code = 5;
        return;
    }
    if (resp == nullptr) return;
    if (count > 0 && resp[0].error != 0) {
        fprintf(stderr,
                msg(40, 9,
                    "%1$s: 2512-683 Unable to query OSI \"%2$s\" for "
                    "Dravik.NetworkInterface data. kv_query_p_select_bp returned "
                    "successfully but retrieved data contains error code = %3$d and "
                    "error message:\n%4$s\n"),
                CmdName, m.node_name.c_str(), resp[0].error,
                resp[0].message ? resp[0].message : "");
        d.exit_code = 6;
    } else {
        for (unsigned i = 0; i < count; i++) m.adapters.push_back(adapterOf(resp[i]));
    }
    dll_kv_free_response(resp);
}

void end_session(Domain &d) {
    if (d.have_session) {
        int rc = dll_kv_end_session(d.session);
        if (rc != 0) {
            fprintf(stderr,
                    msg(40, 10,
                        "%1$s: 2512-684 Unable to end kivel session. kv_end_session "
                        "returned error code = %2$d and error message:\n%3$s\n"),
                    CmdName, rc, library_error().c_str());
            if (d.exit_code == 0) d.exit_code = 1;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    time_t now = time(nullptr);
    char stamp_buf[64];
    std::string stamp = ctime_r(&now, stamp_buf) ? stamp_buf : "\n";
    char local_host[258] = {0};
    gethostname(local_host, 257);
    setlocale(LC_ALL, "");
    catd = catopen(CatName, NL_CAT_LOCALE);
    int status = 0;
    if (!parse_options(argc, argv, o, status)) return status;
    if (!bind_libraries()) return 21;

    Domain d;
    open_domain(d, local_host, o.hosts.get());
    for (size_t mi = 0; d.proceed == 1 && mi < d.machines.size(); mi++)
        read_interfaces(d, d.machines[mi]);
    end_session(d);
    if (d.proceed == 0) return d.exit_code;

    std::string warn;
    fillStanzas(d.machines, o.adapter_option, hostNameOf, warn);
    fputs(warn.c_str(), stderr);
    printf("\n#%s: Cluster = \"%s\" ID = \"%s\" on %s", CmdName, d.cluster_name.c_str(),
           d.cluster_id.c_str(), stamp.c_str());
    warn.clear();
    std::string out = printStanzas(d.machines, o.adapter_option, o.adapter_stanzas != 0, warn);
    fputs(out.c_str(), stdout);
    fflush(stdout);
    fputs(warn.c_str(), stderr);
    return d.exit_code;
}
