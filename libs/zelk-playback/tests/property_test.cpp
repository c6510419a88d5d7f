// Random sessions (seeded): each event is fed to a core and the invariants the
// core promises are checked on every step. Runs under the sanitizers in the
// dev build, so a crash or undefined behaviour anywhere on these paths fails too.

#include <random>

#include <gtest/gtest.h>

#include "zelk/core/json/writer.hpp"
#include "zelk/playback/core.hpp"
#include "zelk/playback/keyframes.hpp"

namespace zelk::playback {
namespace {

// Seeded source of random events; the same seed gives the same session, so a failure can be
// replayed from the seed and step in its message.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // n must be nonzero; the result lies in [0, n − 1].
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool coin() { return pick(2) == 0; }
  // One time in four, any ms below 70000; otherwise a multiple of 2000 up to 28000, which lines up
  // with keyframe times drawn the same way.
  std::uint64_t ms() { return pick(4) == 0 ? pick(70000) : pick(15) * 2000; }  // keyframe-ish and arbitrary
  // Around the core's value: older, equal or newer.
  std::uint64_t near(std::uint64_t v) {
    // A d of 0 gives sat_sub(v, 1), 1 gives v, and 2 gives v + 1.
    const std::uint64_t d = pick(3);
    return d == 0 ? sat_sub(v, 1) : v + d - 1;
  }
  template <class E>
  E of(std::uint64_t count) {
    // Assumes the enum's values run 0..count − 1.
    return static_cast<E>(pick(count));
  }

  Event event(const PlaybackCore& core, std::uint64_t last_seek_id, std::uint64_t last_preview_id) {
    // The epoch and ids are drawn around the core's current values, so stale, current and future
    // ones all occur.
    const SeekEpoch epoch = near(core.epoch());
    // 24 slots: seek inputs take three and engine ticks two, so they come most often, and the
    // default slot sends keyframe maps.
    switch (pick(24)) {
      case 0: {
        events::Load l;
        l.timeline = {SourceMs{pick(3) * 1000}, EngineMs{pick(3) * 500}, UiMs{pick(5) == 0 ? 0u : 60000u}};
        l.delivery = of<DeliveryKind>(2);
        l.mode = of<SeekingMode>(3);
        l.autoplay = coin();
        l.start = UiMs{coin() ? 0 : ms()};
        l.epoch_seed = pick(5);
        l.slow_source = pick(4) == 0;
        return l;
      }
      case 1: {
        events::EngineLoadComplete c;
        c.success = coin();
        // LOAD_SUPERSEDED exercises the path the test checks below.
        if (!c.success && coin()) c.error = LoadFailure{coin() ? "LOAD_SUPERSEDED" : "DECODE", std::nullopt, coin()};
        return c;
      }
      case 2: return events::ModeChanged{of<SeekingMode>(3)};
      case 3: return events::PlayIntent{};
      case 4: return events::PauseIntent{};
      case 5: return events::SetRateIntent{static_cast<float>(pick(100)) / 10.0F};
      case 6: return events::SetAudioTrackIntent{static_cast<std::uint32_t>(pick(4))};
      case 7:
      case 8:
      case 9: {
        events::SeekInput in;
        // One input in five reuses the previous seq, so the core's seq floor is exercised.
        in.seq = seq_ += pick(5) == 0 ? 0 : 1;
        in.source = of<SeekInputSource>(6);
        in.kind = of<SeekGesture>(5);
        // Positions and deltas are sometimes missing, so inputs the core ignores also appear.
        if (pick(5) != 0) in.at = UiMs{ms()};
        if (pick(3) != 0) in.delta_ms = static_cast<std::int64_t>(pick(20000)) - 10000;
        return in;
      }
      case 10: return events::SeekTo{UiMs{ms()}};
      case 11: return events::TimerFired{of<PlaybackTimerId>(8)};
      case 12:
      case 13: {
        EngineSnapshot s;
        s.position = EngineMs{ms()};
        s.buffered = {{EngineMs{0}, EngineMs{ms()}}};
        s.is_playing = pick(4) != 0;
        s.is_buffering = pick(4) == 0;
        s.is_presenting = coin();
        s.ready_state = static_cast<std::uint8_t>(pick(5));
        s.playback_rate = 1.0F;
        return events::EngineTick{s};
      }
      case 14:
        return events::EngineSeekSettled{near(last_seek_id), epoch, EngineMs{ms()}, of<SettlePath>(3), pick(4) != 0};
      case 15: return events::EnginePlayheadFrozen{EngineMs{ms()}};
      case 16: return events::EngineStalled{EngineMs{ms()}};
      case 17: return pick(3) == 0 ? Event{events::EngineEnded{}} : Event{events::AdoptEngineClock{}};
      case 18: return events::EngineError{pick(3) != 0};
      case 19: {
        EngineCapabilities c;
        c.preview = of<PreviewCapability>(4);
        c.hls_commit_tolerance = of<CommitTolerance>(2);
        if (coin()) c.preview_min_interval_ms = pick(200);
        if (pick(4) == 0) c.reprime_ms = pick(5000);
        return events::EngineCapabilitiesReported{c};
      }
      case 20: return events::EnginePreviewSettled{near(last_preview_id), EngineMs{ms()}, of<PreviewOutcome>(4)};
      case 21: return events::PreviewPathDegraded{epoch, "busy", of<PreviewRoute>(4)};
      // The ack's quantized position is random, so it exercises the prediction override in fast
      // mode.
      case 22: return coin() ? Event{events::ServerSeekAcked{epoch, SourceMs{ms()}, coin()}} : Event{events::ServerError{epoch}};
      default: {
        std::vector<SourceMs> t;
        // Zero to five random times, so empty maps occur too.
        for (std::uint64_t i = pick(6); i > 0; --i) t.push_back(SourceMs{ms()});
        return events::KeyframeMapUpdated{keyframe_index_new(std::move(t), coin(), pick(4))};
      }
    }
  }

