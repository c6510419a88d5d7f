/*
 * Runs the update transaction in process on a LifecycleEnv and checks what each run leaves behind:
 * the journal rows (phase/outcome/recovery/error), the order of the events sent to the app, the
 * loaded version, the manifest stamp on disk and the store record. Each test builds a zip package,
 * extracts it as an install command would, and hands it to run_plugin_update_transaction.
 * FakeInterface stands in for the interface. It answers each transactional "plugin:reloaded"
 * through report_surface_activation, in the way the test selects. The fixture registers the
 * activation broker unless constructed without it. A step probe and a store save hook inject
 * faults at chosen phases.
 */
#include "plugins/update/transaction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../../libs/zelk-plugin-packaging/tests/support/package_fixture.hpp"
#include "plugins/lifecycle/rollback.hpp"
#include "plugins/lifecycle/unload.hpp"
#include "plugins/update/surface.hpp"
#include "support/lifecycle_env.hpp"
#include "zelk/plugin_packaging/package.hpp"
#include "zelk/plugin_store/install_dirs.hpp"

namespace zelk::host::test {
namespace {

namespace pu = plugin_update;
namespace zip = plugin_packaging::testing;

// The same plugin id the fixture plugins and packages declare; the install directory and the
// ".next"/".prev" sibling paths derive from it.
constexpr std::string_view kId = "fixture-recover";

// How the fake interface answers a "plugin:reloaded" that carries a transaction id.
enum class Answer { Ok, Deferred, RestartAndOk, FailWithError, FailBare, Silent };

// The interface's side: acknowledges each new surface through report_surface_activation.
class FakeInterface final : public shell::InterfaceSink {
 public:
  explicit FakeInterface(shell::AppHandle app) : app_(std::move(app)) {}
  // The choice applies to the next plugin:reloaded delivered, so a test can change it between runs
  // on one fixture.
  void answer(Answer a) { answer_.store(a); }
  std::expected<void, std::string> deliver(const shell::Event& event) override {
    // Reloads without a string tx_id are ignored; they come from plain activations, which the
    // timeline lists as bare "reloaded".
    if (event.name != "plugin:reloaded" || !event.payload["tx_id"].is_string()) return {};
    // The report starts with all three flags false and no error; the switch sets only what the
    // chosen answer needs.
    pu::SurfaceActivationReport report{event.payload["tx_id"].get<std::string>(),
                                       event.payload["plugin_id"].get<std::string>(), false, false, false,
                                       std::nullopt};
    switch (answer_.load()) {
      case Answer::Ok: report.ok = true; break;
      case Answer::Deferred: report.deferred = true; break;
      case Answer::RestartAndOk: report.ok = report.restart_required = true; break;
      case Answer::FailWithError: report.error = "surface threw"; break;
      // No flag and no error: the transaction then supplies its own text, "TypeScript surface
      // failed to activate".
      case Answer::FailBare: break;
      // Never reporting leaves the transaction waiting until surface_wait runs out.
      case Answer::Silent: return {};
    }
    (void)report_surface_activation(app_, std::move(report));
    return {};
  }

 private:
  shell::AppHandle app_;
  std::atomic<Answer> answer_{Answer::Ok};
};

plugin_runtime::Timings update_timings() {
  auto t = short_timings();
  // 300 ms keeps the Silent case's timeout short; the parked-unload test also relies on a 0.3 s
  // limit.
  t.surface_wait = 300ms;
  return t;
}

// A row as the tables write it: phase / outcome / recovery / error.
std::string row(const ps::UpdateRecord& r) {
  return fmt::format("{}/{}/{}/{}", ps::to_string(r.phase), r.outcome ? ps::to_string(*r.outcome) : "-",
                     r.recovery ? ps::to_string(*r.recovery) : "-", r.error.value_or("-"));
}

class UpdateTransactionTest : public LifecycleEnv {
 protected:
  // The sink is added before the broker is registered; interface_ is already built, because member
  // initializers run before this body.
  explicit UpdateTransactionTest(bool with_broker = true) : LifecycleEnv(update_timings()) {
    app().add_interface_sink(interface_);
    if (with_broker) register_surface_activation_broker(app());
  }

