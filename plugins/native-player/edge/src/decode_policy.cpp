/*
 * Tracks crash counts per adapter in a JSON policy file and lists an adapter as software-only once
 * its count reaches kSoftwareTierThreshold. Loading goes through core::load_document with a
 * validator that only checks that the text parses. A missing file, a failed load or a failed parse
 * all give an empty PolicyFile, so a bad file resets the counts instead of blocking playback.
 * decode_tier_for_adapter only reads. demote_adapter loads, increments, may list the adapter, and
 * saves, all in one call.
 */
#include "zelk/native_player_edge/decode_policy.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log.hpp"
#include "zelk/core/document.hpp"
#include "zelk/core/json/reader.hpp"
#include "zelk/core/json/writer.hpp"

namespace zelk::native_player_edge {
namespace {

// Both fields are defaulted, so "{}" reads as an empty policy.
const core::json::Reader<PolicyFile>& policy_reader() {
  static const auto r = core::json::RecordSpec<PolicyFile>("PolicyFile")
                            .field("adapterFails", &PolicyFile::adapter_fails)
                            .defaulted()
                            .field("softwareOnly", &PolicyFile::software_only)
                            .defaulted()
                            .build();
  return r;
}

core::DocumentOptions policy_document_options() {
  core::DocumentOptions options;
  // A read never writes: a restored backup becomes the document at the next save.
  options.write_back_restored = false;
  return options;
}

// Exact, case-sensitive match against the software_only list, scanned in order.
bool listed(const PolicyFile& policy, std::string_view adapter) {
  return std::ranges::find(policy.software_only, adapter) != policy.software_only.end();
}

}  // namespace

// Every name except NOERROR and ABORTED counts as fatal, including MF_MEDIA_ENGINE_ERR_UNKNOWN.
bool is_fatal_engine_error(std::string_view error_name) {
  return error_name != "MF_MEDIA_ENGINE_ERR_NOERROR" && error_name != "MF_MEDIA_ENGINE_ERR_ABORTED";
}

std::string write_policy_file(const PolicyFile& policy) {
  nlohmann::ordered_json fails = nlohmann::ordered_json::object();
  // adapterFails is written as a JSON object keyed by adapter name, with the count as its value.
  for (const auto& [adapter, count] : policy.adapter_fails) fails[adapter] = count;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["adapterFails"] = std::move(fails);
  doc["softwareOnly"] = policy.software_only;
  return core::json::write_pretty(doc);
}

std::expected<PolicyFile, std::string> read_policy_file(std::string_view text) {
  auto read = core::json::read_text(text, policy_reader());
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

// The validator passed to load_document only decides whether the text is usable; the accepted text
// is then parsed again below to get the values.
PolicyFile load_decode_policy(const std::filesystem::path& dir) {
  auto loaded = core::load_document(
      dir / kDecodePolicyFile,
      [](std::string_view text) -> std::expected<void, std::string> {
        auto read = read_policy_file(text);
        if (!read) return std::unexpected(std::move(read.error()));
        return {};
      },
      policy_document_options());
  // LoadSource::None means no file was found, which is the normal first-run case.
  if (!loaded || loaded->source == core::LoadSource::None) return {};
  auto policy = read_policy_file(loaded->text);
  return policy ? std::move(*policy) : PolicyFile{};
}

void save_decode_policy(const std::filesystem::path& dir, const PolicyFile& policy) {
  std::error_code ec;
  // Errors from creating the directory and from saving are both discarded. A failed save leaves
  // the earlier file in place, and this call's increment is lost.
  std::filesystem::create_directories(dir, ec);
  (void)core::save_document(dir / kDecodePolicyFile, write_policy_file(policy), policy_document_options());
}

std::string_view decode_tier_for_adapter(const std::filesystem::path& dir, const std::optional<std::string>& adapter) {
  // With no adapter name, or an empty one, the result is hardware and the policy file is not read.
  if (!adapter || adapter->empty()) return kHardwareTier;
  return listed(load_decode_policy(dir), *adapter) ? kSoftwareTier : kHardwareTier;
}

std::string_view demote_adapter(const std::filesystem::path& dir, const std::optional<std::string>& adapter) {
  if (!adapter || adapter->empty()) return kHardwareTier;
  PolicyFile policy = load_decode_policy(dir);
  // An adapter that is already listed returns software at once, without being counted again or
  // saved.
  if (listed(policy, *adapter)) return kSoftwareTier;
  auto& count = policy.adapter_fails[*adapter];
  // The count saturates at the uint32 maximum instead of wrapping to 0.
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  std::string_view tier = kHardwareTier;
  // The crash that brings the count to kSoftwareTierThreshold adds the adapter to the list. From
  // then on the listed check above returns first, so the adapter is added only once.
  if (count >= kSoftwareTierThreshold) {
    policy.software_only.push_back(*adapter);
    edge_log()->warn(
        "[native-player] linux adapter '{}' hit {} dirty crashes — marking software-prefer tier (MF software path "
        "not yet wired; see decode_policy docs)",
        *adapter, kSoftwareTierThreshold);
    tier = kSoftwareTier;
  }
  save_decode_policy(dir, policy);
  return tier;
}

}  // namespace zelk::native_player_edge
