#include "coremz/api/MzReservationChange.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "coremz/api/ApiClient.h"
#include "coremz/api/JobManagement.h"
#include "coremz/api/MzReservation.h"
#include "coremz/api/MzSubmit.h"
#include "coremz/api/ReservationCmdSupport.h"
#include "coremz/frame/ApiProcess.h"
#include "coremz/model/Job.h"
#include "coremz/model/RecurringSchedule.h"
#include "coremz/model/ReservationParms.h"
#include "coremz/net/AllCommands.h"
#include "coremz/runtime/MzError.h"
#include "coremz/runtime/debug.h"

namespace {

void hand_back(MzError **err, MzError *e) {
    if (err != nullptr)
        *err = e;
    else
        delete e;
}

MzError *bad_data(const char *cmd, int code, const char *what) {
    return new MzError(0, MzError::ERROR, nullptr, 60, 99,
                       "%1$s: The data of change %2$d is not valid: %3$s.\n", cmd, code, what);
}

const int *int_of(const MZ_reservation_change *e) { return static_cast<const int *>(e->data); }
const char *text_of(const MZ_reservation_change *e) { return static_cast<const char *>(e->data); }

Vector<string> names_of(const MZ_reservation_change *e) {
    Vector<string> out(0, 5);
    for (char **p = static_cast<char **>(e->data); p != nullptr && *p != nullptr; p++)
        out.insert(string(*p));
    return out;
}

// The machines of a host file: one name a line, blank lines and lines
// starting with '#' skipped. Read in the caller's process, with its rights.
bool read_host_file(const char *path, Vector<string> &hosts, std::string &why) {
    std::ifstream in(path);
    if (!in) {
        why = strerror(errno);
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos || line[b] == '#') continue;
        size_t e = line.find_last_not_of(" \t\r");
        hosts.insert(string(line.substr(b, e - b + 1).c_str()));
    }
    return true;
}

}  // namespace

int mz_fill_change_parms(MZ_reservation_change **entries, MzChangeReservationParms &p,
                         MzError **why) {
    const char *cmd = dprintf_command();
    if (why != nullptr) *why = nullptr;
    for (MZ_reservation_change **at = entries; at != nullptr && *at != nullptr; at++) {
        const MZ_reservation_change *e = *at;
        const bool int_code = e->code == 1 || e->code == 2 || e->code == 3 || e->code == 4 ||
                              e->code == 5 || e->code == 17 || e->code == 18 || e->code == 21 ||
                              e->code == 23 || e->code == 26;
        if (e->code < 0 || e->code > 26) continue;  // not a change this side knows
        if (e->data == nullptr) {
            hand_back(why, bad_data(cmd, e->code, "no data"));
            return -18;
        }
        const int n = int_code ? *int_of(e) : 0;
        switch (e->code) {
            case RESERVATION_START_TIME: {
                int64_t t = cvt_dateTime_to_utc(text_of(e), nullptr);
                if (t < 0) {
                    hand_back(why, bad_data(cmd, e->code, text_of(e)));
                    return -18;
                }
                p.start_kind = 0;
                p.start_time = t;
                break;
            }
            case RESERVATION_ADD_START_TIME:
                p.start_kind = 1;
                p.start_time = int64_t(n) * 60;
                break;
            case RESERVATION_DURATION:
            case RESERVATION_ADD_DURATION:
                p.duration_kind = e->code;
                p.duration = n * 60;
                break;
            case RESERVATION_CHANGE_BY_NODE:
            case RESERVATION_ADD_NUM_NODE:
                p.node_kind = e->code;
                p.number_of_nodes = n;
                break;
            case RESERVATION_CHANGE_BY_HOSTLIST:
            case RESERVATION_ADD_HOSTS:
            case RESERVATION_DEL_HOSTS:
                p.node_kind = e->code;
                p.node_list = names_of(e);
                break;
            case RESERVATION_CHANGE_BY_JOBSTEP:
                p.node_kind = e->code;
                p.job_step = text_of(e);
                break;
            case RESERVATION_USERLIST:
            case RESERVATION_ADD_USERS:
            case RESERVATION_DEL_USERS:
                p.user_list_kind = e->code;
                p.user_list = names_of(e);
                break;
            case RESERVATION_GROUPLIST:
            case RESERVATION_ADD_GROUPS:
            case RESERVATION_DEL_GROUPS:
                p.group_list_kind = e->code;
                p.group_list = names_of(e);
                break;
            case RESERVATION_MODE_SHARED:
                p.shared_mode = n > 0 ? 1 : 0;
                break;
            case RESERVATION_MODE_REMOVE_ON_IDLE:
                p.remove_on_idle_mode = n > 0 ? 1 : 0;
                break;
            case RESERVATION_OWNER:
                p.owner_kind = 1;
                p.new_owner = text_of(e);
                break;
            case RESERVATION_GROUP:
                p.group_kind = 1;
                p.new_group = text_of(e);
                break;
            case RESERVATION_CHANGE_BY_ZB_CNODE:
                p.node_kind = e->code;
                p.number_of_zb_cnodes = n;
                break;
            case RESERVATION_BINDING_METHOD:
                p.binding_method = n;
                break;
            case RESERVATION_EXPIRATION: {
                int64_t t = cvt_dateTime_to_utc(text_of(e), nullptr);
                if (t < 0) {
                    hand_back(why, bad_data(cmd, e->code, text_of(e)));
                    return -18;
                }
                p.expiration = t;
                break;
            }
            case RESERVATION_RECURRENCE: {
                int error = 0;
                if (cvt_string_to_crontab(text_of(e), &error) == nullptr || error != 0) {
                    hand_back(why, bad_data(cmd, e->code, text_of(e)));
                    return -18;
                }
                p.recurring = 1;
                p.schedule = text_of(e);
                break;
            }
            case RESERVATION_SINGLE_OCCURRENCE:
                p.single_occurrence = n != 0 ? 1 : 0;
                break;
            default:  // 10 and 22: the call's own
                break;
        }
    }
    return 0;
}

