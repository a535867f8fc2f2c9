#include "exec_graph_connector/external_types/mavlink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <unordered_map>

#include "exec_graph_connector/external_types/registry_types.hpp"
#include "exec_graph_connector/log.hpp"

namespace exec_graph_connector::external_types {

namespace er = exec_graph_runner;
namespace tb = exec_graph_toolbox;
using mavlink::element_width;
using ET = MavlinkElementType;

namespace {

constexpr const char* kLog = "exec_graph_connector::external_types::mavlink";

void log_error(std::string_view text) { log_to(kLog, spdlog::level::err, text); }

struct ParsedField {
  std::string name;
  std::string description;
  std::optional<std::string> enum_name;
  std::string type;  // as written: "uint8_t", "char[16]"
  bool extension = false;
};

struct ParsedMessage {
  std::string file;  // the dialect file that defines it, for messages about it
  std::string name;
  std::string description;
  std::uint32_t id = 0;
  std::vector<ParsedField> fields;
};

// What the dialect files of one read define, by name; a later definition of a message
// replaces an earlier one, the entries of an enumeration given in several files are joined.
struct ParseState {
  std::map<std::string, MavlinkEnumSpec> enums;
  std::map<std::string, ParsedMessage> messages;
  std::set<fs::path> files;  // read or being read
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string description_of(const pugi::xml_node& node) {
  return trimmed(node.child("description").child_value());
}

template <class T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Decimal, "0x" hexadecimal, "0b" binary or a power of two written "2**N".
std::optional<std::uint32_t> parse_entry_value(std::string_view text) {
  if (auto star = text.find("**"); star != std::string_view::npos) {
    auto base = parse_unsigned<std::uint64_t>(text.substr(0, star));
    auto exponent = parse_unsigned<std::uint32_t>(text.substr(star + 2));
    if (!base || !exponent) return std::nullopt;
    std::uint64_t value = 1;
    for (std::uint32_t i = 0; i < *exponent; ++i) {
      value *= *base;
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return parse_unsigned<std::uint32_t>(text.substr(2), 16);
  }
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    return parse_unsigned<std::uint32_t>(text.substr(2), 2);
  }
  return parse_unsigned<std::uint32_t>(text);
}

void read_enum(const pugi::xml_node& node, ParseState& state) {
  const std::string name = trimmed(node.attribute("name").value());
  if (name.empty()) {
    log_error("enum without a name left out");
    return;
  }
  MavlinkEnumSpec& spec = state.enums[name];
  spec.name = name;
  if (auto description = description_of(node); !description.empty()) {
    spec.description = description;
  }
  if (std::string_view(node.attribute("bitmask").value()) == "true") spec.bitmask = true;
  std::uint64_t next = spec.entries.empty() ? 0 : std::uint64_t{spec.entries.back().value} + 1;
  for (pugi::xml_node entry : node.children("entry")) {
    MavlinkEntrySpec out;
    out.name = trimmed(entry.attribute("name").value());
    out.description = description_of(entry);
    const pugi::xml_attribute value = entry.attribute("value");
    if (value) {
      auto parsed = parse_entry_value(trimmed(value.value()));
      if (!parsed) {
        log_error(fmt::format("invalid value `{}` of entry `{}` in enum `{}`", value.value(),
                              out.name, name));
        continue;
      }
      out.value = *parsed;
    } else if (next > 0xFFFFFFFFu) {
      log_error(fmt::format("invalid value of entry `{}` in enum `{}`", out.name, name));
      continue;
    } else {
      out.value = static_cast<std::uint32_t>(next);
    }
    next = std::uint64_t{out.value} + 1;
    auto same = std::find_if(spec.entries.begin(), spec.entries.end(),
                             [&](const MavlinkEntrySpec& e) { return e.name == out.name; });
    if (same != spec.entries.end()) {
      *same = std::move(out);
    } else {
      spec.entries.push_back(std::move(out));
    }
  }
}

// MAVLink 2 carries message ids in three bytes.
constexpr std::uint32_t kMaxMessageId = 0xFFFFFF;

void read_message(const pugi::xml_node& node, const fs::path& path, ParseState& state) {
  ParsedMessage message;
  message.file = path.string();
  message.name = trimmed(node.attribute("name").value());
  auto id = parse_unsigned<std::uint32_t>(trimmed(node.attribute("id").value()));
  if (message.name.empty() || !id) {
    log_error(fmt::format("message `{}` with the invalid id `{}` left out", message.name,
                          node.attribute("id").value()));
    return;
  }
  if (*id > kMaxMessageId) {
    log_error(fmt::format("message `{}` in {} left out: id {} is above the largest MAVLink id {}",
                          message.name, message.file, *id, kMaxMessageId));
    return;
  }
  message.id = *id;
  message.description = description_of(node);
  bool extension = false;
  for (pugi::xml_node child : node.children()) {
    const std::string_view tag = child.name();
    if (tag == "extensions") extension = true;
    if (tag != "field") continue;
    ParsedField field;
    field.name = trimmed(child.attribute("name").value());
    field.type = trimmed(child.attribute("type").value());
    field.description = trimmed(child.child_value());
    if (const char* e = child.attribute("enum").value(); *e != 0) field.enum_name = trimmed(e);
    field.extension = extension;
    message.fields.push_back(std::move(field));
  }
  state.messages.insert_or_assign(message.name, std::move(message));
}

// Real dialects include a handful of levels (ardupilotmega -> common -> standard -> minimal);
// a deeper chain is refused rather than followed to the end of the stack.
constexpr int kMaxIncludeDepth = 32;

Result<void> parse_dialect(const PackageReader& reader, const fs::path& path, ParseState& state,
                           int depth);

// Reads the file's includes first, then its definitions. A failed include is logged under
// its own path and the including file still loads.
Result<void> parse_dialect_text(const PackageReader& reader, const fs::path& path,
                                const std::string& text, ParseState& state, int depth) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) {
    return tb::fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  }
  const pugi::xml_node root = document.child("mavlink");
  if (!root) return tb::fail("missing element `mavlink`");
  for (pugi::xml_node include : root.children("include")) {
    const fs::path included =
        (path.parent_path() / trimmed(include.child_value())).lexically_normal();
    if (auto done = parse_dialect(reader, included, state, depth + 1); !done) {
      log_error(fmt::format("failed to parse {}: {}", included.string(), done.error().message));
    }
  }
  for (pugi::xml_node node : root.child("enums").children("enum")) read_enum(node, state);
  for (pugi::xml_node node : root.child("messages").children("message")) read_message(node, path, state);
  return {};
}

Result<void> parse_dialect(const PackageReader& reader, const fs::path& path, ParseState& state,
                           int depth) {
  if (depth > kMaxIncludeDepth) {
    return tb::fail(fmt::format("includes nested deeper than {} files", kMaxIncludeDepth));
  }
  if (!state.files.insert(path).second) return {};  // read already, or an include cycle
  log_to(kLog, spdlog::level::debug, fmt::format("parsing {}", path.string()));
  Result<std::string> text = [&]() -> Result<std::string> {
    // Closed before the includes are read.
    auto file = open_file(reader, path);
    if (!file) return tb::fail(file.error().message);
    return file->read_all();
  }();
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_dialect_text(reader, path, *text, state, depth);
}

}  // namespace

