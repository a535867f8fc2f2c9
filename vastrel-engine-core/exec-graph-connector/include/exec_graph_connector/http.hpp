#pragma once
// The hub's HTTP client: one shared client per project opening (libcurl, TLS with the
// system's root certificates), and the one routine every hub request goes through.
//
// Requests run on the runtime's blocking pool, so no worker thread waits on the network.
// Every request has a connect time-out and a time-out for a server that stops sending, and
// its body is capped; error texts name the request's URL, never its headers (the access
// token travels in a header).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::http {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;

inline constexpr std::string_view kClientVersion = "v0.11.1";

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{30000};
  // A response that sends nothing for this long fails.
  std::chrono::milliseconds stall_timeout{30000};
  std::size_t max_body_bytes = std::size_t{64} << 20;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // as the response states it
  std::string body;
};

class HubHttpClient {
 public:
  explicit HubHttpClient(HttpSettings settings);
  ~HubHttpClient();
  HubHttpClient(const HubHttpClient&) = delete;
  HubHttpClient& operator=(const HubHttpClient&) = delete;

  // Blocking; safe from several threads at once. Any status is a response here. `cancelled`
  // is asked every few tens of milliseconds; true ends the request with "CANCELLED".
  Result<HttpResponse> perform(const HttpRequest& request,
                               const std::function<bool()>& cancelled = {}) const;
  const HttpSettings& settings() const { return settings_; }

 private:
  struct Pool;
  HttpSettings settings_;
  std::unique_ptr<Pool> pool_;
};
using SharedHttpClient = std::shared_ptr<const HubHttpClient>;

Result<SharedHttpClient> new_hub_http_client(HttpSettings settings = {});

// A GET request with "Authorization: Bearer <token>"; fails, sending nothing, when the URL
// holds a character a URL may not hold or the token one a header value may not hold.
Result<HttpRequest> build_get_request(std::string url, std::string_view token);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// Sends with the user agent "VastrelAI/v0.11.1" and logs under exec_graph_connector::http;
// a status outside 200-299 fails with "<url>\n<code> <reason>". Spawns on the current
// runtime's blocking pool.
exec_graph_runner::async::BoxFuture<Result<HttpResponse>> send_hub_request(SharedHttpClient client,
                                                                           HttpRequest request);

}  // namespace exec_graph_connector::http
