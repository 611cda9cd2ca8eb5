/*
 * Evaluates a statement to a set value, keeps that value, and walks its members with an index,
 * turning each into a newly allocated text. find_set has to succeed before find_next yields
 * anything, and a failed find_set leaves no value and index -1.
 */
#include "cm/daemon/ExtractSet.h"

#include <cstdio>
#include <cstring>

#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"

ExtractSet::~ExtractSet() {
    if (element != nullptr) free_elem(element);
}

int ExtractSet::find_set(const char *expression, CONTEXT *context) {
    if (element != nullptr) free_elem(element);
    element = nullptr;
    index = -1;
    if (expression == nullptr) return -1;
    int err = 0;
    ELEM *value = eval_c(expression, context, nullptr, nullptr, &err);
    if (value == nullptr) return -1;
    // A value that is not a set is still ours to free.
    if (value->type != EXPR_SET) {
        free_elem(value);
        return -1;
    }
    element = value;
    index = 0;
    return 0;
}

char *ExtractSet::find_next() {
    if (element == nullptr || index < 0 || index >= static_cast<int>(element->members.size()))
        return nullptr;
    const ELEM *m = element->members[index];
    char *text = nullptr;
    // A null member gets type -1, so it is never dereferenced.
    switch (m ? m->type : -1) {
        case EXPR_STRING: {
            size_t n = strlen(m->s_val.data());
            text = new char[n + 1];
            memcpy(text, m->s_val.data(), n + 1);
            break;
        }
        case EXPR_FLOAT:
            text = new char[64];
            snprintf(text, 64, "%f", m->f_val);
            break;
        case EXPR_INTEGER:
            text = new char[64];
            snprintf(text, 64, "%d", m->i_val);
            break;
        case EXPR_INT64:
            text = new char[64];
            snprintf(text, 64, "%lld", static_cast<long long>(m->l_val));
            break;
        default:
            // Leaves before index moves, so later calls meet the same member and return null
            // again.
            return nullptr;
    }
    index++;
    return text;
}
