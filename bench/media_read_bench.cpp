// Reading a media answer of about 1 MB: the strict record reader against
// nlohmann::json::parse of the same text. `media_read_ratio` times both in
// each iteration and reports strict time / nlohmann time as a figure; nothing
// here is a pass mark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zelk/client/media.hpp"

namespace bench {

using zelk::client::parse_media_list;

struct Corpus {
  std::string text;
  std::int64_t records = 0;
};

// Records as a server sends them: every optional kind of member, some null,
// episodes with a season, one to three audio tracks, an unknown key now and then.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    out.text = "[";
    const char* types[] = {"MOVIE", "episode", " Series ", "AUDIO", "documentary"};
    while (out.text.size() < 1'000'000) {
      const std::int64_t i = out.records++;
      const std::string n = std::to_string(i);
      if (i > 0) out.text += ",\n";
      out.text += R"({"id":"media-)" + n + R"(","libraryId":"lib-)" + std::to_string(i % 7) +
                  R"(","contentId":null,"title":"Some Title )" + n + R"( \u00e9dition","fileName":"title.)" + n +
                  R"(.mkv","filePath":"/srv/media/library/title.)" + n + R"(.mkv","fileSize":)" +
                  std::to_string(4'000'000'000 + i * 1'048'576) + R"(,"addedAt":)" + std::to_string(1'700'000'000 + i) +
                  R"(,"fileModified":1700000000,"tmdbId":)" + std::to_string(1000 + i) +
                  R"(,"originalTitle":null,"overview":"A long overview of the item that runs on for a while.",)"
                  R"("posterPath":"/p/)" + n + R"(.jpg","backdropPath":null,"voteAverage":7.25,"year":2001,)"
                  R"("mediaType":")" + types[i % 5] + R"(","streamUrl":"/api/stream/media-)" + n +
                  R"(","duration":5400,"playbackProgress":0.5,"lastPlayedAt":null,"enrichedAt":"2024-01-01T00:00:00Z",)"
                  R"("matchConfidence":0.93,"serverId":"srv","audioTracks":[)";
      for (std::int64_t t = 0; t <= i % 3; ++t) {
        if (t > 0) out.text += ",";
        out.text += R"({"index":)" + std::to_string(t) +
                    R"(,"language":"en","codec":"eac3","channels":6,"channelLayout":"5.1","bitrate":640000,)"
                    R"("sampleRate":48000,"name":null})";
      }
      out.text += R"(],"videoCodec":"hevc","resolution":"2160p","videoWidth":3840,"videoHeight":2160,"isHdr":true,)"
                  R"("hasDolbyVision":false,"bitDepth":10,"container":"matroska","isAnalyzed":true,)"
                  R"("fileIncomplete":false,"targetKey":null)";
      if (i % 5 == 1) {
        out.text += R"(,"seasonNumber":1,"episodeNumber":)" + std::to_string(i % 24) +
                    R"(,"episodeTitle":"Pilot","seriesTitle":"A Series")";
      }
      if (i % 11 == 0) out.text += R"(,"extras":{"chapters":[0,600,1200],"source":"scan"})";
      out.text += R"(,"positionSeconds":null,"isCompleted":0})";
    }
    out.text += "]";
    return out;
  }();
  return c;
}

void finish(benchmark::State& state) {
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(corpus().records), benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus().text.size()));
}

void strict_media_read(benchmark::State& state) {
  for (auto _ : state) {
    auto media = parse_media_list(corpus().text);
    if (!media || static_cast<std::int64_t>(media->size()) != corpus().records) {
      state.SkipWithError("the corpus did not read");
      break;
    }
    benchmark::DoNotOptimize(media);
  }
  finish(state);
}
BENCHMARK(strict_media_read)->Unit(benchmark::kMillisecond);

void nlohmann_json_parse(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(corpus().text);
    benchmark::DoNotOptimize(value);
  }
  finish(state);
}
BENCHMARK(nlohmann_json_parse)->Unit(benchmark::kMillisecond);

// Both readers in every iteration, so the ratio compares like with like.
void media_read_ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration strict{};
  Clock::duration plain{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto media = parse_media_list(corpus().text);
    const auto t1 = Clock::now();
    auto value = nlohmann::json::parse(corpus().text);
    const auto t2 = Clock::now();
    if (!media) {
      state.SkipWithError("the corpus did not read");
      break;
    }
    benchmark::DoNotOptimize(media);
    benchmark::DoNotOptimize(value);
    strict += t1 - t0;
    plain += t2 - t1;
  }
  if (plain.count() > 0) {
    state.counters["strict/nlohmann"] = static_cast<double>(strict.count()) / static_cast<double>(plain.count());
  }
}
BENCHMARK(media_read_ratio)->Unit(benchmark::kMillisecond);

}  // namespace bench
