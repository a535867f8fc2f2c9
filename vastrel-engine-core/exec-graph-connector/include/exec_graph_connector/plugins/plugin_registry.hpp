#pragma once
// The plug-in registry: the host's ordered list of plug-in sources (dynamic libraries,
// remote node servers, type packages). Each source is loaded at most once per plug-in
// registry and its outcome kept; every load-all registers the loaded plug-ins again into
// the node registry it is given. A source that fails is logged and skipped; a load-all
// never fails.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/async/future.hpp"
#include "exec_graph_runner/async/rwlock.hpp"
#include "exec_graph_runner/registry/registry.hpp"
#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_connector::plugins {

namespace async = exec_graph_runner::async;
using exec_graph_runner::SharedRegistry;
using exec_graph_toolbox::Result;

// A loaded plug-in; `load` runs once per node registry it is loaded into.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual Result<void> load(const SharedRegistry& registry) = 0;
};
using SharedPlugin = std::shared_ptr<Plugin>;

enum class PluginSourceKind : std::uint8_t { Dylib, Http, Types, Unknown };

// Calls a library's `VSRPlugin_load` with the registry in the form the C interface gives
// its registry exports; success, or the error the library left in this thread's slot.
using LibraryEntryCall = Result<void> (*)(void* entry, const SharedRegistry& registry);

// Loads a type package from its path.
using TypePackageLoader = std::function<Result<SharedPlugin>(const std::string& path)>;

// A source's load, driven by whichever awaiter polls it, run once; every awaiter gets a
// copy of the outcome (none: the source failed and its loader logged why).
class SharedLoad {
 public:
  using Outcome = std::optional<SharedPlugin>;
  explicit SharedLoad(async::BoxFuture<Outcome> load);
  async::BoxFuture<Outcome> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct PluginEntry {
  std::string source;
  SharedLoad load;
};

class PluginRegistry {
 public:
  // Without a type-package loader, `load_type_package_plugin` reads type packages.
  explicit PluginRegistry(LibraryEntryCall entry_call, TypePackageLoader type_packages = nullptr);

  // The caller holds the write guard of `entries()`. A local path (`Dylib`) that is a
  // folder or a ZIP archive is taken as a type package (`Types`).
  void add_source(std::vector<PluginEntry>& entries, PluginSourceKind kind, std::string text) const;
  async::RwLock<std::vector<PluginEntry>>& entries() { return entries_; }

 private:
  LibraryEntryCall entry_call_;
  TypePackageLoader type_packages_;
  async::RwLock<std::vector<PluginEntry>> entries_;
};
using SharedPluginRegistry = std::shared_ptr<PluginRegistry>;

// Loads every entry (the caller holds read access) into `registry`: all loads run side by
// side inside the calling task; each loaded plug-in is registered as its load finishes,
// a registration failure logged as "failed to initialize library `<source>`: <error>".
async::BoxFuture<async::Unit> load_all_plugins(const std::vector<PluginEntry>& entries,
                                               SharedRegistry registry);

// Takes the read lock of `plugins`, loads everything into `registry`, releases the lock.
async::BoxFuture<async::Unit> load_plugin_registry(SharedPluginRegistry plugins,
                                                   SharedRegistry registry);

// ---- the loads of each kind ----

// A dynamic library exporting `VSRPlugin_load`; failures logged as
// "failed to load library: <path>, error: <cause>".
std::optional<SharedPlugin> load_dylib_plugin(const std::string& path, LibraryEntryCall call);

// Whether a local path is a type package (a folder or a ZIP archive) rather than a library.
bool is_type_package_path(const std::string& path);

// A type package (folder or ZIP archive) as a plug-in whose `load` registers its types.
Result<SharedPlugin> load_type_package_plugin(const std::string& path);

// A remote node server: connection and discovery within 15 seconds.
async::BoxFuture<std::optional<SharedPlugin>> load_remote_plugin(std::string url);

}  // namespace exec_graph_connector::plugins