  // A package of `library` declaring `id` at `version`, extracted as an install command does.
  plugin_packaging::ExtractedPackage package(const char* library, std::string version,
                                             std::string id = std::string(kId)) {
    // The counter in the file name keeps repeated packages of one version apart, e.g.
    // "fixture-recover-2.0.0-3.zpk".
    const auto dir = data_dir().parent_path() / "packages";
    fs::create_directories(dir);
    const auto path = dir / fmt::format("{}-{}-{}.zpk", id, version, ++packages_);
    const auto manifest = zip::manifest_text(id, "linux-x64", "plugin.so", version);
    auto written = zip::write_zip(path, {zip::stored("manifest.json", manifest),
                                         zip::stored("plugin.so", read_text(library))});
    EXPECT_TRUE(written) << written.error();
    auto extracted = plugin_packaging::extract_plugin_package(path, true, dir);
    // A package that fails to extract throws, since the return type has no error case.
    if (!extracted) throw std::runtime_error(extracted.error());
    return *extracted;
  }

  UpdateTransactionInputs inputs(plugin_packaging::ExtractedPackage pkg) {
    return UpdateTransactionInputs{data_dir() / "plugins", store_, registry_, app(), std::move(pkg),
                                   ps::PluginSource::Manual};
  }
  std::expected<std::string, std::string> update(plugin_packaging::ExtractedPackage pkg, UpdateStepProbe probe = {}) {
    // run drives the coroutine to completion, so every event and journal save of the run has
    // happened when this returns.
    return run(run_plugin_update_transaction(inputs(std::move(pkg)), std::move(probe)));
  }

  // The installed v1 payload (with its manifest), loaded.
  void live_v1() {
    // The manifest gives the live directory a stamp, which the transaction records as from_version
    // "1.0.0".
    install(kId, fixtures::fixture_recover_v1, "1.0.0");
    write_text(install_dir(kId) / "manifest.json", zip::manifest_text(kId, "linux-x64", "plugin.so", "1.0.0"));
    ASSERT_TRUE(activate(std::string(kId)));
  }

  std::vector<ps::UpdateRecord> journal() {
    // The in-memory journal behind the store lock, empty if the lock fails; rows() instead reads
    // the saved data, so it shows only what was persisted.
    auto locked = store_->lock();
    return locked ? (*locked)->data.update_journal : std::vector<ps::UpdateRecord>{};
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r : stored_data(data_dir()).update_journal) out.push_back(row(r));
    return out;
  }
  // The progress events and the other events of a run, in the order sent.
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (const auto& e : sink_->events()) {
      if (e.name == "plugin:update_progress") out.push_back(e.payload["event"].get<std::string>());
      if (e.name == "plugin:state_changed") out.push_back("state_changed:" + e.payload["event"].get<std::string>());
      if (e.name == "plugin:reloaded")
        out.push_back(e.payload["tx_id"].is_null() ? "reloaded" : "reloaded:" + e.payload["tx_id"].get<std::string>());
    }
    return out;
  }
  std::optional<std::string> loaded_version() {
    // nullopt both when the plugin is not registered and when the "version" command fails.
    if (!is_registered(kId)) return std::nullopt;
    auto answer = invoke(std::string(kId), "version");
    return answer ? std::optional(answer->get<std::string>()) : std::nullopt;
  }
  std::optional<std::string> live_stamp() {
    auto stamp = plugin_packaging::read_manifest_stamp(install_dir(kId));
    return stamp ? std::optional(stamp->version) : std::nullopt;
  }
  void expect_no_swap_siblings() {
    for (const auto* suffix : {".next", ".prev"})
      EXPECT_FALSE(fs::exists(data_dir() / "plugins" / (std::string(kId) + suffix))) << suffix;
  }

  // Created with the fixture's app so its reports reach the same broker the transaction waits on.
  std::shared_ptr<FakeInterface> interface_ = std::make_shared<FakeInterface>(app());
  // Only grows, so each package() call gets a distinct file name.
  int packages_ = 0;
};

