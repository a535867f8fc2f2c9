// The base64 writer: its wide path (24 bytes a step) and its byte-at-a-time tail meet at every
// length and alignment.

#include "platform/utils/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Lengths around every multiple of the wide step, at every offset in a buffer, with all byte
// values: each text decodes back to its bytes and has the stated length.
TEST(Base64, EveryLengthAndOffsetReadsBack) {
  std::mt19937 random(7);
  std::string pool(4096 + 64, '\0');
  for (char& c : pool) c = char(random());
  for (std::size_t offset = 0; offset < 4; ++offset) {
    for (std::size_t length = 0; length <= 200; ++length) {
      const std::string_view bytes(pool.data() + offset, length);
      const std::string text = utils::base64_encode(bytes);
      ASSERT_EQ(text.size(), utils::base64_size(length)) << length;
      const auto back = utils::base64_decode(text);
      ASSERT_TRUE(back) << length << ": " << back.error();
      ASSERT_EQ(*back, bytes) << "length " << length << " offset " << offset;
    }
  }
  const std::string_view big(pool.data() + 1, 4096 + 5);
  EXPECT_EQ(*utils::base64_decode(utils::base64_encode(big)), big);
}

// Known texts of each alphabet range and each padding, and appending after what is there.
TEST(Base64, KnownTextsAndAppending) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const auto repeat = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  // The bytes whose text is the alphabet in order, twice.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string all = *utils::base64_decode(alphabet + alphabet);
  const Case cases[] = {
      {"foobar", "Zm9vYmFy"},
      {"fooba", "Zm9vYmE="},
      {"foob", "Zm9vYg=="},
      {std::string(30, '\xff'), std::string(40, '/')},
      {repeat("\xfb\xef\xbe", 10), std::string(40, '+')},
      {std::string(30, '\0'), std::string(40, 'A')},
      {all, alphabet + alphabet},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utils::base64_encode(c.bytes), c.text) << c.text;
    std::string out = "{";
    utils::append_data_url(out, "image/tiff", c.bytes);
    EXPECT_EQ(out, "{data:image/tiff;base64," + c.text);
    EXPECT_EQ(out.size(), 1 + utils::data_url_size("image/tiff", c.bytes.size()));
    std::string appended = "ab";
    utils::base64_append(appended, c.bytes);
    EXPECT_EQ(appended, "ab" + c.text);
  }
}

}  // namespace
