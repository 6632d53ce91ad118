#include "net/net.h"
#include "threads/outbox.h"
#include "threads/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

// A worker made from a thread at real-time priority runs at normal priority all the same.
TEST(Worker, RunsAtNormalPriorityWhateverTheCreatorRunsAt)
{
    std::atomic<int> policy{-1};
    std::atomic<bool> creator_realtime{false};
    // A thread of its own takes the real-time priority, so the thread running the tests keeps its
    // normal one.
    std::thread creator([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        creator_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        vk_worker w;
        ASSERT_TRUE(worker_start(w, "vk test", [&] {
            int p;
            sched_param got{};
            pthread_getschedparam(pthread_self(), &p, &got);
            policy = p;
        }));
        ASSERT_TRUE(worker_join_within(w, 5000));
    });
    creator.join();
    // Decided only after the join, when the creator has stored its result. Without the right to
    // use SCHED_FIFO the worker would have had nothing to shed, and the check would prove nothing.
    if (!creator_realtime)
        GTEST_SKIP() << "this process may not use SCHED_FIFO (not root)";
    EXPECT_EQ(policy.load(), SCHED_OTHER);
}

TEST(Worker, QuitWakesASleepingWorkerAndJoins)
{
    vk_worker w;
    std::atomic<int> wakes{0};
    bool sleeping = false;
    ASSERT_TRUE(worker_start(w, "vk test", [&] {
        worker_lock lock(w.mutex);
        while (w.request != vk_request::quit) {
            sleeping = true;
            worker_sleep(w, lock, -1);
            wakes++;
        }
    }));
    {
        worker_lock lock(w.mutex);
        ASSERT_TRUE(worker_wait(w, lock, 5000, [&] { return sleeping; }));
    }
    auto start = std::chrono::steady_clock::now();
    worker_quit(w);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(w.finished);
    EXPECT_GE(wakes.load(), 1);
}