int mz_change_reservation(int version, MzError **err, char **id, MZ_reservation_change **entries) {
    if (err != nullptr) *err = nullptr;
    const char *cmd = dprintf_command();
    if (version != 340 || id == nullptr || *id == nullptr || entries == nullptr) {
        hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 100,
                                   "%1$s: The change-reservation call needs a reservation id, a "
                                   "list of changes and version 340.\n",
                                   cmd));
        return -18;
    }
    MzChangeReservationParms p;
    p.user_name = mzapi::invokingUser();
    MzError *why = nullptr;
    if (mz_fill_change_parms(entries, p, &why) != 0) {
        hand_back(err, why);
        return -18;
    }
    p.reservation_id = *id;
    if (ApiProcess *process = mzapi::configuredProcess(nullptr))
        formFullRid(p.reservation_id, process->hostName());

    // What the negotiator never sees: a host file and a job command file.
    MzError *notes = nullptr;
    std::string job_id;
    for (MZ_reservation_change **at = entries; *at != nullptr; at++) {
        const MZ_reservation_change *e = *at;
        if (e->code == RESERVATION_HOSTFILE && e->data != nullptr) {
            Vector<string> hosts(0, 5);
            std::string reason;
            if (!read_host_file(text_of(e), hosts, reason)) {
                hand_back(err, new MzError(0, MzError::ERROR, nullptr, 60, 101,
                                           "%1$s: Cannot open the host file %2$s: %3$s.\n", cmd,
                                           text_of(e), reason.c_str()));
                return -18;
            }
            p.node_kind = RESERVATION_CHANGE_BY_HOSTLIST;
            p.node_list = hosts;
        } else if (e->code == RESERVATION_BY_JCF && e->data != nullptr) {
            std::string file = text_of(e);
            std::vector<char> name(file.begin(), file.end());
            name.push_back('\0');
            JobManagement *jm = nullptr;
            Job *job = nullptr;
            MzError *serr = nullptr;
            int src =
                mz_submit_xtnd(name.data(), &jm, &job, nullptr, nullptr, 10, nullptr, &serr, 1);
            if (src != 0 || job == nullptr) {
                delete jm;
                hand_back(err, serr);
                return -15;
            }
            delete serr;
            job_id = job->id().data();
            delete jm;
            notes = new MzError(0, MzError::INFORMATION, nullptr, 60, 102,
                                "%1$s: The job %2$s has been submitted.\n", cmd, job_id.c_str());
            p.node_kind = RESERVATION_CHANGE_BY_JOBSTEP;
            p.job_step = string((job_id + ".0").c_str());
        }
    }

    MzError *e = nullptr;
    int answer = 0;
    bool unanswered = false;
    if (mzapi::askNegotiator(MZ_CMD_CHANGE_RESERVATION, p, cmd, 103, &answer, &e, &unanswered) !=
        0) {
        if (notes != nullptr) {
            notes->append(e);
            e = notes;
        }
        hand_back(err, e);
        return unanswered ? -5 : -9;
    }
    if (answer == 0 && !job_id.empty()) {
        MzBindParms bind;
        bind.jobs.insert(string(job_id.c_str()));
        bind.reservation_id = p.reservation_id;
        MzError *berr = nullptr;
        if (mz_bind(340, &bind, &berr) != 0 && notes != nullptr)
            notes->append(berr);
        else
            delete berr;
    }
    MzError *out = notes;
    if (answer != 0) {
        MzError *refusal =
            new MzError(0, MzError::ERROR, nullptr, 60, 104,
                        "%1$s: The central manager did not change reservation "
                        "%2$s: %3$s (%4$d).\n",
                        cmd, p.reservation_id.data(), reservation_rc(answer), answer);
        if (out != nullptr)
            out->append(refusal);
        else
            out = refusal;
    }
    hand_back(err, out);
    return answer;
}
