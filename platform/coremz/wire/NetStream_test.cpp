#include "coremz/wire/NetStream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coremz/runtime/FileDesc.h"
#include "coremz/runtime/Printer.h"
#include "coremz/runtime/debug.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not shipped with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void *));
#define HAVE_MALLOC_HOOKS 1
#endif

namespace {

// Largest single allocation made while a probe is armed (sanitizer builds).
std::atomic<bool> g_probe_armed{false};
std::atomic<size_t> g_largest_alloc{0};

#ifdef HAVE_MALLOC_HOOKS
void on_malloc(const volatile void *, size_t size) {
    if (!g_probe_armed.load(std::memory_order_relaxed)) return;
    size_t cur = g_largest_alloc.load(std::memory_order_relaxed);
    while (size > cur && !g_largest_alloc.compare_exchange_weak(cur, size)) {
    }
}
void on_free(const volatile void *) {}
const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
#endif

// Runs f and gives the largest allocation it made, or SIZE_MAX when this
// build cannot observe allocations.
size_t largest_allocation_during(const std::function<void()> &f) {
    g_largest_alloc = 0;
    g_probe_armed = true;
    f();
    g_probe_armed = false;
#ifdef HAVE_MALLOC_HOOKS
    return g_largest_alloc.load();
#else
    return SIZE_MAX;
#endif
}

std::vector<char> pattern(size_t n) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (char)((i * 131 + 7) & 0xff);
    return v;
}

// Raw bytes of an XDR word.
void put_word(std::vector<char> &out, uint32_t w) {
    uint32_t be = htonl(w);
    const char *p = reinterpret_cast<const char *>(&be);
    out.insert(out.end(), p, p + 4);
}

// A connected pair of record streams over a socket pair, with a short
// descriptor time-out so a fault shows as a failure, not a hang.
struct SocketPairStreams {
    std::unique_ptr<NetRecordStream> writer;
    std::unique_ptr<NetRecordStream> reader;
    FileDesc *wfd = nullptr;
    FileDesc *rfd = nullptr;

    explicit SocketPairStreams(int timeout_ms = 5000) {
        if (FileDesc::socketpair(wfd, rfd) != 0) throw std::runtime_error("socketpair");
        wfd->setTimeout(timeout_ms);
        rfd->setTimeout(timeout_ms);
        writer.reset(new NetRecordStream(wfd));
        reader.reset(new NetRecordStream(rfd));
        writer->encode();
        reader->decode();
    }
};

// Everything one record carries in the round-trip tests.
struct Items {
    int i_min = INT_MIN, i_max = INT_MAX, i_neg = -7;
    unsigned u = 0xfedcba98u;
    int64_t i64 = -0x123456789abcdefLL;
    uint64_t u64 = 0xfedcba9876543210ULL;
    std::vector<string> texts;
    char *ctext = nullptr;
    datum block{nullptr, 0};
};

int route_items(NetStream &s, Items &it) {
    int ok = s.route(it.i_min) && s.route(it.i_max) && s.route(it.i_neg) && s.route(it.u) &&
             s.route(it.i64) && s.route(it.u64);
    for (auto &t : it.texts) ok = ok && s.route(t);
    ok = ok && s.route(it.ctext) && s.route(&it.block);
    return ok;
}

Items sample_items(const std::vector<char> &bytes) {
    Items it;
    // Lengths around the inline buffer of the string class and every padding.
    for (const char *t : {"", "a", "ab", "abc", "abcd", "twenty-three characters",
                          "twenty-four characters!!", "twenty-five characters!!!"})
        it.texts.push_back(string(t));
    // Around the longest text read without a heap buffer.
    const int short_text = NetStream::SHORT_TEXT;
    for (int n : {short_text - 1, short_text, short_text + 1, 70000}) {
        std::string t(n, 'x');
        for (int i = 0; i < n; i++) t[i] = static_cast<char>('a' + i % 26);
        it.texts.push_back(string(t.data(), n));
    }
    it.ctext = strdup("a C text");
    it.block.dsize = (int)bytes.size();
    it.block.dptr = static_cast<char *>(malloc(bytes.size()));
    memcpy(it.block.dptr, bytes.data(), bytes.size());
    return it;
}

Items blank_items(size_t ntexts) {
    Items it;
    it.i_min = it.i_max = it.i_neg = 0;
    it.u = 0;
    it.i64 = 0;
    it.u64 = 0;
    it.texts.assign(ntexts, string("stale"));
    return it;
}

void release(Items &it) {
    free(it.ctext);
    free(it.block.dptr);
}

void expect_same(const Items &a, const Items &b) {
    EXPECT_EQ(a.i_min, b.i_min);
    EXPECT_EQ(a.i_max, b.i_max);
    EXPECT_EQ(a.i_neg, b.i_neg);
    EXPECT_EQ(a.u, b.u);
    EXPECT_EQ(a.i64, b.i64);
    EXPECT_EQ(a.u64, b.u64);
    ASSERT_EQ(a.texts.size(), b.texts.size());
    for (size_t i = 0; i < a.texts.size(); ++i) {
        EXPECT_EQ(a.texts[i].length(), b.texts[i].length()) << i;
        EXPECT_STREQ(a.texts[i].data(), b.texts[i].data()) << i;
    }
    ASSERT_NE(b.ctext, nullptr);
    EXPECT_STREQ(a.ctext, b.ctext);
    ASSERT_EQ(a.block.dsize, b.block.dsize);
    EXPECT_EQ(0, memcmp(a.block.dptr, b.block.dptr, (size_t)a.block.dsize));
}

