/*
 * Checks the wire form of remote requests and answers by writing them into a memory stream and
 * reading them back into fresh objects. The stream is used in a fixed order: encode, route the
 * fields, end the record, then decode, skip to the record and route again. Broken records are put
 * together field by field, because route() would write whole ones, so they have to follow its
 * field order. A number written behind the data shows whether the reader stopped at the right
 * place.
 */
#include "coremz/model/RemoteCmdParms.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "coremz/model/CkptParms.h"
#include "coremz/wire/JobControlParms.h"
#include "coremz/wire/MzModifyParms.h"
#include "coremz/wire/QueryParms.h"

namespace {

// Leaves socket_port, query_command and request_id at 0, since the route text does not use them;
// tests that need them set them afterwards.
RemoteCmdParms block(const char *target) {
    RemoteCmdParms r;
    r.orig_host = "a1.example";
    r.issuing_cluster = "A";
    r.issuing_schedd = "gwa.example";
    r.remote_cluster = "B";
    r.serving_schedd = "gwb.example";
    r.target_host = target;
    return r;
}

TEST(RemoteRouteText, ThreePartsWithoutTargetHostAndFourWithOne) {
    struct Case {
        const char *target, *text;
    } cases[] = {
        {"", "[a1.example]->[A:gwa.example]->[B:gwb.example]"},
        {"b7.example", "[a1.example]->[A:gwa.example]->[B:gwb.example]->[b7.example]"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.text, remoteRouteText(block(c.target)).data());
    // Fields not yet stamped stay empty between their marks.
    RemoteCmdParms fresh;
    // Only the host is set, so the clusters and schedds print as nothing while the brackets and
    // colons remain.
    fresh.orig_host = "h";
    EXPECT_STREQ("[h]->[:]->[:]", remoteRouteText(fresh).data());
}

// Writes req into a memory stream and reads it back into a new request.
std::unique_ptr<RemoteCmdRequest> round_trip(RemoteCmdRequest &req, bool *ok) {
    MzStream s;
    s.encode();
    // The record has to be ended before the stream is turned round, or there is no complete record
    // to read.
    bool wrote = req.route(s) && s.endofrecord(1);
    s.decode();
    // Steps to the start of the record; the first field is read after this.
    s.skiprecord();
    std::unique_ptr<RemoteCmdRequest> back(new RemoteCmdRequest());
    *ok = wrote && back->route(s);
    return back;
}

// Guards the three switches on the kind as a group: a kind that makeParms() lacks fails at once,
// and one it maps to a class with another layout should fail in the round trip.
TEST(RemoteCmdRequest, EveryKindTravelsWithItsBlockAndParameters) {
    for (int kind : {RemoteCmdRequest::CANCEL, RemoteCmdRequest::HOLD, RemoteCmdRequest::PRIO,
                     RemoteCmdRequest::QUERY, RemoteCmdRequest::CKPT, RemoteCmdRequest::MODIFY}) {
        SCOPED_TRACE(RemoteCmdRequest::kindName(kind));
        CmdParms *p = RemoteCmdRequest::makeParms(kind);
        ASSERT_NE(nullptr, p);
        p->user_name = "ann";
        // req owns p from here and deletes it at the end of each pass, so the test must not.
        RemoteCmdRequest req(kind, p);
        req.user_id = 1234;
        req.remote = block("t.example");
        req.remote.socket_port = 40123;
        req.remote.query_command = 32;
        // The last field of the block on the wire. If a field before it were lost or swapped, this
        // number or the parameters after it would come out wrong.
        req.remote.request_id = 77;
        bool ok = false;
        std::unique_ptr<RemoteCmdRequest> back = round_trip(req, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(kind, back->sub_type);
        EXPECT_EQ(1234, back->user_id);
        ASSERT_NE(nullptr, back->parms());
        EXPECT_STREQ("ann", back->parms()->user_name.data());
        EXPECT_EQ(remoteRouteText(req.remote), remoteRouteText(back->remote));
        EXPECT_EQ(40123, back->remote.socket_port);
        EXPECT_EQ(32, back->remote.query_command);
        EXPECT_EQ(77, back->remote.request_id);
    }
}

// Goes past the common fields into a block of one kind, with two lists of different lengths so
// that a mix-up between them shows.
TEST(RemoteCmdRequest, TheListsOfAHoldComeBackInOrder) {
    MzHoldParms *p = new MzHoldParms();
    p->hold_type = MZ_HOLD_RELEASE;
    p->users.insert(string("ann"));
    p->users.insert(string("bob"));
    p->steps.insert(string("b1.5.0"));
    RemoteCmdRequest req(RemoteCmdRequest::HOLD, p);
    bool ok = false;
    std::unique_ptr<RemoteCmdRequest> back = round_trip(req, &ok);
    ASSERT_TRUE(ok);
    // The static type is only CmdParms. The cast succeeds only if decoding built the class that
    // belongs to the kind HOLD.
    MzHoldParms *h = dynamic_cast<MzHoldParms *>(back->parms());
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(MZ_HOLD_RELEASE, h->hold_type);
    ASSERT_EQ(2, h->users.size());
    EXPECT_STREQ("bob", h->users[1].data());
    ASSERT_EQ(1, h->steps.size());
    EXPECT_STREQ("b1.5.0", h->steps[0].data());
}

TEST(RemoteCmdRequest, AnUnknownKindOrAShortRecordDoesNotDecode) {
    // An unknown kind: the block is read, the parameters cannot be.
    {
        MzStream s;
        s.encode();
        // 127 is none of the request kinds, so makeParms() gives null and route() fails after the
        // block has been read.
        int kind = 127, uid = 5;
        RemoteCmdParms r = block("");
        ASSERT_TRUE(s.route(kind) && s.route(uid) && r.route(s) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdRequest back;
        EXPECT_FALSE(back.route(s));
        EXPECT_EQ(nullptr, back.parms());
    }
    // A record that ends inside the block.
    {
        MzStream s;
        s.encode();
        int kind = RemoteCmdRequest::CANCEL, uid = 5;
        string cluster("A");
        // Only the first string of the block is written. Reading the second one runs into the end
        // of the record, and route() returns before it makes any parameters.
        ASSERT_TRUE(s.route(kind) && s.route(uid) && s.route(cluster) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdRequest back;
        EXPECT_FALSE(back.route(s));
    }
    EXPECT_EQ(nullptr, RemoteCmdRequest::makeParms(0));
    EXPECT_STREQ("unknown", RemoteCmdRequest::kindName(99));
}

// The data kind keeps its default, MESSAGES, so nothing follows the list. The command and the
// result are negative to show that the sign survives.
TEST(RemoteCmdAnswer, TravelsWithItsMessagesAndFinalFlag) {
    RemoteCmdAnswer a;
    a.request_id = 9;
    a.return_kind = 1;
    a.command = -9;
    a.rc = -2;
    a.final_flag = 1;
    a.messages.insert(string("RemoteCmd: 2539-852 text\n"));
    a.messages.insert(string("second\n"));
    MzStream s;
    s.encode();
    ASSERT_TRUE(a.route(s) && s.endofrecord(1));
    s.decode();
    s.skiprecord();
    RemoteCmdAnswer b;
    ASSERT_TRUE(b.route(s));
    EXPECT_EQ(9, b.request_id);
    EXPECT_EQ(1, b.return_kind);
    EXPECT_EQ(-9, b.command);
    EXPECT_EQ(-2, b.rc);
    EXPECT_EQ(1, b.final_flag);
    ASSERT_EQ(2, b.messages.size());
    EXPECT_STREQ("RemoteCmd: 2539-852 text\n", b.messages[0].data());
}

TEST(RemoteCmdAnswer, AJobResultNamesItsJobCommandAndPreviousSchedd) {
    RemoteCmdAnswer a;
    a.data_kind = RemoteCmdAnswer::JOB_RESULT;
    a.command = 143;
    a.rc = -1;
    a.final_flag = 1;
    a.messages.insert(string("mzmovejob: 2539-844 text\n"));
    a.job_id = "a1.example.12";
    a.dest_host = "a1.example";
    a.dest_port = 40123;
    a.previous_schedd = "a2.example";
    MzStream s;
    s.encode();
    ASSERT_TRUE(a.route(s) && s.endofrecord(1));
    s.decode();
    s.skiprecord();
    RemoteCmdAnswer b;
    ASSERT_TRUE(b.route(s));
    EXPECT_EQ(int(RemoteCmdAnswer::JOB_RESULT), b.data_kind);
    EXPECT_EQ(143, b.command);
    EXPECT_EQ(-1, b.rc);
    ASSERT_EQ(1, b.messages.size());
    EXPECT_STREQ("a1.example.12", b.job_id.data());
    EXPECT_STREQ("a1.example", b.dest_host.data());
    EXPECT_EQ(40123, b.dest_port);
    EXPECT_STREQ("a2.example", b.previous_schedd.data());
    // A record that says it is a job result but stops after its messages
    // does not decode.
    RemoteCmdAnswer d;
    MzStream u;
    u.encode();
    int id = 0, kind = 0, dk = RemoteCmdAnswer::JOB_RESULT, cmd = 34, rc = 0, fin = 1;
    Vector<string> msgs(0, 5);
    // Written by hand in the order route() reads: the six numbers, then the empty message list.
    // The job id should come next, and the read fails there.
    ASSERT_TRUE(u.route(id) && u.route(kind) && u.route(dk) && u.route(cmd) && u.route(rc) &&
                u.route(fin) && msgs.route(u) && u.endofrecord(1));
    u.decode();
    u.skiprecord();
    EXPECT_FALSE(d.route(u));
}

TEST(RemoteCmdAnswer, AQueryAnswerCarriesItsBytesWholeInPieces) {
    // Bytes of every value, past two pieces' length.
    std::string bytes;
    // 131 is odd, so any 256 bytes in a row take each value once. The length gives three pieces,
    // the last of 77 bytes.
    for (size_t i = 0; i < size_t(RemoteCmdAnswer::PIECE) * 2 + 77; i++)
        bytes += char((i * 131) & 0xff);
    // The explicit length 3 keeps the zero bytes at both ends, which a plain C string would cut
    // off. The first payload checks a count of no pieces.
    for (const std::string &payload : {std::string(), std::string("\0x\0", 3), bytes}) {
        SCOPED_TRACE(payload.size());
        RemoteCmdAnswer a;
        a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
        a.messages.insert(string("retried\n"));
        a.payload = payload;
        MzStream s;
        s.encode();
        // Follows the answer in the same record. It reads back as 4711 only if decoding used up
        // exactly the bytes of the payload.
        int after = 4711;
        ASSERT_TRUE(a.route(s) && s.route(after) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdAnswer b;
        int read_after = 0;
        ASSERT_TRUE(b.route(s) && s.route(read_after));
        EXPECT_EQ(payload, b.payload);
        EXPECT_EQ(4711, read_after);
        ASSERT_EQ(1, b.messages.size());
    }
}

TEST(RemoteCmdAnswer, AMessagesAnswerHasNoPayloadOnTheWireAndACutPayloadFails) {
    // A messages answer ends with its messages, whatever payload it holds.
    {
        RemoteCmdAnswer a;
        // Set although the data kind is MESSAGES; route() must leave it out, so the number after
        // it is the next thing read.
        a.payload = "not sent";
        MzStream s;
        s.encode();
        int after = 5;
        ASSERT_TRUE(a.route(s) && s.route(after) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdAnswer b;
        int read_after = 0;
        ASSERT_TRUE(b.route(s) && s.route(read_after));
        EXPECT_EQ(5, read_after);
        EXPECT_TRUE(b.payload.empty());
    }
    // Two pieces announced, one sent.
    {
        RemoteCmdAnswer a;
        a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
        MzStream s;
        s.encode();
        // The count promises two pieces but one of 3 bytes follows. The first is read, then the
        // length of the second is missing and route() fails.
        int pieces = 2;
        datum d = {const_cast<char *>("abc"), 3};
        ASSERT_TRUE(s.route(a.request_id) && s.route(a.return_kind) && s.route(a.data_kind) &&
                    s.route(a.command) && s.route(a.rc) && s.route(a.final_flag) &&
                    a.messages.route(s) && s.route(pieces) && s.route(d) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdAnswer b;
        EXPECT_FALSE(b.route(s));
    }
}

// The word after a request's parameter block: a record of the older form
// (no word) reads as WHOLE, and both forms leave the next record intact,
// for a reader that reads the word and for one that skips it.
TEST(RemoteCmdRequest, TheAnswerFormIsReadWhenWrittenAndSkippedByAnOlderReader) {
    struct Case {
        const char *name;
        bool word;          // the sender writes the word
        bool reader_reads;  // the reader asks for it
        int form;           // what the reader gets
    } cases[] = {
        {"parts asked, new reader", true, true, RemoteCmdRequest::IN_PARTS},
        {"older sender, new reader", false, true, RemoteCmdRequest::WHOLE},
        {"parts asked, older reader", true, false, RemoteCmdRequest::WHOLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RemoteCmdRequest req(RemoteCmdRequest::QUERY, RemoteCmdRequest::makeParms(43));
        req.remote = block("");
        MzStream s;
        s.encode();
        // The second number goes into a record of its own, to show that the word, read or not,
        // does not disturb what follows.
        int form = RemoteCmdRequest::IN_PARTS, next = 4711;
        ASSERT_TRUE(req.route(s));
        if (c.word) {
            ASSERT_TRUE(RemoteCmdRequest::routeAnswerForm(s, form));
        }
        ASSERT_TRUE(s.endofrecord(1) && s.route(next) && s.endofrecord(1));
        s.decode();
        s.skiprecord();
        RemoteCmdRequest back;
        ASSERT_TRUE(back.route(s));
        if (c.reader_reads) {
            // Without the word, the read meets the end of the record and the form becomes WHOLE;
            // the call still succeeds.
            ASSERT_TRUE(RemoteCmdRequest::routeAnswerForm(s, back.answer_form));
        }
        // In the last row the reader never asks, so this is the default of a new request.
        EXPECT_EQ(c.form, back.answer_form);
        // Drops whatever is left of the first record, which for the older reader is the unread
        // word.
        ASSERT_TRUE(s.skiprecord());
        int read_next = 0;
        ASSERT_TRUE(s.route(read_next));
        EXPECT_EQ(4711, read_next);
    }
}

// Reads the records of one answer until its final one: the parts' slices
// joined, the final record's fields; the count of records in n.
bool read_all(MzStream &s, RemoteCmdAnswer &out, int &n) {
    std::string joined;
    n = 0;
    for (;;) {
        RemoteCmdAnswer a;
        s.decode();
        if (!a.route(s)) return false;
        // Moves on to the next record. The result is not checked, because after the final record
        // there may be none.
        s.skiprecord();
        n++;
        joined += a.payload;
        if (!a.isPart()) {
            out = a;
            out.payload = joined;
            return true;
        }
        // A part may carry only its slice: messages or a result code in it count as a failure,
        // since only the final record's fields are kept.
        if (a.messages.size() != 0 || a.rc != 0) return false;
    }
}

TEST(RemoteCmdAnswer, AnAnswerInPartsIsItsSlicesThenTheFinalRecordWithTheRest) {
    const size_t P = RemoteCmdAnswer::PART;
    struct Case {
        size_t bytes;
        int records;  // part records and the final one
        bool sent_part;
    } cases[] = {{0, 1, false}, {P, 1, false}, {P + 1, 2, true}, {2 * P + P / 2, 3, true}};
    // Exactly PART bytes still fit in one record, and one byte more makes a part and a final
    // record with that byte. For two and a half times PART, two parts go out and the final record
    // holds the half.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        RemoteCmdAnswer a;
        a.request_id = 9;
        a.data_kind = RemoteCmdAnswer::QUERY_ANSWER;
        a.command = 31;
        a.messages.insert(string("gathered on the way\n"));
        a.payload.resize(c.bytes);
        // The pattern repeats every 23 bytes, which does not divide PART: the first slice starts
        // with 'a', the second with 'g'. Slices that were swapped or sent twice would therefore
        // show in the comparison.
        for (size_t i = 0; i < c.bytes; i++) a.payload[i] = char('a' + i % 23);
        MzStream s;
        s.encode();
        // Starts as the opposite of the expected value, so the check fails if writeInParts() never
        // sets it.
        bool sent = !c.sent_part;
        ASSERT_TRUE(a.writeInParts(s, &sent) && s.endofrecord(1));
        EXPECT_EQ(c.sent_part, sent);
        s.decode();
        s.skiprecord();
        RemoteCmdAnswer b;
        int n = 0;
        ASSERT_TRUE(read_all(s, b, n));
        EXPECT_EQ(c.records, n);
        EXPECT_EQ(9, b.request_id);
        EXPECT_EQ(31, b.command);
        EXPECT_EQ(1, b.final_flag);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
        EXPECT_TRUE(a.payload == b.payload);
        ASSERT_EQ(1, b.messages.size());
        EXPECT_STREQ("gathered on the way\n", b.messages[0].data());
    }
    // A messages answer is its one record, whatever payload it holds.
    RemoteCmdAnswer m;
    // Three times PART would be split in a query answer. Here the data kind is MESSAGES, so
    // writeInParts() hands over to route() and no part goes out.
    m.payload.assign(3 * P, 'x');
    MzStream s;
    s.encode();
    bool sent = true;
    ASSERT_TRUE(m.writeInParts(s, &sent) && s.endofrecord(1));
    EXPECT_FALSE(sent);
}

}  // namespace
