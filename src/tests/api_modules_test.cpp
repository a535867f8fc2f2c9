// The module layer: a small backend that serves registered operations as JSON calls, the
// registration order and its first failure, and the log namespace's handlers.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "api/modules/backend.hpp"
#include "api/modules/log.hpp"
#include "platform/records/params.hpp"
#include "platform/records/types.hpp"

using namespace api;
using namespace records;
using namespace api::modules;

namespace {

// Serves each operation as a call of JSON data that answers {"ok": result} or
// {"error": text}; can be told to refuse one name, as a backend whose method map is full.
struct TestBackend {
  std::string ns;
  std::string refuse{};
  std::vector<std::pair<std::string, std::string>> registered{};  // name, kind
  std::map<std::string, std::function<std::string(framework::World&, std::string_view)>> calls{};
  std::map<std::string, std::function<std::string(framework::World&, ObjectId, std::string_view)>>
      object_calls{};

  static std::string reply(const auto& r) {
    if (!r) return "{\"error\":" + tb::write_json(Json(r.error())) + "}";
    return "{\"ok\":" + to_json_text(*r) + "}";
  }

  Registration add(std::string_view name, std::string kind) {
    if (name == refuse) return std::unexpected(fmt::format("method {} refused", name));
    registered.emplace_back(std::string(name), std::move(kind));
    return {};
  }

  Registration register_text_function(std::string_view name, TextFunction f) {
    if (auto r = add(name, "text"); !r) return r;
    calls[method_name(ns, name)] = [f](framework::World&, std::string_view data) {
      auto text = from_json_data<std::string>(data);
      if (!text) return reply(OpResult<std::monostate>(std::unexpected(text.error())));
      f(*text);
      return reply(OpResult<std::monostate>());
    };
    return {};
  }
  template <class P, class R>
  Registration register_function(std::string_view name, WorldFunction<P, R> f) {
    if (auto r = add(name, "function"); !r) return r;
    calls[method_name(ns, name)] = [f](framework::World& w, std::string_view data) {
      auto p = read_json_param<P>(data);
      if (!p) return reply(OpResult<R>(std::unexpected(p.error())));
      return reply(f(w, std::move(*p)));
    };
    return {};
  }
  template <class R>
  Registration register_watched_value(std::string_view name, WatchedValue<R> f) {
    if (auto r = add(name, "watched"); !r) return r;
    calls[method_name(ns, name)] = [f](framework::World& w, std::string_view) {
      return reply(f(w));
    };
    return {};
  }
  template <class P, class R>
  Registration register_object_function(std::string_view name, ObjectFunction<P, R> f) {
    if (auto r = add(name, "object"); !r) return r;
    object_calls[std::string(name)] = [f](framework::World& w, ObjectId id, std::string_view data) {
      auto p = read_json_param<P>(data);
      if (!p) return reply(OpResult<R>(std::unexpected(p.error())));
      return reply(f(w, id, std::move(*p)));
    };
    return {};
  }
  template <class R>
  Registration register_watched_object_value(std::string_view name, WatchedObjectValue<R> f) {
    if (auto r = add(name, "watched object"); !r) return r;
    object_calls[std::string(name)] = [f](framework::World& w, ObjectId id, std::string_view) {
      return reply(f(w, id));
    };
    return {};
  }
  // Like the script backend: the name exists, every call fails.
  template <class P, class R>
  Registration register_async_object_function(std::string_view name, AsyncObjectFunction<P, R>) {
    if (auto r = add(name, "async object"); !r) return r;
    object_calls[std::string(name)] = [](framework::World&, ObjectId, std::string_view) {
      return reply(OpResult<R>(std::unexpected(std::string(kAsyncNotSupported))));
    };
    return {};
  }

  std::string call(framework::World& w, const std::string& method, std::string_view data) {
    if (method.starts_with("object_")) {
      const auto dot = method.find('.');
      auto id = parse_object_id(std::string_view(method).substr(7, dot - 7));
      if (!id) return "{\"error\":\"" + id.error() + "\"}";
      return object_calls.at(method.substr(dot + 1))(w, *id, data);
    }
    return calls.at(method)(w, data);
  }
};

// A small module of each kind, on a counter resource.
struct Counter {
  float value = 0;
};

OpResult<EnuVec3> add_x(framework::World& w, EnuVec3 v) {
  if (v.x < 0) return std::unexpected(std::string("negative step"));
  auto& c = *w.get_resource<Counter>();
  c.value += v.x;
  return EnuVec3{c.value, 0, 0};
}
OpResult<std::monostate> reset(framework::World& w, std::monostate) {
  w.get_resource<Counter>()->value = 0;
  return std::monostate{};
}
OpResult<SessionTiming> timing(framework::World& w) {
  return SessionTiming{static_cast<std::uint64_t>(w.get_resource<Counter>()->value), 1, 0, {}};
}
OpResult<ObjectId> echo_id(framework::World& w, ObjectId id, std::monostate) {
  if (!w.alive(id)) return std::unexpected(std::string("entity not found"));
  return id;
}
OpResult<EnuVec3> where(framework::World&, ObjectId id) {
  return EnuVec3{static_cast<float>(id.index), 0, 0};
}
OpResult<Pending<ImageFrame>> image(framework::World&, ObjectId, std::monostate) {
  Pending<ImageFrame> p;
  p.complete(ImageFrame{1, "image/png", {}});
  return p;
}

template <class B>
Registration init_test_module(B& backend) {
  if (auto r = backend.register_function("add_x", &add_x); !r) return r;
  if (auto r = backend.register_function("reset", &reset); !r) return r;
  if (auto r = backend.register_watched_value("timing", &timing); !r) return r;
  if (auto r = backend.register_object_function("echo_id", &echo_id); !r) return r;
  if (auto r = backend.register_watched_object_value("where", &where); !r) return r;
  if (auto r = backend.register_async_object_function("image", &image); !r) return r;
  return {};
}

}  // namespace

