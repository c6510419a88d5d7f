// The SDK seen from the host side of the C contract, in process.

#include "zelk/plugin_api/sdk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelk::plugin_api {
namespace {

using namespace sdk;

// Takes ownership of a string handed across the C contract. The bytes must come from malloc, since
// they are released with std::free; a null pointer gives empty text.
std::string take(PluginString s) {
  std::string out = s.ptr == nullptr ? std::string{} : std::string(s.ptr, s.len);
  std::free(s.ptr);
  return out;
}

// ---- a minimal host table recording what the plugin does ----------------------

struct FakeHost {
  // Counts release calls on the host handle: 0 while the plugin still holds the host, 1 after it
  // lets go.
  int released = 0;
  std::vector<std::pair<std::string, std::string>> emitted;
  // Each entry has the form "level target message", with the level as its number.
  std::vector<std::string> logs;
};

// The host object passed across the contract is the FakeHost itself.
FakeHost* fake(void* self) { return static_cast<FakeHost*>(self); }

// The sink is a view over the same FakeHost and owns nothing, so releasing it does nothing.
void sink_release(void*) {}
void sink_emit(void* self, PluginStr name, PluginStr json) {
  fake(self)->emitted.emplace_back(std::string(name.ptr, name.len), std::string(json.ptr, json.len));
}
void* sink_downcast(void* self) { return self; }
// The entries are release, emit and downcast, in that order.
const HostEventSinkTable kSink{&sink_release, &sink_emit, &sink_downcast};

PluginHostTable fake_table() {
  PluginHostTable t{};
  t.release = [](void* self) { ++fake(self)->released; };
  // Hands back a sink over the same object, so emitted events land in the same FakeHost.
  t.event_bus = [](void* self) { return HostEventSink{self, &kSink}; };
  t.context_log = [](void* self, uint8_t level, PluginStr target, PluginStr message) {
    fake(self)->logs.push_back(std::to_string(level) + " " + std::string(target.ptr, target.len) + " " +
                               std::string(message.ptr, message.len));
  };
  // Always fails with "no disk". The text is malloc'd without a terminator, so take() on the
  // result can free it and read exactly len bytes.
  t.ensure_storage_dirs = [](PluginResult* out, void*) {
    const char text[] = "no disk";
    out->kind = PLUGIN_OUTCOME_MESSAGE;
    out->message.ptr = static_cast<char*>(std::malloc(sizeof text - 1));
    std::memcpy(out->message.ptr, text, sizeof text - 1);
    out->message.len = sizeof text - 1;
  };
  return t;
}
// One table serves every test; all per-test state lives in the FakeHost passed as self.
const PluginHostTable kHostTable = fake_table();

// ---- the plugin under test -------------------------------------------------------

std::atomic<int> live_plugins{0};

class TestPlugin final : public Plugin {
 public:
  static std::string metadata_json() {
    return R"({"id":"sdk-test","name":"SDK","version":"1.0.0","description":"","author":""})";
  }
  TestPlugin() { ++live_plugins; }
  // Joins each worker from the "thread" command, so destruction waits until that worker has seen
  // cancellation and completed.
  ~TestPlugin() override {
    for (auto& t : threads_) t.join();
    --live_plugins;
  }

  // The result of this call is the host's own "no disk" failure, passed through unchanged.
  Status initialize(Host host) override {
    host_ = std::move(host);
    host_.log(LogLevel::Warn, "sdk_test", "hello");
    return host_.ensure_storage_dirs();
  }

  // Ten commands in a fixed order; the tests check this count and that echo comes first.
  std::vector<Command> commands() override {
    std::vector<Command> out;
    out.push_back(Command::sync("echo", [](std::string_view a) -> JsonResult { return std::string(a); }));
    out.push_back(Command::sync("fail", [](std::string_view) -> JsonResult { return std::unexpected(plugin_error("no")); }));
    out.push_back(Command::sync("throw-std", [](std::string_view) -> JsonResult { throw std::runtime_error("boom"); }));
    out.push_back(Command::sync("throw-string", [](std::string_view) -> JsonResult { throw std::string("text"); }));
    // A thrown value that is neither an exception nor a string is reported as "unknown panic
    // payload".
    out.push_back(Command::sync("throw-int", [](std::string_view) -> JsonResult { throw 7; }));
    // Uses the host stored by initialize, so this command needs initialize to have run first.
    out.push_back(Command::sync("emit", [this](std::string_view a) -> JsonResult {
      host_.emit("ev", a);
      return std::string("null");
    }));
    out.push_back(Command::async("now", [](std::string a, Completion done) {
      done.ok(a);
      done.ok("ignored");  // the first completion wins
    }));
    // The third argument marks the command as long running.
    out.push_back(Command::async(
        "thread",
        [this](std::string a, Completion done) {
          // The completion is moved into the worker, which spins until the host's is_cancelled
          // answers true.
          threads_.emplace_back([a, done = std::move(done)]() mutable {
            while (!done.cancelled()) std::this_thread::yield();
            done.ok("\"stopped " + a + "\"");
          });
        },
        true));
    // An exception thrown after start is reported to the completion as a panic with its message.
    out.push_back(Command::async("async-throw", [](std::string, Completion) { throw std::runtime_error("late boom"); }));
    // The completion is dropped without a result, which reports a MESSAGE outcome.
    out.push_back(Command::async("drop", [](std::string, Completion) {}));
    return out;
  }

