/*
 * Starts POSIX threads that carry a name, and keeps a process-wide registry from kernel thread ids
 * to those names plus a replaceable handler for exceptions that escape thread bodies.
 * spawn_named_thread hands a heap ThreadStart to thread_entry, which takes ownership, names the
 * thread through set_current_thread_name, runs the body and routes any exception to
 * report_thread_panic. A thread_local guard removes the registry entry when the thread exits.
 * NamedThread joins in its destructor unless it was detached or moved from.
 */
#include "zelk/os/threads.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace zelk::os {

namespace {

// Process-wide state. Leaked on purpose: threads may still exit (and remove
// their entries) while static objects are being destroyed.
struct ThreadState {
  std::mutex mutex;  // guards both members; never held while calling out
  std::unordered_map<pid_t, std::string> names;
  // An empty handler makes report_thread_panic write to stderr itself.
  ThreadPanicHandler panic_handler;
};

ThreadState& state() {
  static auto* instance = new ThreadState;
  return *instance;
}

// Removes the calling thread's registry entry when the thread exits.
struct RegistryEntryGuard {
  pid_t thread_id = 0;
  std::optional<std::string> name;
  ~RegistryEntryGuard() {
    // Only threads that registered a name touch the shared mutex on exit.
    if (name) {
      std::lock_guard lock(state().mutex);
      state().names.erase(thread_id);
    }
  }
};

thread_local RegistryEntryGuard this_thread_entry;

void default_panic_handler(std::string_view thread_name, std::string_view what) {
  std::string line = "thread '";
  line.append(thread_name).append("' panicked: ").append(what).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_entry(void* raw) {
  // Takes back ownership of the ThreadStart released by spawn_named_thread, so it is freed when
  // the thread ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  try {
    set_current_thread_name(start->name);
    start->body();
  } catch (...) {
    // No exception leaves the thread function; an escaping one is reported and the thread then
    // ends normally.
    report_thread_panic(current_exception_text());
  }
  return nullptr;
}

std::size_t usable_stack_size(std::size_t requested) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t size = std::max<std::size_t>(requested, PTHREAD_STACK_MIN);
  // Rounds up to whole pages: with 4096-byte pages, a request of 10000 above PTHREAD_STACK_MIN
  // becomes 12288.
  return (size + page - 1) / page * page;
}

}  // namespace

void set_thread_panic_handler(ThreadPanicHandler handler) {
  std::lock_guard lock(state().mutex);
  state().panic_handler = std::move(handler);
}

void report_thread_panic(std::string_view what) noexcept {
  try {
    ThreadPanicHandler handler;
    {
      std::lock_guard lock(state().mutex);
      // The handler is copied under the lock and called after the lock is released, so the handler
      // may itself call set_thread_panic_handler.
      handler = state().panic_handler;
    }
    const std::string name = current_thread_name();
    if (handler) {
      handler(name, what);
    } else {
      default_panic_handler(name, what);
    }
  } catch (...) {
    // A failing handler has nowhere left to report to.
    static constexpr char text[] = "thread panic handler failed\n";
    std::fwrite(text, 1, sizeof text - 1, stderr);
  }
}

std::string current_exception_text() {
  try {
    // Must be called inside a catch block, because it rethrows the active exception to classify
    // it; outside one, a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return text != nullptr ? text : "unknown exception";
  } catch (...) {
    return "unknown exception";
  }
}

NamedThread::NamedThread(pthread_t handle, std::string name) noexcept
    : handle_(handle), joinable_(true), name_(std::move(name)) {}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)),
      name_(std::move(other.name_)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread this object already owns is joined before the other one is taken over.
    join();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
    name_ = std::move(other.name_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() noexcept {
  if (!joinable_) {
    return;
  }
  joinable_ = false;
  // A thread cannot join itself, so a NamedThread joined from its own thread is detached instead.
  if (pthread_equal(handle_, pthread_self()) != 0) {
    pthread_detach(handle_);
    return;
  }
  pthread_join(handle_, nullptr);
}

void NamedThread::detach() noexcept {
  if (joinable_) {
    joinable_ = false;
    pthread_detach(handle_);
  }
}

std::expected<NamedThread, std::string> spawn_named_thread(std::string name,
                                                           std::function<void()> body,
                                                           std::optional<std::size_t> stack_size) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) {
    return std::unexpected("cannot start thread '" + name + "': " + std::strerror(rc));
  }
  if (stack_size) {
    if (int rc = pthread_attr_setstacksize(&attributes, usable_stack_size(*stack_size)); rc != 0) {
      pthread_attr_destroy(&attributes);
      return std::unexpected("cannot start thread '" + name + "': " + std::strerror(rc));
    }
  }
  // The name is copied here because it is moved into the returned NamedThread afterwards.
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  pthread_t handle{};
  const int rc = pthread_create(&handle, &attributes, &thread_entry, start.get());
  pthread_attr_destroy(&attributes);
  // On failure, start still owns the ThreadStart and frees it.
  if (rc != 0) {
    return std::unexpected("cannot start thread '" + name + "': " + std::strerror(rc));
  }
  start.release();  // the thread owns it now
  return NamedThread(handle, std::move(name));
}

void set_current_thread_name(std::string_view name) {
  // The OS name is cut to os_thread_name_max_bytes, while the registry and current_thread_name
  // keep the full name.
  const std::string os_name = truncate_utf8(name, os_thread_name_max_bytes);
  pthread_setname_np(pthread_self(), os_name.c_str());
  auto& entry = this_thread_entry;
  entry.thread_id = gettid();
  entry.name = std::string(name);
  std::lock_guard lock(state().mutex);
  state().names[entry.thread_id] = *entry.name;
}

std::string current_thread_name() {
  // The full registered name is preferred. Threads never named here fall back to the possibly
  // truncated OS name, or to an empty string on error.
  if (const auto& name = this_thread_entry.name) {
    return *name;
  }
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
    return {};
  }
  return buffer;
}

std::optional<std::string> registered_thread_name() { return this_thread_entry.name; }

// On Linux the main thread's id equals the process id.
bool is_main_thread() noexcept { return gettid() == getpid(); }

std::vector<RegisteredThread> registered_threads() {
  std::vector<RegisteredThread> threads;
  // Returns a copy, so its entries may be out of date once the lock is dropped.
  std::lock_guard lock(state().mutex);
  threads.reserve(state().names.size());
  for (const auto& [id, name] : state().names) {
    threads.push_back({id, name});
  }
  return threads;
}

std::string truncate_utf8(std::string_view name, std::size_t max_bytes) {
  if (name.size() <= max_bytes) {
    return std::string(name);
  }
  // Example: "aé" is 61 C3 A9. With max_bytes 2, name[2] = A9 is a continuation byte, so cut falls
  // to 1 and the result is "a".
  std::size_t cut = max_bytes;
  // Step back over continuation bytes (10xxxxxx) so the cut lands on the
  // first byte of a sequence, which is then left out whole.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return std::string(name.substr(0, cut));
}

}  // namespace zelk::os
