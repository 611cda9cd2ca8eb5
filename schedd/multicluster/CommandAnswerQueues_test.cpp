// The queues toward waiting commands: a command told nothing for long, with
// nothing left to send, loses its queue; one told lately keeps it; the last
// answer lets it go. The commands here are ports where nothing listens, so
// each answer is given up at its first failed attempt.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "coremz/net/OutboundTransAction.h"
#include "schedd/multicluster/CommandAnswerQueues.h"

namespace {

class GivenUp : public OutboundTransAction {
  public:
    explicit GivenUp(std::atomic<int> &left)
        : OutboundTransAction(136, MZ_SOCKET_STREAM), _left(left) {}
    void do_command() override { _result = 0; }
    int reInit(int) override { return 0; }
    void dequeued() override {
        OutboundTransAction::dequeued();
        _left++;
    }

  private:
    std::atomic<int> &_left;
};

// A port of this host where nothing listens.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n));
    close(fd);
    return ntohs(a.sin_port);
}

bool wait_left(std::atomic<int> &left, int n) {
    for (int i = 0; i < 3000 && left.load() < n; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return left.load() >= n;
}

TEST(CommandAnswerQueuesTest, AQueueWhoseCommandHearsNoMoreIsLetGoAndTheLastAnswerEndsOne) {
    const long long forget = CommandAnswerQueues::FORGET_AFTER_SECONDS;
    const size_t before = CommandAnswerQueues::open();
    std::atomic<int> left{0};
    const int stale = closed_port(), waiting = closed_port();
    CommandAnswerQueues::queue("127.0.0.1", stale, new GivenUp(left), false);
    CommandAnswerQueues::queue("127.0.0.1", waiting, new GivenUp(left), false);
    EXPECT_EQ(before + 2, CommandAnswerQueues::open());
    ASSERT_TRUE(wait_left(left, 2));
    // Told just now: both kept.
    EXPECT_EQ(0u, CommandAnswerQueues::forgetIdle(CommandAnswerQueues::now(), forget));
    EXPECT_EQ(before + 2, CommandAnswerQueues::open());
    // Past the time no command waits: both go, nothing was left to send.
    EXPECT_EQ(2u, CommandAnswerQueues::forgetIdle(CommandAnswerQueues::now() + forget + 1, forget));
    EXPECT_EQ(before, CommandAnswerQueues::open());
    // A command's last answer lets its queue go at once.
    CommandAnswerQueues::queue("127.0.0.1", waiting, new GivenUp(left), false);
    EXPECT_EQ(before + 1, CommandAnswerQueues::open());
    CommandAnswerQueues::queue("127.0.0.1", waiting, new GivenUp(left), true);
    EXPECT_EQ(before, CommandAnswerQueues::open());
    EXPECT_TRUE(wait_left(left, 4));
}

}  // namespace
