// Reading a media answer of about 1 MB: the strict record reader against
// nlohmann::json::parse of the same text. Both run in each iteration; the
// figures are the time of each per iteration and their ratio, strict time /
// nlohmann time. Nothing here is a pass mark.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "zelk/client/media.hpp"

namespace bench {

using zelk::client::parse_media_list;

// One record as a server sends it: every kind of member, some null, episodes
// with a season, one to three audio tracks, an unknown key now and then.
std::string media_record(std::int64_t i) {
  const char* types[] = {"MOVIE", "episode", " Series ", "AUDIO", "documentary"};
  const std::string n = std::to_string(i);
  std::string out;
  out += R"({"id":"media-)" + n + R"(","libraryId":"lib-)" + std::to_string(i % 7) +
         R"(","contentId":null,"title":"Some Title )" + n + R"( \u00e9dition","fileName":"title.)" + n +
         R"(.mkv","filePath":"/srv/media/library/title.)" + n + R"(.mkv","fileSize":)" +
         std::to_string(4'000'000'000 + i * 1'048'576) + R"(,"addedAt":)" + std::to_string(1'700'000'000 + i) +
         R"(,"fileModified":1700000000,"tmdbId":)" + std::to_string(1000 + i) +
         R"(,"originalTitle":null,"overview":"A long overview of the item that runs on for a while.",)"
         R"("posterPath":"/p/)" +
         n +
         R"(.jpg","backdropPath":null,"voteAverage":7.25,"year":2001,)"
         R"("mediaType":")" +
         types[i % 5] + R"(","streamUrl":"/api/stream/media-)" + n +
         R"(","duration":5400,"playbackProgress":0.5,"lastPlayedAt":null,"enrichedAt":"2024-01-01T00:00:00Z",)"
         R"("matchConfidence":0.93,"serverId":"srv","audioTracks":[)";
  for (std::int64_t t = 0; t <= i % 3; ++t) {
    if (t > 0) out += ",";
    out += R"({"index":)" + std::to_string(t) +
           R"(,"language":"en","codec":"eac3","channels":6,"channelLayout":"5.1","bitrate":640000,)"
           R"("sampleRate":48000,"name":null})";
  }
  out += R"(],"videoCodec":"hevc","resolution":"2160p","videoWidth":3840,"videoHeight":2160,"isHdr":true,)"
         R"("hasDolbyVision":false,"bitDepth":10,"container":"matroska","isAnalyzed":true,)"
         R"("fileIncomplete":false,"targetKey":null)";
  if (i % 5 == 1) {
    out += R"(,"seasonNumber":1,"episodeNumber":)" + std::to_string(i % 24) +
           R"(,"episodeTitle":"Pilot","seriesTitle":"A Series")";
  }
  if (i % 11 == 0) out += R"(,"extras":{"chapters":[0,600,1200],"source":"scan"})";
  out += R"(,"positionSeconds":null,"isCompleted":0})";
  return out;
}

// About 1 MB: a JSON array of records.
const std::string& corpus() {
  static const std::string text = [] {
    std::string out = "[";
    for (std::int64_t i = 0; out.size() < 1'000'000; ++i) {
      if (i > 0) out += ",\n";
      out += media_record(i);
    }
    return out + "]";
  }();
  return text;
}

// Both readers in every iteration, so the ratio compares like with like.
void media_read(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration strict{};
  Clock::duration plain{};
  std::size_t records = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto media = parse_media_list(corpus());
    const auto t1 = Clock::now();
    auto value = nlohmann::json::parse(corpus());
    const auto t2 = Clock::now();
    if (!media || media->empty()) {
      state.SkipWithError("the corpus did not read");
      break;
    }
    records = media->size();
    benchmark::DoNotOptimize(media);
    benchmark::DoNotOptimize(value);
    strict += t1 - t0;
    plain += t2 - t1;
  }
  const auto per_iteration_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["records"] = static_cast<double>(records);
  state.counters["strict_ms"] = per_iteration_ms(strict);
  state.counters["nlohmann_ms"] = per_iteration_ms(plain);
  if (plain.count() > 0) {
    state.counters["strict/nlohmann"] = static_cast<double>(strict.count()) / static_cast<double>(plain.count());
  }
}
BENCHMARK(media_read)->Unit(benchmark::kMillisecond);

}  // namespace bench
