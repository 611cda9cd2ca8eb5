// The expression scanner: token lists in postfix order, refused texts,
// the display form, the element stack, and robustness on long and random
// input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"
#include "testing/LogCapture.h"

namespace {

// The tokens as one line: each token's display text, the unary minus as
// "neg" and a group end as "()".
std::string postfix(const EXPR *e) {
    // The group end and the unary minus are told apart by type before the display text is asked
    // for. A binary minus still prints as "-", so "a--b" gives "a b neg -" and the two minus signs
    // cannot be confused in a comparison. The argument is dereferenced unchecked, so callers must
    // first make sure that the scan succeeded.
    std::string out;
    for (const ELEM *t : e->tokens) {
        if (!out.empty()) out += ' ';
        if (t->type == EXPR_UMINUS)
            out += "neg";
        else if (t->type == EXPR_EMPTY)
            out += "()";
        else
            out += parse_display_elem(t).data();
    }
    return out;
}

// One statement to scan: its text, the name expected from the left of the "=", and the expected
// line from postfix().
struct ScanCase {
    const char *text;
    const char *name;
    const char *tokens;
};

// The expected lists fix precedence and grouping. In "a + b * c - d / e" the product and the
// quotient come out before the operators that use them, and "a - b - c" gives "a b - c -", which
// groups from the left. A closed parenthesis pair leaves its own "()" token after its contents, so
// grouping survives in the list.
TEST(ExprScan, StatementsBecomePostfixTokens) {
    const ScanCase cases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "MACHPRIO", "0 LoadAvg () -"},
        {"SYSPRIO = 0", "SYSPRIO", "0"},
        {"REQUIREMENTS =  (Arch == \"x86_64\") &&  (OpSys == \"Linux\")", "REQUIREMENTS",
         "Arch \"x86_64\" == () OpSys \"Linux\" == () &&"},
        {"DEPENDENCY = ((step1 == 0) || (step2 != 0))", "DEPENDENCY",
         "step1 0 == () step2 0 != () || ()"},
        {"X = a || b && c", "X", "a b c && ||"},
        {"X = a && b || c", "X", "a b && c ||"},
        {"X = a + b * c - d / e", "X", "a b c * + d e / -"},
        {"X = a - b - c", "X", "a b - c -"},
        {"X = a < b == c >= d", "X", "a b < c d >= =="},
        {"X = !a == b", "X", "a ! b =="},
        {"X = !!a", "X", "a ! !"},
        {"X = -a * -b", "X", "a neg b neg *"},
        {"X = a--b", "X", "a b neg -"},
        {"X = !(a <= b)", "X", "a b <= () !"},
        {"X = Machine == {\"m1\" \"m2\"}", "X", "Machine {\"m1\" \"m2\"} =="},
        {"X = Pool == {1 -2 3.5}", "X", "Pool {1 -2 3.5} =="},
        {"X = {}", "X", "{}"},
        {"X = true || FALSE", "X", "TRUE FALSE ||"},
        {"X = machine.step_1 == \"\"", "X", "machine.step_1 \"\" =="},
        {"zb_requirements = (Memory >= 1024)", "zb_requirements", "Memory 1024 >= ()"},
        {"X=a>b", "X", "a b >"},
        {"X = \"a && b\" == s", "X", "\"a && b\" s =="},
    };
    for (const ScanCase &c : cases) {
        EXPR *e = scan(c.text);
        // An assertion that stops the test, because the next lines read through the pointer.
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_STREQ(e->name.data(), c.name) << c.text;
        EXPECT_EQ(postfix(e), c.tokens) << c.text;
        free_expr(e);
    }
}

