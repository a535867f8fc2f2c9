#include "exec_graph_connector/ros2/type_names.hpp"

#include <cctype>
#include <optional>

#include "fmt/format.h"

namespace exec_graph_connector::ros2 {

using exec_graph_toolbox::fail;

Result<Ros2TypeName> parse_ros2_message_type_name(std::string_view text) {
  constexpr std::string_view kMsg = "/msg/";
  std::size_t at = text.find(kMsg);
  if (at == std::string_view::npos) {
    return fail(fmt::format("invalid ROS2 message type name `{}`", text));
  }
  return Ros2TypeName{std::string(text.substr(0, at)), std::string(text.substr(at + kMsg.size()))};
}

Result<Ros2TypeName> parse_ros2_service_type_name(std::string_view text) {
  constexpr std::string_view kSrv = "/srv/";
  constexpr std::string_view kRequest = "_Request";
  std::size_t at = text.find(kSrv);
  if (at != std::string_view::npos) {
    std::string_view rest = text.substr(at + kSrv.size());
    if (rest.size() >= kRequest.size() && rest.ends_with(kRequest)) {
      return Ros2TypeName{std::string(text.substr(0, at)),
                          std::string(rest.substr(0, rest.size() - kRequest.size()))};
    }
  }
  return fail(fmt::format("invalid ROS2 service type name `{}`", text));
}

namespace {

std::optional<std::string> package_error(std::string_view package) {
  if (package.empty()) return "package name must not be empty";
  if (package.front() < 'a' || package.front() > 'z') {
    return "package name must start with a lower-case letter";
  }
  for (char c : package) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
      return "package name must contain only lower-case letters, digits and '_'";
    }
  }
  if (package.find("__") != std::string_view::npos) {
    return "package name must not contain '__'";
  }
  if (package.back() == '_') return "package name must not end with '_'";
  return std::nullopt;
}

std::optional<std::string> type_error(std::string_view name) {
  if (name.empty()) return "type name must not be empty";
  if (name.front() < 'A' || name.front() > 'Z') {
    return "type name must start with an upper-case letter";
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      return "type name must contain only letters and digits";
    }
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_ros2_type_name(const Ros2TypeName& type, std::string_view kind) {
  std::optional<std::string> error = package_error(type.package);
  if (!error) error = type_error(type.name);
  if (!error) return {};
  return fail(
      fmt::format("invalid ROS2 type name `{}/{}/{}`: {}", type.package, kind, type.name, *error));
}

Result<std::string> parse_ros2_name(std::string_view text) {
  if (text.empty()) return fail("name must not be empty");
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    return fail("name must not start with a number");
  }
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '/';
    if (c == '~') {
      if (i != 0) return fail("'~' may only appear at the start of a name");
      if (text.size() > 1 && text[1] != '/') return fail("'~' must be followed by '/'");
    } else if (c == '{') {
      if (depth != 0) return fail("substitutions must not be nested");
      ++depth;
    } else if (c == '}') {
      if (depth == 0) return fail("unbalanced curly braces");
      --depth;
    } else if (!plain) {
      return fail("name must contain only alphanumerics, '_', '/', '~', '{' or '}' (found '" +
                  std::string(1, c) + "')");
    }
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      return fail("name must not contain repeated '/'");
    }
    if (c == '/' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      return fail("a name token must not start with a number");
    }
  }
  if (depth != 0) return fail("unbalanced curly braces");
  // The root alone is no topic either.
  if (text.back() == '/') return fail("name must not end with '/'");
  return std::string(text);
}

Result<std::string> parse_ros2_endpoint_name(std::string_view kind, std::string_view text) {
  Result<std::string> parsed = parse_ros2_name(text);
  if (!parsed) {
    return fail(fmt::format("invalid ROS2 {} name `{}`: {}", kind, text, parsed.error().message));
  }
  return parsed;
}

}  // namespace exec_graph_connector::ros2
