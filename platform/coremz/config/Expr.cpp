/*
 * Turns configuration text into an owned postfix token list and back into infix text. A Lexer
 * hands out one token at a time, and parse_rhs orders them with an operator stack, appending each
 * finished token to an EXPR that owns it. scan reads "NAME =" first, while scan_rhs takes the name
 * from its caller; both end in parse_rhs and delete the half-built EXPR when it fails.
 * FormatExpression2 replays the postfix order to find each operator's operands, then writes the
 * text using the same precedence table as the parser. Elements are raw owning pointers, so each
 * hand-over below decides who deletes.
 */
#include "coremz/config/Expr.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coremz/runtime/debug.h"

// ---------------------------------------------------------------- elements

ELEM::~ELEM() {
    // A set owns its members, so deleting the outer element frees the whole tree below it. An
    // element must therefore sit in one owner at a time: a token list, a set or a stack.
    for (ELEM *m : members) delete m;
}

// Deep copy: members are copied recursively, so the result shares no element with the source and
// either can be deleted first. The caller owns it. A new field in ELEM has to be added here by
// hand, since the copy constructor is deleted.
ELEM *ELEM::copy() const {
    ELEM *c = new ELEM(type);
    c->i_val = i_val;
    c->l_val = l_val;
    c->f_val = f_val;
    c->s_val = s_val;
    c->members.reserve(members.size());
    for (const ELEM *m : members) c->members.push_back(m->copy());
    return c;
}

ELEM *ELEM::make_int(int v) {
    ELEM *e = new ELEM(EXPR_INTEGER);
    e->i_val = v;
    return e;
}

ELEM *ELEM::make_int64(int64_t v) {
    ELEM *e = new ELEM(EXPR_INT64);
    e->l_val = v;
    return e;
}

ELEM *ELEM::make_float(double v) {
    ELEM *e = new ELEM(EXPR_FLOAT);
    e->f_val = v;
    return e;
}

// Normalises the truth value, so 7 is stored as 1 and i_val can be compared or displayed without a
// further test.
ELEM *ELEM::make_bool(int v) {
    ELEM *e = new ELEM(EXPR_BOOL);
    e->i_val = v ? 1 : 0;
    return e;
}

// Null is stored as an empty string, so s_val can be read without a null check.
ELEM *ELEM::make_string(const char *v) {
    ELEM *e = new ELEM(EXPR_STRING);
    e->s_val = v ? v : "";
    return e;
}

ELEM *ELEM::make_name(const char *v) {
    ELEM *e = new ELEM(EXPR_NAME);
    e->s_val = v ? v : "";
    return e;
}

ELEM *ELEM::make_set() { return new ELEM(EXPR_SET); }

void free_elem(ELEM *e) { delete e; }

// The token list owns its elements. This is what lets the scan functions drop a partly filled
// expression with one delete after a syntax error.
EXPR::~EXPR() {
    for (ELEM *t : tokens) delete t;
}

void free_expr(EXPR *e) { delete e; }

// ---------------------------------------------------------------- display

