/*
 * Works out the value of a parsed expression by running its token list on a stack, operands first
 * and their operator after them. Each evaluation has one Evaluator: run pushes constants, turns
 * names into values through lookup, and hands operands to unary or binary, which return newly made
 * elements. A name that belongs to a statement makes lookup call run again on the same Evaluator,
 * so one count of look-ups covers the whole evaluation. Failure travels upwards as an
 * EXPR_UNDEFINED or EXPR_ERROR element, and the public functions at the end turn it into their own
 * results.
 */
#include "coremz/config/ExprEval.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "coremz/runtime/debug.h"

CONTEXT::~CONTEXT() {
    for (EXPR *s : statements) free_expr(s);
}

// A linear search that returns the first match. store_stmt_c keeps names unique, so the order of
// the statements does not matter as long as they are added through it. The context still owns what
// is returned.
EXPR *CONTEXT::find(const char *name) const {
    if (name == nullptr) return nullptr;
    for (EXPR *s : statements)
        if (s->name.caseCompare(name) == 0) return s;
    return nullptr;
}

CONTEXT *create_context() { return new CONTEXT; }

void free_context(CONTEXT *c) { delete c; }

// When this returns -1 nothing was taken, so a statement that is not null still belongs to the
// caller.
int store_stmt_c(EXPR *stmt, CONTEXT *c) {
    if (stmt == nullptr || c == nullptr) return -1;
    for (EXPR *&s : c->statements) {
        // Storing a statement the context already holds must change nothing. Without this test the
        // name would match itself, and the statement would be freed and then kept as a dangling
        // pointer.
        if (s == stmt) return 0;
        if (s->name.caseCompare(stmt->name) == 0) {
            free_expr(s);
            s = stmt;
            return 0;
        }
    }
    c->statements.push_back(stmt);
    return 0;
}

