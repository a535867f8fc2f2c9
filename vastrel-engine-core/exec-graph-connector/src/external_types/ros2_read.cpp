#include "exec_graph_connector/external_types/ros2_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <unordered_map>

#include "exec_graph_connector/log.hpp"

namespace exec_graph_connector::external_types {

namespace tb = exec_graph_toolbox;

namespace {

constexpr const char* kLog = "exec_graph_connector::external_types::ros2_read";

const std::set<std::string, std::less<>>& primitive_types() {
  static const std::set<std::string, std::less<>> kTypes = {
      "bool",   "byte",  "char",   "int8",    "uint8",   "int16",  "uint16", "int32",
      "uint32", "int64", "uint64", "float32", "float64", "string", "wstring"};
  return kTypes;
}

bool is_identifier(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool is_number(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The line without its comment; a "#" inside a quoted text is kept.
std::string_view strip_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

struct TypeSpec {
  std::string base;  // "int32", "Point", "geo/Point"
  bool array = false;
  Ros2ArrayKind array_kind = Ros2ArrayKind::Unbounded;
  std::uint32_t array_size = 0;
};

// Fixed arrays are made whole with every default value: keep them to a size a message holds.
constexpr std::uint32_t kMaxArraySize = 1u << 20;

std::optional<std::uint32_t> array_size(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxArraySize) {
    return std::nullopt;
  }
  return value;
}

// "int32", "int32[]", "int32[4]", "int32[<=4]", "string<=10", "string<=10[<=3]".
Result<TypeSpec> parse_type(std::string_view text) {
  TypeSpec out;
  if (auto open = text.find('['); open != std::string_view::npos) {
    if (text.back() != ']') return tb::fail(fmt::format("invalid array type `{}`", text));
    std::string_view size = text.substr(open + 1, text.size() - open - 2);
    if (size.starts_with("<=")) {
      size.remove_prefix(2);
      auto bound = is_number(size) ? array_size(size) : std::nullopt;
      if (!bound) return tb::fail(fmt::format("invalid array bound `{}`", text));
      out.array_kind = Ros2ArrayKind::Bounded;
      out.array_size = *bound;
    } else if (!size.empty()) {
      auto fixed = is_number(size) ? array_size(size) : std::nullopt;
      if (!fixed) return tb::fail(fmt::format("invalid array size `{}`", text));
      out.array_kind = Ros2ArrayKind::Fixed;
      out.array_size = *fixed;
    }
    out.array = true;
    text = text.substr(0, open);
  }
  if (auto bound = text.find("<="); bound != std::string_view::npos) {
    const std::string_view base = text.substr(0, bound);
    if ((base != "string" && base != "wstring") || !is_number(text.substr(bound + 2))) {
      return tb::fail(fmt::format("invalid bounded type `{}`", text));
    }
    text = base;
  }
  if (text.empty()) return tb::fail("missing type");
  out.base = std::string(text);
  return out;
}

Result<Ros2FieldRef> field_ref(std::string_view package, const TypeSpec& type, std::string name) {
  Ros2FieldRef out;
  out.name = std::move(name);
  out.array = type.array;
  out.array_kind = type.array_kind;
  out.array_size = type.array_size;
  if (primitive_types().contains(type.base)) {
    out.type_name = type.base;
    return out;
  }
  std::string_view text = type.base;
  std::string_view owner = package;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    owner = text.substr(0, slash);
    text = text.substr(slash + 1);
    // "pkg/msg/Type" names the same type as "pkg/Type".
    if (text.starts_with("msg/")) text.remove_prefix(4);
  }
  if (!is_identifier(owner) || !is_identifier(text)) {
    return tb::fail(fmt::format("invalid type name `{}`", type.base));
  }
  out.type_name = std::string(text);
  out.package = std::string(owner);
  return out;
}

std::string float_json(double value, bool single) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto end =
      single ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value)).ptr
             : std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string out(buffer, end);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

template <class T>
Result<std::string> integer_json(std::string_view text) {
  T value{};
  const char* begin = text.data();
  if (!text.empty() && text[0] == '+') ++begin;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || begin == end) {
    return tb::fail(fmt::format("invalid integer value `{}`", text));
  }
  return std::to_string(value);
}