namespace {

// Both minus kinds give "-"; rescanning tells them apart by position, not by text. Kinds that are
// not operators, EXPR_EMPTY among them, give an empty string.
const char *operator_text(int kind) {
    switch (kind) {
        case EXPR_LT:
            return "<";
        case EXPR_LE:
            return "<=";
        case EXPR_GT:
            return ">";
        case EXPR_GE:
            return ">=";
        case EXPR_EQ:
            return "==";
        case EXPR_NE:
            return "!=";
        case EXPR_AND:
            return "&&";
        case EXPR_OR:
            return "||";
        case EXPR_NOT:
            return "!";
        case EXPR_PLUS:
            return "+";
        case EXPR_MINUS:
            return "-";
        case EXPR_MUL:
            return "*";
        case EXPR_DIV:
            return "/";
        case EXPR_UMINUS:
            return "-";
        default:
            return "";
    }
}

// Appends to out instead of returning text, so a set can write its members into the same string by
// recursion. The buffer serves numbers only: the longest "%lld" result, -9223372036854775808,
// takes 20 characters. String values of any length go straight to out.
void append_display(string &out, const ELEM *e) {
    char buf[64];
    switch (e->type) {
        case EXPR_INTEGER:
            snprintf(buf, sizeof buf, "%d", e->i_val);
            out += buf;
            break;
        case EXPR_INT64:
            snprintf(buf, sizeof buf, "%lld", static_cast<long long>(e->l_val));
            out += buf;
            break;
        case EXPR_FLOAT:
            // "%g" keeps six significant digits, so 0.1234567 is displayed as 0.123457.
            snprintf(buf, sizeof buf, "%g", e->f_val);
            out += buf;
            break;
        case EXPR_BOOL:
            out += e->i_val ? "TRUE" : "FALSE";
            break;
        case EXPR_STRING:
            out += '"';
            out += e->s_val;
            out += '"';
            break;
        case EXPR_NAME:
            out += e->s_val;
            break;
        case EXPR_SET:
            out += '{';
            for (size_t i = 0; i < e->members.size(); i++) {
                if (i > 0) out += ' ';
                append_display(out, e->members[i]);
            }
            out += '}';
            break;
        case EXPR_UNDEFINED:
            out += "UNDEFINED";
            break;
        case EXPR_ERROR:
            out += "ERROR";
            break;
        default:
            out += operator_text(e->type);
            break;
    }
}

}  // namespace

string parse_display_elem(const ELEM *e) {
    string out;
    if (e != nullptr) append_display(out, e);
    return out;
}

// ---------------------------------------------------------------- stack

PARSE_STACK::~PARSE_STACK() { parse_FreeStack(this); }

// Ownership passes in either case: with no stack to hold it, the element is deleted here. The
// caller must not use or free e afterwards unless it pops it again.
void parse_Push(PARSE_STACK *stack, ELEM *e) {
    if (stack != nullptr)
        stack->items.push_back(e);
    else
        delete e;
}

ELEM *parse_Pop(PARSE_STACK *stack) {
    if (stack == nullptr || stack->items.empty()) return nullptr;
    ELEM *e = stack->items.back();
    stack->items.pop_back();
    return e;
}

// Clearing after the deletes leaves no stale pointers, so the stack can be used again, and the
// destructor may run this a second time without freeing anything twice.
void parse_FreeStack(PARSE_STACK *stack) {
    if (stack == nullptr) return;
    for (ELEM *e : stack->items) delete e;
    stack->items.clear();
}

// ---------------------------------------------------------------- scanner

namespace {

// Scanner-only token kinds, beyond the ones that reach a token list.
enum {
    // Starts above the highest ExprKind (27), so one int in Token can hold either sort of kind
    // without a clash. A new ExprKind must stay below 100.
    TOK_LPAREN = 100,
    TOK_RPAREN,
    TOK_LBRACE,
    TOK_RBRACE,
    TOK_ASSIGN,
    TOK_END,
    TOK_BAD,
};

// Copying a Token copies the pointer, not the element, and there is no destructor. Whoever
// receives a token with a value must store that value in an owner or delete it, on error paths
// too.
struct Token {
    int kind = TOK_END;
    int pos = 0;            // offset of the token in the text
    ELEM *value = nullptr;  // operands: the token element (the scanner's)
};

// Reads a null-terminated text it does not own, so the text must outlive the lexer. The position
// only moves forward, and at the terminator it stays put, so further calls to next() keep giving
// TOK_END.
class Lexer {
  public:
    explicit Lexer(const char *text) : _text(text), _pos(0) {}