 private:
  Host host_;
  std::vector<std::thread> threads_;
};

class ThrowingConstructor final : public Plugin {
 public:
  static std::string metadata_json() { return "{}"; }
  // Makes create fail; its metadata text is never read.
  ThrowingConstructor() { throw std::runtime_error("no"); }
  std::vector<Command> commands() override { return {}; }
};

class ThrowingInitialize final : public Plugin {
 public:
  static std::string metadata_json() { return "{}"; }
  // Throws a C string, which comes back as a panic message of "c text".
  Status initialize(Host) override { throw "c text"; }
  std::vector<Command> commands() override { return {}; }
};

// ---- a host-side completion -------------------------------------------------------

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  int completions = 0;
  // The value 99 marks that no completion has arrived yet.
  uint32_t kind = 99;
  std::string text;
  // Atomic because the worker thread polls it while the test thread sets it.
  std::atomic<bool> cancel{false};

  // Called once per delivered result; it counts deliveries so duplicates would show, and takes
  // ownership of the text.
  static void complete(void* self, PluginValueResult r) {
    auto* w = static_cast<Waiter*>(self);
    std::lock_guard lock(w->mutex);
    ++w->completions;
    w->kind = r.kind;
    w->text = take(r.text);
    w->cv.notify_all();
  }
  static bool is_cancelled(void* self) { return static_cast<Waiter*>(self)->cancel.load(); }
  static constexpr PluginCompletionTable table{&complete, &is_cancelled};

  // The completion points back at this Waiter, so the Waiter must outlive the command that uses
  // it.
  PluginCompletion completion() { return {this, &table}; }
  void wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return completions > 0; });
  }
};

// ---- fixture: one created and initialised object -------------------------------------

class SdkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interface record the SDK builds for the plugin type; create and destroy come from here.
    iface_ = &detail::Entries<TestPlugin>::record;
    box_ = iface_->create();
    ASSERT_NE(box_, nullptr);
    PluginResult init{};
    box_->table->initialize(&init, box_->object, PluginHost{&host_, &kHostTable});
    init_kind_ = init.kind;
    // On success the message pointer is null, so take() gives empty text.
    init_message_ = take(init.message);
    PluginCommandList list{};
    // The list and its names are allocated by the plugin side, and TearDown frees them.
    box_->table->commands(&list, box_->object);
    ASSERT_EQ(list.kind, PLUGIN_OUTCOME_OK);
    items_ = list.items;
    len_ = list.len;
  }
  void TearDown() override {
    // Each handler is released through the table matching its kind, and each name and the array
    // with std::free, all before the plugin is destroyed.
    for (size_t i = 0; i < len_; ++i) {
      auto& h = items_[i].handler;
      if (h.kind == COMMAND_HANDLER_SYNC) h.sync_table->release(h.object);
      else h.async_table->release(h.object);
      std::free(items_[i].name.ptr);
    }
    std::free(items_);
    iface_->destroy(box_);
  }

  const PluginCommand& command(std::string_view name) {
    for (size_t i = 0; i < len_; ++i) {
      if (std::string_view(items_[i].name.ptr, items_[i].name.len) == name) return items_[i];
    }
    // A missing name throws, which fails the test that asked for it.
    throw std::runtime_error("no command " + std::string(name));
  }

  std::pair<uint32_t, std::string> call(std::string_view name, std::string_view args) {
    const auto& c = command(name);
    EXPECT_EQ(c.handler.kind, COMMAND_HANDLER_SYNC);
    PluginValueResult out{};
    c.handler.sync_table->call(&out, c.handler.object, PluginStr{args.data(), args.size()});
    return {out.kind, take(out.text)};
  }

  void start(std::string_view name, std::string_view args, Waiter& w) {
    const auto& c = command(name);
    EXPECT_EQ(c.handler.kind, COMMAND_HANDLER_ASYNC);
    c.handler.async_table->start(c.handler.object, PluginStr{args.data(), args.size()}, w.completion());
  }

  FakeHost host_;
  const PluginInterface* iface_ = nullptr;
  PluginBox* box_ = nullptr;
  uint32_t init_kind_ = 99;
  std::string init_message_;
  PluginCommand* items_ = nullptr;
  size_t len_ = 0;
};

TEST_F(SdkTest, InterfaceRecordMetadataAndInitialize) {
  EXPECT_EQ(iface_->api_version, 6u);
  // The text from metadata_json is owned and must go back through free_string. The object's
  // metadata view is borrowed and is not freed.
  const char* text = iface_->metadata_json();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), TestPlugin::metadata_json());
  iface_->free_string(text);
  auto borrowed = box_->table->metadata(box_->object);
  EXPECT_EQ(std::string(borrowed.ptr, borrowed.len), TestPlugin::metadata_json());

  // initialize hands back the host's own error; the plugin kept the host.
  EXPECT_EQ(init_kind_, PLUGIN_OUTCOME_MESSAGE);
  EXPECT_EQ(init_message_, "no disk");
  // No release yet: the plugin still holds the host it was given.
  EXPECT_EQ(host_.released, 0);
  ASSERT_EQ(host_.logs.size(), 1u);
  // LogLevel::Warn crosses the contract as level 3.
  EXPECT_EQ(host_.logs[0], "3 sdk_test hello");
}

