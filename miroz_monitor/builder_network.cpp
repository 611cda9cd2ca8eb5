/*
 * Setters write the MPI and VOLI network choices into the step record that BuilderProcs points to,
 * and two readers fill them from text: a comma-separated network statement or an Adapter
 * requirement. Both readers go through the setters, so numbers in a statement meet the same range
 * checks as typed ones. The mode has to be stored before the level and the rCxt blocks, because
 * their checks read it. A refused value is reported by message and not stored. The function
 * pointers carry changes back to the dialog and are tested for null before they are called here.
 */
#include "miroz_monitor/builder_network.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/xldprintf.h"

std::vector<std::string> network_choices;
int found_adapter = 0;
// Nonzero while the answer for a zvs_user adapter is pending. In that time the panels let a
// protocol be chosen although found_adapter is 1; adapt2net_answer resets both.
int conv_zvs_user = 0;
int conv_adapter = 0;

// Build_Network sets these after both panels exist, so a hook that is not null can look up its
// widgets.
void (*network_mode_sensitive)(int protocol, bool on) = nullptr;
void (*network_shown)(int protocol) = nullptr;
bool (*network_mpi_set)() = nullptr;
void (*build_confirm_zvs_user)() = nullptr;

namespace {

// Pointers into the record that BuilderProcs names at the moment of the call. Take a new Net for
// each use instead of keeping one across a change of step.
struct Net {
    std::string *type, *usage, *mode, *level, *instances, *rcxtblocks;
};

// 0 selects MPI and any other number VOLI, so callers must turn away -1 first. BuilderProcs must
// not be null.
Net net_of(int protocol) {
    BuilderProc &p = *BuilderProcs;
    if (protocol == 0)
        return {&p.network_mpi_type,  &p.network_mpi_usage,     &p.network_mpi_mode,
                &p.network_mpi_level, &p.network_mpi_instances, &p.network_mpi_rcxtblocks};
    return {&p.network_voli_type,  &p.network_voli_usage,     &p.network_voli_mode,
            &p.network_voli_level, &p.network_voli_instances, &p.network_voli_rcxtblocks};
}

// An empty mode counts as not IP, so the dependent fields stay usable until IP is chosen. The
// exact comparison relies on the setters storing "IP" in capitals.
void mode_changed(int protocol) {
    if (network_mode_sensitive) network_mode_sensitive(protocol, *net_of(protocol).mode != "IP");
}

// The protocol of a toggle name pattern ("*MPI_..." 0, "*VOLI_..." 1, else
// -1) and the word after its first "_", up to a blank.
int protocol_of(const char *name, std::string &word) {
    if (!name) return -1;
    const char *us = strchr(name, '_');
    if (!us) return -1;
    // Only the first underscore splits the name: "*MPI_Not_Shared" gives the head "*MPI" and the
    // word "Not_Shared".
    std::string head(name, us);
    int protocol = head == "*MPI" ? 0 : head == "*VOLI" ? 1 : -1;
    const char *end = strchr(us + 1, ' ');
    word = end ? std::string(us + 1, end) : std::string(us + 1);
    return protocol;
}

// Empty or null text clears the field, while a refused value leaves the former one in place. "max"
// is taken in any case; "0" fails the test and raises found_errors.
void set_instances(int protocol, const char *text) {
    std::string &field = *net_of(protocol).instances;
    if (!text || !*text) {
        field.clear();
        return;
    }
    if (strcasecmp(text, "max") != 0 && atoi(text) <= 0) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 302,
                           "2539-108 Instances, %1$s, is not valid.  It is ignored.\n", text);
        found_errors = 1;
        return;
    }
    field = text;
}