// ---------------------------------------------------------------------------
// Round trips

TEST(NetStreamRoundTrip, ItemsAndLongBlockThroughSocketPair) {
    SocketPairStreams p;
    auto bytes = pattern(1024 * 1024 + 3);  // not a multiple of 4
    Items sent = sample_items(bytes);
    std::atomic<int> wrote{-1};
    // The item is far bigger than the socket buffers: the writer needs a reader
    // on the other side.
    std::thread w([&] { wrote = route_items(*p.writer, sent) && p.writer->endofrecord(TRUE); });

    Items got = blank_items(sent.texts.size());
    ASSERT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(1, route_items(*p.reader, got));
    w.join();
    EXPECT_EQ(1, wrote.load());
    expect_same(sent, got);
    release(sent);
    release(got);
}

TEST(NetStreamRoundTrip, ItemsAndLongBlockThroughOwnMemoryBuffer) {
    NetRecordStream s;
    auto bytes = pattern(1024 * 1024 + 1);
    Items sent = sample_items(bytes);
    ASSERT_EQ(1, route_items(s, sent));
    ASSERT_TRUE(s.endofrecord(TRUE));

    s.decode();
    ASSERT_TRUE(s.skiprecord());
    Items got = blank_items(sent.texts.size());
    EXPECT_EQ(1, route_items(s, got));
    expect_same(sent, got);
    release(sent);
    release(got);
}

TEST(NetStreamRoundTrip, CountedBlockKeepsWhatWasEncodedAfterTheStreamIsGone) {
    // Encode into a block without ending the record (as a caller that only
    // routes an object does), destroy the stream, decode from the block.
    datum block{nullptr, 0};
    {
        NetRecordStream enc(&block, 0);
        int v = 42;
        string t("held in memory");
        ASSERT_EQ(1, enc.route(v));
        ASSERT_EQ(1, enc.route(t));
    }
    ASSERT_GT(block.dsize, 0);
    {
        NetRecordStream dec(&block, 1);
        int v = 0;
        string t;
        EXPECT_EQ(1, dec.route(v));
        EXPECT_EQ(1, dec.route(t));
        EXPECT_EQ(42, v);
        EXPECT_STREQ("held in memory", t.data());
        int more;
        EXPECT_EQ(0, dec.route(more)) << "read past the end of the block";
    }
    // The block outlives both streams; a free-mode route releases its bytes.
    NetRecordStream freeing(&block, 2);
    EXPECT_EQ(1, freeing.route(&block));
    EXPECT_EQ(nullptr, block.dptr);
    EXPECT_EQ(0, block.dsize);
}

// Words and texts are read in place while they lie whole in the receive
// buffer and the library's way where they cross its end or a fragment's:
// a long run of items of every size lands on every kind of boundary.
TEST(NetStreamRoundTrip, ItemsAcrossReceiveBufferAndFragmentBoundaries) {
    SocketPairStreams p;
    const int n = 6000;
    auto text_of = [](int i) {
        std::string t(size_t(i % 300),
                      char('a' + i % 26));  // 0 to 299 bytes, both sides of SHORT_TEXT
        return t;
    };
    std::atomic<int> wrote{-1};
    std::thread w([&] {
        int ok = 1;
        for (int i = 0; i < n && ok; i++) {
            int v = i % 2 ? -i : i * 65537;
            unsigned u = 0x80000000u + unsigned(i);
            int64_t big = (int64_t(i) << 40) - i;
            string t(text_of(i).c_str());
            ok = p.writer->route(v) && p.writer->route(u) && p.writer->route(big) &&
                 p.writer->route(t);
        }
        wrote = ok && p.writer->endofrecord(TRUE);
    });
    ASSERT_TRUE(p.reader->skiprecord());
    int wrong = 0;
    for (int i = 0; i < n; i++) {
        int v = 0;
        unsigned u = 0;
        int64_t big = 0;
        string t("left over");
        ASSERT_TRUE(p.reader->route(v) && p.reader->route(u) && p.reader->route(big) &&
                    p.reader->route(t))
            << i;
        if (v != (i % 2 ? -i : i * 65537) || u != 0x80000000u + unsigned(i) ||
            big != (int64_t(i) << 40) - i || text_of(i) != t.data())
            wrong++;
    }
    w.join();
    EXPECT_EQ(1, wrote.load());
    EXPECT_EQ(0, wrong);
    int more = 0;
    EXPECT_EQ(0, p.reader->route(more)) << "read past the end of the record";
}

