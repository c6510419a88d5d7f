// Reading download session records: the strict reader against plain parsing.
// Figures only; nothing here checks a result beyond counting records.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelk/core/json/parser.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/plugin_api/download.hpp"

namespace bench {

namespace json = zelk::core::json;

using zelk::plugin_api::DownloadInfo;

// The generated text and its record count. The strict reader's result is checked against this
// count.
struct Corpus {
  std::string text;
  std::int64_t records = 0;
};

// About 1 MB: a JSON array of records, every fourth carrying custom data.
const Corpus& corpus() {
  // Built once, on first use. Records are appended until the text reaches 1,000,000 characters, so
  // the last record carries it just past that. The count depends on the record lengths.
  static const Corpus c = [] {
    Corpus out;
    out.text = "[";
    const char* statuses[] = {"queued", "Downloading", "completed"};
    while (out.text.size() < 1'000'000) {
      // Post-increment: i is this record's index, and records ends as the total.
      const std::int64_t i = out.records++;
      if (i > 0) out.text += ",\n";
      out.text += R"({"id":"session-)" + std::to_string(i) + R"(","pluginId":"torrent-plugin","name":"Some Movie )" +
                  std::to_string(i) + R"( (2024) [1080p] \u00e9dition","status":")" + statuses[i % 3] +
                  R"(","progressPercent":)" + std::to_string(i % 100) + ".25" + R"(,"downloadedBytes":)" +
                  std::to_string(i * 1048576) + R"(,"totalBytes":)" + std::to_string(i * 2097152 + 1) +
                  R"(,"downloadSpeed":123456,"uploadSpeed":654,"etaSeconds":null,"createdAt":)" +
                  std::to_string(1700000000 + i);
      // Custom data goes on every record whose index is a multiple of four, the first one
      // included.
      if (i % 4 == 0) out.text += R"(,"customData":{"infoHash":"abcdef0123456789","peers":[1,2,3],"ratio":0.5})";
      out.text += "}";
    }
    out.text += "]";
    return out;
  }();
  return c;
}

// kIsIterationInvariantRate multiplies the record count by the iterations and divides by the
// elapsed time. Bytes processed is the iterations times the text length.
void finish(benchmark::State& state) {
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(corpus().records), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus().text.size()));
}

void strict_record_read(benchmark::State& state) {
  // The reader is built once, outside the loop, so its construction is not timed.
  const auto reader = json::list_of(json::reader_of<DownloadInfo>());
  for (auto _ : state) {
    auto records = json::read_text<std::vector<DownloadInfo>>(corpus().text, reader);
    // A failed read or a wrong record count skips with an error and leaves the loop. finish still
    // runs after it.
    if (!records || static_cast<std::int64_t>(records->size()) != corpus().records) {
      state.SkipWithError("the corpus did not read");
      break;
    }
    benchmark::DoNotOptimize(records);
  }
  finish(state);
}
BENCHMARK(strict_record_read)->Unit(benchmark::kMillisecond);

void strict_tree_parse(benchmark::State& state) {
  for (auto _ : state) {
    // The strict parser alone: a tree with no typed records, to separate parsing cost from record
    // reading.
    auto tree = json::parse(corpus().text);
    if (!tree) {
      state.SkipWithError("the corpus did not parse");
      break;
    }
    benchmark::DoNotOptimize(tree);
  }
  finish(state);
}
BENCHMARK(strict_tree_parse)->Unit(benchmark::kMillisecond);

void nlohmann_ordered_parse(benchmark::State& state) {
  for (auto _ : state) {
    // nlohmann parses are not checked; a malformed corpus would throw rather than return an error.
    auto value = nlohmann::ordered_json::parse(corpus().text);
    benchmark::DoNotOptimize(value);
  }
  finish(state);
}
BENCHMARK(nlohmann_ordered_parse)->Unit(benchmark::kMillisecond);

// The unordered flavour only as a reference figure.
void nlohmann_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(corpus().text);
    benchmark::DoNotOptimize(value);
  }
  finish(state);
}
BENCHMARK(nlohmann_parse)->Unit(benchmark::kMillisecond);

}  // namespace bench