    // The next token; kind TOK_BAD with why() set on a lexical error.
    Token next() {
        Token t;
        while (is_blank(_text[_pos])) _pos++;
        // Set after the blanks are skipped and before anything is consumed, so an error message
        // points at the token's first character.
        t.pos = _pos;
        char c = _text[_pos];
        if (c == '\0') {
            t.kind = TOK_END;
            return t;
        }
        if (is_name_start(c)) return name(t);
        // A point starts a number only when a digit follows: ".5" is a number, while "." alone
        // falls through to "unexpected character". Looking one character ahead stays inside the
        // text because c is not the terminator.
        if (is_digit(c) || (c == '.' && is_digit(_text[_pos + 1]))) return number(t);
        if (c == '"') return quoted(t);
        char d = _text[_pos + 1];
        // Becomes 1 when the operator takes two characters. "<=" advances by 2, while "<" followed
        // by a blank advances by 1.
        int two = 0;
        switch (c) {
            case '(':
                t.kind = TOK_LPAREN;
                break;
            case ')':
                t.kind = TOK_RPAREN;
                break;
            case '{':
                t.kind = TOK_LBRACE;
                break;
            case '}':
                t.kind = TOK_RBRACE;
                break;
            case '+':
                t.kind = EXPR_PLUS;
                break;
            case '-':
                t.kind = EXPR_MINUS;
                break;
            case '*':
                t.kind = EXPR_MUL;
                break;
            case '/':
                t.kind = EXPR_DIV;
                break;
            case '=':
                if (d == '=') {
                    t.kind = EXPR_EQ;
                    two = 1;
                } else {
                    t.kind = TOK_ASSIGN;
                }
                break;
            case '!':
                if (d == '=') {
                    t.kind = EXPR_NE;
                    two = 1;
                } else {
                    t.kind = EXPR_NOT;
                }
                break;
            case '<':
                t.kind = d == '=' ? EXPR_LE : EXPR_LT;
                two = d == '=';
                break;
            case '>':
                t.kind = d == '=' ? EXPR_GE : EXPR_GT;
                two = d == '=';
                break;
            case '&':
                if (d != '&') return bad(t, "\"&\" is not an operator (use \"&&\")");
                t.kind = EXPR_AND;
                two = 1;
                break;
            case '|':
                if (d != '|') return bad(t, "\"|\" is not an operator (use \"||\")");
                t.kind = EXPR_OR;
                two = 1;
                break;
            default:
                return bad(t, "unexpected character");
        }
        _pos += 1 + two;
        return t;
    }

    // Meaningful only after a TOK_BAD token. It points at a string literal, so the message
    // outlives the lexer.
    const char *why() const { return _why; }

  private:
    static bool is_blank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool is_name_start(char c) { return is_alpha(c) || c == '_'; }
    static bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '.'; }

    Token bad(Token &t, const char *why) {
        t.kind = TOK_BAD;
        _why = why;
        return t;
    }

    // The whole word is read before it is compared, so "true" becomes a truth value but "TRUE.x"
    // or "TRUEST" remains a name.
    Token name(Token &t) {
        int start = _pos;
        while (is_name_char(_text[_pos])) _pos++;
        string word(_text + start, _pos - start);
        if (word.caseCompare("TRUE") == 0)
            t.value = ELEM::make_bool(1);
        else if (word.caseCompare("FALSE") == 0)
            t.value = ELEM::make_bool(0);
        else
            t.value = ELEM::make_name(word);
        t.kind = t.value->type;
        return t;
    }

    // Reads an unsigned number, since a leading minus is a token of its own. A point or an
    // exponent makes it a float: "5." and "1e3" are floats, "5" is an integer.
    Token number(Token &t) {
        int start = _pos;
        bool is_float = false;
        while (is_digit(_text[_pos])) _pos++;
        if (_text[_pos] == '.') {
            is_float = true;
            _pos++;
            while (is_digit(_text[_pos])) _pos++;
        }
        if (_text[_pos] == 'e' || _text[_pos] == 'E') {
            // The exponent is tried with a separate index, and _pos moves only once a digit is
            // found, so "1e" and "1e+" are refused.
            int p = _pos + 1;
            if (_text[p] == '+' || _text[p] == '-') p++;
            if (!is_digit(_text[p])) return bad(t, "malformed number");
            while (is_digit(_text[p])) p++;
            _pos = p;
            is_float = true;
        }
        // A number running straight into a name character is refused instead of being split in
        // two: "12abc" and "1.2.3" are both malformed.
        if (is_name_char(_text[_pos])) return bad(t, "malformed number");
        string digits(_text + start, _pos - start);
        errno = 0;
        char *end = nullptr;
        if (is_float) {
            double v = strtod(digits.data(), &end);
            // strtod also reports ERANGE for underflow. The size test refuses only overflow, which
            // gives a huge value; a number too close to zero is accepted as the tiny or zero
            // result.
            if (errno == ERANGE && std::fabs(v) > 1.0) return bad(t, "number out of range");
            t.value = ELEM::make_float(v);
        } else {
            long long v = strtoll(digits.data(), &end, 10);
            if (errno == ERANGE) return bad(t, "number out of range");
            // Only the upper limit matters, as v cannot be negative here. 2147483647 becomes a
            // 32-bit integer and 2147483648 a 64-bit one.
            if (v <= INT_MAX)
                t.value = ELEM::make_int(static_cast<int>(v));
            else
                t.value = ELEM::make_int64(v);
        }
        t.kind = t.value->type;
        return t;
    }