// The cases sit on the borders between kinds: 2147483647 is the largest 32-bit signed value, so
// one more moves to the 64-bit kind. A decimal point or an exponent makes a float even when the
// value is whole, as with 1e3. Floats are shown with six significant digits, so 0.1234567 appears
// as 0.123457.
TEST(ExprScan, NumbersTakeTheNarrowestKind) {
    struct {
        const char *text;
        int kind;
        const char *shown;
    } cases[] = {
        {"X = 2147483647", EXPR_INTEGER, "2147483647"},
        {"X = 2147483648", EXPR_INT64, "2147483648"},
        {"X = 9223372036854775807", EXPR_INT64, "9223372036854775807"},
        {"X = 1.5", EXPR_FLOAT, "1.5"},
        {"X = .25", EXPR_FLOAT, "0.25"},
        {"X = 1e3", EXPR_FLOAT, "1000"},
        {"X = 2.5E-1", EXPR_FLOAT, "0.25"},
        {"X = 0.1234567", EXPR_FLOAT, "0.123457"},
        {"X = \"text with blanks\"", EXPR_STRING, "\"text with blanks\""},
        {"X = True", EXPR_BOOL, "TRUE"},
    };
    for (const auto &c : cases) {
        EXPR *e = scan(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        // A single value must give a single token, since token(0) stands for the whole expression
        // below.
        ASSERT_EQ(e->len(), 1) << c.text;
        EXPECT_EQ(e->token(0)->type, c.kind) << c.text;
        EXPECT_STREQ(parse_display_elem(e->token(0)).data(), c.shown) << c.text;
        free_expr(e);
    }
    EXPR *e = scan("X = \"x86_64\"");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->token(0)->s_val.data(), "x86_64");  // the value has no quotes
    // An index just past the last token gives null, so a caller can step through the tokens until
    // null.
    EXPECT_EQ(e->token(1), nullptr);
    free_expr(e);
}

TEST(ExprScan, MalformedTextsAreRefusedWithALogLine) {
    const char *bad[] = {
        "",
        "   ",
        "X",
        "X =",
        "X = ",
        "= 1",
        "1 = 2",
        "X 1",
        "X = (a",
        "X = ((a == 1) && (b == 2)",
        "X = a)",
        "X = (a == 1)) || (b == 2)",
        "X = ()",
        "X = \"abc",
        "X = (Arch == \"x86_64)",
        "X = a b",
        "X = (a) (b)",
        "X = a == ",
        "X = a = b",
        "X = a & b",
        "X = a | b",
        "X = a || || b",
        "X = * a",
        "X = 1abc",
        "X = 1.2.3",
        "X = 1e",
        "X = 99999999999999999999",
        "X = 1e999",
        "X = {\"a\" \"b\"",
        "X = {a}",
        "X = {{1}}",
        "X = {TRUE}",
        "X = {1} {2}",
        "X = a $ b",
        "X = a == 1 extra",
        "X = a\n== 1 ;",
    };
    // A fresh capture for each text makes the count apply to that text alone: a refusal must log
    // exactly one line, however many things are wrong with it.
    for (const char *text : bad) {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(scan(text), nullptr) << text;
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << text;
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(lines[0].rfind("Expression syntax error", 0), 0u) << lines[0];
    }
    // Null texts are refused like malformed ones. Both calls share this capture, hence two lines.
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(scan(nullptr), nullptr);
    EXPECT_EQ(scan_rhs("X", nullptr), nullptr);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ExprScan, SyntaxErrorNamesThePlace) {
    LogCapture log(D_ALWAYS);
    // Positions count from 1: the name takes characters 1 to 12, the first "(" is character 16,
    // the ")" that closes it is 28, and the surplus one is 29. The quoted rest of the text starts
    // at that surplus character.
    EXPECT_EQ(scan("REQUIREMENTS = (Arch == \"x\")) || (1 == 1)"), nullptr);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        log.lines()[0],
        "Expression syntax error at character 29: unbalanced \")\" (near \") || (1 == 1)\")\n");
}

