/* The bridge interface this library serves: the calls as the core makes
 * them. */
#ifndef ZBRIDGE_H
#define ZBRIDGE_H

#include "coremz/model/ZbBridgeApi.h"

#endif
