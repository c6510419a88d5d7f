#pragma once

// Named threads.
//
// Linux keeps 15 bytes of a thread's name, so every thread we name also gets
// an entry in a process-wide registry holding its full name; log lines and
// panic reports take the name from there. An entry lives as long as its
// thread: it is removed when the thread exits, whoever started it.
//
// Exceptions never leave a thread entry of ours: what escapes a body goes to
// the thread panic handler (by default one line on stderr) and the thread
// ends normally.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::os {

// Called on the panicking thread with the thread's full name and the
// exception's text. Any thread; may run on several threads at once.
using ThreadPanicHandler = std::function<void(std::string_view thread_name, std::string_view what)>;

// Replaces the process-wide handler; an empty function restores the default,
// which writes "thread '{name}' panicked: {what}" to stderr. Any thread.
void set_thread_panic_handler(ThreadPanicHandler handler);

// Runs the installed handler for the current thread. Meant for catch sites at
// thread entries (pools, event loops); never throws.
void report_thread_panic(std::string_view what) noexcept;

// Text of the exception being handled; call inside a catch block only.
[[nodiscard]] std::string current_exception_text();

// A started thread; joins on destruction like std::jthread. Owned by its
// creator; not shared between threads.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  [[nodiscard]] bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Called from the thread itself it detaches
  // instead, as waiting would never end.
  void join() noexcept;
  void detach() noexcept;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] pthread_t native_handle() const noexcept { return handle_; }

 private:
  friend std::expected<NamedThread, std::string> spawn_named_thread(
      std::string, std::function<void()>, std::optional<std::size_t>);
  NamedThread(pthread_t handle, std::string name) noexcept;

  pthread_t handle_{};
  bool joinable_ = false;
  std::string name_;
};

// Starts `body` on a new thread called `name`. `stack_size` is raised to the
// system minimum and rounded up to whole pages. Fails only when the system
// refuses a thread. Any thread.
[[nodiscard]] std::expected<NamedThread, std::string> spawn_named_thread(
    std::string name, std::function<void()> body, std::optional<std::size_t> stack_size = {});

// Names the calling thread (for threads we did not start: main, pool threads).
// Sets the OS name (truncated) and the registry entry (full name).
void set_current_thread_name(std::string_view name);

// The calling thread's full name from the registry, else its OS name.
[[nodiscard]] std::string current_thread_name();

// The calling thread's registry name, none when nobody named it here.
[[nodiscard]] std::optional<std::string> registered_thread_name();

[[nodiscard]] bool is_main_thread() noexcept;

struct RegisteredThread {
  pid_t thread_id = 0;  // kernel thread id (gettid)
  std::string name;
};

// Snapshot of every live thread with a registry name, in no particular order.
[[nodiscard]] std::vector<RegisteredThread> registered_threads();

// `name` cut to at most `max_bytes` bytes without splitting a UTF-8 sequence.
[[nodiscard]] std::string truncate_utf8(std::string_view name, std::size_t max_bytes);

// The longest name the OS keeps for a thread.
inline constexpr std::size_t os_thread_name_max_bytes = 15;

}  // namespace zelk::os