// The constant's value as JSON text, checked against its type.
Result<std::string> constant_json(std::string_view type, std::string_view text) {
  if (type == "bool") {
    if (text == "true" || text == "True" || text == "1") return std::string("true");
    if (text == "false" || text == "False" || text == "0") return std::string("false");
    return tb::fail(fmt::format("invalid bool value `{}`", text));
  }
  if (type == "byte" || type == "char" || type == "uint8") return integer_json<std::uint8_t>(text);
  if (type == "int8") return integer_json<std::int8_t>(text);
  if (type == "int16") return integer_json<std::int16_t>(text);
  if (type == "uint16") return integer_json<std::uint16_t>(text);
  if (type == "int32") return integer_json<std::int32_t>(text);
  if (type == "uint32") return integer_json<std::uint32_t>(text);
  if (type == "int64") return integer_json<std::int64_t>(text);
  if (type == "uint64") return integer_json<std::uint64_t>(text);
  if (type == "float32" || type == "float64") {
    const std::string owned(text);
    char* end = nullptr;
    const double value = std::strtod(owned.c_str(), &end);
    if (owned.empty() || end != owned.c_str() + owned.size()) {
      return tb::fail(fmt::format("invalid float value `{}`", text));
    }
    return float_json(value, type == "float32");
  }
  // string, wstring: quoted with escapes, or the bare rest of the line.
  std::string value;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
      if (text[i] == '\\' && i + 2 < text.size()) ++i;
      value.push_back(text[i]);
    }
  } else {
    value = std::string(text);
  }
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<void> parse_line(std::string_view package, std::string_view line, Ros2MessageDef& out,
                        std::set<std::string>& names) {
  const auto space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return tb::fail("missing name");
  auto type = parse_type(line.substr(0, space));
  if (!type) return std::unexpected(std::move(type.error()));
  std::string_view rest = trim(line.substr(space));
  std::size_t name_end = 0;
  while (name_end < rest.size() &&
         (std::isalnum(static_cast<unsigned char>(rest[name_end])) || rest[name_end] == '_')) {
    ++name_end;
  }
  const std::string name(rest.substr(0, name_end));
  if (!is_identifier(name)) return tb::fail(fmt::format("invalid name `{}`", rest));
  rest = trim(rest.substr(name_end));
  if (!names.insert(name).second) return tb::fail(fmt::format("duplicate name `{}`", name));
  if (rest.starts_with('=')) {
    if (type->array || !primitive_types().contains(type->base)) {
      return tb::fail(fmt::format("constant `{}` must be of a primitive type", name));
    }
    const std::string_view value = trim(rest.substr(1));
    if (value.empty()) return tb::fail(fmt::format("constant `{}` has no value", name));
    auto json = constant_json(type->base, value);
    if (!json) return std::unexpected(std::move(json.error()));
    out.constants.push_back(Ros2Constant{"", name, type->base, std::move(*json)});
    return {};
  }
  // A default value is allowed and not kept.
  auto field = field_ref(package, *type, name);
  if (!field) return std::unexpected(std::move(field.error()));
  out.fields.push_back(std::move(*field));
  return {};
}

std::vector<Ros2TypeField> type_fields(const std::vector<Ros2FieldRef>& fields) {
  std::vector<Ros2TypeField> out;
  for (const Ros2FieldRef& field : fields) {
    out.push_back(Ros2TypeField{
        field.name, field.package ? *field.package + "/" + field.type_name : field.type_name,
        field.array, field.array_kind, field.array_size});
  }
  return out;
}

// Insertion-ordered; a repeated key keeps its first position.
template <class V>
struct OrderedMap {
  std::vector<std::pair<std::string, V>> items;
  std::unordered_map<std::string, std::size_t> index;

  void put(const std::string& key, V value) {
    auto [it, fresh] = index.emplace(key, items.size());
    if (fresh) {
      items.emplace_back(key, std::move(value));
    } else {
      items[it->second].second = std::move(value);
    }
  }
  const V* find(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &items[it->second].second;
  }
  // The stored key, which lives as long as the map.
  const std::string* key_of(const std::string& key) const {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &items[it->second].first;
  }
};

struct Collector {
  const OrderedMap<Ros2MessageDef>& messages;
  Ros2Package& package;
  std::set<std::string> written;