TEST(Worker, ARequestCancelsTheBusyWait)
{
    vk_worker w;
    std::atomic<bool> saw_cancel{false};
    {
        worker_lock lock(w.mutex);
        w.request = vk_request::busy;
    }
    ASSERT_TRUE(worker_start(w, "vk test", [&] {
        net_cancel cancelled = worker_cancel_unless(w, vk_request::busy);
        while (!cancelled())
            std::this_thread::sleep_for(1ms);
        saw_cancel = true;
    }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(saw_cancel);
    worker_request(w, vk_request::close);
    EXPECT_TRUE(worker_join_within(w, 5000));
    EXPECT_TRUE(saw_cancel);
}

namespace {

// A non-blocking socket whose peer says nothing, and the worker's cancel for it, counting how
// often the wait asks.
struct SilentWait {
    int fd = -1;
    int peer = -1;
    vk_worker w;
    std::atomic<int> asked{0};
    net_cancel counted;

    SilentWait()
    {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        fd = pair[0];
        peer = pair[1];
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        EXPECT_GE(w.wake_fd, 0);
        net_cancel replaced = worker_cancel_unless(w, vk_request::busy);
        counted = net_cancel(
            [this, replaced] {
                asked++;
                return replaced();
            },
            replaced.wake_fd);
    }
    ~SilentWait()
    {
        close(fd);
        close(peer);
    }
    void take(vk_request code)
    {
        worker_lock lock(w.mutex);
        worker_take(w, lock, code);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// A wait for a silent peer sleeps until a request comes (no wake-ups in slices meanwhile),
// and ends as soon as it does.
TEST(Worker, ARequestEndsANetworkWaitAtOnceAndNothingElseWakesIt)
{
    SilentWait s;
    worker_request(s.w, vk_request::connect);
    s.take(vk_request::busy); // the connect's own wake is spent: it does not end the wait
    // A lookup waits on the wake as well.
    std::vector<net_address> found;
    ASSERT_EQ(net_resolve("127.0.0.1", 8000, &found, nullptr, 1000, s.counted), NET_OK);
    ASSERT_LE(s.asked.exchange(0), 1); // none when the lookup was over before the wait
    std::atomic<double> requested_at{0};
    const auto start = std::chrono::steady_clock::now();
    std::thread main_thread([&] {
        std::this_thread::sleep_for(600ms);
        requested_at = seconds_since(start);
        worker_request(s.w, vk_request::close);
    });
    char byte;
    EXPECT_EQ(net_receive(s.fd, &byte, 1, 20000, s.counted), NET_CANCELLED);
    const double ended = seconds_since(start);
    main_thread.join();
    EXPECT_LT(ended - requested_at.load(), 0.1);
    // Once before the poll and once on the request's wake: slices of NET_SLICE_MS would
    // have asked a dozen times.
    EXPECT_EQ(s.asked.load(), 2);
}

// News that cancels nothing (worker_wake) wakes the wait once: it reads the wake empty and
// sleeps on to its deadline.
TEST(Worker, AWakeThatCancelsNothingLeavesTheWaitToItsDeadline)
{
    SilentWait s;
    s.take(vk_request::busy);
    const auto start = std::chrono::steady_clock::now();
    std::thread main_thread([&] {
        std::this_thread::sleep_for(100ms);
        worker_lock lock(s.w.mutex);
        worker_wake(s.w, lock);
    });
    char byte;
    EXPECT_EQ(net_receive(s.fd, &byte, 1, 500, s.counted), NET_TIMEOUT);
    const double ended = seconds_since(start);
    main_thread.join();
    EXPECT_GE(ended, 0.49);
    EXPECT_LT(ended, 1.0);
    // Before the poll, on the wake, and as the deadline passes.
    EXPECT_EQ(s.asked.load(), 3);
}

// A wait given no time at all, or a peer that speaks, answers as before.
TEST(Worker, AWaitWithTheWakeStillSeesItsSocketAndItsDeadline)
{
    SilentWait s;
    s.take(vk_request::busy);
    char byte;
    EXPECT_EQ(net_receive(s.fd, &byte, 1, 0, s.counted), NET_TIMEOUT);
    std::thread peer([&] {
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(send(s.peer, "x", 1, MSG_NOSIGNAL), 1);
    });
    EXPECT_EQ(net_receive(s.fd, &byte, 1, 20000, s.counted), 1);
    peer.join();
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(s.asked.load(), 2); // once before each poll
}

// A body that outlives the wait is let go and owns what it uses; it ends on its own.
TEST(Worker, ABodyStillRunningIsLetGoAndKeepsWhatItOwns)
{
    struct core {
        vk_worker w;
        std::atomic<bool> release{false};
    };
    auto shared = std::make_shared<core>();
    std::weak_ptr<core> watch = shared;
    // The body holds its own shared pointer, so the worker and the flag outlive the test's
    // reference.
    ASSERT_TRUE(worker_start(shared->w, "vk test", [held = shared] {
        while (!held->release)
            std::this_thread::sleep_for(1ms);
    }));
    EXPECT_FALSE(worker_join_within(shared->w, 20));
    shared->release = true;
    // From here the body's pointer is the last one. The weak pointer expires only when the body
    // has ended and been destroyed, which the loop awaits for about five seconds.
    shared.reset();
    for (int i = 0; i < 5000 && !watch.expired(); i++)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

TEST(Worker, WaitersHearOfEachStep)
{
    vk_worker w;
    int steps = 0;
    ASSERT_TRUE(worker_start(w, "vk test", [&] {
        worker_lock lock(w.mutex);
        while (w.request != vk_request::quit) {
            steps++;
            worker_sleep(w, lock, 1);
        }
    }));
    {
        worker_lock lock(w.mutex);
        EXPECT_TRUE(worker_wait(w, lock, 5000, [&] { return steps >= 3; }));
    }
    worker_quit(w);
}

TEST(Outbox, KeepsOrderAndPrefixesWhatItIsAskedTo)
{
    outbox box("filerec~");
    EXPECT_FALSE(box.pending());
    box.post("start recording");
    // Plain text goes out without the name in front, unlike post and error.
    box.post_plain("\tsection %d", 1);
    box.error("could not write ogg body to file (%d)", -1);
    int target;
    box.outlet(&target, 3);
    box.gui(&target, true, ".x%lx.c delete rectangle\n", 1ul);
    EXPECT_TRUE(box.pending());
    std::deque<outbox_item> items;
    box.take(items);
    EXPECT_FALSE(box.pending());
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].text, "filerec~: start recording");
    EXPECT_EQ(items[1].text, "\tsection 1");
    EXPECT_EQ(items[2].kind, outbox_kind::error);
    EXPECT_EQ(items[2].text, "filerec~: could not write ogg body to file (-1)");
    EXPECT_EQ(items[3].kind, outbox_kind::outlet);
    EXPECT_EQ(items[3].value, 3.0f);
    EXPECT_EQ(items[4].text, ".x1.c delete rectangle\n");
    EXPECT_TRUE(items[4].visible_only);
    // A long line is not cut short.
    std::string long_text(2000, 'x');
    box.post("%s", long_text.c_str());
    // The deque still holds the five items from before. Finding the long line at index 0 shows
    // that take replaces the contents rather than adding to them.
    box.take(items);
    EXPECT_EQ(items[0].text, "filerec~: " + long_text);
}
