#include "exec_graph_connector/external_types/package.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <fstream>

#include "exec_graph_connector/external_types/ros2_import.hpp"
#include "exec_graph_connector/log.hpp"

namespace exec_graph_connector::external_types {

namespace tb = exec_graph_toolbox;

namespace {

constexpr const char* kLog = "exec_graph_connector::external_types";
constexpr const char* kDefinitionFile = "vastrel.toml";

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes,
                    std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t extra = c < 0x80           ? 0
                              : (c >> 5) == 0x6  ? 1
                              : (c >> 4) == 0xE  ? 2
                              : (c >> 3) == 0x1E ? 3
                                                 : 4;
    if (extra == 4 || i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += extra + 1;
  }
  return true;
}

// ---- binary codec of the cache payload ----

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view v) {
    u32(static_cast<std::uint32_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
  }
  template <class T, class F>
  void list(const std::vector<T>& items, F&& write) {
    u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) write(item);
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

// Every read is checked against the end; a failed read sets `failed` and yields zeros, so
// a damaged payload ends in one error instead of a crash.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool failed() const { return failed_; }
  bool at_end() const { return at_ == bytes_.size(); }
  std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }
  std::uint8_t u8() {
    if (!take(1)) return 0;
    return bytes_[at_ - 1];
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  bool boolean() {
    const std::uint8_t v = u8();
    if (v > 1) failed_ = true;
    return v == 1;
  }
  std::string text() {
    const std::uint32_t size = u32();
    if (!take(size)) return {};
    return std::string(reinterpret_cast<const char*>(bytes_.data() + at_ - size), size);
  }
  template <class T, class F>
  std::vector<T> list(F&& read) {
    const std::uint32_t count = u32();
    // Every item takes at least one byte: a count beyond the rest is damage, not a size.
    if (count > bytes_.size() - at_) {
      failed_ = true;
      return {};
    }
    std::vector<T> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count && !failed_; ++i) out.push_back(read());
    return out;
  }

 private:
  bool take(std::size_t n) {
    if (failed_ || bytes_.size() - at_ < n) {
      failed_ = true;
      return false;
    }
    at_ += n;
    return true;
  }
  std::uint64_t number(int n) {
    if (!take(static_cast<std::size_t>(n))) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes_[at_ - n + i]} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

void write_fields(Writer& w, const std::vector<Ros2TypeField>& fields) {
  w.list(fields, [&](const Ros2TypeField& f) {
    w.text(f.name);
    w.text(f.type);
    w.boolean(f.array);
    w.u32(static_cast<std::uint32_t>(f.array_kind));
    w.u32(f.array_size);
  });
}
std::vector<Ros2TypeField> read_fields(Reader& r) {
  return r.list<Ros2TypeField>([&] {
    Ros2TypeField f;
    f.name = r.text();
    f.type = r.text();
    f.array = r.boolean();
    const std::uint32_t kind = r.u32();
    f.array_kind = kind <= 2 ? static_cast<Ros2ArrayKind>(kind) : Ros2ArrayKind::Unbounded;
    f.array_size = r.u32();
    return f;
  });
}

void write_content(Writer& w, const Ros2Package& p) {
  w.list(p.constants, [&](const Ros2Constant& c) {
    w.text(c.owner);
    w.text(c.name);
    w.text(c.type);
    w.text(c.value);
  });
  w.list(p.types, [&](const Ros2TypeDef& t) {
    w.text(t.name);
    write_fields(w, t.fields);
  });
  w.list(p.services, [&](const Ros2ServiceDef& s) {
    w.text(s.name);
    write_fields(w, s.request);
    write_fields(w, s.response);
  });
}
Ros2Package read_ros2(Reader& r) {
  Ros2Package p;
  p.constants = r.list<Ros2Constant>([&] {
    Ros2Constant c;
    c.owner = r.text();
    c.name = r.text();
    c.type = r.text();
    c.value = r.text();
    return c;
  });
  p.types = r.list<Ros2TypeDef>([&] {
    Ros2TypeDef t;
    t.name = r.text();
    t.fields = read_fields(r);
    return t;
  });
  p.services = r.list<Ros2ServiceDef>([&] {
    Ros2ServiceDef s;
    s.name = r.text();
    s.request = read_fields(r);
    s.response = read_fields(r);
    return s;
  });
  return p;
}

