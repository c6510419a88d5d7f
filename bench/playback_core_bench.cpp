// Reducer steps per second of the playback core over a long recorded session:
// every recorded scenario of the tests, one after another, played many times
// with the clock running on. A figure, never a pass mark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelk/core/json/reader.hpp"
#include "zelk/playback/core.hpp"

namespace {

using zelk::playback::Event;

struct Step {
  std::uint64_t now = 0;
  Event event;
};

const zelk::core::json::Reader<Step>& step_reader() {
  static const auto reader = zelk::core::json::RecordSpec<Step>("Step")
                                 .field("now", &Step::now)
                                 .field("event", &Step::event,
                                        zelk::playback::zelk_json_reader(std::type_identity<Event>{}))
                                 .build();
  return reader;
}

// The recorded steps, repeated `rounds` times on one rising clock.
std::vector<Step> long_session(int rounds) {
  std::vector<Step> once;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ZELK_PLAYBACK_SCENARIOS)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) {
      if (auto s = zelk::core::json::read_text<Step>(line, step_reader())) once.push_back(std::move(*s));
    }
  }
  std::vector<Step> out;
  std::uint64_t base = 0;
  for (int r = 0; r < rounds; ++r) {
    std::uint64_t last = base;
    for (const Step& s : once) {
      out.push_back({base + s.now, s.event});
      last = std::max(last, base + s.now);
    }
    base = last + 1000;
  }
  return out;
}

void BM_PlaybackCoreSteps(benchmark::State& state) {
  const std::vector<Step> steps = long_session(50);
  std::size_t effects = 0;
  for (auto _ : state) {
    zelk::playback::PlaybackCore core(zelk::playback::PlaybackTuning{});
    for (const Step& s : steps) effects += core.handle(s.event, s.now).size();
    benchmark::DoNotOptimize(effects);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(steps.size()));
  state.counters["steps"] = static_cast<double>(steps.size());
}
BENCHMARK(BM_PlaybackCoreSteps)->Unit(benchmark::kMillisecond);

}  // namespace
