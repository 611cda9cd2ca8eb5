#include "miroz_monitor/util.h"

#include <Xm/Xm.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "coremz/runtime/Nls.h"
#include "miroz_monitor/xlutil.h"

namespace {

int next_string = 0;
int max_string = 0;

bool all_of(const std::string &s, const char *allowed) {
    for (char c : s)
        if (!isdigit(static_cast<unsigned char>(c)) && strchr(allowed, c) == nullptr) return false;
    return true;
}

void verify(InputFilter filter, XtPointer client, XtPointer call) {
    auto *cbs = static_cast<XmTextVerifyCallbackStruct *>(call);
    if (cbs == nullptr || cbs->reason != XmCR_MODIFYING_TEXT_VALUE) return;
    std::string inserted;
    if (cbs->text != nullptr && cbs->text->ptr != nullptr && cbs->text->length > 0)
        inserted.assign(cbs->text->ptr, static_cast<size_t>(cbs->text->length));
    if (!filter_accepts(filter, reinterpret_cast<long>(client), cbs->startPos, inserted))
        cbs->doit = False;
}

// Enlarges a block, keeping its contents; out of memory ends the program
// through xl_malloc's report.
void *grow_block(void *old, size_t old_bytes, size_t new_bytes) {
    void *grown = realloc(old, new_bytes);
    if (grown != nullptr) return grown;
    grown = xl_malloc(new_bytes);
    memcpy(grown, old, old_bytes);
    free(old);
    return grown;
}

}  // namespace

bool filter_accepts(InputFilter filter, long client, long start, const std::string &inserted) {
    switch (filter) {
        case DGT: {
            std::string rest = inserted;
            if (client == 1 && start == 0 && !rest.empty() && (rest[0] == '+' || rest[0] == '-'))
                rest.erase(0, 1);
            return all_of(rest, "");
        }
        case NAME:
            for (size_t i = 0; i < inserted.size(); i++) {
                unsigned char c = static_cast<unsigned char>(inserted[i]);
                if (!isalnum(c) && c != '_') return false;
                if (client == 1 && start == 0 && i == 0 && !isalpha(c)) return false;
            }
            return true;
        case DGT_LIST:
            return all_of(inserted, " ,");
        case DGT_UNIT:
            return all_of(inserted, " begkmptw");
        case DGT_MAX:
            return all_of(inserted, "AMXamx");
        case DGT_X:
            return all_of(inserted, "Xx");
        case ONE_TWO_THREE:
            if (start != 0) return inserted.empty();
            if (inserted.size() == 1) return strchr("123", inserted[0]) != nullptr;
            for (char c : inserted)
                if (c != ' ' && (c < '1' || c > '3')) return false;
            return true;
        case ASCII:
            return nls_verify_string("xmiroz", inserted.c_str()) == 0;
    }
    return true;
}

void tkDgto(Widget, XtPointer client, XtPointer call) { verify(DGT, client, call); }
void tkName(Widget, XtPointer client, XtPointer call) { verify(NAME, client, call); }
void tkDgtListo(Widget, XtPointer client, XtPointer call) { verify(DGT_LIST, client, call); }
void tkDgtUnito(Widget, XtPointer client, XtPointer call) { verify(DGT_UNIT, client, call); }
void tkDgtMaxo(Widget, XtPointer client, XtPointer call) { verify(DGT_MAX, client, call); }
void tkDgtxo(Widget, XtPointer client, XtPointer call) { verify(DGT_X, client, call); }
void tk123(Widget, XtPointer client, XtPointer call) { verify(ONE_TWO_THREE, client, call); }
void tkAscio(Widget, XtPointer client, XtPointer call) { verify(ASCII, client, call); }

char *get_unit_value(char *text) {
    char *p = text;
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    while (*p && isdigit(static_cast<unsigned char>(*p))) p++;
    char *digits_end = p;
    while (*p && isspace(static_cast<unsigned char>(*p))) p++;
    if (*p == '\0') return strdup(" ");
    size_t len = 0;
    if (p[0] == 'b' || p[0] == 'w')
        len = 1;
    else if (strchr("egkmpt", p[0]) != nullptr && (p[1] == 'b' || p[1] == 'w'))
        len = 2;
    if (len == 0 || (p[len] != '\0' && !isspace(static_cast<unsigned char>(p[len]))))
        return nullptr;
    char *unit = strndup(p, len);
    *digits_end = '\0';
    return unit;
}

char *get_int_value(const char *text) {
    const char *p = text;
    while (*p && !isspace(static_cast<unsigned char>(*p)) &&
           !isalpha(static_cast<unsigned char>(*p)))
        p++;
    return strndup(text, static_cast<size_t>(p - text));
}

void *gui_list_realloc(void *list, int first_new, int *capacity, int grow, size_t size) {
    if (list != nullptr) {
        size_t bytes = size * static_cast<size_t>(*capacity + grow + 1);
        void *grown = grow_block(list, size * static_cast<size_t>(*capacity + 1), bytes);
        *capacity += grow;
        memset(static_cast<char *>(grown) + size * static_cast<size_t>(first_new), 0,
               size * static_cast<size_t>(grow + 1));
        return grown;
    }
    if (*capacity == 0) *capacity = 1;
    return xl_malloc(size * static_cast<size_t>(*capacity + 1));
}

void add_string(char ***list, char *string) {
    if (*list == nullptr) {
        *list = static_cast<char **>(xl_malloc(6 * sizeof(char *)));
        next_string = 0;
        max_string = 5;
    }
    if (next_string >= max_string) {
        *list = static_cast<char **>(grow_block(*list, (max_string + 1) * sizeof(char *),
                                                (max_string + 6) * sizeof(char *)));
        max_string += 5;
        for (int i = next_string; i <= max_string; i++) (*list)[i] = nullptr;
    }
    (*list)[next_string++] = string;
}

void free_strings(char **list) {
    if (list == nullptr) return;
    for (char **p = list; *p != nullptr; p++) free(*p);
    free(list);
}