void write_content(Writer& w, const MavlinkPackageTypes& p) {
  w.list(p.enums, [&](const MavlinkEnumSpec& e) {
    w.text(e.name);
    w.text(e.description);
    w.list(e.entries, [&](const MavlinkEntrySpec& entry) {
      w.text(entry.name);
      w.text(entry.description);
      w.u32(entry.value);
    });
    w.boolean(e.bitmask);
  });
  w.list(p.messages, [&](const MavlinkMessageSpec& m) {
    w.text(m.name);
    w.text(m.description);
    w.list(m.fields, [&](const MavlinkFieldSpec& f) {
      w.text(f.name);
      w.text(f.description);
      w.boolean(f.enum_name.has_value());
      if (f.enum_name) w.text(*f.enum_name);
      w.u8(static_cast<std::uint8_t>(f.element));
      w.u8(f.array_length);
    });
    w.list(m.wire_order, [&](std::uint8_t i) { w.u8(i); });
    w.u32(m.message_id);
    w.u8(m.crc_extra);
  });
}
Result<MavlinkPackageTypes> read_mavlink(Reader& r) {
  MavlinkPackageTypes p;
  p.enums = r.list<MavlinkEnumSpec>([&] {
    MavlinkEnumSpec e;
    e.name = r.text();
    e.description = r.text();
    e.entries = r.list<MavlinkEntrySpec>([&] {
      MavlinkEntrySpec entry;
      entry.name = r.text();
      entry.description = r.text();
      entry.value = r.u32();
      return entry;
    });
    e.bitmask = r.boolean();
    return e;
  });
  bool valid = true;
  p.messages = r.list<MavlinkMessageSpec>([&] {
    MavlinkMessageSpec m;
    m.name = r.text();
    m.description = r.text();
    m.fields = r.list<MavlinkFieldSpec>([&] {
      MavlinkFieldSpec f;
      f.name = r.text();
      f.description = r.text();
      if (r.boolean()) f.enum_name = r.text();
      const std::uint8_t element = r.u8();
      if (element > static_cast<std::uint8_t>(MavlinkElementType::U8MavlinkVersion)) valid = false;
      f.element = static_cast<MavlinkElementType>(element);
      f.array_length = r.u8();
      return f;
    });
    m.wire_order = r.list<std::uint8_t>([&] { return r.u8(); });
    for (std::uint8_t i : m.wire_order) valid = valid && i < m.fields.size();
    valid = valid && m.fields.size() <= 256;
    m.message_id = r.u32();
    m.crc_extra = r.u8();
    return m;
  });
  if (!valid) return tb::fail("invalid MAVLink message in cache");
  return p;
}

void write_key(Writer& w, const ArchiveKey& key) {
  w.text(key.canonical_path);
  w.u64(key.size);
  w.u64(key.digest);
}

Result<ArchiveKey> archive_key(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return tb::fail(os_error_text(std::error_code(errno, std::generic_category())));
  }
  if (info.st_mtim.tv_sec < 0) return tb::fail("modification time is before 1970");
  ArchiveKey key;
  key.size = static_cast<std::uint64_t>(info.st_size);
  key.stamp = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
              static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  std::error_code error;
  const fs::path canonical = fs::canonical(path, error);
  if (error) return tb::fail(os_error_text(error));
  key.canonical_path = canonical.string();
  std::ifstream in(canonical, std::ios::binary);
  if (!in) return tb::fail(fmt::format("cannot read {}", quoted_path(canonical)));
  std::vector<char> buffer(1 << 16);
  std::uint64_t digest = 0xcbf29ce484222325ull;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    digest = fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), got), digest);
  }
  if (in.bad()) return tb::fail(fmt::format("cannot read {}", quoted_path(canonical)));
  key.digest = digest;
  return key;
}

Result<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tb::fail(os_error_text(std::error_code(errno, std::generic_category())));
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (in.bad()) return tb::fail("read failed");
  return out;
}

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Written aside and renamed over, so a reader never meets half a cache.
  fs::path temporary = path;
  temporary += fmt::format(".{}.tmp", ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return tb::fail(os_error_text(std::error_code(errno, std::generic_category())));
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return tb::fail("write failed");
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return tb::fail(os_error_text(error));
  }
  return {};
}

Result<VastrelPkgDef> read_definition(const PackageReader& reader) {
  auto file = open_file(reader, kDefinitionFile);
  if (!file) return tb::fail(fmt::format("missing vastrel.toml: {}", file.error().message));
  auto text = file->read_all();
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_vastrel_toml(*text);
}

TypePackageContent read_content(VastrelPkgType type, const PackageReader& reader) {
  if (type == VastrelPkgType::ros2) return read_ros2_package(reader);
  return read_mavlink_dialects(reader);
}

Result<std::shared_ptr<const TypePackage>> load_archive(const fs::path& path,
                                                        const TypePackageOptions& options) {
  const std::string file_name = path.filename().string();
  if (file_name.empty() || !valid_utf8(file_name)) return tb::fail("invalid path");
  const std::string cache_name = "." + file_name + ".cache";
  const fs::path cache_path =
      options.cache_folder.empty() ? fs::path(cache_name) : options.cache_folder / cache_name;
  auto key = archive_key(path);
  if (!key) return std::unexpected(std::move(key.error()));

  std::error_code exists_error;
  if (fs::exists(cache_path, exists_error)) {
    auto bytes = read_file(cache_path);
    Result<TypePackageContent> cached =
        bytes ? decode_cache(*bytes, *key)
              : Result<TypePackageContent>(std::unexpected(bytes.error()));
    if (cached) return std::make_shared<const TypePackage>(std::move(*cached));
    log_to(kLog, spdlog::level::info,
           fmt::format("failed to read cache: {}, error: {}", cache_name, cached.error().message));
  }

  auto archive = ZipArchive::open(path, options.zip_limits);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const ZipReader zip(*archive);
  const PackageReader reader(&zip);
  auto definition = read_definition(reader);
  if (!definition) return std::unexpected(std::move(definition.error()));
  TypePackageContent content = read_content(definition->type, reader);
  // Loading goes on without a cache that cannot be written.
  if (auto written = write_file(cache_path, encode_cache(*key, content)); !written) {
    log_to(
        kLog, spdlog::level::warn,
        fmt::format("failed to write cache: {}, error: {}", cache_name, written.error().message));
  }
  return std::make_shared<const TypePackage>(std::move(content));
}

}  // namespace

