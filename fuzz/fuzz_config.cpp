// The configuration reader: the input is a global configuration file and,
// after a line "%%", the administration file it names. Both are read as a
// daemon reads them at start-up, then the values and stanzas are looked up
// and the cluster description is made from them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "coremz/config/ConfigStanza.h"
#include "coremz/config/MzConfig.h"
#include "coremz/model/MzCluster.h"

namespace {

// Empty until the first input has made the directory; afterwards the same directory serves every
// input of the process.
std::string files_dir;

// The files go first because rmdir removes only an empty directory.
void remove_files() {
    if (files_dir.empty()) return;
    unlink((files_dir + "/Miroz_config").c_str());
    unlink((files_dir + "/admin").c_str());
    rmdir(files_dir.c_str());
}

// Takes two pieces with explicit lengths, so input bytes with embedded zeros are written whole.
// The file is closed even after a short write, and a failing fclose counts as failure because
// buffered data may reach the disk only then.
bool write_file(const std::string &path, const char *a, size_t alen, const char *b, size_t blen) {
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) return false;
    bool ok = std::fwrite(a, 1, alen, fp) == alen && std::fwrite(b, 1, blen, fp) == blen;
    return std::fclose(fp) == 0 && ok;
}

const char *const keywords[] = {"SCHEDD_PORT",     "NEGOTIATOR_INTERVAL",
                                "SCHEDD_INTERVAL", "CENTRAL_MANAGERS",
                                "MIROZ_ADMIN",     "LOGDIR",
                                "SPOOL",           "MACHPRIO",
                                "SYSPRIO",         "Max_CM_cycle_delay",
                                "ADMIN_FILE",      "SCHEDULER_TYPE"};
const int stanza_types[] = {STANZA_ADAPTER, STANZA_CLASS,          STANZA_FEATURE,
                            STANZA_GROUP,   STANZA_ADAPTER_CHOICE, STANZA_POOL,
                            STANZA_USER,    STANZA_MACHINE,        STANZA_CLUSTER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    if (files_dir.empty()) {
        char tmpl[] = "/tmp/mzfuzzconfig.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        files_dir = tmpl;
        std::atexit(remove_files);
        // Keeps the run independent of a configuration path set in the caller's environment.
        unsetenv("MIROZ_CONFIG");
    }
    const char *text = reinterpret_cast<const char *>(data);
    // The separator needs a newline on both sides. In "A = 1\n%%\nB" it is found at offset 5: the
    // global part is the first 6 bytes, newline included, and the administration part starts at
    // offset 9 with length 1.
    const char *sep = static_cast<const char *>(memmem(text, size, "\n%%\n", 4));
    size_t global_len = sep ? size_t(sep - text) + 1 : size;
    // Without a separator this points at the end of the input, so the administration file is
    // written empty.
    const char *admin = sep ? sep + 4 : text + size;
    size_t admin_len = size_t(text + size - admin);
    std::string global_path = files_dir + "/Miroz_config";
    std::string admin_path = files_dir + "/admin";
    // This line stands before the input's own text, so the reader meets a valid file name whatever
    // the input holds.
    std::string head = "ADMIN_FILE = " + admin_path + "\n";
    if (!write_file(admin_path, admin, admin_len, "", 0) ||
        !write_file(global_path, head.data(), head.size(), text, global_len))
        return 0;

    MzConfig c;
    // The lookups below run only on a configuration that was accepted.
    if (c.config(global_path.c_str(), 0) != 0) return 0;
    for (const char *k : keywords) {
        string v = c.param_string(k, "");
        c.param_int(k, 0);
        c.param_bool(k, false);
        // The returned string belongs to the caller; free also accepts the null pointer.
        char *p = c.param(k);
        std::free(p);
    }
    for (int type : stanza_types) {
        StanzaSet all = c.select_tree(type);
        for (int i = 0; i < all.count(); i++) (void)all[i];
        // A stanza that is found comes with a reference, which must be released here.
        ConfigStanza *d = c.find_stanza("default", type);
        if (d != nullptr) d->rel_ref("fuzz");
    }
    MzCluster *cluster = c.this_cluster();
    if (cluster != nullptr) cluster->rel_ref("fuzz");
    return 0;
}
