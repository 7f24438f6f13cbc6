// The one-pass ASCII and line-feed scan against a byte-by-byte reading, at every length and
// start around the eight-byte steps, with the telling byte at every place, before the start too.
#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

namespace tarnwell {
namespace {

TEST(Utf8, AsciiAndLineFeedScanReadsOnlyTheBytesFromItsStart) {
  // A line feed, a byte that is not ASCII, and 0x0B, which differs from a line feed in one
  // bit: a word test that borrows across bytes would take it for one.
  for (const char odd : {'\n', '\x80', '\xC3', '\x0B', '\0'}) {
    for (std::size_t size = 0; size <= 26; ++size) {
      for (std::size_t from = 0; from <= size; ++from) {
        for (std::size_t at = 0; at <= size; ++at) {  // at == size: no odd byte
          std::string text(size, 'k');
          if (at < size) text[at] = odd;
          bool ascii = true;
          bool line_feed = false;
          for (std::size_t i = from; i < size; ++i) {
            ascii &= static_cast<unsigned char>(text[i]) < 0x80;
            line_feed |= text[i] == '\n';
          }
          const AsciiScan scan = scan_ascii_and_line_feeds(text, from);
          ASSERT_EQ(scan.ascii, ascii) << "size " << size << " from " << from << " at " << at << " byte " << int(odd);
          ASSERT_EQ(scan.line_feed, line_feed) << "size " << size << " from " << from << " at " << at << " byte " << int(odd);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell
