/*
 * Checks that a reference held by a RefHolder is given back exactly once, however its scope ends
 * or the reference is passed on. Counted stands in for a counted object and logs its calls, so the
 * tests compare order and labels as well as the balance. Probe derives from Context and raises a
 * flag in its destructor, which shows the moment the object is really freed.
 */
#include "coremz/runtime/RefHolder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "coremz/wire/Context.h"

namespace {

// Records each get_ref and rel_ref with its label.
struct Counted {
    int count = 0;
    std::vector<std::string> calls;
    int get_ref(const char *label) {
        calls.push_back(std::string("get ") + label);
        return ++count;
    }
    // Only counts and never deletes, so a test can keep a Counted on the stack and inspect it
    // after the last release.
    int rel_ref(const char *label) {
        calls.push_back(std::string("rel ") + label);
        return --count;
    }
};

enum Exit { END_OF_SCOPE, EARLY_RETURN, EXCEPTION, RELEASED_EARLY };

int hold_and_leave(Counted &c, Exit exit) {
    RefHolder<Counted> ref(&c, "holder");
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(ref.get(), &c);
    if (exit == EARLY_RETURN) return 1;
    if (exit == EXCEPTION) throw std::runtime_error("out");
    if (exit == RELEASED_EARLY) {
        ref.release();
        EXPECT_FALSE(ref);
        ref.release();  // nothing more
        return 2;
    }
    return 0;
}

TEST(RefHolder, GivesTheReferenceBackOnEveryWayOut) {
    for (Exit exit : {END_OF_SCOPE, EARLY_RETURN, EXCEPTION, RELEASED_EARLY}) {
        Counted c;
        if (exit == EXCEPTION)
            EXPECT_THROW(hold_and_leave(c, exit), std::runtime_error);
        else
            hold_and_leave(c, exit);
        EXPECT_EQ(c.count, 0) << "exit " << exit;
        // The whole call list is compared because a balanced count alone would also accept a
        // second get and rel pair.
        EXPECT_EQ(c.calls, (std::vector<std::string>{"get holder", "rel holder"}))
            << "exit " << exit;
    }
}

TEST(RefHolder, MoveAdoptAndDetachHandTheOneReferenceOn) {
    Counted c;
    {
        RefHolder<Counted> a(&c, "a");
        RefHolder<Counted> b(std::move(a));
        // Reading a after the move is intended: the move constructor leaves it null, so its
        // destructor releases nothing.
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), &c);
        RefHolder<Counted> d;
        d = std::move(b);
        EXPECT_EQ(c.count, 1) << "moving takes no new reference";
    }
    EXPECT_EQ(c.count, 0);
    // The label travels with the reference: after two moves it is d that releases, still under
    // "a".
    EXPECT_EQ(c.calls, (std::vector<std::string>{"get a", "rel a"}));

    // Moving onto a holder that has a reference gives that one back first.
    Counted other;
    {
        RefHolder<Counted> a(&c, "a");
        RefHolder<Counted> o(&other, "o");
        o = std::move(a);
        EXPECT_EQ(other.count, 0);
        EXPECT_EQ(c.count, 1);
    }
    EXPECT_EQ(c.count, 0);

    // A reference handed out by a lookup is taken over, not taken again.
    c.calls.clear();
    c.get_ref("lookup");
    { RefHolder<Counted> adopted = RefHolder<Counted>::adopt(&c, "lookup"); }
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.calls, (std::vector<std::string>{"get lookup", "rel lookup"}));

    // Detached, the reference is the caller's.
    Counted *kept;
    {
        RefHolder<Counted> r(&c, "kept");
        kept = r.detach();
    }
    EXPECT_EQ(kept, &c);
    EXPECT_EQ(c.count, 1);
    // The destructor of r released nothing, so this call balances the count by hand.
    kept->rel_ref("kept");

    RefHolder<Counted> none(nullptr, "none");
    EXPECT_FALSE(none);
}

// A real counted object: the last reference frees it.
class Probe : public Context {
  public:
    explicit Probe(bool *gone) : _gone(gone) {}
    ~Probe() override { *_gone = true; }

  private:
    bool *_gone;
};

TEST(RefHolder, TheLastReferenceOfAContextFreesItOnTheWayOut) {
    bool gone = false;
    Probe *p = new Probe(&gone);
    RefHolder<Probe> owner(p, "owner");
    try {
        // The Probe pointer converts to its Context base; owner's reference and this one make two.
        RefHolder<Context> user(p, "user");
        EXPECT_EQ(p->display_ref(), 2);
        throw std::runtime_error("out");
    } catch (const std::runtime_error &) {
    }
    // Unwinding destroyed user before the handler ran, and owner's reference keeps p valid for the
    // next check. After owner.release() only the flag may be read.
    EXPECT_FALSE(gone);
    EXPECT_EQ(p->display_ref(), 1);
    owner.release();
    EXPECT_TRUE(gone);
}

}  // namespace