    Token quoted(Token &t) {
        // Steps over the opening quote, so start is the first character of the content; "" gives
        // an empty string. Line breaks inside the quotes are kept as content.
        int start = ++_pos;
        while (_text[_pos] != '\0' && _text[_pos] != '"') _pos++;
        if (_text[_pos] != '"') return bad(t, "unterminated string");
        t.value = ELEM::make_string(string(_text + start, _pos - start));
        _pos++;
        t.kind = EXPR_STRING;
        return t;
    }

    const char *_text;
    int _pos;
    const char *_why = "";
};

// Higher binds tighter. parse_rhs and FormatExpression2 both rely on this table, so a change here
// moves parsing and display together. Zero means the kind is not an operator.
int precedence(int kind) {
    switch (kind) {
        case EXPR_OR:
            return 1;
        case EXPR_AND:
            return 2;
        case EXPR_EQ:
        case EXPR_NE:
            return 3;
        case EXPR_LT:
        case EXPR_LE:
        case EXPR_GT:
        case EXPR_GE:
            return 4;
        case EXPR_PLUS:
        case EXPR_MINUS:
            return 5;
        case EXPR_MUL:
        case EXPR_DIV:
            return 6;
        case EXPR_NOT:
        case EXPR_UMINUS:
            return 7;
        default:
            return 0;
    }
}

bool is_binary(int kind) {
    // Relies on the numbering in ExprKind: EXPR_NOT (9) lies between the two ranges and
    // EXPR_UMINUS (14) just after them, which keeps the unary operators out.
    return (kind >= EXPR_LT && kind <= EXPR_OR) || (kind >= EXPR_PLUS && kind <= EXPR_DIV);
}

bool is_constant(int kind) {
    return kind == EXPR_STRING || kind == EXPR_FLOAT || kind == EXPR_INTEGER ||
           kind == EXPR_INT64 || kind == EXPR_BOOL;
}

// Logs why a text was refused, with a short excerpt around the place.
void syntax_error(const char *text, int pos, const char *why) {
    enum { EXCERPT = 40 };
    int len = static_cast<int>(strlen(text));
    if (pos > len) pos = len;
    int n = len - pos > EXCERPT ? EXCERPT : len - pos;
    char near[EXCERPT + 1];
    for (int i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[pos + i]);
        near[i] = c < 0x20 ? ' ' : static_cast<char>(c);  // keep the log line one line
    }
    near[n] = '\0';
    dprintfx(D_ALWAYS | D_EXPR, "Expression syntax error at character %d: %s (near \"%s%s\")\n",
             pos + 1, why, near, len - pos > EXCERPT ? "..." : "");
}

