// The version line a program prints for -v: its name, the release, the
// build, the release date, the system and the protocol, as the catalog's
// message 1 of set 1 words it, on the default printer (flushed).
#ifndef COREMZ_VERSIONLINE_H
#define COREMZ_VERSIONLINE_H

void print_version_line(const char *program);

#endif
