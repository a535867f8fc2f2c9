#include "exec_graph_connector/plugins/plugin_registry.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "exec_graph_connector/external_types/package.hpp"
#include "exec_graph_connector/log.hpp"
#include "exec_graph_connector/plugins/remote_plugin.hpp"
#include "exec_graph_connector/remote/remote_node.hpp"
#include "exec_graph_runner/async/coro.hpp"
#include "exec_graph_runner/async/runtime.hpp"

namespace exec_graph_connector::plugins {

namespace tb = exec_graph_toolbox;
namespace schema = exec_graph_toolbox::versions::node_spec_v0_6_0;

namespace {

void log_plugins(spdlog::level::level_enum level, const std::string& text) {
  if (log_enabled(level)) log_to(kPluginsLogTarget, level, text);
}

}  // namespace

// ---- shared loads ----

struct SharedLoad::State {
  // Wakes every awaiter, so whichever polls next drives the load on.
  class Notify final : public async::ArcWake {
   public:
    explicit Notify(std::weak_ptr<State> state) : state_(std::move(state)) {}
    void on_wake() const override {
      auto state = state_.lock();
      if (!state) return;
      std::vector<async::Waker> waiters;
      {
        std::lock_guard lock(state->mu);
        waiters.swap(state->waiters);
      }
      for (auto& waiter : waiters) std::move(waiter).wake();
    }

   private:
    std::weak_ptr<State> state_;
  };

  explicit State(async::BoxFuture<Outcome> load) : future(std::move(load)) {}
  ~State() {
    if (notify != nullptr) notify->release();
  }

  std::mutex mu;
  std::optional<async::BoxFuture<Outcome>> future;  // taken out while one awaiter polls it
  std::optional<Outcome> outcome;
  std::vector<async::Waker> waiters;
  Notify* notify = nullptr;  // set once the state is shared
};

namespace {

class LoadWait {
 public:
  using Output = SharedLoad::Outcome;
  explicit LoadWait(std::shared_ptr<SharedLoad::State> state) : state_(std::move(state)) {}

  async::Poll<Output> poll(async::Context& cx) {
    SharedLoad::State& s = *state_;
    std::optional<async::BoxFuture<Output>> future;
    {
      std::lock_guard lock(s.mu);
      if (s.outcome) return *s.outcome;
      s.waiters.push_back(cx.waker());
      if (!s.future) return async::Pending;  // another awaiter is polling it right now
      future = std::move(s.future);
      s.future.reset();
    }
    // The notifier must not outlive the state; the future holds it only while `state_` does.
    async::Waker notify = s.notify->make_waker();
    async::Context inner(notify);
    async::Poll<Output> out = future->poll(inner);
    std::vector<async::Waker> waiters;
    {
      std::lock_guard lock(s.mu);
      if (out) {
        s.outcome = *out;
        waiters.swap(s.waiters);
      } else {
        s.future = std::move(future);
      }
    }
    for (auto& waiter : waiters) std::move(waiter).wake();
    return out;
  }

 private:
  std::shared_ptr<SharedLoad::State> state_;
};

}  // namespace

SharedLoad::SharedLoad(async::BoxFuture<Outcome> load)
    : state_(std::make_shared<State>(std::move(load))) {
  state_->notify = new State::Notify(state_);
}

async::BoxFuture<SharedLoad::Outcome> SharedLoad::wait() const { return LoadWait(state_); }

// ---- library plug-ins ----

namespace {

// A library that refused leaves no node type of its own behind. The definitions go after
// the lock: their hosts' free callbacks may use the registry.
void withdraw_node_types(const SharedRegistry& registry,
                         const std::set<std::string, std::less<>>& before) {
  std::vector<std::unique_ptr<exec_graph_runner::NodeDef>> withdrawn;
  {
    auto guard = registry.write();
    if (!guard) return;
    std::vector<std::string> added;
    for (std::string_view id : guard->get().node_type_ids()) {
      if (!before.contains(id)) added.emplace_back(id);
    }
    for (const std::string& id : added) withdrawn.push_back(guard->get().take_node_type(id));
  }
}

class DylibPlugin final : public Plugin, public std::enable_shared_from_this<DylibPlugin> {
 public:
  DylibPlugin(void* entry, void* library, LibraryEntryCall call)
      : entry_(entry), library_(library), call_(call) {}

  Result<void> load(const SharedRegistry& registry) override {
    std::set<std::string, std::less<>> before;
    {
      auto guard = registry.read();
      if (!guard) return std::unexpected(std::move(guard.error()));
      for (std::string_view id : guard->get().node_type_ids()) before.emplace(id);
    }
    // Unlocked during the call: the library's export calls lock the registry themselves.
    Result<void> called = call_(entry_, registry);
    if (!called) {
      withdraw_node_types(registry, before);
      return called;
    }
    auto guard = registry.write();
    if (!guard) return std::unexpected(std::move(guard.error()));
    guard->get().retain(shared_from_this());
    return {};
  }

