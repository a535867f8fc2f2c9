#pragma once
// The Centrifugo client protocol, JSON over WebSocket: its message records, a client session
// (the engine's hub live link), a broadcasting server (the tests' hub) and a routed server
// (the simulator's WebSocket API). A library of its own: both the engine and the simulator
// link it, and it depends on neither.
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
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace centrifugo_protocol {

struct Error {
  std::string message;
};
template <class T>
using Result = std::expected<T, Error>;
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}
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
  // Read from a client: the data exactly as written (repeated keys kept), and why it was not
  // taken (nesting beyond kMaxDataDepth), data then null.
  std::string data_text{};
  std::string data_error{};
};
struct RpcRequest {
  std::string method;
  Json data;
  bool has_data = true;  // false when the command carried no data at all
  std::string data_text{};
  std::string data_error{};
};
// A command of the protocol this module does not serve (presence, history, refresh, ...).
struct OtherRequest {
  std::string kind;
};
using Request = std::variant<ConnectRequest, SubscribeRequest, UnsubscribeRequest, PublishRequest,
                             RpcRequest, OtherRequest>;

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
// The server ended one subscription.
struct UnsubscribePush {
  std::string channel;
  std::uint32_t code = 0;
  std::string reason;
};
// The server's ping: an empty object, also the client's pong.
struct Ping {};

using ServerMessage = std::variant<Reply, Publication, DisconnectPush, Ping, UnsubscribePush>;

std::string encode_command(const Command& command);
// Deepest nesting of the data a client's command may carry, and of any record read.
inline constexpr std::size_t kMaxDataDepth = 128;
inline constexpr std::size_t kMaxRecordDepth = kMaxDataDepth + 8;
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// One record of a client's message; an empty object is the client's pong (nullopt). The text
// is checked without recursion before any part of it is parsed or copied; a key given twice
// in the envelope is refused.
Result<std::optional<Command>> decode_command(std::string_view text);
std::string encode_server_message(const ServerMessage& message);
Result<ServerMessage> decode_server_message(std::string_view text);
// The non-empty lines of one WebSocket message.
std::vector<std::string_view> split_records(std::string_view message);

// Error codes the server answers with.
inline constexpr std::uint32_t kErrorInternal = 100;
inline constexpr std::uint32_t kErrorUnauthorized = 101;
inline constexpr std::uint32_t kErrorUnknownChannel = 102;
inline constexpr std::uint32_t kErrorPermissionDenied = 103;
inline constexpr std::uint32_t kErrorMethodNotFound = 104;
inline constexpr std::uint32_t kErrorAlreadySubscribed = 105;
inline constexpr std::uint32_t kErrorLimitExceeded = 106;
inline constexpr std::uint32_t kErrorBadRequest = 107;
inline constexpr std::uint32_t kErrorNotAvailable = 108;
// Disconnect code of a malformed or out-of-order command.
inline constexpr std::uint32_t kDisconnectBadRequest = 3501;
// Unsubscribe code of a subscription whose channel ended on the server.
inline constexpr std::uint32_t kUnsubscribeChannelClosed = 2500;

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

  // Starts connecting (and reconnecting after losses) until `disconnect`; `done` gets the
  // outcome of the next connection attempt, on the client's I/O thread.
  void connect(std::function<void(Result<void>)> done = {});
  // Closes the link and stops reconnecting; not awaited.
  void disconnect();
  std::shared_ptr<Subscription> new_subscription(const std::string& channel);
  // Sent when connected, dropped otherwise; not awaited. `data` is JSON text.
  void publish(const std::string& channel, std::string data);
  // `done` gets the outcome of an RPC (the result's data, or the server's error) on the
  // client's I/O thread.
  void rpc(std::string method, Json data, std::function<void(Result<Json>)> done);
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

// ---- routed server ----

// The values captured by the "{name}" placeholders of a route.
using RouteParams = std::map<std::string, std::string, std::less<>>;

// A route with each "{name}" placeholder replaced by "{}": routes of one shape conflict.
std::string route_shape(std::string_view pattern);
// Whether `name` matches `pattern`, filling `params` with the captures.
bool match_route(std::string_view pattern, std::string_view name, RouteParams& params);

// Names with "{name}" placeholders, each standing for a non-empty text without a slash.
template <class T>
class RouteTable {
 public:
  // Fails when a route of the same shape is there already.
  Result<void> insert(std::string_view pattern, T value) {
    std::string shape = route_shape(pattern);
    for (const auto& route : routes_) {
      if (route.shape == shape) return fail("route conflicts with \"" + route.pattern + "\"");
    }
    routes_.push_back({std::string(pattern), std::move(shape), std::move(value)});
    return {};
  }
  // The first route that matches the whole name, with its captures.
  std::optional<std::pair<const T*, RouteParams>> match(std::string_view name) const {
    for (const auto& route : routes_) {
      RouteParams params;
      if (match_route(route.pattern, name, params)) {
        return std::pair<const T*, RouteParams>(&route.value, std::move(params));
      }
    }
    return std::nullopt;
  }
  // The routes as they were added, in that order.
  std::vector<std::string> patterns() const {
    std::vector<std::string> out;
    for (const auto& route : routes_) out.push_back(route.pattern);
    return out;
  }

 private:
  struct Route {
    std::string pattern;
    std::string shape;
    T value;
  };
  std::vector<Route> routes_;
};

