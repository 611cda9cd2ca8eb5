/*
 * Stores a step's Zorbane options and checkpoint paths in the current record, BuilderProcs, and
 * reports values that cannot be used. The size, shape and partition setters act only on a Zorbane
 * job whose zb_request already names their own kind, so cmdSetZBRequest has to run before them. A
 * flag in once_flags limits each dialog to one until clear_once_flags runs. Both checkpoint
 * setters end in cmdCheckCkptFileDir, which measures the path that ckpt_full_path builds.
 */
#include "miroz_monitor/builder_options.h"

#include <cstdlib>
#include <cstring>

#include "miroz_monitor/builder_nodes.h"
#include "miroz_monitor/builder_steps.h"
#include "miroz_monitor/builder_writer.h"
#include "miroz_monitor/xldprintf.h"

namespace {

void log_info(int, const std::string &text) { xmiroz_dprintf(MSG_TEXT, "%s\n", text.c_str()); }

bool zorbane() { return BuilderProcs->job_type_code == 2; }

// Only the first %1$s is replaced and the inserted value is not searched again, so a value that
// itself holds %1$s stays unchanged.
std::string with(const char *text, const std::string &value) {
    std::string t = text;
    size_t at = t.find("%1$s");
    if (at != std::string::npos) t.replace(at, 4, value);
    return t;
}

}  // namespace

void (*builder_info_dialog)(int place, const std::string &text) = log_info;

void cmdSetZBRequest(int request) { BuilderProcs->zb_request = request; }
void cmdSetZBConnection(int value) { BuilderProcs->zb_connection = value; }
void cmdSetZBRotate(int value) { BuilderProcs->zb_rotate = value; }

// Only a whole string of digits is converted: "32" gives 32, while "3a" gives 0 and is refused.
// Empty or null text returns early and leaves the stored size and found_errors as they were.
void cmdSetZBSize(const char *text) {
    if (!zorbane() || BuilderProcs->zb_request != 1 || !text || !*text) return;
    bool digits = strspn(text, "0123456789") == strlen(text);
    BuilderProcs->zb_size = digits ? atoi(text) : 0;
    if (BuilderProcs->zb_size <= 0) {
        found_errors = 1;
        if (!once_flags.xemsg118) {
            once_flags.xemsg118 = true;
            builder_error_dialog(ON_ZORBANE,
                                 with("2539-118 The Zorbane Size, %1$s, is not valid.", text));
        }
    }
}

void cmdSetZBShape(const char *text) {
    if (!zorbane() || BuilderProcs->zb_request != 2) return;
    std::string t = text ? text : "";
    std::string parts[3];
    int n = 0;
    for (char c : t) {
        if (c == 'x' || c == 'X') {
            // A third separator ends the scan, because parts has three slots: "1x2x3x4" is read as
            // 1, 2, 3.
            if (++n == 3) break;
        } else {
            parts[n] += c;
        }
    }
    int v[3];
    for (int i = 0; i < 3; ++i) v[i] = atoi(parts[i].c_str());
    xmiroz_dprintf(D_GUI_DEBUG, "x=%s y=%s z=%s ; X=%d Y=%d Z=%d.\n", parts[0].c_str(),
                   parts[1].c_str(), parts[2].c_str(), v[0], v[1], v[2]);
    // The numbers are stored before they are checked, so a refused shape stays in the record:
    // "2x2" leaves 2, 2, 0, as the missing part converts to 0.
    for (int i = 0; i < 3; ++i) BuilderProcs->zb_shape[i] = v[i];
    if (v[0] <= 0 || v[1] <= 0 || v[2] <= 0) {
        found_errors = 1;
        if (!once_flags.xemsg117) {
            once_flags.xemsg117 = true;
            builder_error_dialog(ON_ZORBANE,
                                 with("2539-117 The Zorbane Shape, %1$s, is not valid.", t));
        }
    }
}

void cmdSetZBPartition(const char *text) {
    if (!zorbane() || BuilderProcs->zb_request != 3) return;
    set_string(BuilderProcs->zb_partition, text);
}

void cmdSetZBReqMemory(const char *text) {
    if (zorbane()) BuilderProcs->zb_req_memory = text ? text : "";
}

void cmdSetZBRequirement(const char *text) {
    if (zorbane()) BuilderProcs->zb_req_expression = text ? text : "";
}

void cmdSetCkptFile(const char *text) {
    set_string(BuilderProcs->ckpt_file, text);
    if (text && *text) cmdCheckCkptFileDir(BuilderProcs->ckpt_dir, text);
}

void cmdSetCkptDir(const char *text) {
    set_string(BuilderProcs->ckpt_dir, text);
    if (text && *text) cmdCheckCkptFileDir(text, BuilderProcs->ckpt_file);
}

// With initialdir "/home/u", directory "d" and file "f" give "/home/u/d/f". An empty directory
// makes the inner join return "/home/u/", whose slash the outer join does not double. An absolute
// file ignores both directories.
std::string ckpt_full_path(const std::string &directory, const std::string &file) {
    if (file.empty() || file[0] == '/') return file;
    auto join = [](const std::string &a, const std::string &b) {
        if (a.empty()) return b;
        return a + (a.back() == '/' ? "" : "/") + b;
    };
    if (!directory.empty() && directory[0] == '/') return join(directory, file);
    // A relative or missing directory lies below the step's initial
    // directory (the class's own checkpoint directory is not known here).
    return join(join(BuilderProcs->initialdir, directory), file);
}

void cmdCheckCkptFileDir(const std::string &directory, const std::string &file) {
    if (file.empty()) return;
    std::string path = ckpt_full_path(directory, file);
    // A path with a macro goes only through this branch, so it can get the note but never the
    // 2539-103 error, even at 256 characters or more.
    if (path.find("$(") != std::string::npos && path.size() > 245) {
        if (!once_flags.xinfo125) {
            once_flags.xinfo125 = true;
            found_errors = 1;
            builder_info_dialog(ON_CHECKPOINT,
                                with("The length of the ckpt file full path name may exceed 255 "
                                     "characters after macros are expanded: %1$s.",
                                     path));
        }
    } else if (path.size() >= 256 && !once_flags.xemsg103) {
        once_flags.xemsg103 = true;
        found_errors = 1;
        builder_error_dialog(
            ON_CHECKPOINT,
            with(
                "2539-103 The length of the ckpt file full path name exceeds 255 characters: %1$s.",
                path));
    }
}
