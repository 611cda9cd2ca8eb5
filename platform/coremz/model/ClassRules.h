// The start-class and preempt-class rules of the job classes, as the
// configuration gives them to the local cluster object.
//
// A class stanza sets them with two keys:
//
//     start_class   = big 2, allclasses 8 except big small
//     preempt_class = big enough vacate, allclasses all suspend
//
// start_class: entries separated by ",", each a class name and a limit (an
// integer, 0 or more) on the tasks of that class that may run on a machine
// when a step of this class is to start there. The reserved name
// "allclasses" limits the tasks of every class; its entry may end with
// "except" and the class names whose tasks it does not count.
//
// preempt_class: entries separated by ",", each a class name (or
// "allclasses"), the kind "all" or "enough", and the method "suspend",
// "vacate", "remove", "system_hold" or "user_hold". Words are compared
// without case; class names keep theirs, but "allclasses" in any case is
// recorded as "allclasses".
//
// The global keyword START_CLASS gives the limits that hold for every
// class, in the start_class form without "allclasses" and "except".
//
// An empty value means no rule. A name may appear more than once; readers
// take the later entry.
#ifndef COREMZ_CLASSRULES_H
#define COREMZ_CLASSRULES_H

#include "coremz/runtime/string.h"
#include "coremz/wire/Vector.h"

// The reserved entry name that stands for every class.
extern const char *const ALLCLASSES_NAME;

class StartClassRule {
  public:
    StartClassRule() : class_names(0, 5), limits(0, 5), excluded_classes(0, 5) {}

    int count() const { return class_names.size(); }

    Vector<string> class_names;  // in the rule's order
    Vector<int> limits;          // parallel to class_names
    Vector<string> excluded_classes;
};

class PreemptClassRule {
  public:
    enum Kind { ALL = 0, ENOUGH = 1 };
    enum Method { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };

    PreemptClassRule() : class_names(0, 5), kinds(0, 5), methods(0, 5) {}

    int count() const { return class_names.size(); }

    Vector<string> class_names;  // in the rule's order
    Vector<int> kinds;           // parallel: Kind
    Vector<int> methods;         // parallel: Method
};

// Parse a start_class value. cluster_wide: the form of the START_CLASS
// keyword (no "allclasses", no "except"). False with the reason in why
// when the text is malformed; out is then unspecified. An empty text gives
// a rule without entries.
bool parse_start_class(const char *text, bool cluster_wide, StartClassRule &out, string &why);
// Parse a preempt_class value, as parse_start_class.
bool parse_preempt_class(const char *text, PreemptClassRule &out, string &why);

#endif
