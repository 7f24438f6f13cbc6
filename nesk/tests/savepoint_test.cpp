// The savepoint record: decoding, and damaged records refused.
#include "tree_store/page_store/savepoint.h"

#include <gtest/gtest.h>

#include <vector>

namespace nesk {
namespace {

// Builds a well-formed savepoint record byte by byte, then checks that SerializedSavepoint::decode
// reads its fields back and refuses altered copies with PageStoreError::Corrupted. A fixed head of
// 124 bytes is followed by one state of state_len bytes per region, so record(2, 3) is 130 bytes
// long. The damage cases, apart from the truncated one, change a record from this builder, which
// leaves its other bytes valid.
std::vector<std::uint8_t> record(std::uint32_t regions, std::uint32_t state_len) {
  std::vector<std::uint8_t> r(124 + std::size_t{regions} * state_len, 0);
  r[0] = 2;
  store_u64(&r[1], 77);
  store_u64(&r[9], 12);
  r[17] = 1;
  TreeRoot{PageId{1, 2, 3}, Checksum{4, 5}, 6}.encode(&r[18]);
  r[50] = 0;
  r[51] = 0xEE;  // bytes of an absent root are ignored
  r[83] = 1;
  TreeRoot{PageId{0, 9, 0}, Checksum{7, 8}, 1}.encode(&r[84]);
  store_u32(&r[116], regions);
  store_u32(&r[120], state_len);
  // Byte 0 of each state is its index plus one, so mixed-up regions would show: with state_len 3,
  // region 1 starts at byte 127 and holds 2, 0, 0. A nonzero region count needs a state_len of at
  // least 1.
  for (std::uint32_t i = 0; i < regions; ++i) r[124 + i * state_len] = static_cast<std::uint8_t>(i + 1);
  return r;
}

TEST(SavepointRecord, Decodes) {
  auto s = SerializedSavepoint::decode(record(2, 3));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->savepoint_id, 77u);
  EXPECT_EQ(s->transaction_id, TransactionId{12});
  EXPECT_EQ(s->tables_root, (TreeRoot{PageId{1, 2, 3}, Checksum{4, 5}, 6}));
  EXPECT_FALSE(s->system_tables_root);
  EXPECT_EQ(s->freed_pages_root->root, (PageId{0, 9, 0}));
  ASSERT_EQ(s->regional_allocators.size(), 2u);
  EXPECT_EQ(s->regional_allocators[1], (std::vector<std::uint8_t>{2, 0, 0}));
}

TEST(SavepointRecord, DamagedRecordsAreRefused) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto bad_version = record(1, 4);
  bad_version[0] = 1;
  auto bad_presence = record(1, 4);
  bad_presence[50] = 2;
  // The right length is 124 + 2 * 4 = 132 bytes; these two cases have 131 and 133.
  auto short_states = record(2, 4);
  short_states.pop_back();
  auto long_states = record(2, 4);
  long_states.push_back(0);
  auto huge_count = record(0, 0);
  // A 32-bit product of these counts would wrap to 1, so the length has to be worked out in wider
  // arithmetic.
  store_u32(&huge_count[116], 0xFFFFFFFF);
  store_u32(&huge_count[120], 0xFFFFFFFF);
  auto empty_states = record(0, 0);  // would pass the length check for any count
  store_u32(&empty_states[116], 0xFFFFFFFF);
  const Case cases[] = {{"version", bad_version},       {"presence", bad_presence},
                        {"short", short_states},        {"long", long_states},
                        {"huge count", huge_count},     {"truncated", std::vector<std::uint8_t>(100, 0)},
                        {"huge count of empty states", empty_states}};
  for (const auto& c : cases) {
    auto s = SerializedSavepoint::decode(c.bytes);
    ASSERT_FALSE(s) << c.what;
    EXPECT_TRUE(s.error().is<PageStoreError::Corrupted>()) << c.what;
  }
}

}  // namespace
}  // namespace nesk