// Operator-precedence parse of the right-hand side starting at the lexer's
// position, into out's tokens. Iterative, so nesting depth costs heap, not
// stack. Returns false (after logging) on a syntax error.
bool parse_rhs(Lexer &lex, const char *text, EXPR *out) {
    std::vector<Token> ops;  // operators and open parentheses
    // True at the start, after an operator and after "("; false after an operand or a closed
    // group. It decides whether "-" is a sign or a subtraction, and which tokens are errors.
    bool expect_operand = true;
    bool ok = false;
    for (;;) {
        Token t = lex.next();
        if (t.kind == TOK_BAD) {
            syntax_error(text, t.pos, lex.why());
            break;
        }
        // With no operand pending, the operators left on the stack are emitted from the top down.
        // An open parenthesis among them was never closed, and the error is reported at its own
        // position, not at the end of the text.
        if (t.kind == TOK_END) {
            if (expect_operand) {
                syntax_error(text, t.pos,
                             out->tokens.empty() && ops.empty() ? "empty expression"
                                                                : "expression ends too early");
                break;
            }
            bool balanced = true;
            while (!ops.empty()) {
                if (ops.back().kind == TOK_LPAREN) {
                    syntax_error(text, ops.back().pos, "unbalanced \"(\"");
                    balanced = false;
                    break;
                }
                out->tokens.push_back(new ELEM(ops.back().kind));
                ops.pop_back();
            }
            ok = balanced;
            break;
        }
        // Operands go straight to the output in source order; only operators and parentheses wait
        // on the stack. A refused operand has no owner yet, so it is deleted here.
        if (t.value != nullptr) {  // a name or a constant
            if (!expect_operand) {
                delete t.value;
                syntax_error(text, t.pos, "operand where an operator belongs");
                break;
            }
            out->tokens.push_back(t.value);
            expect_operand = false;
            continue;
        }
        if (t.kind == TOK_LBRACE) {
            if (!expect_operand) {
                syntax_error(text, t.pos, "set where an operator belongs");
                break;
            }
            // Until it is complete the set belongs to this block alone, so it is deleted below if
            // the closing brace is not reached. Members follow one another without separators, and
            // "{}" gives an empty set.
            ELEM *set = ELEM::make_set();
            bool closed = false;
            for (;;) {
                Token m = lex.next();
                if (m.kind == TOK_RBRACE) {
                    closed = true;
                    break;
                }
                // A sign is folded into the member's value, because a set holds finished constants
                // and not operators.
                bool negative = false;
                if (m.kind == EXPR_MINUS) {
                    negative = true;
                    m = lex.next();
                }
                // Truth values need their own test: both is_constant and is_number accept them. A
                // lexical error carries no value, so it lands here as well and reports the lexer's
                // own reason.
                if (m.value == nullptr || !is_constant(m.kind) ||
                    (negative && !m.value->is_number()) || m.kind == EXPR_BOOL) {
                    delete m.value;
                    syntax_error(text, m.pos,
                                 m.kind == TOK_BAD   ? lex.why()
                                 : m.kind == TOK_END ? "unterminated set"
                                                     : "a set holds only strings and numbers");
                    break;
                }
                if (negative) {
                    ELEM *v = m.value;
                    // 2147483648 was scanned as 64-bit, yet its negative fits 32 bits, so
                    // {-2147483648} is stored as an EXPR_INTEGER holding INT_MIN. The other
                    // negations cannot overflow, as scanned values are not negative.
                    if (v->type == EXPR_FLOAT)
                        v->f_val = -v->f_val;
                    else if (v->type == EXPR_INT64 &&
                             v->l_val == static_cast<int64_t>(INT_MAX) + 1) {
                        v->type = EXPR_INTEGER;
                        v->i_val = INT_MIN;
                    } else if (v->type == EXPR_INT64)
                        v->l_val = -v->l_val;
                    else
                        v->i_val = -v->i_val;
                }
                set->members.push_back(m.value);
            }
            if (!closed) {
                delete set;
                break;
            }
            out->tokens.push_back(set);
            expect_operand = false;
            continue;
        }
        if (t.kind == TOK_LPAREN) {
            if (!expect_operand) {
                syntax_error(text, t.pos, "\"(\" where an operator belongs");
                break;
            }
            ops.push_back(t);
            continue;
        }
        if (t.kind == TOK_RPAREN) {
            if (expect_operand) {
                syntax_error(text, t.pos, "\")\" where an operand belongs");
                break;
            }
            // Closing a group emits its operators back to the parenthesis that opened it. An empty
            // stack afterwards means there was none, as in "a) || (b".
            while (!ops.empty() && ops.back().kind != TOK_LPAREN) {
                out->tokens.push_back(new ELEM(ops.back().kind));
                ops.pop_back();
            }
            if (ops.empty()) {
                syntax_error(text, t.pos, "unbalanced \")\"");
                break;
            }
            ops.pop_back();
            // Follows the group's contents, so "(a + b) * c" becomes a b + EMPTY c *.
            // expect_operand stays false, since a closed group counts as an operand.
            out->tokens.push_back(new ELEM(EXPR_EMPTY));
            continue;
        }
        if (expect_operand) {
            if (t.kind == EXPR_NOT || t.kind == EXPR_MINUS) {
                t.kind = t.kind == EXPR_MINUS ? EXPR_UMINUS : EXPR_NOT;
                // Pushed without emitting anything first: in "a * -b" the "*" must wait until b
                // and its sign are out, giving a b UMINUS *.
                ops.push_back(t);  // prefix: binds its operand first
                continue;
            }
            syntax_error(text, t.pos,
                         t.kind == TOK_ASSIGN ? "\"=\" inside an expression (use \"==\")"
                                              : "operator where an operand belongs");
            break;
        }
        if (!is_binary(t.kind)) {
            syntax_error(text, t.pos,
                         t.kind == TOK_ASSIGN ? "\"=\" inside an expression (use \"==\")"
                                              : "unexpected token");
            break;
        }
        int p = precedence(t.kind);
        // Using >= makes equal operators group to the left: "a - b - c" gives a b - c -. With "a +
        // b * c" the waiting "+" binds more weakly and stays, giving a b c * +.
        while (!ops.empty() && ops.back().kind != TOK_LPAREN && precedence(ops.back().kind) >= p) {
            out->tokens.push_back(new ELEM(ops.back().kind));
            ops.pop_back();
        }
        ops.push_back(t);
        expect_operand = true;
    }
    return ok;
}

}  // namespace

