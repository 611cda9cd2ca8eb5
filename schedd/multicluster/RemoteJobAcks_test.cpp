// The acknowledgements of a remote job with and without the inbound
// schedd's texts, between schedds that speak them and schedds that do not:
// the two ends of a socket pair, each record read where the other wrote it.
#include <gtest/gtest.h>

#include <string>

#include "coremz/runtime/FileDesc.h"
#include "coremz/wire/MzStream.h"
#include "schedd/multicluster/RemoteJobAcks.h"

namespace {

struct Pair {
    Pair() {
        FileDesc *x = nullptr, *y = nullptr;
        EXPECT_EQ(0, FileDesc::socketpair(x, y));
        x->setTimeout(10000);
        y->setTimeout(10000);
        a = new MzStream(x);
        b = new MzStream(y);
    }
    ~Pair() {
        delete a;
        delete b;
    }
    // One more record after the acknowledgement: reading it shows that the
    // acknowledgement's record was read whole and no further.
    void mark(int v) {
        a->encode();
        a->route(v);
        a->endofrecord(1);
    }
    int readMark() {
        b->decode();
        int v = -1;
        return b->skiprecord() && b->route(v) ? v : -1;
    }
    MzStream *a, *b;
};

TEST(RemoteJobAcksTest, TheFirstAcknowledgementSaysWhetherTheTextsFollow) {
    const struct {
        const char *what;
        bool asked;      // the sending schedd asked for the texts
        int written;     // what the inbound schedd wrote
        bool withTexts;  // it wrote the text after it
        int value;       // what the sending schedd takes it for
        bool texts;
        const char *text;
    } rows[] = {
        {"a schedd that speaks them, asked, refuses", true, 5 | RemoteJobAcks::TEXTS, true, 5, true,
         "mzsubmit: 2539-845 not from home\n"},
        {"a schedd that speaks them, asked, accepts", true, 1 | RemoteJobAcks::TEXTS, true, 1, true,
         ""},
        {"an older schedd, asked, answers without them", true, 5, false, 5, false, ""},
        {"a schedd not asked answers as before", false, 1, false, 1, false, ""},
        {"the mark to a question not asked is no acceptance", false, 1 | RemoteJobAcks::TEXTS,
         false, 1 | RemoteJobAcks::TEXTS, false, ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        Pair p;
        ASSERT_TRUE(
            RemoteJobAcks::write(*p.a, r.written, r.withTexts, string(r.withTexts ? r.text : "")));
        p.mark(77);
        int value = 1;
        bool texts = true;
        string text("left over");
        ASSERT_TRUE(RemoteJobAcks::readFirst(*p.b, r.asked, value, texts, text));
        EXPECT_EQ(r.value, value);
        EXPECT_EQ(r.texts, texts);
        EXPECT_STREQ(r.text, text.data());
        EXPECT_EQ(77, p.readMark());
    }
}

TEST(RemoteJobAcksTest, LaterAcknowledgementsCarryTheirTextsOnlyWhenAgreed) {
    {
        SCOPED_TRACE("agreed: the proxy's output, then the last word");
        Pair p;
        string proxy("reading the job\n"), last("Job h.1 has been submitted to cluster \"B\"\n");
        ASSERT_TRUE(RemoteJobAcks::write(*p.a, 0, true, proxy, &last));
        p.mark(78);
        int value = -1;
        string t, l;
        ASSERT_TRUE(RemoteJobAcks::read(*p.b, true, value, t, &l));
        EXPECT_EQ(0, value);
        EXPECT_STREQ(proxy.data(), t.data());
        EXPECT_STREQ(last.data(), l.data());
        EXPECT_EQ(78, p.readMark());
    }
    {
        SCOPED_TRACE("not agreed: the int alone both ways");
        Pair p;
        string ignored("not sent");
        ASSERT_TRUE(RemoteJobAcks::write(*p.a, 1, false, ignored, &ignored));
        p.mark(79);
        int value = -1;
        string t("x"), l("y");
        ASSERT_TRUE(RemoteJobAcks::read(*p.b, false, value, t, &l));
        EXPECT_EQ(1, value);
        EXPECT_TRUE(t.empty());
        EXPECT_TRUE(l.empty());
        EXPECT_EQ(79, p.readMark());
    }
    {
        SCOPED_TRACE("a peer gone before its text: a failed read");
        Pair p;
        p.a->encode();
        int v = 0;
        p.a->route(v);
        p.a->endofrecord(1);
        delete p.a;
        p.a = nullptr;
        int value = -1;
        string t;
        EXPECT_FALSE(RemoteJobAcks::read(*p.b, true, value, t));
        EXPECT_EQ(-1, value);
    }
}

TEST(RemoteJobAcksTest, ATextFromAnotherClusterIsShownWithoutControlsAndCut) {
    EXPECT_STREQ("a b\tc\n", RemoteJobAcks::shown(string("a\033b\tc\n")).data());
    EXPECT_STREQ("x y", RemoteJobAcks::shown(string("x\ry")).data());
    std::string big(RemoteJobAcks::MAX_TEXT + 100, 'z');
    EXPECT_EQ(int(RemoteJobAcks::MAX_TEXT),
              RemoteJobAcks::shown(string(big.data(), int(big.size()))).length());
}

}  // namespace