Result<VastrelPkgDef> parse_vastrel_toml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text, std::string_view(kDefinitionFile));
  } catch (const toml::parse_error& error) {
    const auto& at = error.source().begin;
    return tb::fail(
        fmt::format("{} at line {} column {}", error.description(), at.line, at.column));
  }
  const toml::node* type = table.get("type");
  if (type == nullptr) return tb::fail("missing field `type`");
  const auto* value = type->as_string();
  if (value == nullptr) {
    return tb::fail(
        fmt::format("invalid type: {}, expected a string",
                    toml::impl::node_type_friendly_names[static_cast<int>(type->type())]));
  }
  const std::string& kind = value->get();
  if (kind == "ros2") return VastrelPkgDef{VastrelPkgType::ros2};
  if (kind == "mavlink") return VastrelPkgDef{VastrelPkgType::mavlink};
  return tb::fail(fmt::format("unknown variant `{}`, expected `ros2` or `mavlink`", kind));
}

std::expected<void, std::string> TypePackage::initialize(
    const exec_graph_runner::SharedRegistry& registry) const {
  if (const auto* ros2 = std::get_if<Ros2Package>(&content_)) {
    import_ros2_package(registry, *ros2);
  } else {
    import_mavlink_types(std::get<MavlinkPackageTypes>(content_), registry);
  }
  return {};
}

Result<std::shared_ptr<const TypePackage>> load_type_package(const fs::path& path,
                                                             const TypePackageOptions& options) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    const FolderReader folder = FolderReader::create(path);
    const PackageReader reader(&folder);
    auto definition = read_definition(reader);
    if (!definition) return std::unexpected(std::move(definition.error()));
    return std::make_shared<const TypePackage>(read_content(definition->type, reader));
  }
  if (file_extension(path) != "zip") {
    return tb::fail(fmt::format("unsupported file type: {}", quoted_path(path)));
  }
  return load_archive(path, options);
}

std::vector<std::uint8_t> encode_cache(const ArchiveKey& key, const TypePackageContent& content) {
  Writer body;
  std::visit([&](const auto& c) { write_content(body, c); }, content);
  Writer w;
  w.bytes() = {static_cast<std::uint8_t>(kCacheHeaderSize),
               0,
               static_cast<std::uint8_t>(kCacheVersion),
               0,
               'V',
               'S',
               'R',
               static_cast<std::uint8_t>(std::holds_alternative<Ros2Package>(content) ? 1 : 2)};
  w.u64(key.stamp);
  write_key(w, key);
  w.u64(fnv1a(body.bytes()));
  w.bytes().insert(w.bytes().end(), body.bytes().begin(), body.bytes().end());
  return std::move(w.bytes());
}

Result<TypePackageContent> decode_cache(std::span<const std::uint8_t> bytes,
                                        const ArchiveKey& key) {
  if (bytes.size() < kCacheHeaderSize) return tb::fail("failed to fill whole buffer");
  const std::uint8_t kind = bytes[7];
  if (kind != 1 && kind != 2) return tb::fail("invalid data");
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  if (u16(0) != kCacheHeaderSize || u16(2) != kCacheVersion || bytes[4] != 'V' || bytes[5] != 'S' ||
      bytes[6] != 'R') {
    return tb::fail("invalid cache header");
  }
  Reader r(bytes.subspan(8));
  const std::uint64_t stamp = r.u64();
  if (stamp != key.stamp) return tb::fail(fmt::format("cache expired, {} != {}", stamp, key.stamp));
  ArchiveKey stored;
  stored.canonical_path = r.text();
  stored.size = r.u64();
  stored.digest = r.u64();
  stored.stamp = stamp;
  const std::uint64_t checksum = r.u64();
  if (r.failed()) return tb::fail("cache payload cut short");
  if (!(stored == key)) return tb::fail("cache does not match the archive");
  if (fnv1a(r.rest()) != checksum) return tb::fail("cache payload damaged");
  TypePackageContent content;
  if (kind == 1) {
    content = read_ros2(r);
  } else {
    auto mavlink = read_mavlink(r);
    if (!mavlink) return std::unexpected(std::move(mavlink.error()));
    content = std::move(*mavlink);
  }
  if (r.failed() || !r.at_end()) return tb::fail("cache payload does not decode");
  return content;
}

}  // namespace exec_graph_connector::external_types
