#include "platform/render/backend/gl_program.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "platform/render/backend/builtin_shaders.hpp"

namespace render::backend {

std::string_view builtin_shader(std::string_view name) {
  for (const auto& s : builtin_shaders()) {
    std::string_view path = s.path;
    if (path.size() >= name.size() && path.substr(path.size() - name.size()) == name &&
        (path.size() == name.size() || path[path.size() - name.size() - 1] == '/'))
      return s.text;
  }
  fmt::print(stderr, "built-in shader {} is missing from the build\n", name);
  std::abort();
}

GlProgram& GlProgram::operator=(GlProgram&& o) noexcept {
  if (this != &o) {
    if (id_) glDeleteProgram(id_);
    id_ = o.id_;
    locations_ = std::move(o.locations_);
    o.id_ = 0;
  }
  return *this;
}

GlProgram::~GlProgram() {
  if (id_) glDeleteProgram(id_);
}

GLint GlProgram::loc(const char* name) {
  auto it = locations_.find(name);
  if (it != locations_.end()) return it->second;
  GLint l = glGetUniformLocation(id_, name);
  locations_.emplace(name, l);
  return l;
}

namespace {

std::string shader_log(GLuint shader) {
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(std::size_t(length > 0 ? length : 0), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
  return log;
}

std::expected<GLuint, ProgramFailure> compile(GLenum kind, std::string_view source,
                                              std::string_view file) {
  GLuint shader = glCreateShader(kind);
  const char* text = source.data();
  GLint length = GLint(source.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    ProgramFailure failure{std::string(file), shader_log(shader)};
    if (failure.log.empty()) failure.log = "compilation failed without a log";
    glDeleteShader(shader);
    return std::unexpected(std::move(failure));
  }
  return shader;
}

}  // namespace

std::expected<GlProgram, ProgramFailure> link_program(std::string_view vertex_source,
                                                      std::string_view vertex_file,
                                                      std::string_view fragment_source,
                                                      std::string_view fragment_file) {
  auto vs = compile(GL_VERTEX_SHADER, vertex_source, vertex_file);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, fragment_source, fragment_file);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, *vs);
  glAttachShader(program, *fs);
  glLinkProgram(program);
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(std::size_t(length > 0 ? length : 0), '\0');
    if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
    while (!log.empty() && (log.back() == '\0' || log.back() == '\n')) log.pop_back();
    glDeleteProgram(program);
    return std::unexpected(
        ProgramFailure{std::string(fragment_file), log.empty() ? "linking failed" : log});
  }
  return GlProgram(program);
}

}  // namespace render::backend