std::optional<ET> mavlink_element_type(std::string_view type) {
  static const std::unordered_map<std::string_view, ET> kTypes = {
      {"uint8_t", ET::U8},   {"uint16_t", ET::U16},
      {"uint32_t", ET::U32}, {"uint64_t", ET::U64},
      {"int8_t", ET::I8},    {"int16_t", ET::I16},
      {"int32_t", ET::I32},  {"int64_t", ET::I64},
      {"float", ET::F32},    {"double", ET::F64},
      {"char", ET::Char},    {"uint8_t_mavlink_version", ET::U8MavlinkVersion}};
  auto found = kTypes.find(type);
  if (found == kTypes.end()) return std::nullopt;
  return found->second;
}

std::string_view mavlink_element_data_type(ET type) {
  switch (type) {
    case ET::U16:
      return "u16";
    case ET::U32:
      return "u32";
    case ET::U64:
      return "u64";
    case ET::I8:
      return "i8";
    case ET::I16:
      return "i16";
    case ET::I32:
      return "i32";
    case ET::I64:
      return "i64";
    case ET::F32:
      return "f32";
    case ET::F64:
      return "f64";
    default:
      return "u8";
  }
}

namespace {

std::string_view element_type_name(ET type) {
  static constexpr std::string_view kNames[] = {"UInt8", "UInt16", "UInt32", "UInt64",
                                                "Int8",  "Int16",  "Int32",  "Int64",
                                                "Float", "Double", "Char",   "UInt8MavlinkVersion"};
  return kNames[static_cast<std::size_t>(type)];
}

void crc_text(std::uint16_t& crc, std::string_view text) {
  crc = mavlink::mavlink_crc_accumulate(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), crc);
}

