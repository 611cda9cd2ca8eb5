// The expression language: each input line is a statement ("NAME = expr")
// or, when it is none, a right-hand side by itself. Every statement is
// shown in infix form and scanned again (which must succeed), kept in a
// statement context, and evaluated against a machine whose attributes the
// names may refer to.
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "coremz/config/Expr.h"
#include "coremz/config/ExprEval.h"

namespace {

Context *sample_machine() {
    static Context *m = [] {
        Context *c = new Context();
        c->addAttribute("LoadAvg", Element::allocate_float(1.5));
        c->addAttribute("Arch", Element::allocate_string("x86_64"));
        c->addAttribute("OpSys", Element::allocate_string("Linux"));
        c->addAttribute("Memory", Element::allocate_int(4096));
        c->addAttribute("Disk", Element::allocate_int64(6000000000LL));
        c->addAttribute("Feature", Element::allocate_array(std::vector<string>{"gpu", "ssd"}));
        c->get_ref("fuzz");
        return c;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_logging();
    Context *machine = sample_machine();
    CONTEXT *statements = create_context();
    std::vector<std::string> names;
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    int lines = 0;
    while (p < end && lines++ < 16) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        std::string line(p, nl ? nl : end);
        p = nl ? nl + 1 : end;
        EXPR *e = scan(line.c_str());
        if (e == nullptr) e = scan_rhs("FUZZ", line.c_str());
        if (e == nullptr) continue;
        string shown = FormatExpression2(e);
        if (e->len() > 0) {
            std::string again = std::string(e->name.data()) + " = " + shown.data();
            EXPR *back = scan(again.c_str());
            // The infix form reads back as the same statement.
            if (back == nullptr || back->len() != e->len()) __builtin_trap();
            free_expr(back);
        }
        ELEM *v = evaluate_elem(e, machine);
        string vt = parse_display_elem(v);
        free_elem(v);
        int b = 0, i = 0;
        double f = 0;
        evaluate_bool(e, &b, machine);
        evaluate_int(e, &i, machine);
        evaluate_float(e, &f, machine);
        names.push_back(e->name.data());
        store_stmt_c(e, statements);
    }
    for (const std::string &n : names) {
        int err = 0;
        ELEM *v = eval_c(n.c_str(), statements, machine, nullptr, &err);
        if (v) free_elem(v);
    }
    free_context(statements);
    return 0;
}
