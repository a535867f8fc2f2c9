#pragma once
// The description of a C-implemented node type (`VSR_NodeType`) and the node definition
// the registry keeps for it (`FfiNodeDef`), which calls the host's builder and runner.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec_graph_runner/node/node_definition.hpp"
#include "exec_graph_runner/registry/registry_docs.hpp"
#include "exec_graph_toolbox/signature.hpp"
#include "ffi.hpp"

namespace vastrel_engine {

// A host pointer with its free callback, called once when the last holder lets go.
struct HostPointer {
  void* pointer = nullptr;
  VSR_FreeFn free_fn = nullptr;

  HostPointer(void* p, VSR_FreeFn f) : pointer(p), free_fn(f) {}
  HostPointer(const HostPointer&) = delete;
  HostPointer& operator=(const HostPointer&) = delete;
  ~HostPointer() {
    if (free_fn != nullptr) free_fn(pointer);
  }
};

struct PinEntry {
  std::string name;
  exec_graph_toolbox::SignaturePin pin;
  std::string description;

  bool is_flow() const { return std::holds_alternative<exec_graph_toolbox::SigFlow>(pin.type); }
};

enum class RunnerChoice : std::uint8_t { None, EventEmitter, Runner };

// The registry's node definition for one C node type; owns its description.
class FfiNodeDef final : public exec_graph_runner::NodeDefOf<FfiNodeDef> {
 public:
  explicit FfiNodeDef(std::unique_ptr<VSR_NodeType> description);
  ~FfiNodeDef() override;

  exec_graph_toolbox::Signature signature(const exec_graph_runner::Registry&) const override;
  Result<exec_graph_runner::NodeInstance> build(
      exec_graph_runner::BuildContext& context) const override;

 private:
  std::unique_ptr<VSR_NodeType> description_;
};

// The documentation record registration gives a C node type.
exec_graph_runner::NodeType node_type_docs(const VSR_NodeType& description);

}  // namespace vastrel_engine

struct VSR_NodeType {
  vastrel_engine::RunnerChoice runner_choice = vastrel_engine::RunnerChoice::None;
  VSR_RunnerFn runner = nullptr;
  std::string id;
  std::string label = "FFI";
  std::string description = "User-defined FFI node.";
  std::vector<vastrel_engine::PinEntry> inputs;
  std::vector<vastrel_engine::PinEntry> outputs;
  std::shared_ptr<vastrel_engine::HostPointer> user_data;
  VSR_BuilderFn builder = nullptr;
};
