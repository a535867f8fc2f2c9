#include "frontends/websocket/server.hpp"

#include <boost/asio/ip/address.hpp>

#include "api/modules/log.hpp"
#include "api/modules/map/map.hpp"
#include "api/modules/object.hpp"
#include "api/modules/session.hpp"
#include "framework/log.hpp"
#include "frontends/lua/lua_plugin.hpp"
#include "frontends/websocket/backend.hpp"
#include "frontends/websocket/subscriptions.hpp"
#include "frontends/websocket/sync.hpp"
#include "platform/states/states.hpp"
#include "platform/time/time.hpp"

namespace websocket {

namespace {

std::shared_ptr<spdlog::logger> log() { return framework::logger(std::string(kLogTarget)); }

bool is_loopback(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  return !ec && address.is_loopback();
}

}  // namespace

std::expected<void, std::string> register_routes(cp::RoutedServer& server,
                                                 const std::shared_ptr<MainThreadBridge>& bridge,
                                                 framework::World& world) {
  {
    WebsocketBackend backend(server, bridge, "log");
    if (auto r = api::modules::log::init(backend); !r) return r;
  }
  {
    WebsocketBackend backend(server, bridge, "map");
    if (auto r = api::modules::map::init(backend); !r) return r;
  }
  {
    WebsocketBackend backend(server, bridge, "object");
    if (auto r = api::modules::object::init(backend); !r) return r;
  }
  {
    WebsocketBackend backend(server, bridge, "script");
    auto r = backend.method("script.eval", [bridge](cp::RpcCall call, cp::RpcResponder respond) {
      auto params = from_json_data<EvalParams>(call.data);
      if (!params) return respond(std::unexpected(bad_request(std::move(params.error()))));
      bridge->push([p = std::move(*params), respond](framework::World& world) mutable {
        auto value = lua::eval(world, std::move(p));
        if (!value) return respond(std::unexpected(cp::CallError{kErrorInternal, value.error()}));
        respond(tb::write_json(*value));
      });
    });
    if (!r) return r;
  }
  {
    WebsocketBackend backend(server, bridge, "session");
    if (auto r = api::modules::session::init(backend); !r) return r;
  }
  const WsSyncMap sync = world.resource<WsSyncMap>();
  auto r = server.add_channel(
      "sync", [sync, bridge](cp::SubscribeCall call, cp::SubscribeResponder respond) {
        subscribe_sync(sync, bridge, std::move(call), std::move(respond));
      });
  if (!r) return std::unexpected(r.error().message);
  return {};
}

void init_websocket_server(framework::World& world) {
  const WsBindAddr bind = world.resource<WsBindAddr>();
  auto server = std::make_shared<cp::RoutedServer>();
  if (auto r = register_routes(*server, world.resource<BridgeContext>().bridge, world); !r) {
    framework::fatal("failed to register the WebSocket API: " + r.error());
  }
  cp::RoutedServerConfig config;
  config.address = bind.ip;
  config.port = bind.port;
  config.on_connection = [](cp::ConnectionEvent event, const std::string& peer,
                            const std::string& detail) {
    switch (event) {
      case cp::ConnectionEvent::Accepted:
        log()->info("accepted connection from: {}", peer);
        break;
      case cp::ConnectionEvent::HandshakeFailed:
        log()->error("error: {}", detail);
        break;
      case cp::ConnectionEvent::Closed:
        log()->info("closed connection with: {}", peer);
        break;
    }
  };
  config.log = [](cp::LogLevel level, const std::string& text) {
    switch (level) {
      case cp::LogLevel::Debug:
        log()->debug("{}", text);
        break;
      case cp::LogLevel::Info:
        log()->info("{}", text);
        break;
      case cp::LogLevel::Warn:
        log()->warn("{}", text);
        break;
      case cp::LogLevel::Error:
        log()->error("{}", text);
        break;
    }
  };
  if (auto started = server->start(std::move(config)); !started) {
    log()->error("failed to bind API server: {}", started.error().message);
    if (bind.exit_on_failure) {
      log()->error("the API cannot listen on {}:{}; exiting with status 1", bind.ip, bind.port);
      world.send_event(framework::AppExit{1});
    }
    return;
  }
  const std::string local = server->local_address();
  log()->info("Websocket API is listening on {}", local.empty() ? "<unknown>" : local);
  if (!is_loopback(bind.ip)) {
    log()->warn("the API listens on {}: anyone who can reach it can run scripts in the simulator",
                bind.ip);
  }
  world.insert_resource(WsServer{std::move(server)});
}

framework::Plugin websocket_api_plugin(std::string ip, std::uint16_t port, bool exit_on_failure) {
  return {"WebSocketApiPlugin", [ip, port, exit_on_failure](framework::App& app) {
            framework::World& w = app.world();
            w.insert_resource(WsBindAddr{ip, port, exit_on_failure});
            WsSyncMap sync;
            sync.wake = w.init_resource<framework::FrameWaker>();
            w.insert_resource(std::move(sync));
            app.add_plugin(main_thread_bridge_plugin());
            app.add_systems(framework::kStartup,
                            framework::system("init_websocket_server", [](framework::Sys& s) {
                              init_websocket_server(s.world());
                            }).as_exclusive());
            app.add_systems(
                vastrel_sim::time::kPhysicsSchedule,
                framework::system("websocket_subscriptions",
                                  [](framework::Sys& s) { websocket_subscriptions(s.world()); })
                    .as_exclusive()
                    .in_set(framework::set_label(vastrel_sim::SimulationSet::ExecEngine)));
            app.add_systems(framework::kPreUpdate,
                            framework::system("check_commits", [](framework::Sys& s) {
                              check_commits(s.world());
                            }).before_label("run_physics_schedule"));
            app.add_systems(vastrel_sim::time::kPhysicsSchedule,
                            framework::system("reset_commits",
                                              [](framework::Sys& s) { reset_commits(s.world()); }));
            app.add_observer<vastrel_sim::time::SimulationRestart>(
                "on_simulation_restart",
                [](framework::Sys& s, const vastrel_sim::time::SimulationRestart&) {
                  on_simulation_restart(s.resource<WsSyncMap>());
                });
          }};
}

}  // namespace websocket