TEST_F(UpdateTransactionTest, FirstInstallAppliesThroughEveryPhase) {
  auto done = update(package(fixtures::fixture_recover_v1, "1.0.0"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, kId);
  EXPECT_EQ(rows(), std::vector<std::string>{"committed/applied/-/-"});
  const auto tx = journal().at(0).tx_id;
  // The tx id begins with "<id>-<version>-".
  EXPECT_EQ(tx.rfind("fixture-recover-1.0.0-", 0), 0u);
  EXPECT_FALSE(journal().at(0).from_version);
  // No "swapped" step appears, because a first install has no live directory to move aside;
  // "installed" comes between promotion and the transactional reload.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"started", "quiesced", "promoted", "state_changed:installed",
                                                  "reloaded:" + tx, "activated", "surfaced", "applied"}));
  const auto progress = payloads("plugin:update_progress");
  EXPECT_TRUE(progress.front()["fromVersion"].is_null());
  EXPECT_EQ(progress.back()["outcome"], "applied");
  EXPECT_EQ(loaded_version(), "1.0.0");
  const auto stored = record(kId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->version, "1.0.0");
  EXPECT_EQ(stored->activation, ps::PluginActivation::Active);
  EXPECT_EQ(stored->health.status, ps::PluginHealthStatus::Healthy);
  expect_no_swap_siblings();
}

TEST_F(UpdateTransactionTest, UpdateOfALoadedPluginUnloadsFirstAndKeepsThePreviousPayload) {
  live_v1();
  auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(journal().at(0).from_version, "1.0.0");
  EXPECT_EQ(loaded_version(), "2.0.0");
  EXPECT_EQ(live_stamp(), "2.0.0");
  // The replaced v1 payload is kept beside the live one; the rollback in
  // TheInterfacesReportDecidesTheEnd relies on this.
  EXPECT_TRUE(ps::has_previous_payload(install_dir(kId)));
  EXPECT_EQ(record(kId)->version, "2.0.0");
  EXPECT_TRUE(logs_.contains("removed from registry")) << "the old version was unloaded";
}

TEST_F(UpdateTransactionTest, AParkedPluginIsStagedWithoutTouchingTheDisk) {
  live_v1();
  registry_->lock_blocking()->mark_plugin_parked(kId);
  auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Plugin 'fixture-recover' library is parked; restart required before update");
  EXPECT_EQ(rows(), std::vector<std::string>{"started/staged_for_restart/restart/" + done.error()});
  // The bare "reloaded" comes from activate in live_v1; the update itself stops at "started"
  // before touching the disk.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"reloaded", "started", "staged_for_restart"}));
  EXPECT_EQ(live_stamp(), "1.0.0");
  EXPECT_EQ(record(kId)->version, "1.0.0");
}