TEST(ApiModules, OneOperationBodyServedThroughABackend) {
  framework::World world;
  world.insert_resource(Counter{});
  TestBackend b{.ns = "test"};
  ASSERT_TRUE(init_test_module(b));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"add_x", "function"}, {"reset", "function"},       {"timing", "watched"},
      {"echo_id", "object"}, {"where", "watched object"}, {"image", "async object"}};
  EXPECT_EQ(b.registered, expected);

  EXPECT_EQ(b.call(world, "test.add_x", R"({"x": 1.5})"), R"({"ok":{"x":1.5,"y":0.0,"z":0.0}})");
  EXPECT_EQ(b.call(world, "test.add_x", "[1]"), R"({"ok":{"x":2.5,"y":0.0,"z":0.0}})");
  // Decoding failures and operation failures reach the caller as their texts.
  EXPECT_EQ(b.call(world, "test.add_x", R"({"x": "a"})"),
            R"({"error":"invalid type: string \"a\", expected f32"})");
  EXPECT_EQ(b.call(world, "test.add_x", ""),
            R"({"error":"invalid type: null, expected struct EnuVec3"})");
  EXPECT_EQ(b.call(world, "test.add_x", R"({"x": -1})"), R"({"error":"negative step"})");
  EXPECT_EQ(b.call(world, "test.timing", ""), R"({"ok":{"time_us":2,"speed":1.0,"fps":0.0}})");
  // An operation without a result answers null.
  EXPECT_EQ(b.call(world, "test.reset", "1"),
            R"({"error":"invalid type: integer `1`, expected unit"})");
  EXPECT_EQ(b.call(world, "test.reset", ""), R"({"ok":null})");
  EXPECT_EQ(world.get_resource<Counter>()->value, 0);

  const framework::Entity e = world.spawn();
  const std::string route = object_method_name(e, "echo_id");
  EXPECT_EQ(route, fmt::format("object_{}v{}.echo_id", e.index, e.generation));
  EXPECT_EQ(b.call(world, route, ""), fmt::format(R"({{"ok":"{}"}})", serialize_object_id(e)));
  world.despawn(e);
  EXPECT_EQ(b.call(world, route, ""), R"({"error":"entity not found"})");
  EXPECT_EQ(b.call(world, "object_12.where", ""), R"({"error":"invalid object id"})");
  EXPECT_EQ(b.call(world, "object_12v1.where", ""), R"({"ok":{"x":12.0,"y":0.0,"z":0.0}})");
  EXPECT_EQ(b.call(world, "object_1v1.image", ""),
            R"({"error":"async functions not supported in this backend"})");
}

TEST(ApiModules, RegistrationStopsAtTheFirstFailure) {
  TestBackend b{.ns = "test", .refuse = "watched"};
  b.refuse = "timing";
  const auto r = init_test_module(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "method timing refused");
  ASSERT_EQ(b.registered.size(), 2u);
  EXPECT_EQ(b.registered.back().first, "reset");
  EXPECT_EQ(b.object_calls.count("where"), 0u);

  TestBackend logs{.ns = "log", .refuse = "info_once"};
  EXPECT_EQ(log::init(logs).error(), "method info_once refused");
  EXPECT_EQ(logs.registered.size(), 7u);
}

TEST(ApiModules, PendingResultIsTakenOnce) {
  Pending<int> p;
  EXPECT_FALSE(p.poll());
  std::thread([q = p] { q.complete(5); }).join();
  p.complete(6);  // later completions are ignored
  auto r = p.poll();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, 5);
  EXPECT_FALSE(p.poll());
}

TEST(LogNamespace, LevelsTargetAndOnceFlags) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  auto logger = std::make_shared<spdlog::logger>(std::string(log::kTarget), sink);
  logger->set_level(spdlog::level::debug);
  spdlog::register_logger(logger);

  TestBackend b{.ns = "log"};
  ASSERT_TRUE(log::init(b));
  std::vector<std::string> names;
  for (const auto& [name, kind] : b.registered) {
    EXPECT_EQ(kind, "text");
    names.push_back(name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"trace", "debug", "info", "warn", "error", "trace_once",
                                      "debug_once", "info_once", "warn_once", "error_once"}));
  framework::World world;
  auto lines = [&] {
    std::string s = out.str();
    out.str("");
    return s;
  };
  EXPECT_EQ(b.call(world, "log.info", "\"hello\""), R"({"ok":null})");
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|info|hello\n");
  log::warn("two\nlines");
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|warning|two\nlines\n");
  log::trace("filtered");
  EXPECT_EQ(lines(), "");

  b.call(world, "log.info_once", "\"first\"");
  log::info_once("second");
  b.call(world, "log.info_once", "\"third\"");
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|info|first\n");
  // Each once function has its own flag, shared by every caller.
  log::warn_once("from a client");
  b.call(world, "log.warn_once", "\"from a script\"");
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|warning|from a client\n");
  // A first call while the level is off still uses the line up.
  log::trace_once("while off");
  logger->set_level(spdlog::level::trace);
  log::trace_once("while on");
  log::trace("now shown");
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|trace|now shown\n");

  // Concurrent first calls write exactly one line.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { log::error_once("race"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(lines(), "vastrel_sim::api::modules::log|error|race\n");
  EXPECT_EQ(b.call(world, "log.debug", "5"),
            R"({"error":"invalid type: integer `5`, expected a string"})");
  spdlog::drop(std::string(log::kTarget));
}
