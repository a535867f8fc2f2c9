// RegistryInfo exports: the registry description graph editors read.
#include "exec_graph_runner/graph/registry_description_json.hpp"
#include "ffi.hpp"

namespace ve = vastrel_engine;
namespace er = exec_graph_runner;

struct VSR_RegistryInfo {
  er::RegistryInfo info;
};

extern "C" {

VSR_API VSR_RegistryInfo* VSR_RegistryInfo_init(VSR_Registry* const* registry, const char* name) {
  return ve::guarded([&]() -> VSR_RegistryInfo* {
    const er::SharedRegistry* shared = ve::registry_in(registry);
    if (shared == nullptr) {
      ve::set_null_pointer_error();
      return nullptr;
    }
    auto info = er::RegistryInfo::from_registry(*shared, ve::optional_text_in(name));
    if (!info) {
      ve::set_last_error(ve::Error(std::move(info.error().message)));
      return nullptr;
    }
    return new VSR_RegistryInfo{std::move(*info)};
  });
}

VSR_API VSR_RegistryInfo* VSR_RegistryInfo_clone(const VSR_RegistryInfo* info) {
  return ve::guarded([&]() -> VSR_RegistryInfo* {
    return info == nullptr ? nullptr : new VSR_RegistryInfo{info->info};
  });
}

VSR_API VSR_RegistryInfo* VSR_RegistryInfo_merge(VSR_RegistryInfo* a, VSR_RegistryInfo* b) {
  return ve::guarded([&]() -> VSR_RegistryInfo* {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    std::unique_ptr<VSR_RegistryInfo> first(a);
    std::unique_ptr<VSR_RegistryInfo> second(b);
    auto merged = er::RegistryInfo::merge(std::move(first->info), std::move(second->info));
    if (!merged) {
      ve::set_last_error(std::move(merged.error()));
      return nullptr;
    }
    return new VSR_RegistryInfo{std::move(*merged)};
  });
}

VSR_API char* VSR_RegistryInfo_save(const VSR_RegistryInfo* info) {
  return ve::guarded([&]() -> char* {
    if (info == nullptr) return nullptr;
    std::string out;
    out.reserve(128);
    info->info.to_json(out);
    return ve::text_out(out);
  });
}

VSR_API void VSR_RegistryInfo_free(VSR_RegistryInfo* info) {
  ve::guarded([&] { delete info; });
}

}  // extern "C"