namespace {

// Positions are ints; a text too long for them is refused whole.
bool scannable(const char *text) {
    if (text == nullptr) {
        dprintfx(D_ALWAYS | D_EXPR, "Expression syntax error: no text\n");
        return false;
    }
    // The limit also leaves room for the steps past a position, such as pos + 1, and lets
    // syntax_error hold the length in an int.
    if (strlen(text) >= static_cast<size_t>(INT_MAX) / 2) {
        dprintfx(D_ALWAYS | D_EXPR, "Expression syntax error: text too long\n");
        return false;
    }
    return true;
}

}  // namespace

// Takes the name and "=" from the lexer, then passes the same lexer on, so the right-hand side
// starts just after the "=". TRUE and FALSE cannot be statement names, as they arrive as
// EXPR_BOOL. The caller owns the result.
EXPR *scan(const char *text) {
    if (!scannable(text)) return nullptr;
    Lexer lex(text);
    Token t = lex.next();
    if (t.kind != EXPR_NAME) {
        delete t.value;
        syntax_error(text, t.pos,
                     t.kind == TOK_BAD   ? lex.why()
                     : t.kind == TOK_END ? "empty statement"
                                         : "a statement begins with a name");
        return nullptr;
    }
    EXPR *e = new EXPR;
    // The name is copied out first, because the token element is deleted on the next line.
    e->name = t.value->s_val;
    delete t.value;
    Token eq = lex.next();
    if (eq.kind != TOK_ASSIGN) {
        delete eq.value;
        syntax_error(text, eq.pos, "\"=\" expected after the statement's name");
        delete e;
        return nullptr;
    }
    if (!parse_rhs(lex, text, e)) {
        delete e;
        return nullptr;
    }
    return e;
}

// The name is stored as given, without being checked against the syntax for names. The text must
// parse to its end by itself, so "x) || (y" fails at the first ")".
EXPR *scan_rhs(const char *name, const char *text) {
    if (!scannable(text)) return nullptr;
    Lexer lex(text);
    EXPR *e = new EXPR;
    e->name = name ? name : "";
    if (!parse_rhs(lex, text, e)) {
        delete e;
        return nullptr;
    }
    return e;
}