// The message as MAVLink serialises it, or the reason it is left out (logged).
std::optional<MavlinkMessageSpec> convert_message(const ParsedMessage& message) {
  MavlinkMessageSpec out;
  out.name = message.name;
  out.description = message.description;
  out.message_id = message.id;
  std::vector<std::string> crc_types;  // the XML base type, as the checksum reads it
  std::set<std::string_view> names;
  for (const ParsedField& field : message.fields) {
    std::string_view base = field.type;
    std::uint8_t length = 0;
    if (auto open = base.find('['); open != std::string_view::npos) {
      const std::string_view size = base.substr(open + 1, base.size() - open - 2);
      auto refuse = [&] {
        log_error(fmt::format("invalid array size {} for {} in message `{}` of {} (1 to 255)",
                              size, field.name, message.name, message.file));
      };
      if (base.back() != ']' || size.find('[') != std::string_view::npos) {
        refuse();
        return std::nullopt;
      }
      auto parsed = parse_unsigned<std::uint64_t>(size);
      if (!parsed || *parsed == 0 || *parsed > 255) {
        refuse();
        return std::nullopt;
      }
      length = static_cast<std::uint8_t>(*parsed);
      base = base.substr(0, open);
    }
    auto element = mavlink_element_type(base);
    if (!element) {
      log_error(fmt::format("unknown type {} of {} in {} ({})", field.type, field.name,
                            message.name, message.file));
      return std::nullopt;
    }
    if (out.fields.size() >= 256) {
      log_error(fmt::format("too many fields in {}", message.name));
      return std::nullopt;
    }
    // Two fields of one name would both be read from one value field.
    if (!names.insert(field.name).second) {
      log_error(fmt::format("duplicate field `{}` in message `{}`", field.name, message.name));
      return std::nullopt;
    }
    out.fields.push_back(
        MavlinkFieldSpec{field.name, field.description, field.enum_name, *element, length});
    crc_types.emplace_back(*element == ET::U8MavlinkVersion ? std::string_view("uint8_t") : base);
  }
  std::vector<std::uint8_t> extensions;
  for (std::size_t i = 0; i < message.fields.size(); ++i) {
    (message.fields[i].extension ? extensions : out.wire_order)
        .push_back(static_cast<std::uint8_t>(i));
  }
  std::stable_sort(
      out.wire_order.begin(), out.wire_order.end(), [&](std::uint8_t a, std::uint8_t b) {
        return element_width(out.fields[a].element) > element_width(out.fields[b].element);
      });
  std::uint16_t crc = 0xFFFF;
  crc_text(crc, message.name + " ");
  for (std::uint8_t index : out.wire_order) {
    const MavlinkFieldSpec& field = out.fields[index];
    crc_text(crc, crc_types[index] + " ");
    crc_text(crc, field.name + " ");
    if (field.array_length != 0) {
      const std::uint8_t length[1] = {field.array_length};
      crc = mavlink::mavlink_crc_accumulate(length, crc);
    }
  }
  out.crc_extra = static_cast<std::uint8_t>((crc & 0xFF) ^ (crc >> 8));
  out.wire_order.insert(out.wire_order.end(), extensions.begin(), extensions.end());
  return out;
}

void set_theme(er::Registry& registry, er::ScalarDataTypeId id) {
  if (er::DataTypeDocs* docs = registry.data_type_docs_of_mut(id)) docs->theme = er::Theme::Gray;
}