// Words written straight into the send buffer are the bytes the XDR
// library writes for them (what every peer reads): both signs, the ends of
// each range, 64-bit values whose halves differ.
TEST(NetStreamRoundTrip, WordsWrittenInPlaceAreTheLibrarysBytes) {
    const int ints[] = {0, 1, -1, 65537, INT_MAX, INT_MIN, 0x12345678};
    const int64_t bigs[] = {
        0, -1, INT64_MAX, INT64_MIN, (int64_t(7) << 40) - 3, 0x0102030405060708};
    std::vector<char> want(sizeof ints + 2 * sizeof bigs);
    XDR x;
    xdrmem_create(&x, want.data(), u_int(want.size()), XDR_ENCODE);
    for (int v : ints) ASSERT_TRUE(xdr_int(&x, &v));
    for (int64_t v : bigs) ASSERT_TRUE(xdr_int64_t(&x, &v));
    size_t n = xdr_getpos(&x);
    xdr_destroy(&x);
    datum block{nullptr, 0};
    {
        NetRecordStream enc(&block, 0);
        for (int v : ints) ASSERT_EQ(1, enc.route(v));
        for (int64_t v : bigs) ASSERT_EQ(1, enc.route(v));
    }
    // After the record mark, the same bytes.
    ASSERT_EQ(size_t(block.dsize), n + 4);
    EXPECT_EQ(0, memcmp(block.dptr + 4, want.data(), n));
    NetRecordStream freeing(&block, 2);
    EXPECT_EQ(1, freeing.route(&block));
}

TEST(NetStreamRoundTrip, RecordsInSequenceWithSkip) {
    SocketPairStreams p;
    // Three records: [1, 2, 3], ["second"], [4]; the reader leaves part of the
    // first unread and must land on the second's first item.
    std::thread w([&] {
        for (int v : {1, 2, 3}) p.writer->route(v);
        p.writer->endofrecord(FALSE);  // held until a later record is sent
        string t("second");
        p.writer->route(t);
        p.writer->endofrecord(TRUE);
        int four = 4;
        p.writer->route(four);
        p.writer->endofrecord(TRUE);
    });
    int v = 0;
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(1, v);
    ASSERT_TRUE(p.reader->skiprecord());  // drops 2 and 3
    string t;
    ASSERT_EQ(1, p.reader->route(t));
    EXPECT_STREQ("second", t.data());
    // Reading beyond the end of a record fails instead of running into the next.
    EXPECT_EQ(0, p.reader->route(v));
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(4, v);
    w.join();
}

// A reader that skips after it is done with a record and one that skips
// before it reads the next share a connection (a command handler and the
// loop that reads the next command code): the two skips between two records
// pass one record boundary. A second skip that went on would drop the next
// transaction unread and leave its sender waiting for an answer.
TEST(NetStreamRoundTrip, SkipAfterAndSkipBeforeARecordLoseNoRecord) {
    SocketPairStreams p;
    // [30]  [34, 7, 8]  [0]: a request that is its code alone, a request
    // read only in part, the end of the batch.
    for (std::vector<int> record : {std::vector<int>{30}, {34, 7, 8}, {0}}) {
        for (int v : record) p.writer->route(v);
        ASSERT_TRUE(p.writer->endofrecord(TRUE));
    }
    int v = -1;
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(30, v);
    ASSERT_TRUE(p.reader->skiprecord());  // the handler: done with its request
    ASSERT_TRUE(p.reader->skiprecord());  // the loop: on to the next code
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(34, v);
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(7, v);
    ASSERT_TRUE(p.reader->skiprecord());  // drops 8
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(0, v);

    // A memory stream made for reading stands at its first record.
    datum block{nullptr, 0};
    {
        NetRecordStream out(&block, 0);
        for (int x : {5, 6}) {
            out.route(x);
            out.endofrecord(TRUE);
        }
    }
    NetRecordStream in(&block, 1);
    ASSERT_TRUE(in.skiprecord());
    ASSERT_EQ(1, in.route(v));
    EXPECT_EQ(5, v);
    ASSERT_TRUE(in.skiprecord());
    ASSERT_EQ(1, in.route(v));
    EXPECT_EQ(6, v);
    free(block.dptr);
}

TEST(NetStreamRoundTrip, FreeModeReleasesDecodedItems) {
    NetRecordStream s;
    datum d{const_cast<char *>("bytes"), 5};
    char *text = const_cast<char *>("text");
    ASSERT_EQ(1, s.route(d));
    ASSERT_EQ(1, s.route(text));
    s.endofrecord(TRUE);

    s.decode();
    s.skiprecord();
    datum got{nullptr, 0};
    char *got_text = nullptr;
    ASSERT_EQ(1, s.route(got));
    ASSERT_EQ(1, s.route(got_text));
    EXPECT_EQ(0, memcmp("bytes", got.dptr, 5));
    EXPECT_STREQ("text", got_text);
    s.xfree();
    EXPECT_EQ(1, s.route(got));
    EXPECT_EQ(1, s.route(got_text));
    EXPECT_EQ(nullptr, got.dptr);
    EXPECT_EQ(nullptr, got_text);
    // Leaks would be reported by the sanitizer build.
}

// ---------------------------------------------------------------------------
// Truncated and silent peers

