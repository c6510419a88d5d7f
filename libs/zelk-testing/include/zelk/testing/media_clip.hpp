#pragma once
// The `ffmpeg` command line of the small clips that media tests make at run time (no binary
// fixtures): a test pattern in H.264 at 10 frames a second with a keyframe every second and no
// B-frames, a 440 Hz sine in AAC, an MP4 with its index at the front so a reader by ranges
// starts at once.

#include <filesystem>
#include <string>
#include <vector>

namespace zelk::testing {

struct ClipShape {
  int width = 64;
  int height = 48;
  int seconds = 2;
};

// The arguments after the program name; `out` is overwritten.
[[nodiscard]] std::vector<std::string> ffmpeg_clip_args(const std::filesystem::path& out, ClipShape shape = {});

}  // namespace zelk::testing
