/*
 * Builds ffmpeg arguments, without the program name, for a synthetic clip: a test pattern at 10
 * frames per second and a 440 Hz tone, both shape.seconds long, encoded as H.264 and AAC. A
 * keyframe every 10 frames with no B-frames gives one keyframe per second.
 */
#include "zelk/testing/media_clip.hpp"

namespace zelk::testing {

std::vector<std::string> ffmpeg_clip_args(const std::filesystem::path& out, ClipShape shape) {
  const std::string seconds = std::to_string(shape.seconds);
  const std::string size = std::to_string(shape.width) + "x" + std::to_string(shape.height);
  return {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "testsrc=size=" + size + ":rate=10:duration=" + seconds, "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-c:a", "aac", "-b:a", "32k", "-movflags", "+faststart",
          out.string()};
}

}  // namespace zelk::testing