TEST(NetStreamFailure, PeerClosingMidRecordFailsAndDropsTheDescriptor) {
    SocketPairStreams p;
    // A record header announcing 400 bytes, then 12 of them, then the close.
    std::vector<char> raw;
    put_word(raw, 0x80000000u | 400);
    put_word(raw, 7);
    put_word(raw, 100);  // a string of 100 bytes...
    raw.insert(raw.end(), {'a', 'b', 'c', 'd'});
    ASSERT_EQ((ssize_t)raw.size(), p.wfd->write(raw.data(), raw.size()));
    p.writer.reset();  // closes the writer's end

    int v = 0;
    string t("kept");
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(7, v);
    EXPECT_EQ(0, p.reader->route(t));
    EXPECT_STREQ("kept", t.data()) << "a failed decode leaves the text as it was";
    // The connection is gone: the stream no longer has a descriptor.
    EXPECT_EQ(-1, p.reader->get_fd());
    EXPECT_EQ(0, p.reader->route(v));
    EXPECT_FALSE(p.reader->skiprecord());
}

TEST(NetStreamFailure, SilentPeerFailsAfterTheTimeOut) {
    SocketPairStreams p(200);
    // Half a record, and then nothing, with the connection left open.
    std::vector<char> raw;
    put_word(raw, 0x80000000u | 8);
    put_word(raw, 5);
    ASSERT_EQ((ssize_t)raw.size(), p.wfd->write(raw.data(), raw.size()));

    int a = 0, b = 0;
    ASSERT_TRUE(p.reader->skiprecord());
    EXPECT_EQ(1, p.reader->route(a));
    EXPECT_EQ(0, p.reader->route(b));  // waits at most the 200 ms time-out
    EXPECT_EQ(-1, p.reader->get_fd());
}

TEST(NetStreamClose, ThePeerReadsAnOrderlyEndEvenWhileADuplicateHoldsTheSocket) {
    // A record first, so the peer's read of it and of the end are told apart.
    for (bool owned : {true, false}) {
        SCOPED_TRACE(owned ? "owned descriptor" : "descriptor of the caller");
        FileDesc *a = nullptr, *b = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(a, b));
        a->setTimeout(5000);
        b->setTimeout(5000);
        // What a listener keeps: the same socket under another number.
        int kept = dup(a->fd());
        ASSERT_GE(kept, 0);
        std::unique_ptr<FileDesc> callers(owned ? nullptr : a);
        NetRecordStream closer(a, owned ? 1 : 0);
        NetRecordStream peer(b);
        int v = 41;
        closer.encode();
        ASSERT_TRUE(closer.route(v) && closer.endofrecord(TRUE));
        closer.close();
        EXPECT_EQ(-1, closer.get_fd());
        EXPECT_EQ(nullptr, closer.fileDesc());
        if (!owned) {
            EXPECT_EQ(-1, callers->fd()) << "the caller's descriptor is closed too";
        }
        EXPECT_EQ(0, closer.route(v) && closer.endofrecord(TRUE));
        closer.close();  // again: nothing happens

        peer.decode();
        int got = 0;
        ASSERT_TRUE(peer.skiprecord() && peer.route(got));
        EXPECT_EQ(41, got);
        EXPECT_FALSE(peer.closedByPeer());
        // The next read meets the end at once, not after the time-out.
        long long before = FileDesc::nowMs();
        EXPECT_FALSE(peer.skiprecord() && peer.route(got));
        EXPECT_LT(FileDesc::nowMs() - before, 4000);
        EXPECT_TRUE(peer.closedByPeer());
        EXPECT_EQ(-1, peer.get_fd());
        ::close(kept);
    }
}

TEST(NetStreamClose, ATimeOutOrAnErrorIsNoOrderlyEnd) {
    SocketPairStreams silent(200);
    int v = 0;
    EXPECT_FALSE(silent.reader->skiprecord() && silent.reader->route(v));
    EXPECT_FALSE(silent.reader->closedByPeer());
    // Without a descriptor there is nothing to close and nothing is read.
    NetRecordStream none(nullptr);
    none.close();
    EXPECT_FALSE(none.closedByPeer());
}

TEST(NetStreamFailure, TruncatedMemoryBlockFailsWithoutLeaking) {
    datum block{nullptr, 0};
    auto bytes = pattern(5000);
    {
        NetRecordStream enc(&block, 0);
        datum d{bytes.data(), (int)bytes.size()};
        string t("before the block");
        ASSERT_EQ(1, enc.route(t));
        ASSERT_EQ(1, enc.route(d));
    }
    // Cut at every kind of place: inside the record header, inside the text,
    // inside the block's count, inside the block's bytes.
    for (int cut : {2, 10, 24, 1000, block.dsize - 1}) {
        datum partial{block.dptr, cut};
        NetRecordStream dec(&partial, 1);
        string t;
        datum d{nullptr, 0};
        int ok = dec.route(t) && dec.route(d);
        EXPECT_EQ(0, ok) << "cut at " << cut;
        EXPECT_EQ(nullptr, d.dptr) << "cut at " << cut;
        EXPECT_EQ(0, d.dsize);
    }
    free(block.dptr);
}

// ---------------------------------------------------------------------------
// Items longer than the stream will take

