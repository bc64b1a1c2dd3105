#include "util/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

namespace q7 {
namespace {

// Pools are sized by the processors the process may use (taskset, a container), not by the machine's.
TEST(UsableCpus, FollowTheAffinityNotTheMachine) {
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof(one), &one) == 0) pinned = usable_cpu_count();
  }).join();
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(usable_cpu_count(), 1u);
}

TEST(RunBlocking, AnswersValueOrFailureText) {
  auto value = run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  auto failed = run_blocking([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "background task failed: task panicked: boom");
}

TEST(BlockingPool, GrowsSoBlockedTasksDoNotStarveOthers) {
  // Idle workers left by earlier work, as in a long-running process: they wake later than the burst is queued.
  auto warm = std::make_shared<std::latch>(8);
  for (int i = 0; i < 8; ++i) spawn_blocking([warm] { warm->arrive_and_wait(); });
  warm->wait();
  // 32 tasks that each wait for all the others can only finish if they run at once.
  constexpr int kTasks = 32;
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn_blocking([&] {
      all_started.arrive_and_wait();
      ++done;
    });
  }
  all_started.wait();
  while (done.load() < kTasks) std::this_thread::yield();
}

TEST(Timers, FireAfterDelayUnlessCancelled) {
  std::atomic<int> fired{0};
  std::latch done(1);
  spawn_after(std::chrono::milliseconds(10), [&] {
    ++fired;
    done.count_down();
  });
  auto cancelled = spawn_after(std::chrono::milliseconds(50), [&] { fired += 100; });
  EXPECT_TRUE(cancelled.cancel());
  done.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace q7
