/*
 * Finds a run class by name; the pointer aims into runclasses.
 */
#include "coremz/model/MzRunpolicy.h"

MzRunclass *MzRunpolicy::find(const string &class_name) {
    for (auto &r : runclasses)
        if (strcasecmpx(r.class_name.data(), class_name.data()) == 0) return &r;
    return nullptr;
}
