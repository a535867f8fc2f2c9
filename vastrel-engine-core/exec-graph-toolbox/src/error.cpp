#include "exec_graph_toolbox/error.hpp"

#include <cstdio>
#include <cstdlib>

namespace exec_graph_toolbox {

StackTrace split_path(std::string_view path) {
  StackTrace trace;
  for (;;) {
    auto cut = path.find("::");
    if (cut == std::string_view::npos) {
      trace.push_back(StackFrame{std::string(path), std::nullopt});
      return trace;
    }
    trace.push_back(StackFrame{std::string(path.substr(0, cut)), std::nullopt});
    path.remove_prefix(cut + 2);
  }
}

StackTrace split_path_with(std::string_view path, std::string_view pin, bool is_input) {
  StackTrace trace = split_path(path);
  if (is_input) {
    trace.back().pin = PinIn{std::string(pin)};
  } else {
    trace.back().pin = PinOut{std::string(pin)};
  }
  return trace;
}

Error error_at_path(std::string message, std::string_view path) {
  return Error(std::move(message), split_path(path));
}

Error error_at_input(std::string message, std::string_view path, std::string_view pin) {
  return Error(std::move(message), split_path_with(path, pin, true));
}

Error error_from_json(std::string json_error_text) { return Error(std::move(json_error_text)); }

Error error_from_version(std::string version_error_text) {
  return Error(std::move(version_error_text));
}

Error error_from_type_name(std::string_view type_name_error_text) {
  return Error("invalid data type: " + std::string(type_name_error_text));
}

std::string_view quoted_excerpt(std::string_view text) {
  if (text.size() <= kQuotedInputLimit) return text;
  std::size_t end = kQuotedInputLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {
void append_frame(std::string& out, const StackFrame& frame) {
  out += frame.name;
  if (frame.pin) {
    if (const auto* in = std::get_if<PinIn>(&*frame.pin)) {
      out += " in@";
      out += in->name;
    } else {
      out += " out@";
      out += std::get<PinOut>(*frame.pin).name;
    }
  }
}
}  // namespace

std::string error_fmt(const Error& error) {
  std::string out = "Error: ";
  out += error.message;
  out += '\n';
  for (const auto& frame : error.backtrace) {
    out += "  ";
    append_frame(out, frame);
    out += '\n';
  }
  return out;
}

Error flatten_error_to_display_text(const Error& error) { return Error(error_fmt(error)); }

std::string stack_trace_text(const StackTrace& trace) {
  std::string out;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (i > 0) out += '\n';
    append_frame(out, trace[i]);
  }
  return out;
}

std::string error_debug(const Error& error) {
  std::string out = "Error { message: \"" + error.message + "\", backtrace: StackTrace([";
  for (size_t i = 0; i < error.backtrace.size(); ++i) {
    if (i > 0) out += ", ";
    const auto& frame = error.backtrace[i];
    out += "(\"" + frame.name + "\", ";
    if (!frame.pin) {
      out += "None";
    } else if (const auto* in = std::get_if<PinIn>(&*frame.pin)) {
      out += "Some(In(\"" + in->name + "\"))";
    } else {
      out += "Some(Out(\"" + std::get<PinOut>(*frame.pin).name + "\"))";
    }
    out += ")";
  }
  out += "]) }";
  return out;
}

void invariant_failed(std::string_view what) {
  std::fprintf(stderr, "internal invariant broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace exec_graph_toolbox
