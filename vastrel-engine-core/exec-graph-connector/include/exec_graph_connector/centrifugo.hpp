#pragma once
// The Centrifugo client protocol, JSON over WebSocket: its message records, a client session
// (the hub live link) and a server (the simulator's WebSocket API and the tests' hub).
//
// Commands go from client to server as {"id":N,"connect"|"subscribe"|"unsubscribe"|
// "publish"|"rpc":{...}}; replies carry the same id and either the command's result or
// {"error":{"code","message"}}; pushes ({"push":{"channel","pub":{"data"}}}) carry no id.
// The server's ping is an empty object, answered by the client with an empty object. One
// WebSocket text message may hold several records separated by line feeds.
//
// Each client and each server owns one I/O thread; their public operations may be called
// from any thread and never block on the network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exec_graph_runner/async/oneshot.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::centrifugo {

using exec_graph_toolbox::Error;
using exec_graph_toolbox::Result;
using Json = nlohmann::ordered_json;

// ---- records ----

struct ConnectRequest {
  std::string token;
  std::string name;
  std::string version;
};
struct SubscribeRequest {
  std::string channel;
};
struct UnsubscribeRequest {
  std::string channel;
};
struct PublishRequest {
  std::string channel;
  Json data;
};
struct RpcRequest {
  std::string method;
  Json data;
};
using Request =
    std::variant<ConnectRequest, SubscribeRequest, UnsubscribeRequest, PublishRequest, RpcRequest>;

struct Command {
  std::uint32_t id = 0;
  Request request;
};

struct ReplyError {
  std::uint32_t code = 0;
  std::string message;
};

// A reply's result: the object under the command's key ("connect", "subscribe", ...).
struct Reply {
  std::uint32_t id = 0;
  std::string kind;  // the command key it answers
  Json result = Json::object();
  std::optional<ReplyError> error;
};

struct Publication {
  std::string channel;
  Json data;
};
struct DisconnectPush {
  std::uint32_t code = 0;
  std::string reason;
};
// The server's ping: an empty object, also the client's pong.
struct Ping {};

using ServerMessage = std::variant<Reply, Publication, DisconnectPush, Ping>;

std::string encode_command(const Command& command);
// One record of a client's message; an empty object is the client's pong (nullopt).
Result<std::optional<Command>> decode_command(std::string_view text);
std::string encode_server_message(const ServerMessage& message);
Result<ServerMessage> decode_server_message(std::string_view text);
// The non-empty lines of one WebSocket message.
std::vector<std::string_view> split_records(std::string_view message);

// Error codes the server answers with.
inline constexpr std::uint32_t kErrorInternal = 100;
inline constexpr std::uint32_t kErrorUnauthorized = 101;
inline constexpr std::uint32_t kErrorBadRequest = 107;
inline constexpr std::uint32_t kErrorMethodNotFound = 104;
inline constexpr std::uint32_t kErrorNotAvailable = 108;

// ---- client ----

struct ClientConfig {
  std::string token;  // never logged
  std::string name = "vastrel-engine";
  std::string version = "0.11.1";
  // Time allowed for the transport, the WebSocket handshake and the connect reply.
  std::chrono::milliseconds timeout{10000};
  // Reconnection back-off: doubles from min to max, with jitter.
  std::chrono::milliseconds min_reconnect_delay{500};
  std::chrono::milliseconds max_reconnect_delay{20000};
  // How much later than the announced ping interval a server ping may arrive.
  std::chrono::milliseconds max_server_ping_delay{10000};
};

class Client;
using PublicationHandler = std::function<void(const Json& data)>;

// One channel of a client; requested more than once, it is the same subscription.
class Subscription {
 public:
  const std::string& channel() const { return channel_; }
  // Subscribes now if connected, and again after every reconnection; not awaited.
  void subscribe();
  void unsubscribe();
  // Replaces the earlier handler. Called on the client's I/O thread.
  void set_on_publication(PublicationHandler handler);

 private:
  friend class Client;
  Subscription(std::weak_ptr<Client> client, std::string channel)
      : client_(std::move(client)), channel_(std::move(channel)) {}
  std::weak_ptr<Client> client_;
  std::string channel_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // `url` is "ws://host[:port]/path" or "wss://..." (TLS with the system's root certificates).
  static std::shared_ptr<Client> create(std::string url, ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts connecting (and reconnecting after losses) until `disconnect`; the receiver
  // gets the outcome of the next connection attempt.
  exec_graph_runner::async::oneshot::Receiver<Result<void>> connect();
  // Closes the link and stops reconnecting; not awaited.
  void disconnect();
  std::shared_ptr<Subscription> new_subscription(const std::string& channel);
  // Sent when connected, dropped otherwise; not awaited. `data` is JSON text.
  void publish(const std::string& channel, std::string data);
  // The outcome of an RPC: the result's data, or the server's error.
  exec_graph_runner::async::oneshot::Receiver<Result<Json>> rpc(std::string method, Json data);
  bool is_connected() const;

  struct Impl;

 private:
  friend class Subscription;
  Client() = default;
  std::shared_ptr<Impl> impl_;
};

// ---- server ----

// A plain HTTP answer of the server.
struct HttpAnswer {
  unsigned status = 404;
  std::string body;
  std::string content_type = "application/json";
};

struct ServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string path = "/connection/websocket";
  // Accepts or refuses a connect token; unset accepts every client.
  std::function<bool(std::string_view token)> authenticate;
  // Answers an RPC: result data or an error text.
  std::function<Result<Json>(std::string_view method, const Json& data)> rpc;
  // Sees every publication a client makes, before it is pushed to subscribers.
  std::function<void(const Publication&)> on_publish;
  std::chrono::milliseconds ping_interval{25000};
  // Answers plain HTTP requests on the same port (one per connection); unset: 404.
  std::function<HttpAnswer(std::string_view method, std::string_view target)> http;
};

class Server {
 public:
  // Binds and starts serving; fails with the system's text when the address is taken.
  static Result<std::unique_ptr<Server>> start(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Pushes a publication to every client subscribed to the channel.
  void publish(const std::string& channel, Json data);
  // Closes every client connection (they may reconnect).
  void disconnect_all();
  // Clients that completed the connect command.
  std::size_t connected_clients() const;
  // Subscribers of the channel right now.
  std::size_t subscribers(const std::string& channel) const;
  // Stops accepting and closes every connection; the destructor calls it.
  void stop();

  struct Impl;

 private:
  Server() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace exec_graph_connector::centrifugo