 private:
  std::mt19937_64 rng_;
  std::uint64_t seq_ = 0;
};

// Reads the epoch field of any effect type that has one, through a requires-expression inside
// std::visit; other types give nullopt.
std::optional<SeekEpoch> epoch_of(const Effect& e) {
  return std::visit(
      [](const auto& x) -> std::optional<SeekEpoch> {
        if constexpr (requires { x.epoch; }) return x.epoch;
        return std::nullopt;
      },
      e);
}

TEST(PlaybackProperties, RandomSessionsKeepTheCoreInvariants) {
  constexpr int sessions = 3000;
  constexpr int steps = 40;
  // 3000 seeded sessions of 40 steps each.
  for (int seed = 0; seed < sessions; ++seed) {
    Generator gen(static_cast<std::uint64_t>(seed));
    PlaybackCore core(PlaybackTuning{});
    std::uint64_t now = 0;
    std::uint64_t last_seek_id = 0;
    std::uint64_t last_preview_id = 0;
    std::optional<UiState> last_ui;
    UiMs duration;
    // Every session starts with a load.
    Event event = events::Load{{SourceMs{0}, EngineMs{0}, UiMs{60000}}, DeliveryKind::streamed, SeekingMode::fast,
                               true, UiMs{0}, 1, false};
    // The first step uses the fixed load; each later event is generated after the previous step,
    // so it sees the core's updated epoch and ids.
    for (int step = 0; step < steps; ++step, event = gen.event(core, last_seek_id, last_preview_id)) {
      const std::string text = core::json::write_compact(to_json(event));
      // Built only when an assertion fails.
      const auto where = [&] { return "seed " + std::to_string(seed) + " step " + std::to_string(step) + " " + text; };
      // The written form reads back as the same event.
      auto reread = read_event(text);
      ASSERT_TRUE(reread) << reread.error() << " " << where();
      ASSERT_TRUE(*reread == event) << where();

      const SeekEpoch before = core.epoch();
      // The clock advances 0..2999 ms per step, so timers and throttles see both short and long
      // gaps.
      now += gen.pick(3000);
      const auto* load = std::get_if<events::Load>(&event);
      if (load) {
        duration = load->timeline.duration_ms;
        last_ui.reset();
        // After a load, the test takes the epoch seed as the floor for seek ids.
        last_seek_id = load->epoch_seed;
      }
      const std::vector<Effect> out = core.handle(event, now);

      // Epochs never go back within a session; a load starts at its seed.
      if (load) {
        ASSERT_EQ(core.epoch(), load->epoch_seed) << where();
      } else {
        ASSERT_GE(core.epoch(), before) << where();
      }
      // A superseded load does nothing but note it.
      if (const auto* c = std::get_if<events::EngineLoadComplete>(&event);
          c && !c->success && c->error && c->error->code == "LOAD_SUPERSEDED") {
        ASSERT_EQ(out.size(), 1u) << where();
        ASSERT_TRUE(std::holds_alternative<effects::Trace>(out[0])) << where();
      }
      std::optional<std::uint64_t> step_seek_id;
      for (const Effect& e : out) {
        if (auto ep = epoch_of(e)) {
          // No effect may carry an epoch the core has not reached.
          ASSERT_LE(*ep, core.epoch()) << where();
        }
        if (const auto* c = std::get_if<effects::EngineCommitSeek>(&e)) {
          // One commit at a time: a step commits to one seek id, and ids only move on.
          if (step_seek_id) {
            ASSERT_EQ(c->seek_id, *step_seek_id) << "two commits in one step" << where();
          }
          // Seek ids never go back within a load.
          ASSERT_GE(c->seek_id, last_seek_id) << where();
          step_seek_id = c->seek_id;
          last_seek_id = c->seek_id;
        }
        if (const auto* p = std::get_if<effects::EnginePreviewSeek>(&e)) {
          ASSERT_GT(p->preview_id, last_preview_id) << where();
          last_preview_id = p->preview_id;
        }
        if (const auto* r = std::get_if<effects::EngineSetRate>(&e)) {
          ASSERT_GE(r->rate, 0.25F) << where();
          ASSERT_LE(r->rate, 4.0F) << where();
        }
        if (const auto* ui = std::get_if<effects::EmitUi>(&e)) {
          // Only a changed state is emitted, and it stays on the timeline.
          if (last_ui) {
            ASSERT_FALSE(*last_ui == ui->state) << where();
          }
          ASSERT_LE(ui->state.display, duration) << where();
          for (const BufferedRange& b : ui->state.buffered_ranges) {
            ASSERT_LE(b.end_ms, duration) << where();
          }
          last_ui = ui->state;
        }
      }
      // Preview ids start over after a load.
      if (load) last_preview_id = 0;
      // The trace ring never grows past its capacity.
      ASSERT_LE(core.trace().events().size(), TraceRing::capacity) << where();
    }
  }
}

}  // namespace
}  // namespace zelk::playback