TEST_F(UpdateTransactionTest, AFailedUnloadStagesForRestartWithoutAnEvent) {
  install("fixture-good", fixtures::fixture_good, "1.0.0");
  ASSERT_TRUE(activate("fixture-good"));
  auto pkg = package(fixtures::fixture_good, "2.0.0", "fixture-good");
  // A command outlasting the drain limit (0.3 s) makes the unload park the library.
  auto slow = boost::asio::co_spawn(runtime_->executor(),
                                    plugin_runtime::invoke_plugin_command(registry_, access_, app(), "fixture-good",
                                                                          "slow", Json(3000)),
                                    boost::asio::use_future);
  // Waiting until the slow command is in flight ensures the unload meets it and parks instead of
  // draining an idle plugin.
  ASSERT_TRUE(eventually([&] { return in_flight("fixture-good") == 1u; }));
  auto done = update(std::move(pkg));
  ASSERT_FALSE(done) << "the unload drained instead of parking";
  EXPECT_EQ(done.error(), unload_parked_text("fixture-good"));
  EXPECT_EQ(rows(), std::vector<std::string>{"started/staged_for_restart/restart/" + done.error()});
  const auto progress = payloads("plugin:update_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["event"], "started");
  // The update stopped before any swap, so no ".previous" payload was made.
  EXPECT_FALSE(fs::exists(install_dir("fixture-good") / ".previous")) << "no swap";
  // Waits for the 3 s command, so it does not outlive the fixture.
  slow.wait();
}

TEST_F(UpdateTransactionTest, TheInterfacesReportDecidesTheEnd) {
  struct Case {
    Answer answer;
    bool succeeds;
    std::string last_row;
    std::string last_event;
    std::string text;  // returned error
  };
  const std::string bare = "TypeScript surface failed to activate";
  // In this order the failures also show the ladder: after an applied run a
  // retry is advised, after a staged one a restart.
  const std::vector<Case> cases{
      {Answer::Ok, true, "committed/applied/-/-", "applied", ""},
      {Answer::Deferred, true, "committed/applied/-/-", "applied", ""},
      {Answer::FailBare, false, "activated/reverted/retry/" + bare, "reverted",
       "Failed to activate plugin 'fixture-recover' v2.0.0: " + bare + " (rolled back to v1.0.0)"},
      {Answer::RestartAndOk, true, "activated/staged_for_restart/restart/-", "staged_for_restart", ""},
      {Answer::FailWithError, false, "activated/reverted/restart/surface threw", "reverted",
       "Failed to activate plugin 'fixture-recover' v2.0.0: surface threw (rolled back to v1.0.0)"},
  };
  live_v1();
  // The cases share one fixture and run in order; a failure leaves v1 live and a success is rolled
  // back, so each case starts from v1.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    interface_->answer(c.answer);
    auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"));
    ASSERT_EQ(done.has_value(), c.succeeds) << (done ? *done : done.error());
    if (!c.succeeds) {
      EXPECT_EQ(done.error(), c.text);
    }
    EXPECT_EQ(rows().back(), c.last_row);
    EXPECT_EQ(payloads("plugin:update_progress").back()["event"], c.last_event);
    // A run staged for restart still counts as success, and v2 stays loaded and on disk.
    EXPECT_EQ(loaded_version(), c.succeeds ? "2.0.0" : "1.0.0");
    EXPECT_EQ(live_stamp(), c.succeeds ? "2.0.0" : "1.0.0");
    EXPECT_EQ(record(kId)->version, c.succeeds ? "2.0.0" : "1.0.0");
    if (c.succeeds) {
      // Back to v1 for the next case, as a user's rollback would.
      ASSERT_TRUE(run(rollback_plugin_to_previous(std::string(kId), install_dir(kId), store_, registry_, app(), false)));
    }
  }
}

