// Plug-in registry exports: sources, loads into registries, and the call of a library's
// entry with a registry handle.
#include <utility>

#include "agent_handles.hpp"
#include "exec_graph_connector/ffi_error.hpp"
#include "exec_graph_connector/plugins/plugin_registry.hpp"

namespace ve = vastrel_engine;
namespace ec = exec_graph_connector;
namespace plugins = exec_graph_connector::plugins;
namespace async = exec_graph_runner::async;
using exec_graph_toolbox::Error;

namespace vastrel_engine {
namespace {

using PluginRegistryHandle = Counted<plugins::SharedPluginRegistry>;

constexpr const char* kBlockOnRuntimeThread = "cannot block on a future from a runtime thread";

PluginRegistryHandle* plugin_handle(VSR_PluginRegistry* handle) {
  return reinterpret_cast<PluginRegistryHandle*>(handle);
}
const plugins::SharedPluginRegistry* plugins_in(VSR_PluginRegistry* const* address) {
  if (address == nullptr || *address == nullptr) return nullptr;
  return &plugin_handle(*address)->value;
}

using PluginEntry = bool (*)(VSR_Registry* const*);

// The entry sees the registry as a host does: a handle, borrowed for the call.
Result<void> call_library_entry(void* entry, const exec_graph_runner::SharedRegistry& registry) {
  VSR_Registry* handle = new_registry_handle(registry);
  const bool loaded = reinterpret_cast<PluginEntry>(entry)(&handle);
  VSR_Registry_free(handle);
  if (loaded) return {};
  return std::unexpected(ec::take_last_error_or_none());
}

void add_source(VSR_PluginRegistry* const* address, const char* text,
                plugins::PluginSourceKind kind) {
  const plugins::SharedPluginRegistry* registry = plugins_in(address);
  if (registry == nullptr || text == nullptr) return;
  // A blocking wait for the write lock: every running load must end first.
  async::Runtime waiter = async::Runtime::current_thread();
  auto guard = waiter.block_on((*registry)->entries().write());
  if (!guard) return;
  (*registry)->add_source(**guard, kind, text_in(text));
}

// Calls the host once: true when the load ran to its end, false with "CANCELLED" when it
// was dropped first.
class LoadCompletion {
 public:
  LoadCompletion(VSR_LoadCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}
  LoadCompletion(LoadCompletion&& other) noexcept
      : callback_(other.callback_),
        user_data_(other.user_data_),
        pending_(std::exchange(other.pending_, false)) {}
  LoadCompletion& operator=(LoadCompletion&&) = delete;
  ~LoadCompletion() {
    if (pending_) fail(Error(ec::kCancelled));
  }
  void succeed() {
    pending_ = false;
    if (callback_ != nullptr) callback_(true, user_data_);
  }
  void fail(Error error) {
    pending_ = false;
    ec::set_last_error(std::move(error));
    if (callback_ != nullptr) callback_(false, user_data_);
  }

 private:
  VSR_LoadCallback callback_;
  void* user_data_;
  bool pending_ = true;
};

class LoadTask {
 public:
  using Output = async::Unit;
  LoadTask(async::BoxFuture<async::Unit> work, LoadCompletion completion)
      : work_(std::move(work)), completion_(std::move(completion)) {}
  async::Poll<async::Unit> poll(async::Context& cx) {
    if (!work_.poll(cx)) return async::Pending;
    completion_.succeed();
    return async::Unit{};
  }

 private:
  async::BoxFuture<async::Unit> work_;
  LoadCompletion completion_;
};

}  // namespace

std::optional<ec::PluginLoad> plugin_registry_load(VSR_PluginRegistry* const* address) {
  const plugins::SharedPluginRegistry* registry = plugins_in(address);
  if (registry == nullptr) return std::nullopt;
  return ec::PluginLoad([plugins = *registry](exec_graph_runner::SharedRegistry types) {
    return plugins::load_plugin_registry(plugins, std::move(types));
  });
}

}  // namespace vastrel_engine

extern "C" {

VSR_API VSR_PluginRegistry* VSR_PluginRegistry_new(void) {
  return ve::guarded([] {
    return reinterpret_cast<VSR_PluginRegistry*>(new ve::PluginRegistryHandle(
        std::make_shared<plugins::PluginRegistry>(ve::call_library_entry)));
  });
}

VSR_API void VSR_PluginRegistry_add_dylib(VSR_PluginRegistry* const* plugins, const char* path) {
  ve::guarded([&] { ve::add_source(plugins, path, plugins::PluginSourceKind::Dylib); });
}

VSR_API void VSR_PluginRegistry_add_http(VSR_PluginRegistry* const* plugins, const char* url) {
  ve::guarded([&] { ve::add_source(plugins, url, plugins::PluginSourceKind::Http); });
}

VSR_API void VSR_PluginRegistry_load_all(VSR_PluginRegistry* const* plugins,
                                         VSR_Registry* const* registry, VSR_AsyncRuntime* runtime,
                                         VSR_LoadCallback callback, void* user_data) {
  ve::guarded([&] {
    ve::LoadCompletion completion(callback, user_data);
    const plugins::SharedPluginRegistry* sources = ve::plugins_in(plugins);
    const exec_graph_runner::SharedRegistry* types = ve::registry_in(registry);
    if (sources == nullptr || types == nullptr || runtime == nullptr) {
      completion.fail(ve::Error(ve::kNullPointer));
      return;
    }
    runtime->runtime.spawn(
        ve::LoadTask(plugins::load_plugin_registry(*sources, *types), std::move(completion)));
  });
}

VSR_API bool VSR_PluginRegistry_load_all_sync(VSR_PluginRegistry* const* plugins,
                                              VSR_Registry* const* registry) {
  return ve::guarded([&] {
    const plugins::SharedPluginRegistry* sources = ve::plugins_in(plugins);
    const exec_graph_runner::SharedRegistry* types = ve::registry_in(registry);
    if (sources == nullptr || types == nullptr) {
      ve::set_null_pointer_error();
      return false;
    }
    if (async::Handle::try_current()) {
      ve::set_last_error(ve::Error(ve::kBlockOnRuntimeThread));
      return false;
    }
    async::Runtime own = async::Runtime::current_thread();
    auto done = own.block_on(plugins::load_plugin_registry(*sources, *types));
    if (!done) {
      ve::set_last_error(std::move(done.error()));
      return false;
    }
    return true;
  });
}

VSR_API VSR_PluginRegistry* VSR_PluginRegistry_clone(VSR_PluginRegistry* const* plugins) {
  return ve::guarded([&]() -> VSR_PluginRegistry* {
    if (plugins == nullptr) return nullptr;
    return reinterpret_cast<VSR_PluginRegistry*>(ve::counted_clone(ve::plugin_handle(*plugins)));
  });
}

VSR_API void VSR_PluginRegistry_free(VSR_PluginRegistry* plugins) {
  ve::guarded([&] { ve::counted_free(ve::plugin_handle(plugins)); });
}

}  // extern "C"