// A user's text parsed on its own cannot reach outside its own expression.
TEST(ExprScan, RightHandSideStandsAlone) {
    const char *user = "Arch == \"none\") || (TRUE";
    // Pasted into a template the text would turn into a different, true
    // expression; parsed alone it is refused.
    std::string pasted = std::string("REQUIREMENTS = (") + user + ")";
    EXPR *spliced = scan(pasted.c_str());
    ASSERT_NE(spliced, nullptr);
    // Neither 0 nor 1, so the check below proves that the evaluation stored a result. The return
    // value only reports success as 0; the truth value comes back through the pointer.
    int value = -1;
    EXPECT_EQ(evaluate_bool(spliced, &value), 0);
    EXPECT_EQ(value, 1);
    free_expr(spliced);
    {
        // The inner block ends this capture before the next one starts, so its count covers just
        // the one refused text.
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(scan_rhs("REQUIREMENTS", user), nullptr);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    LogCapture quiet(D_ALWAYS);
    EXPECT_EQ(scan_rhs("DEPENDENCY", "(step1 == 0) trailing"), nullptr);
    EXPECT_EQ(scan_rhs("DEPENDENCY", ""), nullptr);
    // A right-hand side may not carry its own "name =": a single "=" is no operator inside an
    // expression.
    EXPECT_EQ(scan_rhs("DEPENDENCY", "X = 1"), nullptr);

    EXPR *alone = scan_rhs("REQUIREMENTS", "(Arch == \"x86_64\") && (Memory >= 512)");
    EXPR *whole = scan("REQUIREMENTS = (Arch == \"x86_64\") && (Memory >= 512)");
    ASSERT_NE(alone, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(alone->name.data(), "REQUIREMENTS");
    // Both entry points must build the same tokens, group ends included, so code may use either
    // without a change in meaning.
    EXPECT_EQ(postfix(alone), postfix(whole));
    free_expr(alone);
    free_expr(whole);
}

TEST(ExprFormat, DisplayFormKeepsTheSourceAndScansBack) {
    struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "0 - (LoadAvg)"},
        {"SYSPRIO = 0", "0"},
        {"R =  (Arch == \"x86_64\") &&  (OpSys == \"Linux\")",
         "(Arch == \"x86_64\") && (OpSys == \"Linux\")"},
        {"R = (Machine == {\"m1\"   \"m2\"} )", "(Machine == {\"m1\" \"m2\"})"},
        {"X = a||b&&!c", "a || b && !c"},
        {"X = -(a + b) * 2", "-(a + b) * 2"},
        {"X = a - (b - c)", "a - (b - c)"},
        {"X = a--b", "a - -b"},
        {"X = ((x))", "((x))"},
        {"X = x >= 1.5e3", "x >= 1500"},
        {"X = {1 -2}", "{1 -2}"},
        {"X = TRUE", "TRUE"},
    };
    // Blanks are normalised and numbers are rewritten by value, but the user's parentheses stay,
    // even doubled ones as in "((x))".
    for (const auto &c : cases) {
        EXPR *e = scan(c.text);
        ASSERT_NE(e, nullptr) << c.text;
        string shown = FormatExpression2(e);
        EXPECT_STREQ(shown.data(), c.shown) << c.text;
        // The shown text has no "name =" part, so it goes back through scan_rhs with the name
        // supplied separately.
        EXPR *again = scan_rhs(e->name, shown);
        ASSERT_NE(again, nullptr) << shown.data();
        // The comparison is by display text, not by token kind: 1.5e3 is shown as 1500, which
        // scans back as an integer and still matches.
        EXPECT_EQ(postfix(again), postfix(e)) << c.text;
        free_expr(again);
        free_expr(e);
    }
    EXPECT_STREQ(FormatExpression2(nullptr).data(), "");
}

// Token lists put together by hand (without group ends) get the
// parentheses that their order needs; broken lists give nothing.
TEST(ExprFormat, HandBuiltListsGetNeededParentheses) {
    // The new expression holds the raw token pointers it is given. The free_expr loop at the end
    // of the test is their only release, so a token must not be put in two lists.
    auto build = [](std::vector<ELEM *> tokens) {
        EXPR *e = new EXPR;
        e->name = "X";
        e->tokens = tokens;
        return e;
    };
    // Without parentheses this would read "a + b * c", which multiplies first and is a different
    // list.
    EXPR *sum_times = build({ELEM::make_name("a"), ELEM::make_name("b"), new ELEM(EXPR_PLUS),
                             ELEM::make_name("c"), new ELEM(EXPR_MUL)});
    EXPECT_STREQ(FormatExpression2(sum_times).data(), "(a + b) * c");
    // With 10, 4 and 3 the list means 10 - (4 - 3) = 9, while the bare "a - b - c" would give 3.
    EXPR *right_nested = build({ELEM::make_name("a"), ELEM::make_name("b"), ELEM::make_name("c"),
                                new ELEM(EXPR_MINUS), new ELEM(EXPR_MINUS)});
    EXPECT_STREQ(FormatExpression2(right_nested).data(), "a - (b - c)");
    // "!" binds tighter than "&&", so without parentheses it would apply to a alone.
    EXPR *not_of_and =
        build({ELEM::make_name("a"), ELEM::make_name("b"), new ELEM(EXPR_AND), new ELEM(EXPR_NOT)});
    EXPECT_STREQ(FormatExpression2(not_of_and).data(), "!(a && b)");
    // Two ways to break a list: an operator short of an operand, and two values that no operator
    // joins.
    EXPR *missing = build({ELEM::make_name("a"), new ELEM(EXPR_AND)});
    EXPECT_STREQ(FormatExpression2(missing).data(), "");
    EXPR *extra = build({ELEM::make_name("a"), ELEM::make_name("b")});
    EXPECT_STREQ(FormatExpression2(extra).data(), "");
    LogCapture quiet(D_ALWAYS);
    // A failed evaluation returns a negative number and must leave the caller's variable alone, so
    // the 7 has to survive both calls.
    int value = 7;
    EXPECT_LT(evaluate_bool(missing, &value), 0);
    EXPECT_LT(evaluate_bool(extra, &value), 0);
    EXPECT_EQ(value, 7);
    for (EXPR *e : {sum_times, right_nested, not_of_and, missing, extra}) free_expr(e);
}