TEST_F(UpdateTransactionTest, NoAcknowledgementInTimeRevertsAndALateReportFindsNoWaiter) {
  interface_->answer(Answer::Silent);
  auto done = update(package(fixtures::fixture_recover_v1, "1.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "surface activation acknowledgement timed out");
  EXPECT_EQ(rows(), std::vector<std::string>{"activated/failed/retry/surface activation acknowledgement timed out"});
  // With no previous version, the timeout ends as failed, not reverted, and the terminal progress
  // event is left out.
  EXPECT_EQ(timeline().back(), "activated") << "a failed first install sends no terminal event";
  EXPECT_FALSE(record(kId)) << "the partial first install is discarded";
  EXPECT_FALSE(fs::exists(install_dir(kId)));
  EXPECT_EQ(loaded_version(), std::nullopt);
  const auto tx = journal().at(0).tx_id;
  // Once the run has given up, its waiter is gone, so a report for the same tx is refused.
  EXPECT_EQ(report_surface_activation(app(), {tx, std::string(kId), true, false, false, std::nullopt}).error(),
            "No pending surface activation for tx " + tx);
}

class NoBrokerUpdateTest : public UpdateTransactionTest {
 protected:
  NoBrokerUpdateTest() : UpdateTransactionTest(false) {}
};

TEST_F(NoBrokerUpdateTest, WithoutABrokerTheRunIsStagedForRestart) {
  auto pkg = package(fixtures::fixture_recover_v1, "1.0.0");
  // Built directly with the Marketplace source, so the stored record's source can be checked.
  auto done = run(run_plugin_update_transaction(
      UpdateTransactionInputs{data_dir() / "plugins", store_, registry_, app(), pkg, ps::PluginSource::Marketplace}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, kId);
  // With no broker there is nothing to wait on; the run ends staged at "activated" and still
  // returns success.
  EXPECT_EQ(rows(), std::vector<std::string>{"activated/staged_for_restart/restart/-"});
  EXPECT_EQ(timeline().back(), "staged_for_restart");
  EXPECT_TRUE(logs_.contains("no SurfaceActivationBroker in app state — staging for restart"));
  EXPECT_EQ(loaded_version(), "1.0.0") << "the new version stays loaded";
  EXPECT_EQ(record(kId)->source, ps::PluginSource::Marketplace);
  EXPECT_EQ(record(kId)->activation, ps::PluginActivation::Active);
}

TEST_F(UpdateTransactionTest, FailedActivationWithAPreviousPayloadRemountsIt) {
  live_v1();
  // The broken build fails to load right after promotion, so no "activated" event is sent and v1
  // is remounted from the kept payload.
  auto done = update(package(fixtures::fixture_recover_broken, "3.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("Failed to activate plugin 'fixture-recover' v3.0.0: load_plugin_from_library failed", 0),
            0u)
      << done.error();
  EXPECT_NE(done.error().find("(rolled back to v1.0.0)"), std::string::npos);
  EXPECT_EQ(rows().back().rfind("promoted/reverted/retry/load_plugin_from_library failed", 0), 0u) << rows().back();
  auto events = timeline();
  EXPECT_EQ(std::count(events.begin(), events.end(), "activated"), 0);
  EXPECT_EQ(events.back(), "reverted");
  EXPECT_EQ(loaded_version(), "1.0.0");
  EXPECT_EQ(record(kId)->version, "1.0.0");
  EXPECT_EQ(record(kId)->health.status, ps::PluginHealthStatus::Healthy);
  // Restoring v1 used up the previous payload, and no sibling directories remain.
  EXPECT_FALSE(ps::has_previous_payload(install_dir(kId)));
  expect_no_swap_siblings();
}

TEST_F(UpdateTransactionTest, FailedActivationOfAFirstInstallDiscardsIt) {
  auto done = update(package(fixtures::fixture_recover_broken, "3.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("load_plugin_from_library failed for 'fixture-recover'", 0), 0u) << done.error();
  // For a first install, the saved error equals the returned error exactly, and the plugin and its
  // directory are removed.
  EXPECT_EQ(rows(), std::vector<std::string>{"promoted/failed/retry/" + done.error()});
  EXPECT_EQ(timeline().back(), "state_changed:installed") << "no terminal event";
  EXPECT_FALSE(record(kId));
  EXPECT_FALSE(fs::exists(install_dir(kId)));
  expect_no_swap_siblings();
}

TEST_F(UpdateTransactionTest, AFailedReactivationIsRecordedAsALoadFailure) {
  // The live payload is itself a build that cannot start (never loaded).
  install(kId, fixtures::fixture_recover_broken, "1.0.0");
  write_text(install_dir(kId) / "manifest.json", zip::manifest_text(kId, "linux-x64", "plugin.so", "1.0.0"));
  auto done = update(package(fixtures::fixture_recover_broken, "3.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("load_plugin_from_library failed", 0), 0u) << done.error();
  const auto last = journal().back();
  EXPECT_EQ(last.outcome, ps::UpdateOutcome::Failed);
  // The row joins the update error and the reactivation error with "; re-activate: ", and the
  // store marks v1 LoadFailed.
  EXPECT_EQ(last.error->rfind(done.error() + "; re-activate: load_plugin_from_library failed", 0), 0u) << *last.error;
  EXPECT_EQ(timeline().back(), "state_changed:installed") << "no terminal event";
  EXPECT_EQ(record(kId)->version, "1.0.0");
  EXPECT_EQ(record(kId)->health.status, ps::PluginHealthStatus::LoadFailed);
  EXPECT_EQ(loaded_version(), std::nullopt);
}

TEST_F(UpdateTransactionTest, APhaseRowThatCannotBeSavedRemountsTheOldVersion) {
  live_v1();
  {
    auto locked = store_->lock();
    ps::PluginStore* raw = &**locked;
    (*locked)->options.stop_save_at = [raw](core::SaveStep) {
      const auto& journal = raw->data.update_journal;
      return !journal.empty() && journal.back().phase == ps::UpdatePhase::Quiesced && !journal.back().outcome;
    };
  }
  auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().rfind("failed to persist the 'quiesced' journal row: ", 0), 0u) << done.error();
  EXPECT_EQ(rows().back(), "quiesced/reverted/retry/" + done.error());
  EXPECT_EQ(timeline().back(), "reverted");
  // The failure came before any file moved, so v1 reloads from its own directory.
  EXPECT_EQ(loaded_version(), "1.0.0") << "remounted from its unchanged directory";
  EXPECT_EQ(live_stamp(), "1.0.0");
}

TEST_F(UpdateTransactionTest, WithTheOldDirectoryGoneTheRemountFailsAndTheRowSaysSo) {
  live_v1();
  // Removing the directory leaves nothing to remount, which turns the revert into failed with
  // restart advised.
  fs::remove_all(install_dir(kId));  // the loaded library runs from its alias copy
  {
    auto locked = store_->lock();
    ps::PluginStore* raw = &**locked;
    (*locked)->options.stop_save_at = [raw](core::SaveStep) {
      const auto& journal = raw->data.update_journal;
      return !journal.empty() && journal.back().phase == ps::UpdatePhase::Quiesced && !journal.back().outcome;
    };
  }
  auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"));
  ASSERT_FALSE(done);
  const auto last = journal().back();
  EXPECT_EQ(last.outcome, ps::UpdateOutcome::Failed);
  EXPECT_EQ(last.recovery, ps::UpdateRecovery::Restart);
  EXPECT_EQ(*last.error, done.error() + "; remount of the previous binary failed: no install dir left at " +
                             install_dir(kId).string() + " to remount");
  // Here the terminal event is "failed", unlike the "reverted" of a successful remount.
  EXPECT_EQ(timeline().back(), "failed");
  EXPECT_EQ(loaded_version(), std::nullopt);
}

TEST_F(UpdateTransactionTest, AFaultAfterPromotionRollsTheFilesBack) {
  live_v1();
  // The probe is asked after each step; returning text at Promoted fails the run there, after the
  // files were swapped.
  auto done = update(package(fixtures::fixture_recover_v2, "2.0.0"), [](UpdateStep step) -> std::optional<std::string> {
    if (step == UpdateStep::Promoted) return "injected fault after promote";
    return std::nullopt;
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Failed to activate plugin 'fixture-recover' v2.0.0: injected fault after promote (rolled back to v1.0.0)");
  EXPECT_EQ(rows().back(), "promoted/reverted/retry/injected fault after promote");
  EXPECT_EQ(loaded_version(), "1.0.0");
  EXPECT_EQ(live_stamp(), "1.0.0");
  EXPECT_EQ(record(kId)->version, "1.0.0");
}

TEST_F(UpdateTransactionTest, TwoRunsOfOnePluginFollowEachOther) {
  // Both runs are started before either is awaited, so they contend for the same plugin.
  auto first = boost::asio::co_spawn(runtime_->executor(),
                                     run_plugin_update_transaction(inputs(package(fixtures::fixture_recover_v1, "1.0.0"))),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(runtime_->executor(),
                                      run_plugin_update_transaction(inputs(package(fixtures::fixture_recover_v2, "2.0.0"))),
                                      boost::asio::use_future);
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const auto records = journal();
  ASSERT_EQ(records.size(), 2u);
  // Whichever took the lock first, the other saw what it left in the store.
  EXPECT_EQ(records[1].from_version, records[0].to_version);
  const auto events = payloads("plugin:update_progress");
  std::size_t first_done = 0;
  while (events[first_done]["event"] != "applied") ++first_done;
  for (std::size_t i = 0; i <= first_done; ++i) EXPECT_EQ(events[i]["txId"], records[0].tx_id);
  EXPECT_EQ(loaded_version(), records[1].to_version);
}

}  // namespace
}  // namespace zelk::host::test