  // Depth first, every type after the types its fields use; walked with a stack of its own
  // so that a long chain of messages using each other cannot exhaust the thread's stack.
  void write_type(const std::string& root) {
    struct Frame {
      const std::string* name;
      const Ros2MessageDef* def;
      std::size_t next = 0;
    };
    if (written.contains(root)) return;
    std::vector<Frame> stack;
    std::set<std::string_view> on_path;
    auto enter = [&](const std::string& name) {
      stack.push_back(Frame{&name, messages.find(name)});
      on_path.insert(name);
    };
    enter(*messages.key_of(root));
    while (!stack.empty()) {
      Frame& frame = stack.back();
      const std::string& name = *frame.name;
      bool descended = false;
      bool missing = false;
      while (frame.next < frame.def->fields.size()) {
        const Ros2FieldRef& field = frame.def->fields[frame.next++];
        if (!field.package) continue;
        const std::string type = *field.package + "/" + field.type_name;
        const std::string* key = messages.key_of(type);
        if (key == nullptr) {
          log_to(kLog, spdlog::level::warn,
                 fmt::format("skipping message `{}`: missing type `{}`", name, type));
          missing = true;
          break;
        }
        if (written.contains(type)) continue;
        if (on_path.contains(type)) {
          log_to(kLog, spdlog::level::warn,
                 fmt::format("skipping `{}`: circular dependency detected", type));
          std::vector<std::string_view> chain;
          for (const Frame& f : stack) chain.push_back(*f.name);
          log_to(kLog, spdlog::level::warn, fmt::format("{} -> {}", fmt::join(chain, " -> "), type));
          continue;
        }
        enter(*key);
        descended = true;
        break;
      }
      if (descended) continue;
      if (!missing) {
        log_to(kLog, spdlog::level::debug, fmt::format("writing type: {}", name));
        written.insert(name);
        for (Ros2Constant constant : frame.def->constants) {
          constant.owner = name;
          package.constants.push_back(std::move(constant));
        }
        package.types.push_back(Ros2TypeDef{name, type_fields(frame.def->fields)});
      }
      on_path.erase(name);
      stack.pop_back();
    }
  }
};

std::optional<std::string> missing_type(const std::vector<Ros2FieldRef>& fields,
                                        const OrderedMap<Ros2MessageDef>& messages) {
  for (const Ros2FieldRef& field : fields) {
    if (!field.package) continue;
    std::string type = *field.package + "/" + field.type_name;
    if (messages.find(type) == nullptr) return type;
  }
  return std::nullopt;
}

// builtin_interfaces comes with every ROS 2 installation rather than with the interface
// packages that use it (std_msgs/Header holds a Time): where a source uses its messages
// without shipping them, these definitions stand in.
void add_builtin_interfaces(OrderedMap<Ros2MessageDef>& messages,
                            const OrderedMap<Ros2ServiceParts>& services) {
  std::set<std::string> used;
  auto note = [&](const std::vector<Ros2FieldRef>& fields) {
    for (const Ros2FieldRef& field : fields) {
      if (field.package == "builtin_interfaces") used.insert(field.type_name);
    }
  };
  for (const auto& [name, def] : messages.items) note(def.fields);
  for (const auto& [name, parts] : services.items) {
    note(parts.request.fields);
    note(parts.response.fields);
  }
  for (const std::string name : {"Time", "Duration"}) {
    const std::string full = "builtin_interfaces/" + name;
    if (!used.contains(name) || messages.find(full) != nullptr) continue;
    Ros2MessageDef def;
    def.fields.push_back(Ros2FieldRef{"sec", "int32", std::nullopt});
    def.fields.push_back(Ros2FieldRef{"nanosec", "uint32", std::nullopt});
    messages.put(full, std::move(def));
  }
}

Result<std::string> package_name(const PackageReader& reader, const fs::path& path) {
  auto file = open_file(reader, path);
  if (!file) return tb::fail(file.error().message);
  auto text = file->read_all();
  if (!text) return std::unexpected(std::move(text.error()));
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text->data(), text->size());
  if (!parsed) return tb::fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  const pugi::xml_node name = document.child("package").child("name");
  if (!name) return tb::fail("missing element `name`");
  std::string value = std::string(trim(name.child_value()));
  if (value.find_first_of(" \n\t") != std::string::npos) value = "";
  if (!is_identifier(value)) return tb::fail(fmt::format("invalid package name `{}`", value));
  return value;
}

}  // namespace

Result<Ros2MessageDef> parse_ros2_message(std::string_view package, std::string_view text) {
  Ros2MessageDef out;
  std::set<std::string> names;
  std::size_t number = 0;
  while (!text.empty() || number == 0) {
    ++number;
    const auto end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view line = trim(strip_comment(raw));
    if (!line.empty()) {
      if (auto done = parse_line(package, line, out, names); !done) {
        return tb::fail(fmt::format("line {}: {}", number, done.error().message));
      }
    }
    if (text.empty()) break;
  }
  return out;
}