TEST(NetStreamBounds, OversizedItemsAreRefusedBeforeAllocating) {
    struct Case {
        const char *what;
        uint32_t bound;    // 0: the default bound
        uint32_t claimed;  // length the peer announces
    };
    const Case cases[] = {
        {"over a lowered bound", 1024, 1025},
        {"a short text over a lowered bound", 16, 17},
        {"over the default bound", 0, NetStream::DEFAULT_MAX_ITEM + 1},
        {"near 4 GiB", 0, 0xfffffff0u},
    };
    for (const Case &c : cases) {
        for (int as_text = 0; as_text < 2; ++as_text) {
            SocketPairStreams p;
            if (c.bound) p.reader->setMaxItemSize(c.bound);
            // A small item arrives whole, so only the bound can refuse it.
            size_t body = c.claimed < 64 * 1024 ? (c.claimed + 3) / 4 * 4 : 4;
            std::vector<char> raw;
            put_word(raw, 0x80000000u | (uint32_t)(4 + body));
            put_word(raw, c.claimed);
            raw.resize(raw.size() + body, 'z');
            ASSERT_EQ((ssize_t)raw.size(), p.wfd->write(raw.data(), raw.size()));
            ASSERT_TRUE(p.reader->skiprecord());
            int ok = 1;
            string t;
            datum d{nullptr, 0};
            size_t largest = largest_allocation_during(
                [&] { ok = as_text ? p.reader->route(t) : p.reader->route(d); });
            EXPECT_EQ(0, ok) << c.what;
            EXPECT_EQ(nullptr, d.dptr);
            if (largest != SIZE_MAX) {
                EXPECT_LT(largest, 4096u) << c.what << ": nothing is allocated for a refused item";
            }
            // Refused on the count alone: no read failed, the connection is kept.
            EXPECT_EQ(p.rfd->fd(), p.reader->get_fd()) << c.what;
        }
    }
}

TEST(NetStreamBounds, ClaimLargerThanWhatArrivesAllocatesOnlyWhatArrives) {
    // 8 MiB announced (within the bound), 64 bytes sent, then the close.
    SocketPairStreams p;
    std::vector<char> raw;
    put_word(raw, 0x80000000u | (8 + 64));
    put_word(raw, 8u * 1024 * 1024);
    raw.resize(raw.size() + 64, 'x');
    ASSERT_EQ((ssize_t)raw.size(), p.wfd->write(raw.data(), raw.size()));
    p.writer.reset();
    ASSERT_TRUE(p.reader->skiprecord());
    datum d{nullptr, 0};
    int ok = 1;
    size_t largest = largest_allocation_during([&] { ok = p.reader->route(d); });
    EXPECT_EQ(0, ok);
    EXPECT_EQ(nullptr, d.dptr);
    if (largest == SIZE_MAX) GTEST_SKIP() << "allocations are observed only in sanitizer builds";
    EXPECT_LT(largest, 1024u * 1024) << "memory grows with the bytes received, not with the claim";
}

TEST(NetStreamBounds, MemoryStreamRefusesCountsBeyondItsBytes) {
    // A block announcing a 1 MiB item while holding only a few bytes.
    std::vector<char> raw;
    put_word(raw, 0x80000000u | 12);
    put_word(raw, 1024 * 1024);
    put_word(raw, 0);
    put_word(raw, 0);
    datum block{raw.data(), (int)raw.size()};
    NetRecordStream dec(&block, 1);
    EXPECT_TRUE(dec.canHold(8));
    EXPECT_FALSE(dec.canHold(1024 * 1024));
    datum d{nullptr, 0};
    int ok = 1;
    size_t largest = largest_allocation_during([&] { ok = dec.route(d); });
    EXPECT_EQ(0, ok);
    if (largest != SIZE_MAX) {
        EXPECT_LT(largest, 4096u);
    }
}

TEST(NetStreamBounds, CanHoldOnAConnectionIsTheItemBound) {
    SocketPairStreams p;
    EXPECT_TRUE(p.reader->canHold(NetStream::DEFAULT_MAX_ITEM));
    EXPECT_FALSE(p.reader->canHold(uint64_t(NetStream::DEFAULT_MAX_ITEM) + 1));
    p.reader->setMaxItemSize(100);
    EXPECT_TRUE(p.reader->canHold(100));
    EXPECT_FALSE(p.reader->canHold(101));
}

TEST(NetStreamBounds, CanHoldOnAMemoryStreamFollowsTheBytesLeft) {
    NetRecordStream s;
    auto bytes = pattern(100000);
    datum d{bytes.data(), (int)bytes.size()};
    ASSERT_EQ(1, s.route(d));
    s.endofrecord(TRUE);
    s.decode();
    s.skiprecord();
    EXPECT_TRUE(s.canHold(bytes.size()));
    EXPECT_FALSE(s.canHold(bytes.size() + 8192))
        << "more than the buffer holds, even counting the receive buffer";
    datum got{nullptr, 0};
    ASSERT_EQ(1, s.route(got));
    EXPECT_FALSE(s.canHold(4097)) << "everything has been read";
    free(got.dptr);
}

// ---------------------------------------------------------------------------
// Streams without a descriptor, and datagrams

