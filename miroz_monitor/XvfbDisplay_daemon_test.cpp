// The interface tests' private display: a server of their own that stays as
// its clients leave it, on a number no other display of this machine has.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "miroz_monitor/XvfbDisplay.h"

// After the test framework: Xlib's macros (None, Bool) would rename its
// names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// What xprop says of a property of the root window.
std::string root_text(const mztest::XvfbDisplay &x, const char *property) {
    return x.run("xprop -root " + std::string(property) + " 2>&1");
}

TEST(XvfbDisplayTest, ALastClientLeavingResetsNothing) {
    mztest::XvfbDisplay x;
    ASSERT_TRUE(x.ok());
    // Each round's client is the display's only one: a server that reset
    // when it left would drop the property, or close the next round's
    // connection before it is set up.
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        std::string name = x.name();
        setenv("XAUTHORITY", x.authority().c_str(), 1);
        Display *d = XOpenDisplay(name.c_str());
        ASSERT_NE(nullptr, d) << "the display closed to a new client";
        Atom a = XInternAtom(d, "MIROZ_TEST_MARK", False);
        std::string v = "round " + std::to_string(round);
        XChangeProperty(d, DefaultRootWindow(d), a, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(v.data()),
                        static_cast<int>(v.size()));
        XCloseDisplay(d);
        EXPECT_NE(std::string::npos, root_text(x, "MIROZ_TEST_MARK").find("\"" + v + "\""))
            << root_text(x, "MIROZ_TEST_MARK");
    }
}

TEST(XvfbDisplayTest, DisplaysMadeAtOnceEachHaveANumberOfTheirOwn) {
    // One process: every display starts looking at the same number. Each
    // is made and ended on a thread of its own, which lives as long as it
    // (a server goes with the thread that started it).
    constexpr int n = 4;
    std::vector<std::unique_ptr<mztest::XvfbDisplay>> xs(n);
    std::mutex m;
    std::condition_variable cv;
    int made = 0;
    bool done = false;
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++)
        ts.emplace_back([&, i] {
            auto x = std::make_unique<mztest::XvfbDisplay>();
            std::unique_lock<std::mutex> l(m);
            xs[i] = std::move(x);
            made++;
            cv.notify_all();
            cv.wait(l, [&] { return done; });
            xs[i].reset();
        });
    struct End {
        std::mutex &m;
        std::condition_variable &cv;
        bool &done;
        std::vector<std::thread> &ts;
        ~End() {
            {
                std::lock_guard<std::mutex> l(m);
                done = true;
                cv.notify_all();
            }
            for (auto &t : ts) t.join();
        }
    } end{m, cv, done, ts};
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return made == n; });
    }
    std::set<std::string> names;
    for (auto &x : xs) {
        ASSERT_TRUE(x->ok());
        names.insert(x->name());
        // It answers with its own authority, and only its own.
        std::string info = x->run("xdpyinfo 2>&1");
        EXPECT_NE(std::string::npos, info.find("name of display:")) << x->name() << ": " << info;
        for (auto &other : xs) {
            if (other == x) continue;
            std::string line = "DISPLAY=" + x->name() + " XAUTHORITY=" + other->authority() +
                               " xdpyinfo >/dev/null 2>&1";
            EXPECT_NE(0, system(line.c_str())) << x->name() << " let another display's key in";
        }
    }
    EXPECT_EQ(static_cast<size_t>(n), names.size());
}

// The server keeps an ended window manager's announcement on the root
// window (a window id that is gone): the next start waits for its own.
TEST(XvfbDisplayTest, AWindowManagerIsReadyOnlyOnceItHasAnnouncedItself) {
    mztest::XvfbDisplay x;
    ASSERT_TRUE(x.ok());
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        x.run("xprop -root -f _MOTIF_WM_INFO 32c -set _MOTIF_WM_INFO '2, 8388592' 2>&1");
        ASSERT_NE(std::string::npos, root_text(x, "_MOTIF_WM_INFO").find("8388592"));
        ASSERT_TRUE(x.start_window_manager()) << x.window_manager_log();
        std::string info = root_text(x, "_MOTIF_WM_INFO");
        size_t comma = info.rfind(", ");
        ASSERT_NE(std::string::npos, comma) << info;
        std::string id = info.substr(comma + 2, info.find('\n', comma) - comma - 2);
        EXPECT_NE("8388592", id);
        EXPECT_NE(std::string::npos, x.run("xwininfo -id " + id + " 2>&1").find("Window id:"))
            << id;
        x.stop_window_manager();
    }
}

}  // namespace