void set_rcxtblocks(int protocol, const char *text) {
    Net n = net_of(protocol);
    // Clearing comes before the mode check, so committing an empty field under IP gives no
    // message.
    if (!text || !*text) {
        n.rcxtblocks->clear();
        return;
    }
    // The mode must already be "US" here. In a statement this means that "us" has to stand before
    // "rcxtblocks=8".
    if (*n.mode != "US") {
        xmiroz_dprintf_nls(MSG_NLS, 33, 321,
                           "2539-111 Cannot set rCxt Blocks with a communication mode of IP. It is "
                           "ignored.\n");
        return;
    }
    if (atoi(text) < 1) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 320,
                           "2539-110 rCxtBlocks, %1$s, is not valid.  It is ignored.\n", text);
        found_errors = 1;
        return;
    }
    *n.rcxtblocks = text;
}

// The flag tells a missing "=" from an empty value: "instances" gives false, "instances=" gives
// true and an empty string, "instances= 4" gives true and "4".
std::string after_equals(const std::string &part, bool &has) {
    size_t eq = part.find('=');
    has = eq != std::string::npos;
    if (!has) return std::string();
    size_t b = part.find_first_not_of(" \t", eq + 1);
    return b == std::string::npos ? std::string() : part.substr(b);
}

bool begins(const std::string &s, const char *word) {
    return s.compare(0, strlen(word), word) == 0;
}

}  // namespace

// Choosing one protocol leaves the other as it is, so both can be chosen. An empty or null name
// clears both, and an unknown name changes nothing.
void cmdSetNet(const char *name) {
    BuilderProc &p = *BuilderProcs;
    std::string n = name ? name : "";
    if (n == "MPI")
        p.network_mpi = "MPI";
    else if (n == "VOLI")
        p.network_voli = "VOLI";
    else if (n.empty()) {
        p.network_mpi.clear();
        p.network_voli.clear();
    }
}

// Only the mark of the choice goes. Type, usage, mode and the other values stay in the record and
// are there again if the protocol is chosen once more.
void cmdClearNet(const char *name) {
    std::string n = name ? name : "";
    if (n == "MPI") BuilderProcs->network_mpi.clear();
    if (n == "VOLI") BuilderProcs->network_voli.clear();
}

void cmdSetMPINetType(const char *text) { set_string(BuilderProcs->network_mpi_type, text); }
void cmdSetVOLINetType(const char *text) { set_string(BuilderProcs->network_voli_type, text); }

// The quotient gives the protocol and the remainder the value: code 3 is 3/2 = 1, VOLI, and 3%2 =
// 1, not_shared.
void cmdSetNetUsage1(int code) {
    if (code < 0 || code > 3) return;
    *net_of(code / 2).usage = code % 2 ? "not_shared" : "shared";
}

void cmdSetNetMode1(int code) {
    if (code < 0 || code > 3) return;
    *net_of(code / 2).mode = code % 2 ? "US" : "IP";
    mode_changed(code / 2);
}

// Three levels for each protocol, so the divisor is 3: code 4 is protocol 1 and level 1, VOLI
// average.
void cmdSetNetSClass1(int code) {
    static const char *const levels[] = {"low", "average", "high"};
    if (code < 0 || code > 5) return;
    *net_of(code / 3).level = levels[code % 3];
}

// The word is stored as spelled in the name, "Not_Shared", where the code form stores
// "not_shared". Readers of the field have to compare without regard to case.
void cmdSetNetUsage(const char *name) {
    std::string word;
    int protocol = protocol_of(name, word);
    if (protocol >= 0) *net_of(protocol).usage = word;
}

void cmdSetNetMode(const char *name) {
    std::string word;
    int protocol = protocol_of(name, word);
    if (protocol < 0) return;
    *net_of(protocol).mode = word;
    mode_changed(protocol);
}

void cmdSetNetSClass(const char *name) {
    std::string word;
    int protocol = protocol_of(name, word);
    if (protocol < 0) return;
    const std::string &mode = *net_of(protocol).mode;
    // An empty mode lets the level through. In a statement "ip,high" the level is therefore
    // refused.
    if (!mode.empty() && mode != "US") {
        xmiroz_dprintf_nls(MSG_NLS, 33, 277,
                           "2539-195  Cannot set communication level with a communication mode of "
                           "IP. It is ignored.\n");
        return;
    }
    *net_of(protocol).level = word;
}