// Each write on a packet socket pair arrives as one packet, so the packets
// the reader sees are the writes the stream made.
TEST(NetRecordStreamWrites, ARecordThatFitsGoesOutInOneWrite) {
    struct Case {
        const char *what;
        size_t bytes;    // payload of the record
        size_t packets;  // writes expected
    };
    const Case cases[] = {
        {"a short record", 40, 1},
        {"a record longer than 4 KiB", 9000, 1},
        {"a record just within the send buffer", NetRecordStream::DEFAULT_SEND_SIZE - 64, 1},
        {"a record longer than the send buffer", NetRecordStream::DEFAULT_SEND_SIZE * 2, 3},
    };
    for (const Case &c : cases) {
        FileDesc *wfd = nullptr, *rfd = nullptr;
        ASSERT_EQ(0, FileDesc::socketpair(wfd, rfd, SOCK_SEQPACKET));
        std::unique_ptr<FileDesc> reader(rfd);
        int big = 4 * 1024 * 1024;
        setsockopt(wfd->fd(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(rfd->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        {
            NetRecordStream w(wfd);
            w.encode();
            std::string text(c.bytes, 'r');
            string t(text.c_str());
            ASSERT_TRUE(w.route(t)) << c.what;
            ASSERT_TRUE(w.endofrecord(TRUE)) << c.what;
            size_t packets = 0, total = 0;
            std::vector<char> buf(NetRecordStream::DEFAULT_SEND_SIZE * 4);
            while (total < c.bytes + 8) {
                ssize_t n = rfd->recv(buf.data(), buf.size(), 0);
                ASSERT_GT(n, 0) << c.what;
                total += (size_t)n;
                packets++;
            }
            EXPECT_EQ(c.packets, packets) << c.what;
        }
    }
}

TEST(NetRecordStreamDescriptor, WithoutDescriptorEveryTransferGivesMinusOne) {
    char buf[8] = {0};
    NetRecordStream none(nullptr);
    NetRecordStream memory;  // memory streams have no descriptor either
    for (NetRecordStream *s : {&none, &memory}) {
        EXPECT_EQ(-1, s->get_fd());
        EXPECT_EQ(-1, s->read(buf, sizeof buf));
        EXPECT_EQ(-1, s->write(buf, sizeof buf));
        EXPECT_EQ(-1, s->send(buf, sizeof buf));
        EXPECT_EQ(-1, s->recvfrom(buf, sizeof buf));
        EXPECT_EQ(-1, s->sendto(buf, sizeof buf));
    }
    // Routing on a stream without a descriptor fails; it does not crash.
    int v = 1;
    EXPECT_EQ(0, none.route(v) && none.endofrecord(TRUE));
}

TEST(NetRecordStreamDescriptor, ForwardsToItsDescriptor) {
    SocketPairStreams p;
    char out[] = "raw bytes";
    EXPECT_EQ(p.wfd->fd(), p.writer->get_fd());
    EXPECT_EQ((int)sizeof out, p.writer->write(out, sizeof out));
    EXPECT_EQ(3, p.writer->send(out, 3));
    char in[32] = {0};
    int n = 0;
    while (n < (int)sizeof out + 3) {
        int r = p.reader->read(in + n, sizeof in - n);
        ASSERT_GT(r, 0);
        n += r;
    }
    EXPECT_STREQ("raw bytes", in);
    EXPECT_EQ(0, memcmp(in + sizeof out, "raw", 3));
}

TEST(NetRecordStreamDescriptor, DatagramsAnswerTheirSender) {
    auto udp = [](sockaddr_in &addr) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof addr) != 0 ||
            getsockname(fd, (sockaddr *)&addr, &len) != 0)
            return (FileDesc *)nullptr;
        FileDesc *f = new FileDesc(fd);
        f->setTimeout(5000);
        return f;
    };
    sockaddr_in a_addr, b_addr;
    FileDesc *fa = udp(a_addr);
    FileDesc *fb = udp(b_addr);
    ASSERT_TRUE(fa && fb);
    NetRecordStream a(fa), b(fb);
    a.setPeerAddress((sockaddr *)&b_addr, sizeof b_addr);
    char ping[] = "ping";
    ASSERT_EQ(4, a.sendto(ping, 4));
    char buf[16] = {0};
    ASSERT_EQ(4, b.recvfrom(buf, sizeof buf));
    EXPECT_STREQ("ping", buf);
    // The sender's address was stored: the reply goes back to it.
    ASSERT_EQ((socklen_t)sizeof(sockaddr_in), b.peerAddressLength());
    EXPECT_EQ(a_addr.sin_port, reinterpret_cast<const sockaddr_in *>(b.peerAddress())->sin_port);
    char pong[] = "pong";
    ASSERT_EQ(4, b.sendto(pong, 4));
    memset(buf, 0, sizeof buf);
    ASSERT_EQ(4, a.recvfrom(buf, sizeof buf));
    EXPECT_STREQ("pong", buf);
}

TEST(NetStreamHelpers, NarrowingClampsToTheIntRange) {
    const struct {
        int64_t in;
        int out;
    } cases[] = {{0, 0},
                 {-5, -5},
                 {INT_MAX, INT_MAX},
                 {INT_MIN, INT_MIN},
                 {int64_t(INT_MAX) + 1, INT_MAX},
                 {int64_t(INT_MIN) - 1, INT_MIN},
                 {INT64_MAX, INT_MAX},
                 {INT64_MIN, INT_MIN}};
    for (const auto &c : cases) EXPECT_EQ(c.out, i64toi32(c.in)) << c.in;
}

// ---------------------------------------------------------------------------
// Trace lines of record end and skip