 private:
  void* entry_;
  void* library_;  // stays loaded for the life of the process
  LibraryEntryCall call_;
};

std::string dl_error_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::optional<SharedPlugin> load_dylib_plugin(const std::string& path, LibraryEntryCall call) {
  auto failed = [&](const std::string& cause) -> std::optional<SharedPlugin> {
    log_plugins(spdlog::level::err,
                fmt::format("failed to load library: {}, error: {}", path, cause));
    return std::nullopt;
  };
  (void)::dlerror();
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failed(dl_error_text());
  (void)::dlerror();
  void* entry = ::dlsym(library, "VSRPlugin_load");
  if (entry == nullptr) {
    const std::string cause = dl_error_text();
    ::dlclose(library);
    return failed(cause);
  }
  log_plugins(spdlog::level::info, "loaded library: " + path);
  return std::make_shared<DylibPlugin>(entry, library, call);
}

// ---- type packages ----

namespace {

class TypePackagePlugin final : public Plugin {
 public:
  explicit TypePackagePlugin(std::shared_ptr<const external_types::TypePackage> package)
      : package_(std::move(package)) {}
  Result<void> load(const SharedRegistry& registry) override {
    if (auto done = package_->initialize(registry); !done) return tb::fail(done.error());
    return {};
  }

 private:
  std::shared_ptr<const external_types::TypePackage> package_;
};

}  // namespace

Result<SharedPlugin> load_type_package_plugin(const std::string& path) {
  auto package = external_types::load_type_package(path);
  if (!package) return std::unexpected(std::move(package.error()));
  return std::make_shared<TypePackagePlugin>(std::move(*package));
}

// ---- remote plug-ins ----

namespace {

class RemotePluginObject final : public Plugin {
 public:
  explicit RemotePluginObject(RemotePlugin plugin) : plugin_(std::move(plugin)) {}
  Result<void> load(const SharedRegistry& registry) override {
    return register_plugin_nodes(plugin_, registry);
  }