Result<void> import_message(const MavlinkMessageSpec& message, er::Registry& registry) {
  std::vector<er::StructField> fields;
  auto defs = std::make_shared<std::vector<mavlink::MavlinkFieldDef>>();
  for (const MavlinkFieldSpec& field : message.fields) {
    mavlink::MavlinkFieldDef def{field.name, false, 0, field.element, field.array_length};
    std::optional<er::ScalarDataTypeId> scalar;
    if (field.enum_name) {
      scalar = single_concrete_type(registry, "mavlink/enums/" + *field.enum_name);
      if (scalar) {
        def.is_enum = true;
        def.enum_type = *scalar;
      }
    }
    if (!scalar) {
      const std::string_view element = element_type_name(field.element);
      auto type = registry.get_type_id(mavlink_element_data_type(field.element));
      if (!type) return tb::fail(fmt::format("unknown type: {}", element));
      scalar = single_concrete_type(registry, mavlink_element_data_type(field.element));
      if (!scalar) return tb::fail(fmt::format("type is not primitive: {}", element));
    }
    fields.push_back(
        er::StructField(field.name,
                        er::concrete(*scalar, field.array_length != 0 ? tb::PinContainer::Array
                                                                      : tb::PinContainer::Single))
            .with_description(field.description));
    defs->push_back(std::move(def));
  }
  auto id = registry.register_struct_type(std::nullopt, "mavlink/messages/" + message.name,
                                          message.description, std::move(fields),
                                          er::DataTypeCategory::MAVLink);
  if (!id) return std::unexpected(std::move(id.error()));
  set_theme(registry, *id);
  mavlink::insert_mavlink_message_impl(
      registry, er::concrete(*id),
      mavlink::MavlinkMessageDef{message.wire_order, std::move(defs), message.message_id,
                                 message.crc_extra});
  return {};
}

}  // namespace

MavlinkPackageTypes read_mavlink_dialects(const PackageReader& reader) {
  ParseState state;
  for (const fs::path& path : list_all(reader, fs::path())) {
    if (file_extension(path) != "xml") continue;
    if (auto done = parse_dialect(reader, path, state, 0); !done) {
      log_error(fmt::format("failed to parse {}: {}", path.string(), done.error().message));
    }
  }
  log_to(kLog, spdlog::level::info,
         fmt::format("parsed {} enums, {} messages", state.enums.size(), state.messages.size()));
  MavlinkPackageTypes out;
  for (auto& [name, spec] : state.enums) out.enums.push_back(std::move(spec));
  for (const auto& [name, message] : state.messages) {
    if (auto spec = convert_message(message)) out.messages.push_back(std::move(*spec));
  }
  return out;
}

std::string mavlink_entry_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool word_start = true;
  for (char c : name) {
    if (c == '_') {
      out.push_back(c);
      word_start = true;
      continue;
    }
    out.push_back(!word_start && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    word_start = false;
  }
  return out;
}

void import_mavlink_types(const MavlinkPackageTypes& types, er::Registry& registry) {
  for (const MavlinkEnumSpec& spec : types.enums) {
    std::vector<er::EnumVariant> variants;
    for (const MavlinkEntrySpec& entry : spec.entries) {
      variants.push_back(er::enum_variant_with_description(
          er::enum_variant(mavlink_entry_name(entry.name), entry.value), entry.description));
    }
    const std::string name = "mavlink/enums/" + spec.name;
    auto id =
        spec.bitmask
            ? registry.register_bitmask_type(std::nullopt, name, spec.description,
                                             std::move(variants), er::DataTypeCategory::MAVLink)
            : registry.register_enum_type(std::nullopt, name, spec.description, std::move(variants),
                                          er::DataTypeCategory::MAVLink);
    if (!id) {
      log_error(
          fmt::format("failed to register MAVLink enum `{}`, {}", spec.name, id.error().message));
      continue;
    }
    set_theme(registry, *id);
  }
  for (const MavlinkMessageSpec& message : types.messages) {
    if (auto done = import_message(message, registry); !done) {
      log_error(fmt::format("failed to register MAVLink type `{}`, {}", message.name,
                            done.error().message));
    }
  }
}

void import_mavlink_types(const MavlinkPackageTypes& types, const er::SharedRegistry& registry) {
  auto guard = registry.write();
  if (!guard) tb::invariant_failed(guard.error().message);
  import_mavlink_types(types, guard->get());
}

}  // namespace exec_graph_connector::external_types
