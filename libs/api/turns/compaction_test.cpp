// The compaction gate's two decisions: when a transcript no longer fits,
// and where the verbatim tail begins. (The gate itself runs in the chat
// turn tests, against a model with a small window.)
#include "api/turns/compaction.h"

#include <gtest/gtest.h>

namespace veltrani::api::compaction {
namespace {

TEST(CompactionLimit, IsTheThresholdOrTheWindowLessItsHeadroom) {
  struct Case {
    std::uint64_t threshold;
    std::optional<std::uint64_t> window;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {150000, std::nullopt, 150000}, {150000, 200000, 150000}, {150000, 100000, 84000},
      {150000, 16001, 1},             {150000, 16000, 1},       {150000, 0, 1},
      {32000, 48000, 32000},
  };
  for (const auto& c : cases) EXPECT_EQ(limit(c.threshold, c.window), c.limit) << c.window.value_or(0);
}

store::SessionRecord with_sizes(std::initializer_list<std::pair<std::string_view, std::size_t>> messages) {
  core::Json list = core::Json::array();
  for (const auto& [id, bytes] : messages) {
    core::Json m = {{"role", "user"}, {"content", std::string(bytes, 'x')}};
    if (!id.empty()) m["id"] = id;
    list.push_back(std::move(m));
  }
  return store::SessionRecord::from_json(core::Json{{"id", "c"}, {"title", "t"}, {"messages", list}}).value();
}

TEST(CompactionTail, StopsOnceTheTailPassesTwentyThousandTokensAtAMessageWithAnId) {
  // Each message's compact JSON is about its content plus 40 bytes.
  EXPECT_EQ(kept_tail_start(with_sizes({{"m1", 50000}, {"m2", 50000}, {"m3", 50000}})), "m2");
  // The newest message alone passes the mark.
  EXPECT_EQ(kept_tail_start(with_sizes({{"m1", 10}, {"m2", 90000}})), "m2");
  // Past the mark without an id: the walk goes on to the next id.
  EXPECT_EQ(kept_tail_start(with_sizes({{"m1", 10}, {"m2", 10}, {"", 90000}})), "m2");
  // Short transcripts keep everything from their oldest message with an id.
  EXPECT_EQ(kept_tail_start(with_sizes({{"", 10}, {"m2", 10}, {"m3", 10}})), "m2");
  EXPECT_EQ(kept_tail_start(with_sizes({{"", 10}, {"", 10}})), std::nullopt);
}

}  // namespace
}  // namespace veltrani::api::compaction
