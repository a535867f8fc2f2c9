#include "exec_graph_connector/mavlink/udp.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/mavlink/agent_channel.hpp"
#include "exec_graph_runner/graph/graph_builder.hpp"

namespace exec_graph_connector::mavlink {

namespace {

using boost::asio::ip::udp;

constexpr const char* kLogTarget = "exec_graph_connector::mavlink";

// "host:port" or "[v6]:port" -> host and port texts.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) {
    return exec_graph_toolbox::fail("invalid socket address");
  }
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

// Reads the bound address only when debug messages pass; a failed read fails the bind.
Result<void> log_listening(const udp::socket& socket) {
  if (!log_enabled(spdlog::level::debug)) return {};
  boost::system::error_code ec;
  udp::endpoint bound = socket.local_endpoint(ec);
  if (ec) return exec_graph_toolbox::fail(ec.message());
  std::string address = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                : bound.address().to_string();
  log_to(kLogTarget, spdlog::level::debug,
         fmt::format("UDP server is listening on {}:{}", address, bound.port()));
  return {};
}

}  // namespace

Result<UdpSocketEntry> udp_socket_for(BuildContext& context, std::string_view local) {
  auto* graph = exec_graph_runner::as_graph_build_context(context);
  if (graph == nullptr) return exec_graph_toolbox::fail(kTasksNotAvailable);
  auto parts = split_host_port(local);
  if (!parts) return std::unexpected(std::move(parts.error()));

  boost::asio::io_context io;
  udp::resolver resolver(io);
  boost::system::error_code ec;
  auto candidates =
      resolver.resolve(parts->first, parts->second, udp::resolver::numeric_service, ec);
  if (ec) return exec_graph_toolbox::fail(ec.message());
  udp::socket socket(io);
  boost::system::error_code bind_error = boost::asio::error::host_not_found;
  bool bound = false;
  for (const auto& candidate : candidates) {
    socket.open(candidate.endpoint().protocol(), bind_error);
    if (bind_error) continue;
    socket.bind(candidate.endpoint(), bind_error);
    if (!bind_error) {
      bound = true;
      break;
    }
    socket.close();
  }
  if (!bound) return exec_graph_toolbox::fail(bind_error.message());
  // The socket closes when it goes out of scope on every early return.
  Result<void> listening = log_listening(socket);
  if (!listening) return std::unexpected(std::move(listening.error()));

  // The receive task needs the agent's task list; without one the socket is closed again.
  Result<void> tasks = require_executor_tasks(graph->resources, graph->channel_key);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return UdpSocketEntry{};
}

}  // namespace exec_graph_connector::mavlink