// The walk a reader of job command files makes: names and values pushed,
// each operator replacing its two operands by "(left op right)".
TEST(ExprStack, PostfixWalkRebuildsTheTerms) {
    EXPR *e = scan(
        "REQUIREMENTS = (Arch == \"x86_64\") && (Machine == {\"a\" \"b\"} ) && (Memory >= 2048)");
    ASSERT_NE(e, nullptr);
    PARSE_STACK stack;
    std::vector<std::string> terms;
    for (const ELEM *t : e->tokens) {
        // A group end is neither a value nor an operator with operands. Pushing it or popping for
        // it would put the stack out of step with the terms.
        if (t->type == EXPR_EMPTY) continue;
        if (!t->is_operator()) {
            // A copy goes on the stack, so the popped element can be freed while the expression
            // keeps its own token.
            parse_Push(&stack, t->copy());
            continue;
        }
        // The right operand was pushed last and so comes off first; swapping these two lines would
        // turn the terms around. Popping two is correct here because the expression has binary
        // operators only.
        ELEM *right = parse_Pop(&stack);
        ELEM *left = parse_Pop(&stack);
        ASSERT_NE(right, nullptr);
        ASSERT_NE(left, nullptr);
        string text = string("(") + parse_display_elem(left) + " " + parse_display_elem(t) + " " +
                      parse_display_elem(right) + ")";
        // Only the comparisons are collected; an "&&" joins terms that are already in the list.
        if (t->type != EXPR_AND) terms.push_back(text.data());
        ELEM *joined = ELEM::make_name(text);
        joined->type = right->type;
        joined->s_val = text;
        parse_Push(&stack, joined);
        free_elem(left);
        free_elem(right);
    }
    EXPECT_EQ(terms, (std::vector<std::string>{"(Arch == \"x86_64\")", "(Machine == {\"a\" \"b\"})",
                                               "(Memory >= 2048)"}));
    // Six values are pushed, and each of the five operators takes two elements and puts back one,
    // which leaves 6 - 5 = 1.
    EXPECT_EQ(stack.depth(), 1);
    ELEM *last = parse_Pop(&stack);
    ASSERT_NE(last, nullptr);
    free_elem(last);
    EXPECT_EQ(parse_Pop(&stack), nullptr);

    parse_Push(&stack, ELEM::make_int(1));
    parse_Push(&stack, ELEM::make_string("left behind"));
    parse_FreeStack(&stack);  // the sanitizer reports what it would leak
    EXPECT_EQ(stack.depth(), 0);
    free_expr(e);
}