// ---------------------------------------------------------------- format

namespace {

// Above every value precedence() returns, so an operand or a group is not wrapped in further
// parentheses.
enum { ATOM_PREC = 100 };

int node_precedence(const ELEM *t) {
    if (t->is_operator()) return precedence(t->type);
    return ATOM_PREC;  // operands and parenthesised groups
}

// EXPR_EMPTY counts as taking one operand, the group it closes, which is how the formatter finds
// what to put between the parentheses.
int operand_count(int kind) {
    if (kind == EXPR_NOT || kind == EXPR_UMINUS || kind == EXPR_EMPTY) return 1;
    if (is_binary(kind)) return 2;
    return 0;
}

}  // namespace

// Works in two passes: a replay that links each operator to its operands by index, then a walk
// that writes them in infix order. A list that does not reduce to exactly one value gives an empty
// string.
string FormatExpression2(const EXPR *e) {
    string out;
    if (e == nullptr || e->tokens.empty()) return out;
    int n = e->len();
    // The operands of each token, found by replaying the postfix order.
    std::vector<int> left(n, -1), right(n, -1);
    std::vector<int> stack;
    for (int i = 0; i < n; i++) {
        // For a b + EMPTY c * (indexes 0 to 5), "+" gets left 0 and right 1, EMPTY gets right 2,
        // and "*" gets left 3 and right 4. A single operand is kept in right.
        int k = operand_count(e->tokens[i]->type);
        if (static_cast<int>(stack.size()) < k) return out;  // not a well-formed token list
        if (k == 2) {
            right[i] = stack.back();
            stack.pop_back();
            left[i] = stack.back();
            stack.pop_back();
        } else if (k == 1) {
            right[i] = stack.back();
            stack.pop_back();
        }
        stack.push_back(i);
    }
    if (stack.size() != 1) return out;

    // In-order walk without recursion. A frame is a node and how far its
    // text has been written; paren asks for parentheses the source did not
    // have (only token lists not made by the scanner need them).
    struct Frame {
        int node;
        int step;
        bool paren;
    };
    std::vector<Frame> work;
    work.push_back({stack.back(), 0, false});
    while (!work.empty()) {
        // A push may move the vector's storage and leave f dangling, so each branch updates f.step
        // before it pushes and does not touch f afterwards.
        Frame &f = work.back();
        const ELEM *t = e->tokens[f.node];
        int k = operand_count(t->type);
        if (k == 0) {
            append_display(out, t);
            work.pop_back();
            continue;
        }
        int p = node_precedence(t);
        if (t->type == EXPR_EMPTY) {
            if (f.step == 0) {
                out += '(';
                f.step = 1;
                work.push_back({right[f.node], 0, false});
            } else {
                out += ')';
                work.pop_back();
            }
            continue;
        }
        if (k == 1) {
            if (f.step == 0) {
                if (f.paren) out += '(';
                out += operator_text(t->type);
                f.step = 1;
                int c = right[f.node];
                // Tokens a b + UMINUS, with no EMPTY, need the added parentheses to read "-(a +
                // b)"; without them the sign would bind to a alone.
                work.push_back({c, 0, node_precedence(e->tokens[c]) < p});
            } else {
                if (f.paren) out += ')';
                work.pop_back();
            }
            continue;
        }
        if (f.step == 0) {
            if (f.paren) out += '(';
            f.step = 1;
            int c = left[f.node];
            work.push_back({c, 0, node_precedence(e->tokens[c]) < p});
        } else if (f.step == 1) {
            out += ' ';
            out += operator_text(t->type);
            out += ' ';
            f.step = 2;
            int c = right[f.node];
            // The right side needs parentheses at equal precedence too, since operators group to
            // the left: a b c - - must read "a - (b - c)". On the left the test is strict, so a b
            // - c - reads "a - b - c".
            work.push_back({c, 0, node_precedence(e->tokens[c]) <= p});
        } else {
            if (f.paren) out += ')';
            work.pop_back();
        }
    }
    return out;
}
