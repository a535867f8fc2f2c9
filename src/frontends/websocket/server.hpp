#pragma once
// The WebSocket API: a Centrifugo-protocol server started with the application, whose
// methods and channels are the API modules' operations (run on the main thread through the
// bridge), plus lock-step ("sync") and value channels served once per physics step.

#include <cstdint>
#include <memory>
#include <string>

#include "centrifugo_protocol/centrifugo.hpp"
#include "framework/framework.hpp"
#include "frontends/websocket/bridge.hpp"

namespace websocket {

inline constexpr std::string_view kLogTarget = "vastrel_sim::api::websocket";

struct WsBindAddr {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 9120;
  // A headless run has nobody to show a missing API to: it ends with status 1 instead.
  bool exit_on_failure = false;
};

// The running server; stops (closing every connection) when the world drops it.
struct WsServer {
  std::shared_ptr<centrifugo_protocol::RoutedServer> server;
};

// Registers every route of the API on `server` (log, map, object, script, session, sync); the
// first failure.
std::expected<void, std::string> register_routes(centrifugo_protocol::RoutedServer& server,
                                                 const std::shared_ptr<MainThreadBridge>& bridge,
                                                 framework::World& world);

// Binds, registers and starts the server (start-up schedule); a bind failure is logged and the
// simulator runs on without the API, or, with `exit_on_failure`, ends with status 1.
void init_websocket_server(framework::World& world);

framework::Plugin websocket_api_plugin(std::string ip, std::uint16_t port,
                                       bool exit_on_failure = false);

}  // namespace websocket
