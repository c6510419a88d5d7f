/*
 * Exercises the thread helpers. truncate_utf8 is checked against the OS name limit.
 * spawn_named_thread is checked for its full and OS names, registry membership and stack size.
 * set_current_thread_name is checked from threads the library did not start, and the panic handler
 * for exceptions escaping a spawned body. Registry checks run both inside the thread and after
 * join, to show that an entry lasts exactly as long as its thread.
 */
#include "zelk/os/threads.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zelk::os {
namespace {

// Takes a fresh registry snapshot on each call, so the result reflects the moment of the call.
bool is_registered(pid_t thread_id) {
  auto threads = registered_threads();
  return std::any_of(threads.begin(), threads.end(),
                     [&](const RegisteredThread& t) { return t.thread_id == thread_id; });
}

std::string os_name_of_current_thread() {
  // The zeroed buffer keeps the result terminated even if the call fails.
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(TruncateUtf8, CutsOnlyBetweenSequences) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // With a 15-byte limit, "zelk-plugin-dlopen" keeps "zelk-plugin-dlo". After "render-loo-" the
  // emoji fills bytes 11 to 14 and fits; after "render-loop-" it would need bytes 12 to 15, so it
  // is dropped whole.
  const Case cases[] = {
      {"zelk-rt-1", "zelk-rt-1"},
      {"zelk-plugin-dlopen", "zelk-plugin-dlo"},
      {"0123456789abcde", "0123456789abcde"},
      // 2-byte letters: byte 15 would split the eighth one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // A 4-byte emoji starting at byte 12 does not fit and is dropped whole.
      {"render-loop-\xF0\x9F\x8E\xA5", "render-loop-"},
      {"render-loo-\xF0\x9F\x8E\xA5!", "render-loo-\xF0\x9F\x8E\xA5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_utf8(c.input, os_thread_name_max_bytes), c.expected) << c.input;
  }
}

TEST(NamedThread, KeepsFullNameWhileAliveAndForgetsItAfterExit) {
  const std::string name = "zelk-plugin-dlopen-\xC3\xA9t\xC3\xA9";
  std::string seen_full;
  std::string seen_os;
  pid_t thread_id = 0;
  bool registered_inside = false;
  // The body records what it sees from inside: the full accented name from current_thread_name,
  // but only the 15-byte prefix from the OS.
  auto thread = spawn_named_thread(name, [&] {
    seen_full = current_thread_name();
    seen_os = os_name_of_current_thread();
    thread_id = gettid();
    registered_inside = is_registered(thread_id);
  });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ(thread->name(), name);
  thread->join();
  EXPECT_FALSE(thread->joinable());
  EXPECT_EQ(seen_full, name);
  EXPECT_EQ(seen_os, "zelk-plugin-dlo");
  EXPECT_TRUE(registered_inside);
  EXPECT_FALSE(is_registered(thread_id));
}

TEST(NamedThread, HonoursStackSize) {
  constexpr std::size_t requested = 4 * 1024 * 1024;
  std::size_t actual = 0;
  auto thread = spawn_named_thread(
      "zelk-big-stack",
      [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &actual);
        pthread_attr_destroy(&attributes);
      },
      requested);
  ASSERT_TRUE(thread.has_value()) << thread.error();
  thread->join();
  // The stack size is only checked to be at least the request, since the reported size may be
  // larger.
  EXPECT_GE(actual, requested);
}

TEST(NamedThread, ForeignThreadsCanNameThemselvesAndAreForgottenOnExit) {
  pid_t thread_id = 0;
  std::optional<std::string> before;
  std::string after;
  // A std::thread has no registry entry until it names itself, and the entry is gone once it
  // exits.
  std::thread foreign([&] {
    before = registered_thread_name();
    set_current_thread_name("zelk-pool-worker-7");
    after = current_thread_name();
    thread_id = gettid();
  });
  foreign.join();
  EXPECT_EQ(before, std::nullopt);
  EXPECT_EQ(after, "zelk-pool-worker-7");
  EXPECT_FALSE(is_registered(thread_id));
}

TEST(NamedThread, UnnamedThreadReportsItsOsName) {
  std::string name;
  std::string os_name;
  std::thread foreign([&] {
    name = current_thread_name();
    os_name = os_name_of_current_thread();
  });
  foreign.join();
  // Without a registered name, current_thread_name falls back to the OS name.
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name, os_name);
}

TEST(ThreadPanic, EscapingExceptionGoesToTheHandlerAndNotFurther) {
  struct Seen {
    std::string thread;
    std::string what;
  };
  std::vector<Seen> seen;
  // The handler pushes from the spawned threads, but each join finishes before the next spawn, so
  // the pushes never overlap and arrive in spawn order.
  set_thread_panic_handler(
      [&](std::string_view thread, std::string_view what) { seen.push_back({std::string(thread), std::string(what)}); });
  auto standard = spawn_named_thread("zelk-throws", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(standard.has_value());
  standard->join();
  auto odd = spawn_named_thread("zelk-throws-int", [] { throw 7; });
  ASSERT_TRUE(odd.has_value());
  odd->join();
  // An empty handler brings back the default, which the next test relies on; a thrown int is
  // reported as "unknown exception".
  set_thread_panic_handler({});

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].thread, "zelk-throws");
  EXPECT_EQ(seen[0].what, "boom");
  EXPECT_EQ(seen[1].thread, "zelk-throws-int");
  EXPECT_EQ(seen[1].what, "unknown exception");
}

TEST(ThreadPanic, DefaultHandlerWritesOneLineToStderr) {
  testing::internal::CaptureStderr();
  auto thread = spawn_named_thread("zelk-default-panic", [] { throw std::logic_error("bad state"); });
  ASSERT_TRUE(thread.has_value());
  thread->join();
  // The default handler writes exactly one line, naming the thread and the exception's message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "thread 'zelk-default-panic' panicked: bad state\n");
}

}  // namespace
}  // namespace zelk::os
