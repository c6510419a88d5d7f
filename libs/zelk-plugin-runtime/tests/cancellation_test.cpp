/*
 * Tests the download cancellation slot. Cancelling sets the held flag and empties the slot, and
 * starting a new download cancels the one it replaces. Clearing with a stale or null flag leaves
 * the current flag alone. The last test races eight begins on separate threads and checks that
 * exactly one flag is still unset.
 */
#include "zelk/plugin_runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zelk::plugin_runtime {
namespace {

TEST(DownloadCancellation, Sequences) {
  DownloadCancellationSlot slot;
  EXPECT_FALSE(cancel_active_plugin_download(slot)) << "nothing running";

  auto one = begin_download_cancellation(slot);
  EXPECT_FALSE(one->load());
  EXPECT_TRUE(cancel_active_plugin_download(slot));
  EXPECT_TRUE(one->load());
  // The first cancel took the flag out of the slot, so a second cancel finds nothing to stop.
  EXPECT_FALSE(cancel_active_plugin_download(slot)) << "the flag was taken out";
  clear_download_cancellation(slot, one);  // the download ends after being cancelled
  EXPECT_FALSE(cancel_active_plugin_download(slot));
}

TEST(DownloadCancellation, SecondDownloadStopsTheFirst) {
  DownloadCancellationSlot slot;
  auto first = begin_download_cancellation(slot);
  auto second = begin_download_cancellation(slot);
  EXPECT_TRUE(first->load()) << "starting a second download stops the first";
  EXPECT_FALSE(second->load());

  // The first one ends late: the second keeps its flag and can still be cancelled.
  clear_download_cancellation(slot, first);
  EXPECT_TRUE(cancel_active_plugin_download(slot));
  EXPECT_TRUE(second->load());
}

TEST(DownloadCancellation, ClearDoesNotSetTheFlag) {
  DownloadCancellationSlot slot;
  auto own = begin_download_cancellation(slot);
  clear_download_cancellation(slot, own);
  EXPECT_FALSE(own->load());
  EXPECT_FALSE(cancel_active_plugin_download(slot));
  // A null flag matches nothing, so the slot is left as it is.
  clear_download_cancellation(slot, nullptr);  // harmless
}

TEST(DownloadCancellation, ConcurrentBeginsLeaveOneLiveFlag) {
  DownloadCancellationSlot slot;
  std::vector<DownloadCancelFlag> flags(8);
  std::vector<std::thread> threads;
  for (auto& f : flags) threads.emplace_back([&slot, &f] { f = begin_download_cancellation(slot); });
  for (auto& t : threads) t.join();
  int live = 0;
  // A flag counts as live while it is still unset. Each begin that lost the race was cancelled by
  // a later one.
  for (const auto& f : flags) live += f->load() ? 0 : 1;
  EXPECT_EQ(live, 1);
  EXPECT_TRUE(cancel_active_plugin_download(slot));
  // One cancel sets the last remaining flag. The seven earlier flags were already set by the
  // begins that replaced them.
  for (const auto& f : flags) EXPECT_TRUE(f->load());
}

}  // namespace
}  // namespace zelk::plugin_runtime
