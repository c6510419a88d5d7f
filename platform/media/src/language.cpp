/*
 * Turns media engine values into display text. event_name gives a fixed uppercase label for each
 * engine event. two_letter_language normalizes a track's language tag to a two-letter code where
 * its table knows one. Both are plain lookups with no shared state.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "zelk/media/media_engine.hpp"

namespace zelk::media {

std::string_view event_name(MediaEngineEvent event) {
  switch (event) {
    case MediaEngineEvent::LoadStart: return "LOADSTART";
    case MediaEngineEvent::Progress: return "PROGRESS";
    case MediaEngineEvent::Abort: return "ABORT";
    case MediaEngineEvent::Error: return "ERROR";
    case MediaEngineEvent::Emptied: return "EMPTIED";
    case MediaEngineEvent::Stalled: return "STALLED";
    case MediaEngineEvent::Play: return "PLAY";
    case MediaEngineEvent::Pause: return "PAUSE";
    case MediaEngineEvent::LoadedMetadata: return "LOADEDMETADATA";
    case MediaEngineEvent::LoadedData: return "LOADEDDATA";
    case MediaEngineEvent::Waiting: return "WAITING";
    case MediaEngineEvent::Playing: return "PLAYING";
    case MediaEngineEvent::CanPlay: return "CANPLAY";
    case MediaEngineEvent::CanPlayThrough: return "CANPLAYTHROUGH";
    case MediaEngineEvent::Seeking: return "SEEKING";
    case MediaEngineEvent::Seeked: return "SEEKED";
    case MediaEngineEvent::TimeUpdate: return "TIMEUPDATE";
    case MediaEngineEvent::Ended: return "ENDED";
    case MediaEngineEvent::RateChange: return "RATECHANGE";
    case MediaEngineEvent::DurationChange: return "DURATIONCHANGE";
    case MediaEngineEvent::VolumeChange: return "VOLUMECHANGE";
    case MediaEngineEvent::BufferingStarted: return "BUFFERINGSTARTED";
    case MediaEngineEvent::BufferingEnded: return "BUFFERINGENDED";
    case MediaEngineEvent::FirstFrameReady: return "FIRSTFRAMEREADY";
    case MediaEngineEvent::TracksChange: return "TRACKSCHANGE";
  }
  // Reached only for values outside the listed enumerators, such as an integer cast to
  // MediaEngineEvent.
  return "other";
}

std::optional<std::string> two_letter_language(std::string_view tag) {
  // Works on a copy, so the caller's view is left untouched.
  std::string lower(tag);
  // Casting to unsigned char before tolower keeps bytes above 127 from being passed as negative
  // values, and it makes the comparisons below case-insensitive.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Tags for undetermined language, no linguistic content and multiple languages yield no language
  // at all rather than a code.
  if (lower.empty() || lower == "und" || lower == "zxx" || lower == "mul") return std::nullopt;
  // The languages media files carry in practice; both three-letter forms where they differ.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 52> table{{
      {"ara", "ar"}, {"bul", "bg"}, {"cat", "ca"}, {"ces", "cs"}, {"cze", "cs"}, {"chi", "zh"},
      {"zho", "zh"}, {"dan", "da"}, {"deu", "de"}, {"ger", "de"}, {"dut", "nl"}, {"nld", "nl"},
      {"ell", "el"}, {"gre", "el"}, {"eng", "en"}, {"est", "et"}, {"fas", "fa"}, {"per", "fa"},
      {"fin", "fi"}, {"fra", "fr"}, {"fre", "fr"}, {"heb", "he"}, {"hin", "hi"}, {"hrv", "hr"},
      {"hun", "hu"}, {"ind", "id"}, {"isl", "is"}, {"ice", "is"}, {"ita", "it"}, {"jpn", "ja"},
      {"kor", "ko"}, {"lav", "lv"}, {"lit", "lt"}, {"msa", "ms"}, {"may", "ms"}, {"nor", "no"},
      {"nob", "nb"}, {"pol", "pl"}, {"por", "pt"}, {"ron", "ro"}, {"rum", "ro"}, {"rus", "ru"},
      {"slk", "sk"}, {"slo", "sk"}, {"slv", "sl"}, {"spa", "es"}, {"srp", "sr"}, {"swe", "sv"},
      {"tha", "th"}, {"tur", "tr"}, {"ukr", "uk"}, {"vie", "vi"},
  }};
  // Linear scan over the fixed table; for example "GER" lowers to "ger" and returns "de".
  for (const auto& [three, two] : table)
    if (lower == three) return std::string(two);
  // Tags not in the table come back lowercased but otherwise unchanged, so "EN" gives "en" and
  // "en-US" gives "en-us".
  return lower;
}

}  // namespace zelk::media
