// Server messages as the client reads them when they carry strings of megabytes (camera frames'
// data URLs): the same values as the JSON reader gives for the whole text, wherever the long
// strings sit and whatever they hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "centrifugo_protocol/centrifugo.hpp"

namespace centrifugo_protocol {
namespace {

TEST(ServerMessages, LongStringsReadAsTheReaderReadsThem) {
  const std::string a(100'000, 'a');
  const std::string b = "data:image/tiff;base64," + std::string(70'000, '/') + "+=";
  const std::string escaped = std::string(80'000, 'e') + "\\n\\u00e9";
  const std::string accented = std::string(80'000, 'x') + "\xc3\xa9";
  const std::string results[] = {
      // one frame, as a camera request's reply
      R"({"time_us":5,"data":")" + b + R"("})",
      // several in arrays and objects, among short and empty strings and under long keys
      R"({"list":["",")" + a + R"(","x",")" + b + R"("],"k":{")" + a + R"(":")" + a +
          R"("},"e":""})",
      // strings the reader must decode, and a key given twice
      R"({"s":")" + escaped + R"(","t":")" + accented + R"(","d":")" + a + R"(","d":"short"})",
      R"({"d":"short","d":")" + b + R"(","n":[1,2.5,null,true]})",
  };
  for (const std::string& result : results) {
    const std::string text = R"({"id":7,"rpc":{"data":)" + result + "}}";
    auto message = decode_server_message(text);
    ASSERT_TRUE(message.has_value()) << text.substr(0, 80);
    const auto& reply = std::get<Reply>(*message);
    EXPECT_EQ(reply.id, 7u);
    EXPECT_EQ(reply.kind, "rpc");
    EXPECT_TRUE(reply.result == Json::parse(text)["rpc"]) << result.substr(0, 80);
  }
  // A long string with a control character in it stays refused, as do the bytes after a
  // long one that are not JSON.
  for (const std::string& bad : {R"({"id":1,"rpc":{"data":")" + a + "\x01" + R"("}})",
                                 R"({"id":1,"rpc":{"data":")" + a + R"("}},)"}) {
    EXPECT_FALSE(decode_server_message(bad).has_value());
  }
  // A publication's long data arrives whole.
  auto pub = decode_server_message(R"({"push":{"channel":"c","pub":{"data":")" + b + R"("}}})");
  ASSERT_TRUE(pub.has_value());
  EXPECT_EQ(std::get<Publication>(*pub).data, b);
}

}  // namespace
}  // namespace centrifugo_protocol