 private:
  RemotePlugin plugin_;
};

schema::PinType schema_pin_type(const remote::DiscoveryPinType& type) {
  using K = remote::DiscoveryPinKind;
  switch (type.kind) {
    case K::Flow:
      return schema::pin_type::Flow{};
    case K::Data:
      return schema::pin_type::Data{type.data};
    case K::Wildcard:
      return schema::pin_type::Wildcard{type.wildcard};
    case K::Any:
      return schema::pin_type::UserDefined{};
    case K::AnyOrFlow:
      break;
  }
  return schema::pin_type::UserDefinedOrFlow{};
}

std::vector<schema::PinSpec> schema_pins(
    const std::optional<std::vector<remote::DiscoveryPinSpec>>& pins) {
  std::vector<schema::PinSpec> out;
  if (!pins) return out;
  for (const remote::DiscoveryPinSpec& pin : *pins) {
    schema::PinSpec spec;
    spec.label = pin.label;
    spec.description = pin.description;
    spec.pin_type = schema_pin_type(pin.pin_type);
    spec.container = pin.container.value_or(schema::PinContainer::Single);
    spec.count = pin.count.value_or(schema::PinCount::One);
    spec.default_count = pin.default_count;
    spec.default_value = pin.default_value;
    spec.is_const = pin.is_const.value_or(false);
    out.push_back(std::move(spec));
  }
  return out;
}

// A time-out the server cannot mean: refused rather than guessed.
Result<void> check_timeout(const char* name, double seconds) {
  if (std::isfinite(seconds) && seconds >= 0.0) return {};
  return tb::fail(fmt::format("invalid {} in discovery reply: {} (must be finite and not negative)",
                              name, tb::format_f64(seconds)));
}

constexpr auto kDiscoveryDeadline = std::chrono::seconds(15);

async::Async<std::optional<SharedPlugin>> load_remote_impl(std::string url) {
  auto discovering = async::timeout(kDiscoveryDeadline, remote::connect_and_discover(url));
  auto discovered = co_await discovering;
  Result<remote::Discovery> discovery =
      discovered ? std::move(*discovered)
                 : Result<remote::Discovery>(tb::fail("deadline has elapsed"));
  if (discovery) {
    if (auto bad = check_timeout("init_timeout", discovery->options.init_timeout); !bad) {
      discovery = std::unexpected(std::move(bad.error()));
    } else if (auto bad2 = check_timeout("exec_timeout", discovery->options.exec_timeout); !bad2) {
      discovery = std::unexpected(std::move(bad2.error()));
    }
  }
  if (!discovery) {
    log_plugins(spdlog::level::err, fmt::format("failed to load remote plugin from: {}, error: {}",
                                                url, discovery.error().message));
    co_return std::nullopt;
  }
  log_plugins(spdlog::level::info, "remote plugin initialized: " + url);
  RemotePlugin plugin;
  plugin.url = url;
  plugin.init_timeout = discovery->options.init_timeout;
  plugin.exec_timeout = discovery->options.exec_timeout;
  for (const remote::DiscoveryNodeSpec& node : discovery->nodes) {
    NodeSpec spec;
    spec.node_type = node.node_type;
    spec.label = node.label;
    spec.description = node.description;
    spec.inputs = schema_pins(node.inputs);
    spec.outputs = schema_pins(node.outputs);
    plugin.nodes.push_back(std::move(spec));
  }
  co_return std::optional<SharedPlugin>(std::make_shared<RemotePluginObject>(std::move(plugin)));
}

}  // namespace

async::BoxFuture<std::optional<SharedPlugin>> load_remote_plugin(std::string url) {
  return load_remote_impl(std::move(url));
}

// ---- the registry ----

PluginRegistry::PluginRegistry(LibraryEntryCall entry_call, TypePackageLoader type_packages)
    : entry_call_(entry_call),
      type_packages_(type_packages ? std::move(type_packages) : load_type_package_plugin) {}

bool is_type_package_path(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  // A ZIP archive starts with a local file header (or, when empty, the end record).
  std::ifstream file(path, std::ios::binary);
  char magic[4] = {};
  if (!file.read(magic, sizeof magic)) return false;
  return magic[0] == 'P' && magic[1] == 'K' &&
         ((magic[2] == 3 && magic[3] == 4) || (magic[2] == 5 && magic[3] == 6));
}

void PluginRegistry::add_source(std::vector<PluginEntry>& entries, PluginSourceKind kind,
                                std::string text) const {
  async::BoxFuture<SharedLoad::Outcome> load;
  // A local path that is a folder or a ZIP archive is a type package (its "vastrel.toml"
  // says of which kind), anything else a library.
  if (kind == PluginSourceKind::Dylib && is_type_package_path(text)) kind = PluginSourceKind::Types;
  switch (kind) {
    case PluginSourceKind::Dylib:
      load = async::poll_fn([path = text, call = entry_call_](async::Context&) {
        return async::Poll<SharedLoad::Outcome>(load_dylib_plugin(path, call));
      });
      break;
    case PluginSourceKind::Http:
      load = load_remote_plugin(text);
      break;
    case PluginSourceKind::Types:
      load = async::poll_fn([path = text, loader = type_packages_](async::Context&) {
        Result<SharedPlugin> package = loader(path);
        if (!package) {
          log_plugins(spdlog::level::err, fmt::format("failed to load types: {}, error: {}", path,
                                                      package.error().message));
          return async::Poll<SharedLoad::Outcome>(SharedLoad::Outcome());
        }
        log_plugins(spdlog::level::info, "loaded types: " + path);
        return async::Poll<SharedLoad::Outcome>(SharedLoad::Outcome(std::move(*package)));
      });
      break;
    case PluginSourceKind::Unknown:
      load = async::poll_fn([source = text](async::Context&) {
        log_plugins(spdlog::level::err, "unknown plugin source: " + source);
        return async::Poll<SharedLoad::Outcome>(SharedLoad::Outcome());
      });
      break;
  }
  entries.push_back(PluginEntry{std::move(text), SharedLoad(std::move(load))});
}

namespace {

// One entry's step: await its load, then register the plug-in at once.
async::Async<async::Unit> load_step(async::BoxFuture<SharedLoad::Outcome> load, std::string source,
                                    SharedRegistry registry) {
  SharedLoad::Outcome outcome = co_await load;
  if (!outcome) co_return async::Unit{};
  if (Result<void> loaded = (*outcome)->load(registry); !loaded) {
    log_plugins(spdlog::level::err, fmt::format("failed to initialize library `{}`: {}", source,
                                                loaded.error().message));
  }
  co_return async::Unit{};
}

// Polls every unfinished step in list order; done when all are.
class JoinSteps {
 public:
  using Output = async::Unit;
  explicit JoinSteps(std::vector<async::BoxFuture<async::Unit>> steps) {
    for (auto& step : steps) steps_.emplace_back(std::move(step));
  }
  async::Poll<async::Unit> poll(async::Context& cx) {
    bool pending = false;
    for (auto& step : steps_) {
      if (!step) continue;
      if (step->poll(cx)) {
        step.reset();
      } else {
        pending = true;
      }
    }
    if (pending) return async::Pending;
    return async::Unit{};
  }

 private:
  std::vector<std::optional<async::BoxFuture<async::Unit>>> steps_;
};

async::Async<async::Unit> load_registry_impl(SharedPluginRegistry plugins,
                                             SharedRegistry registry) {
  auto locking = plugins->entries().read();
  auto guard = co_await locking;
  auto loading = load_all_plugins(*guard, std::move(registry));
  co_await loading;
  co_return async::Unit{};
}

}  // namespace

async::BoxFuture<async::Unit> load_all_plugins(const std::vector<PluginEntry>& entries,
                                               SharedRegistry registry) {
  std::vector<async::BoxFuture<async::Unit>> steps;
  steps.reserve(entries.size());
  for (const PluginEntry& entry : entries) {
    steps.push_back(load_step(entry.load.wait(), entry.source, registry));
  }
  return JoinSteps(std::move(steps));
}

async::BoxFuture<async::Unit> load_plugin_registry(SharedPluginRegistry plugins,
                                                   SharedRegistry registry) {
  return load_registry_impl(std::move(plugins), std::move(registry));
}

}  // namespace exec_graph_connector::plugins