// A failure answered to one command.
struct CallError {
  std::uint32_t code = kErrorInternal;
  std::string message;
};

// One RPC: its data as JSON text (empty when the command had none), the route's captures and
// the calling connection's peer address ("ip:port").
struct RpcCall {
  std::string method;
  std::string data;
  RouteParams params;
  std::string peer;
};
// Answers an RPC once, from any thread: the result as JSON text, or an error.
using RpcResponder = std::function<void(std::expected<std::string, CallError>)>;
using RpcHandler = std::function<void(RpcCall call, RpcResponder respond)>;

class RoutedServer;

// The two streams of one subscription. The server side publishes, the client's publications
// arrive at the handler; either side may end it. Safe to use from any thread.
class Feed {
 public:
  // Sends one publication (JSON text); false once the subscription has ended.
  bool publish(std::string json);
  // Ends the publication stream: the client is told "channel closed" (2500).
  void close();
  // Receives each publication of the client on this channel (on the server's I/O thread).
  void on_client_publication(std::function<void(std::string data)> handler);
  // Called once when the subscription ends on the client's side (unsubscribe, disconnect).
  void on_end(std::function<void()> handler);
  // Drops the stream of client publications: later publishes answer 100 "channel closed".
  void drop_client_stream();
  bool ended() const;
  // Runs `f` on the server's I/O thread, after what was posted before; nothing once the server
  // is gone.
  void run_on_server(std::function<void()> f);
  // Runs `f` on the server's I/O thread once the client has taken what was sent to it (at once
  // when nothing is pending); never when the connection is gone.
  void when_writable(std::function<void()> f);

  struct State;
  explicit Feed(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct SubscribeCall {
  std::string channel;
  RouteParams params;
  std::shared_ptr<Feed> feed;
};
// Accepts (publications may be sent at once) or refuses a subscription, once, from any thread.
using SubscribeResponder = std::function<void(std::expected<void, CallError>)>;
using ChannelHandler = std::function<void(SubscribeCall call, SubscribeResponder respond)>;

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

// The largest reply or publication the routed server sends by default.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;
// "reply of N bytes exceeds the message limit of 64 MiB": what a too large reply is answered.
std::string reply_too_large(std::size_t bytes, std::size_t limit);
// What a reply is answered when the connection already holds `limit` bytes unread.
std::string reply_over_unread(std::size_t bytes, std::size_t limit);
enum class ConnectionEvent : std::uint8_t { Accepted, HandshakeFailed, Closed };

struct RoutedServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::milliseconds ping_interval{25000};
  std::size_t max_connections = 64;
  // A connection that has not sent its connect command by then is closed.
  std::chrono::milliseconds connect_timeout{5000};
  // A connection whose upgrade request has not come whole by then is closed.
  std::chrono::milliseconds upgrade_timeout{2000};
  // While every slot is taken, a new connection takes the slot of the oldest unfinished
  // upgrade (its request not yet come whole) of an address that holds more than this many, so
  // that one address cannot hold the slots others need.
  std::size_t max_unfinished_per_address = 8;
  // A connection beyond the limit is answered 503 rather than reset, up to this many at once.
  std::size_t max_refusing = 64;
  // A larger message closes the connection with 1009 (message too big).
  std::size_t max_message_bytes = 1 << 20;
  // Calls and subscribes awaiting their answer per connection; reading pauses beyond.
  std::size_t max_in_flight = 256;
  std::size_t max_subscriptions = 128;
  // A reply larger than this is answered 106 with a text naming the limit instead; a larger
  // publication is not sent (and logged once per subscription). Also the largest batch of
  // records in one message.
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // Room for two of the largest replies waiting to be read. A reply that would go beyond it is
  // answered 106 instead; a client that still leaves more unread (pings, publications) is
  // disconnected.
  std::size_t max_outbox_bytes = 2 * kMaxReplyBytes;
  // WebSocket upgrades from web pages of other hosts than loopback ones are refused.
  bool loopback_origins_only = true;
  // Connection life: peer address text and, for a failed handshake, why.
  std::function<void(ConnectionEvent, const std::string& peer, const std::string& detail)>
      on_connection;
  // The server's own diagnostics ("subscription limit exceeded", ...).
  std::function<void(LogLevel level, const std::string& text)> log;
};

// Routes RPCs through a method table and subscriptions through a channel table, both filled
// before `start`. Handlers run on the server's I/O thread and must not block.
class RoutedServer {
 public:
  RoutedServer();
  ~RoutedServer();
  RoutedServer(const RoutedServer&) = delete;
  RoutedServer& operator=(const RoutedServer&) = delete;

  Result<void> add_method(std::string_view route, RpcHandler handler);
  Result<void> add_channel(std::string_view route, ChannelHandler handler);
  // The routes added so far, in the order they were added.
  std::vector<std::string> method_routes() const;
  std::vector<std::string> channel_routes() const;
  // Binds and starts serving; fails with the system's text.
  Result<void> start(RoutedServerConfig config);
  // The bound address as "ip:port" ("[ip]:port" for IPv6).
  std::string local_address() const;
  std::uint16_t port() const;
  // Closes every connection and stops; the destructor calls it.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A random version-4 UUID, lower case with hyphens.
std::string random_uuid();
// Whether an Origin header value names a loopback host (or is absent or "null").
bool is_loopback_origin(std::string_view origin);

}  // namespace centrifugo_protocol
