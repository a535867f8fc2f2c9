// Arbitrary bytes as one WebSocket message of a client: split into records, each decoded as
// a command, and as a server message for the client side. Nothing may crash or recurse past
// the stack, whatever the nesting; data that decodes keeps the client's text, and that text
// reads back to the same value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "centrifugo_protocol/centrifugo.hpp"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

template <class Request>
void check_data(const Request& request, std::string_view record) {
  using centrifugo_protocol::Json;
  if (!request.data_error.empty()) {
    if (request.data_error != centrifugo_protocol::kRecursionLimit) {
      broken("unexpected data error", request.data_error);
    }
    return;
  }
  if (request.data_text.empty()) return;
  Json again = Json::parse(request.data_text, nullptr, false);
  if (again.is_discarded()) broken("data text does not parse", record);
  if (again != request.data) broken("data text reads to another value", record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace centrifugo_protocol;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  for (std::string_view record : split_records(message)) {
    auto command = decode_command(record);
    if (command && *command) {
      if (const auto* rpc = std::get_if<RpcRequest>(&(*command)->request)) check_data(*rpc, record);
      if (const auto* pub = std::get_if<PublishRequest>(&(*command)->request)) {
        check_data(*pub, record);
      }
      // What decodes encodes again, and reads back.
      if ((*command)->id != 0 && !std::holds_alternative<OtherRequest>((*command)->request)) {
        auto again = decode_command(encode_command(**command));
        if (!again || !*again) broken("an encoded command does not decode", record);
      }
    }
    (void)decode_server_message(record);
  }
  return 0;
}