namespace {

// How deep statements may refer to statements (A = B + 1, B = ...); a
// cycle ends here instead of running out of stack.
enum { MAX_STATEMENT_DEPTH = 32 };
// How many statement values one evaluation may work out in all: a statement
// that names another twice, down a chain or in a cycle (A = A + A), would
// otherwise cost 2^MAX_STATEMENT_DEPTH evaluations.
enum { MAX_STATEMENT_LOOKUPS = 4096 };

bool unknown(const ELEM *v) { return v->type == EXPR_UNDEFINED || v->type == EXPR_ERROR; }

// Undefined wins over error: an undefined name may become known later.
ELEM *propagate(const ELEM *a, const ELEM *b) {
    // b is null when the operator has one operand. An undefined and an error operand together give
    // undefined; two operands that are known but unfit, such as a string in an &&, give error.
    if (a->type == EXPR_UNDEFINED || (b != nullptr && b->type == EXPR_UNDEFINED))
        return new ELEM(EXPR_UNDEFINED);
    return new ELEM(EXPR_ERROR);
}

// 1 true, 0 false, -1 not a truth value.
int truth(const ELEM *v) {
    // Strings, sets, undefined and error values all take the default. The results are exactly 1, 0
    // and -1, and binary relies on that when it compares them with the deciding value.
    switch (v->type) {
        case EXPR_BOOL:
        case EXPR_INTEGER:
            return v->i_val != 0;
        case EXPR_INT64:
            return v->l_val != 0;
        case EXPR_FLOAT:
            return std::isnan(v->f_val) ? -1 : v->f_val != 0;
        default:
            return -1;
    }
}

bool is_float(const ELEM *v) { return v->type == EXPR_FLOAT; }
int64_t as_int64(const ELEM *v) { return v->type == EXPR_INT64 ? v->l_val : v->i_val; }
// Where long double has more mantissa bits than double, a large integer keeps its exact value
// beside a float: 9007199254740993 stays greater than 9007199254740992.0, while as doubles the two
// would be equal.
long double as_long_double(const ELEM *v) {
    return is_float(v) ? static_cast<long double>(v->f_val) : static_cast<long double>(as_int64(v));
}

// -1, 0, 1; 2 when the numbers do not compare (NaN).
int compare_numbers(const ELEM *a, const ELEM *b) {
    // Two integers are compared as int64_t and do not pass through floating point, so they compare
    // exactly over the whole 64-bit range.
    if (is_float(a) || is_float(b)) {
        long double x = as_long_double(a), y = as_long_double(b);
        if (std::isnan(x) || std::isnan(y)) return 2;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    int64_t x = as_int64(a), y = as_int64(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive order in which runs of digits compare by value.
int compare_strings(const char *a, const char *b) {
    while (*a && *b) {
        // Both runs lose their leading zeros, except a last single digit, and then the longer run
        // is the larger number. For "3.10" and "3.9" the runs 10 and 9 have two digits and one, so
        // "3.10" is greater. No number is built, so a run of any length cannot overflow.
        if (digit(*a) && digit(*b)) {
            while (*a == '0' && digit(a[1])) a++;
            while (*b == '0' && digit(b[1])) b++;
            const char *ea = a, *eb = b;
            while (digit(*ea)) ea++;
            while (digit(*eb)) eb++;
            if (ea - a != eb - b) return ea - a < eb - b ? -1 : 1;
            for (; a < ea; a++, b++)
                if (*a != *b) return *a < *b ? -1 : 1;
            // Both pointers now stand just after runs of equal value, and the ordinary comparison
            // goes on from there.
            continue;
        }
        char x = lower(*a), y = lower(*b);
        // Comparing as unsigned char puts bytes above 127 after ASCII whether or not plain char is
        // signed.
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
        a++;
        b++;
    }
    // One string has ended: the one with characters left is the greater, so "3.9.1" comes after
    // "3.9".
    return *a ? 1 : *b ? -1 : 0;
}

// 1 equal, 0 not, -1 no answer (NaN).
int scalar_equal(const ELEM *a, const ELEM *b) {
    if (a->is_number() && b->is_number()) {
        int c = compare_numbers(a, b);
        return c == 2 ? -1 : c == 0;
    }
    if (a->type == EXPR_STRING && b->type == EXPR_STRING)
        return a->s_val.caseCompare(b->s_val) == 0;
    // Values of different kinds are unequal rather than an error, so Memory == "4096" is false and
    // Memory != "4096" is true.
    return 0;
}

int member_of(const ELEM *x, const ELEM *set) {
    // Stops at the first answer that is not 0. A NaN comparison therefore gives -1 when it comes
    // before a matching member, and is not reached when it comes after one. An empty set gives 0.
    for (const ELEM *m : set->members) {
        int r = scalar_equal(x, m);
        if (r != 0) return r;
    }
    return 0;
}

int equal(const ELEM *a, const ELEM *b) {
    bool sa = a->type == EXPR_SET, sb = b->type == EXPR_SET;
    // Membership is tested both ways, so order and repeats do not count: {1 2} equals {2 1 1}. One
    // direction alone would make {"ssd"} equal to {"ssd" "gpu"}. A NaN member makes the sets
    // unequal here, not unanswerable.
    if (sa && sb) {
        for (const ELEM *m : a->members)
            if (member_of(m, b) != 1) return 0;
        for (const ELEM *m : b->members)
            if (member_of(m, a) != 1) return 0;
        return 1;
    }
    if (sa) return member_of(b, a);
    if (sb) return member_of(a, b);
    return scalar_equal(a, b);
}

ELEM *make_int_result(int64_t v, bool wide) {
    // With wide false the result takes the smallest type that holds it: 2147483647 + 1 becomes the
    // 64-bit 2147483648. With wide true it stays 64-bit even when small, so 2147483648 - 1 does
    // not go back to EXPR_INTEGER.
    if (!wide && v >= INT_MIN && v <= INT_MAX) return ELEM::make_int(static_cast<int>(v));
    return ELEM::make_int64(v);
}

ELEM *arithmetic(int op, const ELEM *a, const ELEM *b) {
    if (!a->is_number() || !b->is_number()) return new ELEM(EXPR_ERROR);
    if (is_float(a) || is_float(b)) {
        // One float operand moves the whole operation to double, so integers beyond 2^53 may be
        // rounded here, unlike in compare_numbers.
        double x = static_cast<double>(as_long_double(a)),
               y = static_cast<double>(as_long_double(b));
        double r = 0;
        switch (op) {
            case EXPR_PLUS:
                r = x + y;
                break;
            case EXPR_MINUS:
                r = x - y;
                break;
            case EXPR_MUL:
                r = x * y;
                break;
            case EXPR_DIV:
                if (y == 0) return new ELEM(EXPR_ERROR);
                r = x / y;
                break;
        }
        // Catches an overflow such as 1.5e308 * 10 as well as a NaN that came in with an operand.
        if (!std::isfinite(r)) return new ELEM(EXPR_ERROR);
        return ELEM::make_float(r);
    }
    int64_t x = as_int64(a), y = as_int64(b), r = 0;
    bool overflow = false;
    switch (op) {
        case EXPR_PLUS:
            // Signed overflow is undefined in C++, so the builtins report it instead of a check on
            // r afterwards.
            overflow = __builtin_add_overflow(x, y, &r);
            break;
        case EXPR_MINUS:
            overflow = __builtin_sub_overflow(x, y, &r);
            break;
        case EXPR_MUL:
            overflow = __builtin_mul_overflow(x, y, &r);
            break;
        case EXPR_DIV:
            // INT64_MIN / -1 is the one quotient that does not fit in 64 bits; like division by
            // zero it is undefined and has to be caught before dividing.
            if (y == 0 || (x == INT64_MIN && y == -1)) return new ELEM(EXPR_ERROR);
            r = x / y;
            break;
    }
    if (overflow) return new ELEM(EXPR_ERROR);
    return make_int_result(r, a->type == EXPR_INT64 || b->type == EXPR_INT64);
}

ELEM *binary(int op, const ELEM *a, const ELEM *b) {
    // These two come before the test for unknown operands, because one operand can settle the
    // result alone. For && the deciding value is 0: with x = 0 and an undefined y the answer is
    // false, while x = 1 with the same y goes on to propagate. Both operands have already been
    // evaluated, so nothing is skipped, only ignored.
    if (op == EXPR_AND || op == EXPR_OR) {
        int x = truth(a), y = truth(b);
        int decisive = op == EXPR_AND ? 0 : 1;
        if (x == decisive || y == decisive) return ELEM::make_bool(decisive);
        if (x >= 0 && y >= 0) return ELEM::make_bool(!decisive);
        return propagate(a, b);
    }
    if (unknown(a) || unknown(b)) return propagate(a, b);
    switch (op) {
        case EXPR_EQ:
        case EXPR_NE: {
            int r = equal(a, b);
            // Tested before the negation for !=, since !r would turn the "no answer" -1 into a
            // plain false.
            if (r < 0) return new ELEM(EXPR_ERROR);
            return ELEM::make_bool(op == EXPR_EQ ? r : !r);
        }
        case EXPR_LT:
        case EXPR_LE:
        case EXPR_GT:
        case EXPR_GE: {
            int c;
            if (a->is_number() && b->is_number())
                c = compare_numbers(a, b);
            else if (a->type == EXPR_STRING && b->type == EXPR_STRING)
                c = compare_strings(a->s_val, b->s_val);
            else
                return new ELEM(EXPR_ERROR);
            if (c == 2) return new ELEM(EXPR_ERROR);
            bool r = op == EXPR_LT   ? c < 0
                     : op == EXPR_LE ? c <= 0
                     : op == EXPR_GT ? c > 0
                                     : c >= 0;
            return ELEM::make_bool(r);
        }
        default:
            return arithmetic(op, a, b);
    }
}

ELEM *unary(int op, const ELEM *a) {
    if (unknown(a)) return propagate(a, nullptr);
    if (op == EXPR_NOT) {
        int t = truth(a);
        return t < 0 ? new ELEM(EXPR_ERROR) : ELEM::make_bool(!t);
    }
    switch (a->type) {
        case EXPR_FLOAT:
            return ELEM::make_float(-a->f_val);
        case EXPR_BOOL:
        case EXPR_INTEGER:
            // Widening first lets INT_MIN be negated, giving 2147483648 as a 64-bit value. A truth
            // value becomes an integer, so -TRUE is -1.
            return make_int_result(-static_cast<int64_t>(a->i_val), false);
        case EXPR_INT64:
            if (a->l_val == INT64_MIN) return new ELEM(EXPR_ERROR);
            return ELEM::make_int64(-a->l_val);
        default:
            return new ELEM(EXPR_ERROR);
    }
}

// The value of an element an object gave, or null when it is not one.
ELEM *from_element(Element *e) {
    ELEM *own = nullptr;
    // An element that can convert itself is taken at its word; the casts below are for those that
    // cannot. The result must not depend on e afterwards, because lookup may deallocate e straight
    // away.
    if (e->to_ELEM(own) && own != nullptr) return own;
    if (auto *i = dynamic_cast<IntegerElement *>(e)) return ELEM::make_int(i->value);
    if (auto *l = dynamic_cast<Int64Element *>(e)) return ELEM::make_int64(l->value);
    if (auto *f = dynamic_cast<FloatElement *>(e)) return ELEM::make_float(f->value);
    if (auto *s = dynamic_cast<StringElement *>(e)) return ELEM::make_string(s->value);
    if (auto *a = dynamic_cast<ArrayElement *>(e)) {
        ELEM *set = ELEM::make_set();
        for (Element *m : a->members) {
            ELEM *v = m ? from_element(m) : nullptr;
            // Sets hold only single values here. One null, unsupported or nested array member
            // rejects the whole array instead of being left out.
            if (v == nullptr || v->type == EXPR_SET) {
                delete v;
                delete set;
                return nullptr;
            }
            set->members.push_back(v);
        }
        return set;
    }
    return nullptr;
}

class Evaluator {
  public:
    Evaluator(const CONTEXT *statements, Context *c1, Context *c2, Context *c3)
        : _statements(statements) {
        _objects[0] = c1;
        _objects[1] = c2;
        _objects[2] = c3;
    }

    // Never null; the caller frees it. Constants of the token list are
    // used where they are, not copied; only computed values are owned.
    ELEM *run(const EXPR *e, int depth) {
        struct Slot {
            const ELEM *value;
            ELEM *owned;  // value when the slot owns it, else null
        };
        std::vector<Slot> stack;
        // No token pushes more than one slot, so the stack does not grow past this size.
        stack.reserve(e->tokens.size());
        auto drop = [](Slot &s) { free_elem(s.owned); };
        auto fail = [&]() {
            for (Slot &s : stack) drop(s);
            return malformed(e);
        };
        for (const ELEM *t : e->tokens) {
            if (t->type == EXPR_EMPTY) continue;
            if (t->type == EXPR_NAME) {
                ELEM *v = lookup(t->s_val, depth);
                stack.push_back({v, v});
                continue;
            }
            if (!t->is_operator()) {
                stack.push_back({t, nullptr});
                continue;
            }
            if (t->type == EXPR_NOT || t->type == EXPR_UMINUS) {
                if (stack.empty()) return fail();
                Slot a = stack.back();
                stack.pop_back();
                ELEM *v = unary(t->type, a.value);
                drop(a);
                stack.push_back({v, v});
                continue;
            }
            // Checked before anything is popped, so that fail still finds a lone operand on the
            // stack and frees it.
            if (stack.size() < 2) return fail();
            // The right operand was pushed last and comes off first. For 10 - 4 the stack holds
            // 10, 4: b is 4 and a is 10.
            Slot b = stack.back();
            stack.pop_back();
            Slot a = stack.back();
            stack.pop_back();
            ELEM *v = binary(t->type, a.value, b.value);
            // The operands may go only after the result exists, since binary reads them; it
            // returns a new element, so dropping them does not touch v.
            drop(a);
            drop(b);
            stack.push_back({v, v});
        }
        // An empty token list ends here with no slot, and one that lacks an operator with several.
        if (stack.size() != 1) return fail();
        Slot top = stack.back();
        // A lone constant still belongs to the token list, which may be evaluated again, so the
        // caller gets a copy to free.
        return top.owned != nullptr ? top.owned : top.value->copy();
    }

  private:
    ELEM *malformed(const EXPR *e) {
        dprintfx(D_ALWAYS | D_EXPR, "Expression %s is not a well-formed token list\n",
                 e->name.data());
        return new ELEM(EXPR_ERROR);
    }

    ELEM *lookup(const string &name, int depth) {
        // A statement hides an object's attribute of the same name, even when the statement itself
        // comes out undefined or in error.
        if (_statements != nullptr) {
            const EXPR *s = _statements->find(name);
            if (s != nullptr) {
                if (depth >= MAX_STATEMENT_DEPTH) {
                    dprintfx(D_EXPR, "Expression %s: statements refer to each other too deeply\n",
                             name.data());
                    return new ELEM(EXPR_ERROR);
                }
                // The count goes up over the whole evaluation and not back down on return. Once it
                // passes the limit, each further statement look-up fails at once, which lets a
                // wide recursion unwind quickly.
                if (++_lookups > MAX_STATEMENT_LOOKUPS) {
                    dprintfx(D_EXPR, "Expression %s: statements refer to each other too often\n",
                             name.data());
                    return new ELEM(EXPR_ERROR);
                }
                return run(s, depth + 1);
            }
        }
        // The first object that returns an element settles the name. If that element cannot be a
        // value the result is an error, and later objects are not tried.
        for (Context *c : _objects) {
            if (c == nullptr) continue;
            Element *found = c->fetch(name);
            if (found == nullptr) continue;
            ELEM *v = from_element(found);
            // The value and the type are read before the element is let go. A Context that was
            // found is not deallocated; other elements are.
            int kind = found->sub_type();
            if (dynamic_cast<Context *>(found) == nullptr) found->deallocate();
            if (v == nullptr) {
                dprintfx(D_EXPR,
                         "Expression name %s has a value of type %d, not a number, string or set\n",
                         name.data(), kind);
                return new ELEM(EXPR_ERROR);
            }
            return v;
        }
        dprintfx(D_EXPR, "Expression name %s is not defined\n", name.data());
        return new ELEM(EXPR_UNDEFINED);
    }

    const CONTEXT *_statements;
    Context *_objects[3];
    int _lookups = 0;
};

}  // namespace

ELEM *evaluate_elem(const EXPR *e, Context *ctx1, Context *ctx2, Context *ctx3) {
    if (e == nullptr) return new ELEM(EXPR_ERROR);
    return Evaluator(nullptr, ctx1, ctx2, ctx3).run(e, 0);
}

ELEM *eval_c(const char *name, CONTEXT *c, Context *ctx1, Context *ctx2, int *err) {
    const EXPR *s = c ? c->find(name) : nullptr;
    ELEM *v = s ? Evaluator(c, ctx1, ctx2, nullptr).run(s, 0) : nullptr;
    // Undefined and error both become null here, so a caller that needs to tell them apart has to
    // use evaluate_elem.
    if (v != nullptr && unknown(v)) {
        free_elem(v);
        v = nullptr;
    }
    if (err != nullptr) *err = v == nullptr;
    return v;
}

int evaluate_bool(const EXPR *e, int *value, Context *ctx1, Context *ctx2, Context *ctx3) {
    ELEM *v = evaluate_elem(e, ctx1, ctx2, ctx3);
    // evaluate_elem does not return null, and truth gives -1 for undefined and error, so no
    // separate check is needed.
    int t = truth(v);
    free_elem(v);
    if (t < 0) return -1;
    if (value != nullptr) *value = t;
    return 0;
}

int evaluate_int(const EXPR *e, int *value, Context *ctx1, Context *ctx2, Context *ctx3) {
    ELEM *v = evaluate_elem(e, ctx1, ctx2, ctx3);
    int rc = -1;
    int result = 0;
    switch (v->type) {
        case EXPR_BOOL:
        case EXPR_INTEGER:
            result = v->i_val;
            rc = 0;
            break;
        case EXPR_INT64:
            if (v->l_val >= INT_MIN && v->l_val <= INT_MAX) {
                result = static_cast<int>(v->l_val);
                rc = 0;
            }
            break;
        // The bounds are exclusive and one beyond the int range because truncation follows:
        // 2147483647.5 is accepted and becomes 2147483647. NaN fails both comparisons.
        case EXPR_FLOAT:
            // Compare before converting: the conversion of a value outside the
            // range is undefined.
            if (v->f_val > static_cast<double>(INT_MIN) - 1.0 &&
                v->f_val < static_cast<double>(INT_MAX) + 1.0) {
                result = static_cast<int>(v->f_val);
                rc = 0;
            }
            break;
    }
    free_elem(v);
    if (rc == 0 && value != nullptr) *value = result;
    return rc;
}

int evaluate_int(const EXPR *e, Context *ctx) {
    int value = 0;
    // Failure is -1, the same as a genuine value of -1.
    if (evaluate_int(e, &value, ctx) < 0) return -1;
    return value;
}

int evaluate_float(const EXPR *e, double *value, Context *ctx1, Context *ctx2, Context *ctx3) {
    ELEM *v = evaluate_elem(e, ctx1, ctx2, ctx3);
    int rc = -1;
    double result = 0;
    if (v->is_number()) {
        result = v->type == EXPR_FLOAT ? v->f_val : static_cast<double>(as_int64(v));
        rc = std::isnan(result) ? -1 : 0;
    }
    free_elem(v);
    if (rc == 0 && value != nullptr) *value = result;
    return rc;
}
