#include "exec_graph_connector/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_runner/async/runtime.hpp"

namespace exec_graph_connector::http {

namespace async = exec_graph_runner::async;
using exec_graph_toolbox::fail;

namespace {

constexpr std::string_view kTarget = "exec_graph_connector::http";

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string* body;
  std::size_t cap;
  bool over_cap = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->cap) {
    sink->over_cap = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, bytes);
  return bytes;
}

// RFC 3986 characters outside percent escapes.
bool is_url_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

// Transfers kept for reuse, so their connections are reused too. Each easy handle runs in a
// multi handle of its own, whose wait can be cut short.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct HubHttpClient::Pool {
  std::mutex mu;
  std::vector<Transfer> idle;
  ~Pool() {
    for (Transfer& t : idle) {
      curl_multi_cleanup(t.multi);
      curl_easy_cleanup(t.easy);
    }
  }
  Transfer take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Transfer t = idle.back();
        idle.pop_back();
        curl_easy_reset(t.easy);
        return t;
      }
    }
    Transfer t{curl_easy_init(), curl_multi_init()};
    if (t.easy == nullptr || t.multi == nullptr) {
      if (t.multi != nullptr) curl_multi_cleanup(t.multi);
      if (t.easy != nullptr) curl_easy_cleanup(t.easy);
      return {};
    }
    return t;
  }
  void give_back(Transfer t) {
    std::lock_guard lock(mu);
    idle.push_back(t);
  }
};

namespace {

constexpr int kCancelPollMs = 25;

// Runs one transfer to its end, or until `cancelled` says so (CURLE_ABORTED_BY_CALLBACK).
CURLcode run_transfer(const Transfer& t, const std::function<bool()>& cancelled) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      code = CURLE_FAILED_INIT;
      while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) code = msg->data.result;
      }
      break;
    }
    if (cancelled && cancelled()) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(t.multi, nullptr, 0, cancelled ? kCancelPollMs : 1000, nullptr);
  }
  curl_multi_remove_handle(t.multi, t.easy);
  return code;
}

}  // namespace

HubHttpClient::HubHttpClient(HttpSettings settings)
    : settings_(settings), pool_(std::make_unique<Pool>()) {
  global_init();
}

HubHttpClient::~HubHttpClient() = default;

Result<HttpResponse> HubHttpClient::perform(const HttpRequest& request,
                                            const std::function<bool()>& cancelled) const {
  Transfer transfer = pool_->take();
  CURL* handle = transfer.easy;
  if (handle == nullptr) return fail(request.url + "\ncannot create an HTTP request");
  HttpResponse response;
  BodySink sink{&response.body, settings_.max_body_bytes};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  // Fewer than one byte per second over the stall time-out ends the request.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(settings_.stall_timeout.count() / 1000)));
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(settings_.max_body_bytes));
  const CURLcode code = run_transfer(transfer, cancelled);
  curl_slist_free_all(headers);
  if (code == CURLE_OK) {
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) response.content_length = static_cast<std::uint64_t>(length);
  }
  pool_->give_back(transfer);
  if (code == CURLE_OK) return response;
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("CANCELLED");
  if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("{}\nresponse body exceeds {}", request.url,
                            size_text(settings_.max_body_bytes)));
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(fmt::format("{}\nrequest timed out", request.url));
  }
  const std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  return fail(request.url + "\n" + text);
}

Result<SharedHttpClient> new_hub_http_client(HttpSettings settings) {
  auto client = std::make_shared<const HubHttpClient>(settings);
  return SharedHttpClient(std::move(client));
}

Result<HttpRequest> build_get_request(std::string url, std::string_view token) {
  for (char c : url) {
    if (!is_url_char(c)) return fail("invalid URL: " + url);
  }
  for (char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) return fail("invalid header value");
  }
  HttpRequest request{std::move(url), {}};
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return request;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

async::BoxFuture<Result<HttpResponse>> send_hub_request(SharedHttpClient client,
                                                        HttpRequest request) {
  std::string url = request.url;
  std::erase_if(request.headers, [](const auto& header) {
    std::string name = header.first;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "user-agent";
  });
  request.headers.emplace_back("User-Agent", "VastrelAI/" + std::string(kClientVersion));
  if (log_enabled(spdlog::level::info)) log_to(kTarget, spdlog::level::info, "-> " + url);
  // A runtime that shuts down stops its requests at once, whatever their time-outs.
  async::Handle runtime = async::Handle::current();
  auto job = runtime.spawn_blocking(
      [client = std::move(client), request = std::move(request), runtime] {
        return client->perform(request, [&runtime] { return runtime.is_closed(); });
      });
  return async::poll_fn([job = std::move(job), url = std::move(url)](
                            async::Context& cx) mutable -> async::Poll<Result<HttpResponse>> {
    auto done = job.poll(cx);
    if (!done) return async::Pending;
    if (!*done) return Result<HttpResponse>(fail(url + "\n" + done->error().message));
    Result<HttpResponse> response = std::move(**done);
    if (!response) return response;
    if (response->status >= 200 && response->status <= 299) {
      if (log_enabled(spdlog::level::info)) {
        log_to(kTarget, spdlog::level::info,
               fmt::format("<- {}, length: {}", response->status,
                           response->content_length.value_or(0)));
      }
      return response;
    }
    if (log_enabled(spdlog::level::err)) {
      log_to(kTarget, spdlog::level::err, fmt::format("<- {}, {}", response->status, url));
    }
    return Result<HttpResponse>(
        fail(fmt::format("{}\n{} {}", url, response->status, reason_phrase(response->status))));
  });
}

}  // namespace exec_graph_connector::http
