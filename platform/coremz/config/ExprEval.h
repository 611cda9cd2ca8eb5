// Evaluation of parsed expressions (see Expr.h for the language).
//
// Names are looked up, in order, in the statement context (eval_c only)
// and then in the objects given, through Context::fetch(name); the first
// that knows the name gives its value. Integers, 64-bit integers, floats,
// strings and arrays (as sets) can be values; any other object cannot.
// Evaluation reads its inputs and changes nothing.
//
// Meaning of the operators:
//   numbers     int, 64-bit int and float mix freely and compare by value;
//               int arithmetic that leaves the 32-bit range goes on in 64
//               bits; "/" of two integers truncates; division by zero,
//               64-bit overflow and a float result that is not finite
//               have no value. A truth value counts as the number 0 or 1.
//   strings     == and != ignore case; < <= > >= ignore case and compare
//               runs of digits by their value, so "3.10" > "3.9"
//   sets        x == {a b} holds when x equals a member, x != {a b} when
//               it equals none (either side may be the set); two sets are
//               equal when each member of one equals a member of the other
//   mixed       a string and a number are never equal; ordering them, and
//               arithmetic on anything but numbers, has no value
//   && || !     take truth values or numbers (non-zero is true)
// A name no context knows is undefined, and so is anything computed from
// it, except that false && x is false and true || x is true whatever x
// is: (step1 == 0) || (step2 != 0) holds as soon as step1 is 0. The whole
// expression cannot be evaluated when its value is undefined or has no
// value.
#ifndef COREMZ_EXPREVAL_H
#define COREMZ_EXPREVAL_H

#include <vector>

#include "coremz/wire/Context.h"
#include "coremz/config/Expr.h"

// A set of named statements ("Memory = 0", "DUMMY = (Memory >= 1024)")
// whose names other statements of the set may use. The set owns them.
struct CONTEXT {
    std::vector<EXPR *> statements;
    CONTEXT() {}
    ~CONTEXT();
    CONTEXT(const CONTEXT &) = delete;
    CONTEXT &operator=(const CONTEXT &) = delete;
    // The statement of that name (any case), or null.
    EXPR *find(const char *name) const;
};

CONTEXT *create_context();
void free_context(CONTEXT *c);
// The context takes the statement; one of the same name (any case) is
// replaced and freed. 0, or -1 when either argument is null.
int store_stmt_c(EXPR *stmt, CONTEXT *c);
// The value of the statement named name in c, names resolved through c
// and then ctx1 and ctx2 (either may be null). The caller frees the value
// (free_elem). Null, with *err set to 1, when there is no such statement
// or it cannot be evaluated; *err is 0 otherwise (err may be null).
ELEM *eval_c(const char *name, CONTEXT *c, Context *ctx1, Context *ctx2, int *err);

// The expression's value, names resolved through ctx1, ctx2 and ctx3 (any
// may be null). Never null; EXPR_UNDEFINED or EXPR_ERROR when it cannot
// be evaluated. The caller frees it.
ELEM *evaluate_elem(const EXPR *e, Context *ctx1, Context *ctx2 = nullptr, Context *ctx3 = nullptr);

// Truth value: 0 with *value set to 1 or 0; negative when the expression
// cannot be evaluated or is not a truth value or number, *value then as
// the caller preset it.
int evaluate_bool(const EXPR *e, int *value, Context *ctx1 = nullptr, Context *ctx2 = nullptr,
                  Context *ctx3 = nullptr);
// Integer value (a float is truncated): 0 with *value set, negative when
// the expression cannot be evaluated or its value is not a number within
// the 32-bit range.
int evaluate_int(const EXPR *e, int *value, Context *ctx1, Context *ctx2 = nullptr,
                 Context *ctx3 = nullptr);
// The value itself, negative when it cannot be evaluated. A value that is
// negative cannot be told from a failure; use the form above where
// negative values matter.
int evaluate_int(const EXPR *e, Context *ctx);
// Numeric value as a double: 0 with *value set, negative on failure.
int evaluate_float(const EXPR *e, double *value, Context *ctx1, Context *ctx2 = nullptr,
                   Context *ctx3 = nullptr);

#endif
