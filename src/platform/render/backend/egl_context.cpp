// Headless OpenGL through EGL without a surface (Mesa's surfaceless platform, llvmpipe when no GPU
// is present). Back-end file.

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <fmt/format.h>

#include <cstring>

#include "platform/render/context.hpp"

namespace render {

namespace {

class EglContext final : public GraphicsContext {
 public:
  EglContext(EGLDisplay display, EGLContext context) : display_(display), context_(context) {}
  ~EglContext() override {
    if (eglGetCurrentContext() == context_)
      eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    // The display stays initialised: other contexts of the process may share it.
  }

  std::expected<void, std::string> make_current() override {
    if (eglGetCurrentContext() == context_) return {};
    if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
      return std::unexpected(fmt::format("eglMakeCurrent failed (0x{:x})", eglGetError()));
    return {};
  }

  std::string describe() const override {
    const char* renderer = nullptr;
    if (eglGetCurrentContext() == context_)
      renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return fmt::format("EGL surfaceless ({})", renderer ? renderer : "not current");
  }

 private:
  EGLDisplay display_;
  EGLContext context_;
};

bool has_extension(const char* list, const char* name) {
  if (!list) return false;
  std::size_t n = std::strlen(name);
  for (const char* p = list; (p = std::strstr(p, name)); p += n)
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

}  // namespace

std::expected<std::unique_ptr<GraphicsContext>, std::string> create_headless_context() {
  if (!epoxy_has_egl())
    return std::unexpected(std::string("EGL is not available (no libEGL in the process)"));
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  EGLDisplay display = EGL_NO_DISPLAY;
  if (has_extension(client, "EGL_MESA_platform_surfaceless"))
    display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY)
    return std::unexpected(std::string(
        "EGL has no surfaceless platform (EGL_MESA_platform_surfaceless; Mesa's libegl-mesa0)"));
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor))
    return std::unexpected(fmt::format("eglInitialize failed (0x{:x})", eglGetError()));
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  if (!has_extension(extensions, "EGL_KHR_surfaceless_context"))
    return std::unexpected(std::string("EGL cannot make a context current without a surface"));
  if (!eglBindAPI(EGL_OPENGL_API))
    return std::unexpected(std::string("EGL does not offer desktop OpenGL"));
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (!has_extension(extensions, "EGL_KHR_no_config_context")) {
    const EGLint attributes[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                 EGL_NONE};
    EGLint count = 0;
    if (!eglChooseConfig(display, attributes, &config, 1, &count) || count == 0)
      return std::unexpected(std::string("EGL has no configuration for desktop OpenGL"));
  }
  const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                       3,
                                       EGL_CONTEXT_MINOR_VERSION,
                                       3,
                                       EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                       EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                       EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
  if (context == EGL_NO_CONTEXT)
    return std::unexpected(
        fmt::format("EGL could not create an OpenGL 3.3 core context (0x{:x})", eglGetError()));
  auto result = std::make_unique<EglContext>(display, context);
  if (auto ok = result->make_current(); !ok) return std::unexpected(ok.error());
  return result;
}

}  // namespace render
