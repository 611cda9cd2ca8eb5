// What one reading of the configuration files leaves (the keywords, the
// stanzas, the files read and the clusters built from them), and the small
// pieces the reader and the configuration object share: file stamps, the
// text helpers, the built-in defaults and the keywords known to the
// programs. Internal to config/: programs go through MzConfig.
#ifndef COREMZ_CONFIG_CONFIGCONTENTS_H
#define COREMZ_CONFIG_CONFIGCONTENTS_H

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class ConfigStanza;
class MzCluster;
class MzMCluster;

namespace mzconfig {

struct Keyword {
    std::string raw;    // as written
    std::string value;  // after $(NAME) expansion
    std::string file;   // "" for a built-in default
    int line = 0;
    bool expanded = false;
};

struct FileStamp {
    std::string path;
    bool exists = false;
    struct timespec mtime = {0, 0};
    off_t size = 0;
};

FileStamp stamp_of(const std::string &path);
bool same_stamp(const FileStamp &a, const FileStamp &b);

std::string lower(const std::string &s);
std::string trim(const std::string &s);
// s without the blanks, tabs and line ends around it.
std::string_view trim_view(std::string_view s);
// Whether s is text, compared without case (ASCII), with a lower-case one.
bool equals_lower(std::string_view s, std::string_view text);
bool is_identifier(std::string_view s);
bool is_label(std::string_view s);

inline constexpr const char *default_config_path = "/etc/miroz/Miroz_config";

// The whole text of a configuration file. Only a regular file is read: a
// FIFO or a device could keep the reader waiting for ever, so the file is
// opened without waiting and anything else is refused.
bool read_regular_file(const std::string &path, std::string &text, std::string &why);

// Longest value an expansion may produce, and deepest chain of references.
inline constexpr size_t max_expanded_length = 1 << 20;
inline constexpr int max_reference_depth = 32;

struct Builtin {
    const char *name;
    const char *value;
};

// The built-in defaults: a one-machine cluster on the local host.
std::span<const Builtin> builtin_defaults();
// Keywords whose value is worked out from the machine.
const std::string &builtin_host();
const std::string &builtin_mail_program();
// Whether a keyword (lower case) is a built-in one or one that programs
// of the system read.
bool is_known_keyword(const std::string &lname);

}  // namespace mzconfig

struct MzConfigContents {
    std::map<std::string, mzconfig::Keyword> keywords;  // by lower-case name
    std::map<int, std::map<std::string, ConfigStanza *>> stanzas;
    std::string config_file;
    std::string admin_file;
    std::vector<mzconfig::FileStamp> stamps;
    // The local cluster built from this configuration; one reference.
    MzCluster *cluster = nullptr;
    // The clusters of the cluster stanzas (the local one included), one
    // reference each; entered into the process's table of known clusters
    // when this configuration is taken.
    std::vector<MzMCluster *> mclusters;
    MzMCluster *local_mcluster = nullptr;
    // Keywords whose unusable value has been reported (by lower-case name).
    mutable std::mutex reported_lock;
    mutable std::set<std::string> reported;

    MzConfigContents() = default;
    MzConfigContents(const MzConfigContents &) = delete;
    MzConfigContents &operator=(const MzConfigContents &) = delete;
    ~MzConfigContents();
};

#endif
