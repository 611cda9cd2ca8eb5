// Expressions of the configuration and of job steps (REQUIREMENTS,
// PREFERENCES, START, MACHPRIO, SYSPRIO, DEPENDENCY, ...): the token and
// value element, the parsed statement and its scanner, the display forms
// and the small element stack that walks a postfix token list.
//
// A statement is "NAME = expr". scan() turns it into the name and the
// postfix list of the right-hand side's tokens. The language:
//   operands   names ([A-Za-z_][A-Za-z0-9_.]*), integers (32-bit, larger
//              ones 64-bit), floating-point numbers, "quoted strings" (no
//              escapes; a string ends at the next double quote), TRUE and
//              FALSE (any case), sets {c1 c2 ...} of constants
//   operators  from weakest to strongest binding:
//              ||   &&   == !=   < <= > >=   + -   * /   unary ! and -
//              all binary operators are left-associative
//   ( ... )    grouping; a group leaves an EMPTY token after its
//              contents so that the display form keeps the parentheses
// A text that is not exactly one statement (unbalanced parentheses,
// trailing text, an unterminated string, nothing at all, ...) is refused:
// the scanner returns null and logs one line saying why and where.
#ifndef COREMZ_EXPR_H
#define COREMZ_EXPR_H

#include <cstdint>
#include <vector>

#include "coremz/wire/Element.h"
#include "coremz/runtime/string.h"

// Token and value kinds. The value kinds 18 string, 19 float, 20 int,
// 21 truth value, 25 set and 27 64-bit int are the ones evaluation gives.
enum ExprKind : int {
    EXPR_LT = 1,
    EXPR_LE = 2,
    EXPR_GT = 3,
    EXPR_GE = 4,
    EXPR_EQ = 5,
    EXPR_NE = 6,
    EXPR_AND = 7,
    EXPR_OR = 8,
    EXPR_NOT = 9,
    EXPR_PLUS = 10,
    EXPR_MINUS = 11,
    EXPR_MUL = 12,
    EXPR_DIV = 13,
    EXPR_UMINUS = 14,
    EXPR_STRING = 18,
    EXPR_FLOAT = 19,
    EXPR_INTEGER = 20,
    EXPR_BOOL = 21,
    EXPR_NAME = 22,
    // Evaluation only: a name no context knows.
    EXPR_UNDEFINED = 23,
    // Evaluation only: an operation that has no value (wrong kinds,
    // division by zero, overflow).
    EXPR_ERROR = 24,
    EXPR_SET = 25,
    // The end of a parenthesised group; evaluation passes over it.
    EXPR_EMPTY = 26,
    EXPR_INT64 = 27,
};

// The operators, numbered as their token kinds.
enum Operator : int {
    OP_LT = EXPR_LT,
    OP_LE = EXPR_LE,
    OP_GT = EXPR_GT,
    OP_GE = EXPR_GE,
    OP_EQ = EXPR_EQ,
    OP_NE = EXPR_NE,
    OP_AND = EXPR_AND,
    OP_OR = EXPR_OR,
    OP_NOT = EXPR_NOT,
    OP_PLUS = EXPR_PLUS,
    OP_MINUS = EXPR_MINUS,
    OP_MUL = EXPR_MUL,
    OP_DIV = EXPR_DIV,
    OP_UMINUS = EXPR_UMINUS,
};

// One token of a parsed expression, or one value of an evaluation. The
// kind comes first.
struct ELEM {
    int type = EXPR_EMPTY;
    int i_val = 0;                // EXPR_INTEGER; EXPR_BOOL (0 or 1)
    int64_t l_val = 0;            // EXPR_INT64
    double f_val = 0;             // EXPR_FLOAT
    string s_val;                 // EXPR_STRING (without quotes), EXPR_NAME
    std::vector<ELEM *> members;  // EXPR_SET; the set owns them

    ELEM() {}
    explicit ELEM(int kind) : type(kind) {}
    ~ELEM();
    ELEM(const ELEM &) = delete;
    ELEM &operator=(const ELEM &) = delete;

    ELEM *copy() const;
    int member_count() const { return static_cast<int>(members.size()); }
    bool is_operator() const { return type >= EXPR_LT && type <= EXPR_UMINUS; }
    bool is_number() const {
        return type == EXPR_INTEGER || type == EXPR_INT64 || type == EXPR_FLOAT ||
               type == EXPR_BOOL;
    }

    static ELEM *make_int(int v);
    static ELEM *make_int64(int64_t v);
    static ELEM *make_float(double v);
    static ELEM *make_bool(int v);
    static ELEM *make_string(const char *v);
    static ELEM *make_name(const char *v);
    // An empty set; the caller appends members.
    static ELEM *make_set();
};

void free_elem(ELEM *e);

// A parsed statement: its name and the postfix tokens of its right-hand
// side. The expression owns its tokens.
struct EXPR {
    string name;
    std::vector<ELEM *> tokens;

    EXPR() {}
    ~EXPR();
    EXPR(const EXPR &) = delete;
    EXPR &operator=(const EXPR &) = delete;

    int len() const { return static_cast<int>(tokens.size()); }
    ELEM *token(int i) const { return i >= 0 && i < len() ? tokens[i] : nullptr; }
};

// Parses "NAME = expr". Null (and a log line) when the text is not one
// well-formed statement. The text may be of any length.
EXPR *scan(const char *text);
// Parses text as the right-hand side of a statement named name. Use this
// for a user's expression instead of pasting it into "NAME = (%s)": the
// user's text must be one whole expression by itself, so it cannot close
// the parentheses around it and add terms of its own.
EXPR *scan_rhs(const char *name, const char *text);
void free_expr(EXPR *e);

// The right-hand side in infix form, for display: operands and operators
// separated by one blank ("0 - (LoadAvg)", "(Arch == \"x86_64\") &&
// (OpSys == \"Linux\")"), the source's parentheses kept. Scanning the
// name, " = " and this text again gives the same tokens (floats are
// shown with "%g"). Empty for a null or empty expression.
string FormatExpression2(const EXPR *e);

// The display text of one token or value: numbers "%d", "%lld" and "%g",
// a string in double quotes, TRUE or FALSE, a name as written, a set as
// {m1 m2} with its members' texts, an operator as written ("-" for both
// minus operators), the EMPTY token as "".
string parse_display_elem(const ELEM *e);

// A stack of elements for walking postfix tokens. The stack owns what is
// pushed until it is popped.
struct PARSE_STACK {
    std::vector<ELEM *> items;
    PARSE_STACK() {}
    ~PARSE_STACK();
    PARSE_STACK(const PARSE_STACK &) = delete;
    PARSE_STACK &operator=(const PARSE_STACK &) = delete;
    int depth() const { return static_cast<int>(items.size()); }
};

void parse_Push(PARSE_STACK *stack, ELEM *e);
// The top element, now the caller's; null when the stack is empty.
ELEM *parse_Pop(PARSE_STACK *stack);
// Frees every element still on the stack.
void parse_FreeStack(PARSE_STACK *stack);

#endif
