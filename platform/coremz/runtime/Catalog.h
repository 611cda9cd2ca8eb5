// The message catalog "miroz.cat" (gencat format, read with catopen and
// catgets). One catalog per process, shared by every printer.
#ifndef COREMZ_CATALOG_H
#define COREMZ_CATALOG_H

#include "coremz/runtime/string.h"

class Catalog {
  public:
    // Opens the catalog in place of any opened before. A name holding a '/'
    // is a path; otherwise the catalog named by the environment variable
    // MIROZ_CATALOG is tried first (ignored in set-user-id programs), then
    // name through the NLSPATH lookup of catopen. Returns 0, or -1 when no
    // catalog could be opened (messages then use their default texts).
    static int open(const char *name);
    static void close();
    static bool isOpen();

    // The text of message number of set, or default_text when the catalog
    // lacks it or when its conversions would take other arguments than
    // default_text's (a catalog text is never used as a format unchecked).
    // The first call without an explicit open() opens "miroz.cat".
    static string message(int set, int number, const char *default_text);

    // True when fmt is a well-formed printf format whose conversions take
    // exactly the arguments of ref: same argument numbers, same types. %n is
    // never accepted.
    static bool formatsAgree(const char *fmt, const char *ref);
};

#endif
