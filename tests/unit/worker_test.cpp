/*
 * Runs real threads through the worker functions and checks scheduling, waking, cancelling,
 * joining and letting go, then checks the outbox on a single thread. The worker tests share one
 * pattern: a body is started on a vk_worker, the test changes or watches its request under the
 * worker's mutex, and then joins it. Plain variables shared with a body are touched only under
 * that mutex or after the join; the others are atomic. Time limits are wide, so that a slow
 * machine does not fail them.
 */
#include "outbox.h"
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <pthread.h>
#include <sched.h>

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
    // Needs no atomic: the body writes it and the test reads it with w.mutex held.
    bool sleeping = false;
    ASSERT_TRUE(worker_start(w, "vk test", [&] {
        worker_lock lock(w.mutex);
        while (w.request != REQUEST_QUIT) {
            sleeping = true;
            worker_sleep(w, lock, -1);
            wakes++;
        }
    }));
    {
        worker_lock lock(w.mutex);
        // The body holds the mutex from setting the flag until worker_sleep gives it up, so seeing
        // true here means that the worker is really asleep before the quit is sent.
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
        // Set before the start, or the body's cancel check could be true from its first call.
        w.request = REQUEST_BUSY;
    }
    ASSERT_TRUE(worker_start(w, "vk test", [&] {
        net_cancel cancelled = worker_cancel_unless(w, REQUEST_BUSY);
        while (!cancelled())
            std::this_thread::sleep_for(1ms);
        saw_cancel = true;
    }));
    // Gives the body time to poll, so that a cancel without any request would show in the next
    // check.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(saw_cancel);
    // Any request other than REQUEST_BUSY would do; the cancel check only asks whether that one
    // still stands.
    worker_request(w, REQUEST_CLOSE);
    EXPECT_TRUE(worker_join_within(w, 5000));
    EXPECT_TRUE(saw_cancel);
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
        while (w.request != REQUEST_QUIT) {
            steps++;
            // The short limit brings the loop round again without a request, so the steps keep
            // rising while the test waits for the third.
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
