#pragma once
// Which engine errors count as failures of the decode path, and the per-adapter
// decode tier: an adapter blamed for two crashes of native playback moves to
// the "software" tier for good (recorded only; no engine setting reads it yet).
//
// The policy file lies in the application data directory, which callers pass
// in. It is read whole and written whole through the crash-safe document kit,
// so a crash mid-write leaves the earlier policy. Nothing here fails its
// caller: an unreadable policy reads as the empty one. Blocking file work; any
// thread, one caller at a time per directory (the load and the start-up check
// do not overlap).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::native_player_edge {

// False only for the two benign error names, compared whole; every other text is fatal.
[[nodiscard]] bool is_fatal_engine_error(std::string_view error_name);

inline constexpr std::string_view kDecodePolicyFile = "native-player-linux.decode-policy.json";
inline constexpr std::uint32_t kSoftwareTierThreshold = 2;
inline constexpr std::string_view kHardwareTier = "hardware";
inline constexpr std::string_view kSoftwareTier = "software";

struct PolicyFile {
  // Detected crashes per adapter description (compared byte for byte).
  std::map<std::string, std::uint32_t> adapter_fails;
  // Adapters in the software tier, in the order they got there.
  std::vector<std::string> software_only;
  friend bool operator==(const PolicyFile&, const PolicyFile&) = default;
};

// Pretty JSON, `adapterFails` then `softwareOnly`, no final newline.
[[nodiscard]] std::string write_policy_file(const PolicyFile& policy);
// Strict: a repeated key fails, unknown keys are skipped, the array form is accepted.
[[nodiscard]] std::expected<PolicyFile, std::string> read_policy_file(std::string_view text);

// The empty policy when the file is missing, unreadable or malformed.
[[nodiscard]] PolicyFile load_decode_policy(const std::filesystem::path& dir);
// Failures are ignored: the policy is then forgotten at the next run.
void save_decode_policy(const std::filesystem::path& dir, const PolicyFile& policy);

// "hardware" or "software"; an absent or empty description is "hardware" without reading the file.
[[nodiscard]] std::string_view decode_tier_for_adapter(const std::filesystem::path& dir,
                                                       const std::optional<std::string>& adapter);
// Counts one detected crash against the adapter and answers the tier now in force.
[[nodiscard]] std::string_view demote_adapter(const std::filesystem::path& dir,
                                              const std::optional<std::string>& adapter);

}  // namespace zelk::native_player_edge
