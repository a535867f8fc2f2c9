#pragma once
// Compiling and linking GLSL programs, with uniform locations looked up once per name.
// Back-end file: includes OpenGL.

#include <epoxy/gl.h>

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>

namespace render::backend {

struct ProgramFailure {
  std::string file;  // which shader file failed
  std::string log;   // the driver's log
};

class GlProgram {
 public:
  GlProgram() = default;
  explicit GlProgram(GLuint id) : id_(id) {}
  GlProgram(GlProgram&& o) noexcept : id_(o.id_), locations_(std::move(o.locations_)) { o.id_ = 0; }
  GlProgram& operator=(GlProgram&& o) noexcept;
  ~GlProgram();

  GLuint id() const { return id_; }
  GLint loc(const char* name);

 private:
  GLuint id_ = 0;
  std::unordered_map<std::string, GLint> locations_;
};

// Links a program from vertex and fragment source; `vertex_file` and `fragment_file` name the
// sources in the failure.
std::expected<GlProgram, ProgramFailure> link_program(std::string_view vertex_source,
                                                      std::string_view vertex_file,
                                                      std::string_view fragment_source,
                                                      std::string_view fragment_file);

}  // namespace render::backend
