// The toolkit's small helpers: the text-field input filters, unit text,
// growing arrays and string lists.
#ifndef MIROZ_MONITOR_UTIL_H
#define MIROZ_MONITOR_UTIL_H

#include <X11/Intrinsic.h>

#include <cstddef>
#include <string>

// The input filters. A filter sees one change: where the insertion starts
// and what is inserted; client is the filter's client data.
enum InputFilter { DGT, NAME, DGT_LIST, DGT_UNIT, DGT_MAX, DGT_X, ONE_TWO_THREE, ASCII };
bool filter_accepts(InputFilter filter, long client, long start, const std::string &inserted);

// Modify-verify callbacks of the filters (tkDgto and tkName take their
// client data as the flag above).
void tkDgto(Widget, XtPointer client, XtPointer call);
void tkName(Widget, XtPointer client, XtPointer call);
void tkDgtListo(Widget, XtPointer client, XtPointer call);
void tkDgtUnito(Widget, XtPointer client, XtPointer call);
void tkDgtMaxo(Widget, XtPointer client, XtPointer call);
void tkDgtxo(Widget, XtPointer client, XtPointer call);
void tk123(Widget, XtPointer client, XtPointer call);
void tkAscio(Widget, XtPointer client, XtPointer call);

// The unit of a number-and-unit text: a new " " when there is none, a new
// copy of the unit (the text is cut before it), or null for an invalid
// unit. The caller frees the result.
char *get_unit_value(char *text);
// A new copy of the text cut at the first blank or letter.
char *get_int_value(const char *text);

// Grows a null-ended array of elements of size bytes: an existing array by
// grow elements (those from first_new on zeroed, one spare element kept
// for the terminator); a missing one is made with capacity elements (at
// least 1) plus the spare. capacity is updated.
void *gui_list_realloc(void *list, int first_new, int *capacity, int grow, size_t size);

// Appends an owned string to a null-ended list being built; a null list
// starts a new one. One list is built at a time.
void add_string(char ***list, char *string);
void free_strings(char **list);

#endif