void cmdSetMpiInstances(const char *text) { set_instances(0, text); }
void cmdSetVoliInstances(const char *text) { set_instances(1, text); }
void cmdSetMpiRcxtBlocks(const char *text) { set_rcxtblocks(0, text); }
void cmdSetVoliRcxtBlocks(const char *text) { set_rcxtblocks(1, text); }
void cmdSetNetMPI_VOLI(int flag) { BuilderProcs->network_mpi_voli = flag; }

// Example: "en0,Shared,US,instances=4" for protocol 0 stores type "en0", usage "Shared", mode "US"
// and instances "4". Parts are applied from left to right, and a value the statement does not
// mention keeps what the record held.
void build_set_network(int protocol, const char *statement, const char *source, int show) {
    const char *word = protocol == 0 ? "MPI" : "VOLI";
    std::string s = statement ? statement : "";
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t c = s.find(',', start);
        parts.push_back(s.substr(start, c == std::string::npos ? c : c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    // The loop stores at least one part even for an empty statement, so parts[0] exists.
    std::string type = parts[0];
    size_t tb = type.find_first_not_of(" \t"), te = type.find_last_not_of(" \t");
    type = tb == std::string::npos ? std::string() : type.substr(tb, te - tb + 1);
    // An unknown name is only warned about; it is stored all the same.
    if (show == 1) {
        bool configured = false;
        for (const auto &c : network_choices) configured = configured || c == type;
        if (!configured)
            xmiroz_dprintf_nls(MSG_NLS, 33, 220,
                               "2539-141 %1$s is not a configured adapter name or network type. "
                               "Verify the network statement before submitting the job.\n",
                               type.c_str());
    }
    (void)source;
    cmdSetNet(word);
    (protocol == 0 ? cmdSetMPINetType : cmdSetVOLINetType)(type.c_str());
    // Every part after the type is read (the writer writes five).
    std::string prefix = std::string("*") + word + "_";
    for (size_t i = 1; i < parts.size(); ++i) {
        size_t b = parts[i].find_first_not_of(" \t");
        // A blank part, as in "en0,,us", is passed over without a message.
        if (b == std::string::npos) continue;
        std::string part = parts[i].substr(b);
        size_t e = part.find_last_not_of(" \t");
        part = part.substr(0, e + 1);
        bool has = false;
        if (begins(part, "shared")) {
            cmdSetNetUsage((prefix + "Shared").c_str());
        } else if (begins(part, "not_shared")) {
            cmdSetNetUsage((prefix + "Not_Shared").c_str());
        } else if (begins(part, "us")) {
            cmdSetNetMode((prefix + "US").c_str());
        } else if (begins(part, "ip")) {
            cmdSetNetMode((prefix + "IP").c_str());
        } else if (begins(part, "low")) {
            cmdSetNetSClass((prefix + "Low").c_str());
        } else if (begins(part, "average")) {
            cmdSetNetSClass((prefix + "Average").c_str());
        } else if (begins(part, "high")) {
            cmdSetNetSClass((prefix + "High").c_str());
        } else if (begins(part, "rcxtblocks")) {
            std::string v = after_equals(part, has);
            if (!has) continue;
            // A negative number is reported here and clears the field. An empty value reads as 0,
            // goes on as "0" and is refused by the setter, which keeps the former value.
            long value = strtol(v.c_str(), nullptr, 10);
            if (value < 0) {
                xmiroz_dprintf_nls(MSG_NLS, 33, 320,
                                   "2539-110 rCxt Blocks, %1$s, is not valid.  It is ignored.\n",
                                   v.c_str());
                v.clear();
            } else {
                // Writing the number back drops whatever follows the digits: "8 x" becomes "8".
                v = std::to_string(value);
            }
            (protocol == 0 ? cmdSetMpiRcxtBlocks : cmdSetVoliRcxtBlocks)(v.c_str());
        } else if (begins(part, "instances")) {
            std::string v = after_equals(part, has);
            if (!has) continue;
            if (strcasecmp(v.c_str(), "max") != 0) {
                long value = strtol(v.c_str(), nullptr, 10);
                // An empty value reads as 0 and lands here too; the emptied text then makes the
                // setter clear the field.
                if (value < 1) {
                    xmiroz_dprintf_nls(MSG_NLS, 33, 302,
                                       "2539-108 Instances, %1$s, is not valid.  It is ignored.\n",
                                       v.c_str());
                    v.clear();
                } else {
                    v = std::to_string(value);
                }
            }
            (protocol == 0 ? cmdSetMpiInstances : cmdSetVoliInstances)(v.c_str());
        } else {
            xmiroz_dprintf_nls(MSG_NLS, 33, 276,
                               "2539-142  %1$s is not a valid adapter usage, mode, level, or "
                               "instance. It is ignored.\n",
                               part.c_str());
        }
    }
    if (show == 1 && network_shown) network_shown(protocol);
}

// The adapter name is matched by its beginning and without regard to case. "FDDI" becomes "fi0",
// which is accepted only if network_choices holds it; the step then gets MPI with that type in
// mode IP.
void build_adapter_to_network(const char *adapter) {
    found_adapter = 0;
    // With the dialog built, its toggle decides; otherwise the record does. An existing MPI choice
    // wins over the requirement.
    bool mpi_set = network_mpi_set ? network_mpi_set() : !BuilderProcs->network_mpi.empty();
    std::string a = adapter ? adapter : "";
    if (mpi_set) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 229,
                           "2539-150  The Adapter %1$s in the \"Requirements\" line is ignored "
                           "because there is already a network keyword in the job cmd file.\n",
                           a.c_str());
        return;
    }
    auto is = [&](const char *w) { return strncasecmp(a.c_str(), w, strlen(w)) == 0; };
    const char *name = nullptr;
    if (is("zvs_ip")) {
        name = "wsx0";
    } else if (is("zvs_user")) {
        // Nothing is stored yet. The step changes when adapt2net_answer gets the user's choice.
        found_adapter = 1;
        conv_zvs_user = 1;
        return;
    } else if (is("ethernet")) {
        name = "en0";
    } else if (is("fddi")) {
        name = "fi0";
    } else if (is("tokenring")) {
        name = "tr0";
    } else if (is("fcs")) {
        name = "fcs0";
    } else {
        xmiroz_dprintf_nls(MSG_NLS, 33, 230,
                           "2539-151  The Adapter %1$s in the \"Requirements\" line is ignored "
                           "because it is not recognized.\n",
                           a.c_str());
        return;
    }
    bool configured = false;
    for (const auto &c : network_choices) configured = configured || c == name;
    if (!configured) {
        xmiroz_dprintf_nls(MSG_NLS, 33, 231,
                           "2539-152  The Adapter %1$s in the \"Requirements\" line is ignored "
                           "because it is not configured.\n",
                           a.c_str());
        return;
    }
    cmdSetNet("MPI");
    cmdSetMPINetType(name);
    cmdSetNetMode1(0);
    conv_adapter = 1;
    if (!conv_zvs_user)
        xmiroz_dprintf_nls(MSG_NLS, 33, 113,
                           "The information in the Network window is generated from the Adapter "
                           "%1$s in the \"Requirements\" line.\n",
                           a.c_str());
    if (network_shown) network_shown(0);
}

// An answer other than "network.VOLI" or the refusal, an empty one included, converts to MPI.
void adapt2net_answer(const char *answer) {
    std::string a = answer ? answer : "";
    // Both flags are reset before the refusal is tested, so that answer ends the pending state as
    // well.
    conv_zvs_user = 0;
    found_adapter = 0;
    if (a == "Nothing; Ignore it") return;
    xmiroz_dprintf_nls(MSG_NLS, 33, 113,
                       "The information in the Network window is generated from the Adapter %1$s "
                       "in the \"Requirements\" line.\n",
                       "zvs_user");
    build_set_network(a == "network.VOLI" ? 1 : 0, "wsx0,us", "file", 1);
}
