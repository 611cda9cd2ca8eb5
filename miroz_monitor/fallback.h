// The interface's fallback resources: labels, colours, titles and places
// of its windows when no resource file sets them.
#ifndef MIROZ_MONITOR_FALLBACK_H
#define MIROZ_MONITOR_FALLBACK_H

#include <X11/Intrinsic.h>

// The list for the toolkit's initialisation, ended by a null entry.
String *fallback_resources();

#endif
