#pragma once
// Result codes of the media engine layer, shaped like the 32-bit codes the player already logs
// and reports: the high bit marks a failure, and the values are the ones the player's texts name.

#include <cstdint>
#include <string>

namespace zelk::media {

struct HResult {
  std::uint32_t value = 0;

  [[nodiscard]] constexpr bool ok() const { return (value & 0x80000000u) == 0; }
  [[nodiscard]] constexpr bool failed() const { return !ok(); }
  friend constexpr bool operator==(HResult, HResult) = default;
};

inline constexpr HResult kOk{0x00000000};
inline constexpr HResult kFalse{0x00000001};
inline constexpr HResult kNotImplemented{0x80004001};
inline constexpr HResult kPointer{0x80004003};
inline constexpr HResult kAbort{0x80004004};
inline constexpr HResult kFail{0x80004005};
inline constexpr HResult kUnexpected{0x8000FFFF};
inline constexpr HResult kInvalidArg{0x80070057};
inline constexpr HResult kOutOfMemory{0x8007000E};
inline constexpr HResult kInvalidRequest{0xC00D36B2};           // not valid in the engine's state
inline constexpr HResult kUnsupportedScheme{0xC00D36C3};        // a URL the opener or the engine refuses
inline constexpr HResult kUnsupportedByteStreamType{0xC00D36C4};  // not media we can demux
inline constexpr HResult kNotFound{0xC00D36D5};                 // no such stream
inline constexpr HResult kShutdown{0xC00D3E85};                 // the engine was shut down
inline constexpr HResult kDeviceRemoved{0x887A0005};
inline constexpr HResult kDeviceHung{0x887A0006};

// "0x80004005": "0x" and lowercase hexadecimal digits without leading zeros ("0x0" for success).
[[nodiscard]] std::string hresult_hex(HResult hr);
// "0x80004005" with eight digits always.
[[nodiscard]] std::string hresult_hex8(HResult hr);
// "E_FAIL (0x80004005)" for a named code, the hexadecimal form alone otherwise.
[[nodiscard]] std::string to_string(HResult hr);

}  // namespace zelk::media