Result<Ros2ServiceParts> parse_ros2_service(std::string_view package, std::string_view text) {
  std::size_t start = 0;
  std::optional<std::size_t> separator, after;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (trim(text.substr(start, end - start)) == "---") {
      if (separator) return tb::fail("more than one separator `---`");
      separator = start;
      after = end;
    }
    start = end + 1;
  }
  if (!separator) return tb::fail("missing separator `---`");
  auto request = parse_ros2_message(package, text.substr(0, *separator));
  if (!request) return tb::fail("request: " + request.error().message);
  auto response = parse_ros2_message(package, text.substr(std::min(*after + 1, text.size())));
  if (!response) return tb::fail("response: " + response.error().message);
  return Ros2ServiceParts{std::move(*request), std::move(*response)};
}

Ros2Package read_ros2_package(const PackageReader& reader) {
  std::vector<std::pair<std::string, fs::path>> packages;
  for (const fs::path& path : list_all(reader, fs::path())) {
    if (path.filename() != "package.xml") continue;
    auto name = package_name(reader, path);
    if (!name) {
      log_to(kLog, spdlog::level::warn,
             fmt::format("failed to parse package.xml: {}, error: {}", path.string(),
                         name.error().message));
      continue;
    }
    packages.emplace_back(std::move(*name), path.parent_path());
  }

  OrderedMap<Ros2MessageDef> messages;
  OrderedMap<Ros2ServiceParts> services;
  for (const auto& [package, folder] : packages) {
    for (const std::string_view kind : {"msg", "srv"}) {
      const fs::path definitions = folder / kind;
      auto entries = list_folder(reader, definitions);
      if (!entries) {
        if (!entries.error().not_found) {
          log_to(kLog, spdlog::level::err,
                 fmt::format("failed to read directory: {}, error: {}", definitions.string(),
                             entries.error().message));
        }
        continue;
      }
      for (const fs::path& path : *entries) {
        if (file_extension(path) != kind) continue;
        log_to(kLog, spdlog::level::trace, fmt::format("processing file: {}", path.string()));
        const std::string name = path.stem().string();
        auto file = open_file(reader, path);
        Result<std::string> text = file ? file->read_all() : tb::fail(file.error().message);
        if (!text) {
          log_to(
              kLog, spdlog::level::err,
              fmt::format("failed to read: `{}`, error: {}", path.string(), text.error().message));
          continue;
        }
        const std::string full = package + "/" + name;
        Result<void> parsed;
        if (kind == "msg") {
          auto message = parse_ros2_message(package, *text);
          if (message) {
            messages.put(full, std::move(*message));
          } else {
            parsed = std::unexpected(std::move(message.error()));
          }
        } else {
          auto service = parse_ros2_service(package, *text);
          if (service) {
            services.put(full, std::move(*service));
          } else {
            parsed = std::unexpected(std::move(service.error()));
          }
        }
        if (!parsed) {
          log_to(kLog, spdlog::level::err,
                 fmt::format("failed to parse `{}`, error: {}", path.string(),
                             parsed.error().message));
        }
      }
    }
  }

  add_builtin_interfaces(messages, services);
  Ros2Package out;
  log_to(kLog, spdlog::level::info, "collecting types...");
  Collector collector{messages, out, {}};
  for (const auto& [name, def] : messages.items) collector.write_type(name);
  log_to(kLog, spdlog::level::info, "collecting services...");
  for (const auto& [name, parts] : services.items) {
    auto missing = missing_type(parts.request.fields, messages);
    if (!missing) missing = missing_type(parts.response.fields, messages);
    if (missing) {
      log_to(kLog, spdlog::level::warn,
             fmt::format("skipping service `{}`: missing type `{}`", name, *missing));
      continue;
    }
    log_to(kLog, spdlog::level::debug, fmt::format("writing service: {}", name));
    for (const auto& [part, suffix] :
         {std::pair{&parts.request, "_Request"}, std::pair{&parts.response, "_Response"}}) {
      for (Ros2Constant constant : part->constants) {
        constant.owner = name + suffix;
        out.constants.push_back(std::move(constant));
      }
    }
    out.services.push_back(Ros2ServiceDef{name, type_fields(parts.request.fields),
                                          type_fields(parts.response.fields)});
  }
  log_to(kLog, spdlog::level::info,
         fmt::format("parsed {} types, {} services", out.types.size(), out.services.size()));
  return out;
}

Ros2Package read_ros2_package_folder(const FolderReader& reader) {
  return read_ros2_package(PackageReader(&reader));
}
Ros2Package read_ros2_package_archive(const ZipReader& reader) {
  return read_ros2_package(PackageReader(&reader));
}

}  // namespace exec_graph_connector::external_types
