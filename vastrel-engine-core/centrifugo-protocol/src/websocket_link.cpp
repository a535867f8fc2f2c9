#include "websocket_link.hpp"

#include <sched.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

namespace centrifugo_protocol {

namespace {

// The buffers of one message of `batch`, its records one per line: small parts are copied
// into `joined` in runs, one buffer a run, and a lone record of one part is written as it lies.
void gather(const std::vector<OutRecord>& batch, std::string& joined,
            std::vector<asio::const_buffer>& parts) {
  const bool whole = batch.size() == 1 && batch.front().size() == batch.front().head.size();
  const auto small = [whole](std::string_view part) {
    return !whole && part.size() < kGatherBytes;
  };
  std::size_t joined_bytes = batch.size() - 1;
  std::size_t large = 0;
  for (const OutRecord& record : batch) {
    for (std::string_view part :
         {std::string_view(record.head), std::string_view(record.body), record.tail}) {
      if (small(part)) {
        joined_bytes += part.size();
      } else if (!part.empty()) {
        ++large;
      }
    }
  }
  // Reserved whole first: buffers point into it while it is filled.
  joined.reserve(joined_bytes);
  parts.reserve(2 * large + 1);
  bool in_run = false;
  const auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!small(part)) {
      parts.emplace_back(part.data(), part.size());
      in_run = false;
      return;
    }
    const char* at = joined.data() + joined.size();
    joined.append(part);
    if (in_run) {
      parts.back() = asio::const_buffer(parts.back().data(), parts.back().size() + part.size());
    } else {
      parts.emplace_back(at, part.size());
      in_run = true;
    }
  };
  for (const OutRecord& record : batch) {
    if (&record != &batch.front()) add("\n");
    add(record.head);
    add(record.body);
    add(record.tail);
  }
}

// How long an I/O thread keeps polling after its last piece of work before it sleeps. A reply,
// or a lock-step client's next commit, usually comes within tens of microseconds, and waking a
// sleeping thread (an idle virtual CPU above all) costs as much as the whole round trip.
constexpr std::chrono::microseconds kPollBeforeSleep{200};

// Whether this thread may run on more than one CPU: on a single one, polling only keeps the
// thread it waits for off the CPU.
bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
}

}  // namespace

asio::awaitable<void> ping_loop(std::shared_ptr<Link> link, std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!link->closed) {
    timer.expires_after(interval);
    beast::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    link->send("{}");
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Link> link) {
  // Kept from message to message, so a steady stream of small records allocates nothing here.
  std::vector<OutRecord> batch;
  std::string joined;
  std::vector<asio::const_buffer> parts;
  while (!link->closed) {
    if (link->outbox.empty()) {
      if (link->on_drained) link->on_drained();
      if (link->closing) {
        try {
          co_await link->stream->close_with(*link->closing);
        } catch (const std::exception&) {
        }
        link->close();
        break;
      }
      if (!link->outbox.empty()) continue;
      beast::error_code ec;
      link->signal.expires_at(asio::steady_timer::time_point::max());
      co_await link->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    std::size_t batch_bytes = 0;
    do {
      batch_bytes += (batch.empty() ? 0 : 1) + link->outbox.front().size();
      link->outbox_bytes -= link->outbox.front().size();
      batch.push_back(std::move(link->outbox.front()));
      link->outbox.pop_front();
    } while (!link->outbox.empty() &&
             batch_bytes + 1 + link->outbox.front().size() <= link->max_batch_bytes);
    gather(batch, joined, parts);
    link->writing = true;
    try {
      co_await link->stream->write(parts);
    } catch (const std::exception&) {
      link->close();
    }
    link->writing = false;
    // A written frame's memory goes now, not with the next message.
    batch.clear();
    parts.clear();
    joined.clear();
    if (joined.capacity() > kGatherBytes) joined.shrink_to_fit();
    if (batch.capacity() > kKeptRecords) {
      batch.shrink_to_fit();
      parts.shrink_to_fit();
    }
  }
}

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  ParsedUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    out.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    out.tls = true;
    out.port = "443";
  } else {
    return fail("unsupported URL scheme, expected ws:// or wss://");
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid host in URL");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) out.port = std::string(authority.substr(1));
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty() || out.port.empty()) return fail("invalid host in URL");
  return out;
}

std::string error_text(const std::exception& error) {
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return system->code().message();
  }
  return error.what();
}

Result<tcp::endpoint> listen_on(tcp::acceptor& acceptor, const std::string& address,
                                std::uint16_t port) {
  try {
    const tcp::endpoint endpoint(asio::ip::make_address(address), port);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    return acceptor.local_endpoint();
  } catch (const std::exception& error) {
    beast::error_code ec;
    acceptor.close(ec);
    return fail(error_text(error));
  }
}

void run_io(asio::io_context& io) {
  if (!several_cpus()) {
    io.run();
    return;
  }
  auto idle_since = std::chrono::steady_clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      idle_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idle_since < kPollBeforeSleep) {
      std::this_thread::yield();  // a thread that shares this CPU goes first
    } else if (io.run_one() > 0) {
      idle_since = std::chrono::steady_clock::now();
    }
  }
}

}  // namespace centrifugo_protocol
