/*
 * Formats HResult values as text for logs, with two hex renderings and a to_string that puts the
 * symbolic name in front of the codes it recognizes.
 */
#include "zelk/media/hresult.hpp"

#include <fmt/format.h>

namespace zelk::media {

// The # flag adds the 0x prefix with no padding, so a value of zero prints as 0x0.
std::string hresult_hex(HResult hr) { return fmt::format("{:#x}", hr.value); }
// Pads to eight hex digits, so zero prints as 0x00000000, which gives every code the same width.
std::string hresult_hex8(HResult hr) { return fmt::format("0x{:08x}", hr.value); }

std::string to_string(HResult hr) {
  const char* name = nullptr;
  switch (hr.value) {
    case kOk.value: name = "S_OK"; break;
    case kFalse.value: name = "S_FALSE"; break;
    case kNotImplemented.value: name = "E_NOTIMPL"; break;
    case kPointer.value: name = "E_POINTER"; break;
    case kAbort.value: name = "E_ABORT"; break;
    case kFail.value: name = "E_FAIL"; break;
    case kUnexpected.value: name = "E_UNEXPECTED"; break;
    case kInvalidArg.value: name = "E_INVALIDARG"; break;
    case kOutOfMemory.value: name = "E_OUTOFMEMORY"; break;
    case kInvalidRequest.value: name = "MF_E_INVALIDREQUEST"; break;
    case kUnsupportedScheme.value: name = "MF_E_UNSUPPORTED_SCHEME"; break;
    case kUnsupportedByteStreamType.value: name = "MF_E_UNSUPPORTED_BYTESTREAM_TYPE"; break;
    case kNotFound.value: name = "MF_E_NOT_FOUND"; break;
    case kShutdown.value: name = "MF_E_SHUTDOWN"; break;
    case kDeviceRemoved.value: name = "DXGI_ERROR_DEVICE_REMOVED"; break;
    case kDeviceHung.value: name = "DXGI_ERROR_DEVICE_HUNG"; break;
    // Codes without a name return only the hex form, without the "name (hex)" layout used below.
    default: return hresult_hex(hr);
  }
  return fmt::format("{} ({})", name, hresult_hex(hr));
}

}  // namespace zelk::media
