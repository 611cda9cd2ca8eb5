// The command line of the user proxy program: which stage runs (-i as
// root, -f as the owner), which file operation follows (-d, -r, -w, -rw)
// and, for a re-parse, the fields of the -p word.
//
// The schedd always passes the operation as the second argument; a -p
// word is split at single blanks into exactly its fields, each checked
// (length, no control character, numbers in range), so that a field can
// never shift the ones after it.
#ifndef AUXILIARY_MZUSERPROXY_PROXYOPTIONS_H
#define AUXILIARY_MZUSERPROXY_PROXYOPTIONS_H

#include <string>
#include <vector>

struct ProxyOptions {
    enum {
        BECOME_USER = 0x1,
        ACT_AS_USER = 0x2,
        COPY_FILE_READ = 0x4,
        COPY_FILE_WRITE = 0x8,
        DELETE_FILES = 0x10,
        PARSE_JCF = 0x20
    };
    // The longest -p text field.
    enum { MAX_FIELD = 1023 };

    int options = 0;
    bool version = false;  // -v alone: print the version line
    std::string submit_cwd, schedd_host, executable_name;
    int jobid = 0, step_count = 0, route_code = 0;

    // Reads argv; false when the line is one the usage refuses.
    bool parse(int argc, char **argv);
    // The operation word stage 1 hands stage 2 (after "-f"), from options.
    std::string stageTwoWord() const;
    // The file operation of the options: "-rw", "-r", "-w", "-d" or "".
    std::string fileMode() const;
};

#endif