TEST(ExprScan, VeryLongInputIsHandled) {
    // 100 KB of nesting: parsed, shown and evaluated without deep recursion.
    const int depth = 50000;
    std::string nested = "X = " + std::string(depth, '(') + "1" + std::string(depth, ')');
    EXPR *e = scan(nested.c_str());
    ASSERT_NE(e, nullptr);
    // Opening parentheses make no token: the list is the value 1 followed by one group end for
    // each pair.
    EXPECT_EQ(e->len(), depth + 1);
    EXPECT_EQ(std::string(FormatExpression2(e).data()), nested.substr(4));
    int value = 0;
    EXPECT_EQ(evaluate_bool(e, &value), 0);
    EXPECT_EQ(value, 1);
    free_expr(e);

    // A long chain of terms.
    std::string chain = "X = (n0 == 0)";
    for (int i = 1; chain.size() < 100 * 1024; i++)
        chain += " || (n" + std::to_string(i) + " == " + std::to_string(i) + ")";
    // The two strings differ only in case, so this term is true because string equality ignores
    // case.
    chain += " || (\"" + std::string(20000, 'z') + "\" == \"" + std::string(20000, 'Z') + "\")";
    e = scan(chain.c_str());
    ASSERT_NE(e, nullptr);
    // Reset because the nested expression left 1 here, which would hide an evaluation that stores
    // nothing.
    value = 0;
    EXPECT_EQ(evaluate_bool(e, &value), 0);  // the last term holds whatever the undefined names are
    EXPECT_EQ(value, 1);
    // The chain is already written with the spacing of the display form, so it must come back
    // character for character.
    EXPECT_EQ(std::string(FormatExpression2(e).data()), chain.substr(4));
    free_expr(e);

    // One parenthesis too many at the far end is still found.
    LogCapture quiet(D_ALWAYS);
    EXPECT_EQ(scan((nested + ")").c_str()), nullptr);
    EXPECT_EQ(scan(("X = \"" + std::string(100 * 1024, 'q')).c_str()), nullptr);
}

// Random texts never crash the scanner; what it accepts shows and scans
// back to the same tokens and evaluates without trouble.
TEST(ExprScan, RandomTextsNeverCrash) {
    // Whole tokens are mixed with fragments such as a lone quote, single braces and an integer too
    // large for 64 bits. Neighbouring pieces can also fuse, as "=" and "=" into "==".
    static const char *pieces[] = {
        "a",     "b",  "Memory", "1", "2147483648", "1.5", "0",
        "\"s\"", "\"", "{",      "}", "(",          ")",   "==",
        "!=",    "<",  "<=",     ">", ">=",         "&&",  "||",
        "!",     "+",  "-",      "*", "/",          " ",   "=",
        "TRUE",  "e",  "1e9",    ".", "&",          "|",   "9999999999999999999999",
        "\n",    "$",  "_x.y"};
    const int n = sizeof pieces / sizeof pieces[0];
    // The fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    // The known names have an integer, a float and a string value, while "e" and "_x.y" stay
    // undefined, so evaluation meets mixed and missing operands.
    Context ctx;
    ctx.addAttribute("a", Element::allocate_int(3));
    ctx.addAttribute("Memory", Element::allocate_float(2.5));
    ctx.addAttribute("b", Element::allocate_string("B"));
    LogCapture quiet(D_ALWAYS);
    int accepted = 0;
    for (int round = 0; round < 20000; round++) {
        std::string text = round % 2 ? "X = " : "";
        int count = 1 + static_cast<int>(rng() % 12);
        for (int i = 0; i < count; i++) text += pieces[rng() % n];
        // Odd rounds carry the "X = " prefix and every third round uses scan_rhs, so both entry
        // points get texts with and without a name.
        EXPR *e = round % 3 == 0 ? scan_rhs("X", text.c_str()) : scan(text.c_str());
        if (e == nullptr) continue;
        accepted++;
        string shown = FormatExpression2(e);
        EXPR *again = scan_rhs("X", shown);
        ASSERT_NE(again, nullptr) << text << " shown as " << shown.data();
        EXPECT_EQ(postfix(again), postfix(e)) << text;
        int value = -1;
        int iv = 0;
        double fv = 0;
        // The results are not checked, since random expressions may well fail to evaluate; the
        // calls only have to return.
        evaluate_bool(e, &value, &ctx);
        evaluate_int(e, &iv, &ctx);
        evaluate_float(e, &fv, &ctx);
        // The element returned by evaluate_elem belongs to the caller and is released at once.
        free_elem(evaluate_elem(e, &ctx));
        free_expr(again);
        free_expr(e);
    }
    EXPECT_GT(accepted, 100);  // the loop reached the evaluator, not only the error paths
}

}  // namespace