TEST_F(SdkTest, CommandListKeepsOrderKindsAndFlags) {
  ASSERT_EQ(len_, 10u);
  EXPECT_EQ(std::string(items_[0].name.ptr, items_[0].name.len), "echo");
  EXPECT_EQ(command("echo").handler.kind, COMMAND_HANDLER_SYNC);
  EXPECT_EQ(command("now").handler.kind, COMMAND_HANDLER_ASYNC);
  EXPECT_TRUE(command("thread").long_running);
  EXPECT_FALSE(command("now").long_running);
}

TEST_F(SdkTest, SyncOutcomes) {
  struct Case {
    const char* name;
    uint32_t kind;
    const char* text;
  };
  const Case cases[] = {
      {"echo", PLUGIN_OUTCOME_OK, R"({"a":1})"},
      {"fail", PLUGIN_OUTCOME_PLUGIN_ERROR, "no"},
      {"throw-std", PLUGIN_OUTCOME_PANICKED, "boom"},
      {"throw-string", PLUGIN_OUTCOME_PANICKED, "text"},
      {"throw-int", PLUGIN_OUTCOME_PANICKED, "unknown panic payload"},
  };
  for (const auto& c : cases) {
    // Every case gets the same arguments, and echo must return them verbatim.
    auto [kind, text] = call(c.name, R"({"a":1})");
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

TEST_F(SdkTest, HostEventsGoThroughTheEventBusView) {
  EXPECT_EQ(call("emit", "[1]").first, PLUGIN_OUTCOME_OK);
  ASSERT_EQ(host_.emitted.size(), 1u);
  EXPECT_EQ(host_.emitted[0], (std::pair<std::string, std::string>{"ev", "[1]"}));
}

TEST_F(SdkTest, AsyncCompletesExactlyOnce) {
  struct Case {
    const char* name;
    uint32_t kind;
    const char* text;
  };
  const Case cases[] = {
      {"now", PLUGIN_OUTCOME_OK, "42"},
      {"async-throw", PLUGIN_OUTCOME_PANICKED, "late boom"},
      {"drop", PLUGIN_OUTCOME_MESSAGE, "asynchronous command ended without a result"},
  };
  for (const auto& c : cases) {
    Waiter w;
    start(c.name, "42", w);
    // These are checked right after start without waiting, so each of these three commands
    // completes before start returns.
    EXPECT_EQ(w.completions, 1) << c.name;
    EXPECT_EQ(w.kind, c.kind) << c.name;
    EXPECT_EQ(w.text, c.text) << c.name;
  }
}

TEST_F(SdkTest, AsyncFromAnotherThreadObservesCancellation) {
  Waiter w;
  start("thread", "7", w);
  // After a short wait there must still be no result, because the worker spins until cancelled.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard lock(w.mutex);
    EXPECT_EQ(w.completions, 0);
  }
  // The worker sees this flag through is_cancelled and completes with its argument, 7.
  w.cancel = true;
  w.wait();
  EXPECT_EQ(w.kind, PLUGIN_OUTCOME_OK);
  EXPECT_EQ(w.text, "\"stopped 7\"");
}

TEST(SdkFailures, ThrowingConstructorGivesNoBoxAndThrowingInitializeIsAPanic) {
  // A constructor that throws makes create return null instead of a box.
  EXPECT_EQ(detail::Entries<ThrowingConstructor>::record.create(), nullptr);

  const auto& iface = detail::Entries<ThrowingInitialize>::record;
  PluginBox* box = iface.create();
  ASSERT_NE(box, nullptr);
  FakeHost host;
  PluginResult init{};
  box->table->initialize(&init, box->object, PluginHost{&host, &kHostTable});
  EXPECT_EQ(init.kind, PLUGIN_OUTCOME_PANICKED);
  EXPECT_EQ(take(init.message), "c text");
  EXPECT_EQ(host.released, 1);  // the plugin owned the handle and let it go
  // destroy is still needed after a failed initialize.
  iface.destroy(box);
}

TEST(SdkFailures, HostFreedObjectMatchesDestroy) {
  // A host may free the object itself (destructor entry + free) instead of destroy.
  const int before = live_plugins.load();
  const auto& iface = detail::Entries<TestPlugin>::record;
  PluginBox* box = iface.create();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(live_plugins.load(), before + 1);
  EXPECT_LE(box->table->align, 16u);
  // The destructor entry runs the plugin's destructor without freeing memory, so the host frees
  // the object and the box itself afterwards.
  box->table->destructor(box->object);
  std::free(box->object);
  std::free(box);
  EXPECT_EQ(live_plugins.load(), before);
}

}  // namespace
}  // namespace zelk::plugin_api