// Captures what dprintfx writes under D_STREAM while it lives.
struct StreamLog {
    FILE *fp;
    Printer *saved;
    Printer *printer;
    StreamLog() : fp(tmpfile()), saved(Printer::getDefPrinter()) {
        printer = new Printer(new PrinterToFile(fp, "stream log", 0), D_STREAM);
        Printer::setDefPrinter(printer);
    }
    ~StreamLog() {
        Printer::setDefPrinter(saved);
        delete printer;
        fclose(fp);
    }
    std::vector<std::string> lines() {
        fflush(fp);
        rewind(fp);
        std::vector<std::string> out;
        char buf[512];
        while (fgets(buf, sizeof buf, fp)) out.push_back(buf);
        return out;
    }
    // The lines with the text of one trace, in order.
    std::vector<std::string> traces(const char *what) {
        std::vector<std::string> out;
        for (auto &l : lines())
            if (l.find(what) != std::string::npos) out.push_back(l.substr(l.find(what)));
        return out;
    }
};

const char *const kEnd = "bool_t NetStream::endofrecord(bool_t)";
const char *const kSkip = "bool_t NetStream::skiprecord()";

TEST(NetStreamTrace, EndAndSkipTraceTheDescriptorNumber) {
    StreamLog log;
    NetRecordStream none(nullptr);
    none.endofrecord(TRUE);
    none.skiprecord();
    SocketPairStreams p;
    int v = 3;
    p.writer->route(v);
    p.writer->endofrecord(TRUE);
    p.reader->skiprecord();

    std::string w = std::to_string(p.wfd->fd()), r = std::to_string(p.rfd->fd());
    EXPECT_EQ((std::vector<std::string>{std::string(kEnd) + ", fd = -1.\n",
                                        std::string(kEnd) + ", fd = " + w + ".\n"}),
              log.traces(kEnd));
    EXPECT_EQ((std::vector<std::string>{std::string(kSkip) + ", fd = -1.\n",
                                        std::string(kSkip) + ", fd = " + r + ".\n"}),
              log.traces(kSkip));
}

TEST(NetStreamTrace, SkipTracesBeforeItReadsAndEndAfterItWrites) {
    // Against a closed peer both calls fail and drop the descriptor: the skip
    // line still names it (written first), the end line no longer does.
    SocketPairStreams p;
    std::string r = std::to_string(p.rfd->fd());
    // A record announcing 100 bytes of which only one word comes.
    std::vector<char> raw;
    put_word(raw, 0x80000000u | 100);
    put_word(raw, 9);
    ASSERT_EQ((ssize_t)raw.size(), p.wfd->write(raw.data(), raw.size()));
    p.writer.reset();
    int first = 0;
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(first));

    StreamLog log;
    EXPECT_FALSE(p.reader->skiprecord());  // the rest of the record never comes
    EXPECT_EQ(-1, p.reader->get_fd());

    SocketPairStreams q;
    q.reader.reset();
    int v = 1;
    q.writer->route(v);
    EXPECT_FALSE(q.writer->endofrecord(TRUE));
    EXPECT_EQ((std::vector<std::string>{std::string(kSkip) + ", fd = " + r + ".\n"}),
              log.traces(kSkip));
    EXPECT_EQ((std::vector<std::string>{std::string(kEnd) + ", fd = -1.\n"}), log.traces(kEnd));
}

}  // namespace

// Padded opaque items decoded by many threads at once: each thread's padding
// goes to its own stack (the thread sanitizer catches a shared buffer).
TEST(NetStreamOpaque, PaddedItemsDecodeInParallelAndEncodeWithZeroPadding) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&good, t] {
            char wire[16];
            XDR out;
            xdrmem_create(&out, wire, sizeof wire, XDR_ENCODE);
            char text[5] = {'a', 'b', 'c', 'd', char('0' + t)};
            if (!mz_xdr_opaque(&out, text, 5) || xdr_getpos(&out) != 8 || wire[5] || wire[7])
                return;
            for (int i = 0; i < 200; i++) {
                XDR in;
                xdrmem_create(&in, wire, 8, XDR_DECODE);
                char back[5] = {};
                if (!mz_xdr_opaque(&in, back, 5) || memcmp(back, text, 5) != 0 ||
                    xdr_getpos(&in) != 8)
                    return;
                // Fewer bytes than the padding asks for fail.
                XDR short_in;
                xdrmem_create(&short_in, wire, 6, XDR_DECODE);
                if (mz_xdr_opaque(&short_in, back, 5)) return;
            }
            good++;
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(4, good.load());
}

// ---------------------------------------------------------------------------
// Reading ahead

