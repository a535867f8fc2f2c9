#include "exec_graph_toolbox/versions/spec_tables.hpp"

#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <span>

#include "exec_graph_toolbox/error.hpp"

namespace exec_graph_toolbox::versions {

namespace embedded {
// Generated at build time from data/spec_table_v0_*.json.
extern const unsigned char kSpecTableV030[];
extern const std::size_t kSpecTableV030Size;
extern const unsigned char kSpecTableV040[];
extern const std::size_t kSpecTableV040Size;
}  // namespace embedded

namespace {

std::atomic<int> g_v0_3_0_decodings{0};
std::atomic<int> g_v0_4_0_decodings{0};

// The stored data always inflates; anything else means the library itself is broken.
std::string inflate_table(const unsigned char* data, std::size_t size, const char* name) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) invariant_failed("cannot start inflating a spec table");
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  std::string out;
  unsigned char chunk[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof(chunk);
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(reinterpret_cast<const char*>(chunk), sizeof(chunk) - stream.avail_out);
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) {
    invariant_failed(std::string("embedded spec table ") + name + " does not inflate");
  }
  return out;
}

GraphMeta decode_v0_4_0() {
  ++g_v0_4_0_decodings;
  std::string text = inflate_table(embedded::kSpecTableV040, embedded::kSpecTableV040Size, "0.4.0");
  auto meta = decode_spec_meta(text);
  if (!meta) invariant_failed("embedded spec table 0.4.0 is broken: " + meta.error().message);
  return std::move(*meta);
}

}  // namespace

const std::vector<node_spec_v0_4_0::NodeSpec>& spec_table_v0_3_0() {
  static const std::vector<node_spec_v0_4_0::NodeSpec> table = [] {
    ++g_v0_3_0_decodings;
    std::string text =
        inflate_table(embedded::kSpecTableV030, embedded::kSpecTableV030Size, "0.3.0");
    auto nodes = node_spec_v0_4_0::decode_node_specs(text);
    if (!nodes) invariant_failed("embedded spec table 0.3.0 is broken: " + nodes.error().message);
    return std::move(*nodes);
  }();
  return table;
}

int spec_table_v0_3_0_decodings() { return g_v0_3_0_decodings.load(); }

std::vector<node_spec_v0_4_0::NodeSpec> spec_nodes_v0_4_0() { return decode_v0_4_0().nodes; }

std::vector<DataTypeSpec> spec_types_v0_4_0() { return decode_v0_4_0().types; }

SpecNodeMap spec_node_map_v0_4_0() {
  SpecNodeMap map;
  for (auto& spec : spec_nodes_v0_4_0()) {
    std::string key = spec.node_type;
    map.insert_or_assign(std::move(key), std::move(spec));
  }
  return map;
}

SpecTypeMap spec_type_map_v0_4_0() {
  SpecTypeMap map;
  for (auto& spec : spec_types_v0_4_0()) {
    std::string key = spec.data_type;
    map.insert_or_assign(std::move(key), std::move(spec));
  }
  return map;
}

namespace {

struct SharedTablesV040 {
  SpecNodeMap nodes;
  SpecTypeMap types;
};

// Both maps from one decoding; the function-local static makes concurrent first callers wait.
const SharedTablesV040& shared_tables_v0_4_0() {
  static const SharedTablesV040 tables = [] {
    GraphMeta meta = decode_v0_4_0();
    SharedTablesV040 out;
    for (auto& spec : meta.nodes) {
      std::string key = spec.node_type;
      out.nodes.insert_or_assign(std::move(key), std::move(spec));
    }
    for (auto& spec : meta.types) {
      std::string key = spec.data_type;
      out.types.insert_or_assign(std::move(key), std::move(spec));
    }
    return out;
  }();
  return tables;
}

}  // namespace

const SpecNodeMap& shared_spec_node_map_v0_4_0() { return shared_tables_v0_4_0().nodes; }
const SpecTypeMap& shared_spec_type_map_v0_4_0() { return shared_tables_v0_4_0().types; }

int spec_table_v0_4_0_decodings() { return g_v0_4_0_decodings.load(); }

}  // namespace exec_graph_toolbox::versions
