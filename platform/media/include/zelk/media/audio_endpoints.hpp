#pragma once
// The system's audio render endpoints, shaped like the endpoint API the player probes: open the
// enumerator, take the default render device, read its friendly name, activate a client on it
// and ask whether shared mode accepts a PCM format.
//
// This machine's backend has no endpoint to offer: the enumerator opens, and asking it for the
// default render device fails, so callers take their no-device path. Tests hand their own
// implementation to the code that probes.
//
// Objects are used on one thread at a time; the caller owns what each call returns.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "zelk/media/hresult.hpp"

namespace zelk::media {

// An extensible PCM wave format, fields as the device sees them.
struct PcmWaveFormat {
  std::uint16_t channels = 2;
  std::uint32_t samples_per_sec = 48000;
  std::uint16_t bits_per_sample = 16;
  std::uint16_t valid_bits_per_sample = 16;
  std::uint32_t channel_mask = 0x3;
  [[nodiscard]] std::uint16_t block_align() const { return static_cast<std::uint16_t>(channels * bits_per_sample / 8); }
  [[nodiscard]] std::uint32_t avg_bytes_per_sec() const { return samples_per_sec * block_align(); }
};

class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // kOk when shared mode takes the format as it is; kFalse when it would take a close match
  // instead; a failure code when it takes neither.
  [[nodiscard]] virtual HResult is_format_supported_shared(const PcmWaveFormat& format) = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The device's friendly name in UTF-8; none when it has none or it cannot be read.
  [[nodiscard]] virtual std::optional<std::string> friendly_name() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioClient>, std::string> activate_client() = 0;
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;
  // The default render device for console use.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioDevice>, std::string> default_render_device() = 0;
};

// This machine's enumerator (see above: it finds no render device).
[[nodiscard]] std::expected<std::unique_ptr<AudioEndpoints>, std::string> open_system_audio_endpoints();

}  // namespace zelk::media