// The stream takes runs of bytes from the library ahead of its reads; the
// library's own reads (a caller's xdr_int, xdr_string, a padded opaque) must
// take those bytes first and in order, across receive buffers, fragments and
// items of every alignment, whichever way each item is read.
TEST(NetStreamReadAhead, TheLibrarysOwnReadsTakeTheBytesReadAheadFirst) {
    SocketPairStreams p;
    const int n = 4000;
    auto text_of = [](int i) { return std::string(size_t(i % 41), char('a' + i % 26)); };
    std::atomic<int> wrote{-1};
    std::thread w([&] {
        int ok = 1;
        for (int i = 0; i < n && ok; i++) {
            int a = i * 7 - 3, b = -i;
            int64_t big = (int64_t(i) << 33) + 5;
            std::string t = text_of(i);
            char opaque[7] = {};
            for (int k = 0; k < i % 7; k++) opaque[k] = char(i + k);
            string s(t.c_str());
            ok = p.writer->route(a) && xdr_int(p.writer->xdrs(), &b) &&
                 mz_xdr_opaque(p.writer->xdrs(), opaque, u_int(i % 7)) && p.writer->route(s) &&
                 p.writer->route(big);
            if (ok && i % 500 == 499) ok = p.writer->endofrecord(FALSE);  // a record per 500
        }
        wrote = ok && p.writer->endofrecord(TRUE);
    });
    int wrong = 0;
    for (int i = 0; i < n; i++) {
        if (i % 500 == 0) {
            ASSERT_TRUE(p.reader->skiprecord()) << i;
        }
        // Each item read the other way from how it was written, turn about.
        int a = 0, b = 0;
        int64_t big = 0;
        char opaque[7] = {}, want[7] = {};
        for (int k = 0; k < i % 7; k++) want[k] = char(i + k);
        bool ok;
        std::string t;
        if (i % 2) {
            char buf[64] = {}, *bp = buf;
            ok = xdr_int(p.reader->xdrs(), &a) && p.reader->route(b) &&
                 mz_xdr_opaque(p.reader->xdrs(), opaque, u_int(i % 7)) &&
                 xdr_string(p.reader->xdrs(), &bp, sizeof buf) &&
                 xdr_int64_t(p.reader->xdrs(), &big);
            t = buf;
        } else {
            string s("stale");
            ok = p.reader->route(a) && xdr_int(p.reader->xdrs(), &b) &&
                 mz_xdr_opaque(p.reader->xdrs(), opaque, u_int(i % 7)) && p.reader->route(s) &&
                 p.reader->route(big);
            t = s.data();
        }
        ASSERT_TRUE(ok) << i;
        if (a != i * 7 - 3 || b != -i || memcmp(opaque, want, 7) != 0 || t != text_of(i) ||
            big != (int64_t(i) << 33) + 5)
            wrong++;
    }
    w.join();
    EXPECT_EQ(1, wrote.load());
    EXPECT_EQ(0, wrong);
    int more = 0;
    EXPECT_EQ(0, p.reader->route(more)) << "read past the end of the record";
}

// A record read in part leaves bytes read ahead: the end-of-input test and
// both skips go past them to what really follows, and nothing of a record
// read to its end is handed out again.
TEST(NetStreamReadAhead, RecordEndsAndSkipsGoPastTheBytesReadAhead) {
    SocketPairStreams p;
    // [1 .. 100]  []  [9]  [10], all in the buffer at once.
    for (int v = 1; v <= 100; v++) p.writer->route(v);
    ASSERT_TRUE(p.writer->endofrecord(FALSE));
    ASSERT_TRUE(p.writer->endofrecord(FALSE));
    for (int v : {9, 10}) {
        p.writer->route(v);
        ASSERT_TRUE(p.writer->endofrecord(v == 10));
    }
    int v = 0;
    ASSERT_TRUE(p.reader->skiprecord());
    // The first word of a record comes through the library (it reads the
    // fragment's header); the second is read ahead of the rest.
    for (int want : {1, 2}) {
        ASSERT_EQ(1, p.reader->route(v));
        EXPECT_EQ(want, v);
    }
    // More records wait in the buffer; the first is now read to its end.
    EXPECT_FALSE(p.reader->atEndOfInput());
    EXPECT_EQ(0, p.reader->route(v)) << "a word of a record read to its end, " << v;
    ASSERT_TRUE(p.reader->skiprecord());  // at the empty record
    ASSERT_TRUE(p.reader->skipAnotherRecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(9, v);
    ASSERT_TRUE(p.reader->skiprecord());
    ASSERT_EQ(1, p.reader->route(v));
    EXPECT_EQ(10, v);
    EXPECT_TRUE(p.reader->atEndOfInput());
}

// A request whose sender waits for the answer before it sends more: reading
// ahead takes only what has come, never waits on the connection for more.
TEST(NetStreamReadAhead, AShortRequestIsAnsweredWithoutWaitingForMore) {
    SocketPairStreams p(2000);
    std::atomic<int> answer{0};
    std::thread w([&] {
        for (int round = 0; round < 50; round++) {
            int code = 30 + round;
            if (!p.writer->route(code) || !p.writer->endofrecord(TRUE)) return;
            p.writer->decode();
            int got = 0;
            if (!p.writer->skiprecord() || !p.writer->route(got) || got != -code) return;
            p.writer->encode();
            answer = round + 1;
        }
    });
    for (int round = 0; round < 50; round++) {
        int code = 0;
        ASSERT_TRUE(p.reader->skiprecord()) << round;
        ASSERT_EQ(1, p.reader->route(code)) << round;
        EXPECT_EQ(30 + round, code);
        p.reader->encode();
        code = -code;
        ASSERT_TRUE(p.reader->route(code) && p.reader->endofrecord(TRUE));
        p.reader->decode();
    }
    w.join();
    EXPECT_EQ(50, answer.load());
}
