#pragma once
// The forward renderer. It draws Scenes through Cameras into the current window or into
// off-screen render targets, and reads targets back asynchronously. It needs a current OpenGL 3.3
// core context (a window's, or a headless one from context.hpp) on the calling thread, and every
// call must come from that thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/render/context.hpp"
#include "platform/render/frame_channel.hpp"
#include "platform/render/image.hpp"
#include "platform/render/mesh.hpp"
#include "platform/render/scene.hpp"

namespace render {

struct RendererConfig {
  // Custom materials' shader files are read below this folder.
  std::filesystem::path asset_root = "assets";
  // A multisampled view on the software rasteriser first finds the opaque meshes that others
  // hide at every sample and leaves them out; off, every mesh is drawn (the frame is the same).
  bool leave_out_hidden = true;
};

// A shader that failed to load, compile or link: the file, the driver's log, and the plain
// material that was registered in its place so that drawing goes on.
struct ShaderError {
  std::string file;
  std::string log;
  MaterialHandle fallback;
  std::string message() const;
};

struct RenderTargetDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Samples per pixel, resolved after each render: smooth edges for pictures; 1 for data images
  // (encoded depth) whose pixels must not be averaged.
  std::uint32_t samples = 1;
};

// What a read-back copies: the colour image (RGBA8, sRGB) or the depth buffer (32-bit floats).
enum class ReadbackKind { Color, Depth };

struct RendererInfo {
  std::string vendor, renderer, version;
};

struct FrameStats {
  std::uint32_t draw_calls = 0;
  std::uint32_t triangles = 0;
  std::uint32_t left_out = 0;  // opaque meshes left out as hidden at every sample
};

class Renderer {
 public:
  // Makes `context` current and sets up on it; fails without OpenGL 3.3 core. The renderer must
  // be destroyed while that context is still alive and current.
  static std::expected<std::unique_ptr<Renderer>, std::string> create(GraphicsContext& context,
                                                                      RendererConfig config = {});
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  RendererInfo info() const;

  std::expected<MeshHandle, std::string> add_mesh(const MeshData& mesh);
  void remove_mesh(MeshHandle handle);
  // How many meshes are on the GPU now.
  std::size_t mesh_count() const;
  std::expected<TextureHandle, std::string> add_texture(const Image& image,
                                                        TextureSettings settings = {});
  void remove_texture(TextureHandle handle);
  // A custom material whose shader fails gives a ShaderError holding the plain fallback.
  std::expected<MaterialHandle, ShaderError> add_material(const Material& material);
  std::expected<void, ShaderError> update_material(MaterialHandle handle, const Material& material);
  void remove_material(MaterialHandle handle);

  // An off-screen target with an RGBA8 colour texture and a 32-bit float depth texture.
  std::expected<RenderTargetHandle, std::string> create_render_target(RenderTargetDesc desc);
  void remove_render_target(RenderTargetHandle handle);
  std::expected<RenderTargetDesc, std::string> render_target_size(RenderTargetHandle h) const;
  // The target's colour texture as a texture handle (to show it in the UI or on a mesh).
  std::expected<TextureHandle, std::string> render_target_texture(RenderTargetHandle h);

  // Draws `scene` as seen by `camera`. Window cameras draw into the default framebuffer of size
  // `window_width` x `window_height`; off-screen cameras use their target's size. Inactive
  // cameras draw nothing.
  std::expected<void, std::string> render(const Scene& scene, const Camera& camera,
                                          int window_width = 0, int window_height = 0);

  // Starts copying the target into a pixel buffer; the frame reaches `sender` (rows top first)
  // from poll_readbacks or wait_readbacks once the GPU has finished.
  std::expected<void, std::string> request_readback(RenderTargetHandle target, ReadbackKind kind,
                                                    FrameSender sender);
  // Publishes every finished read-back without waiting; returns how many were published.
  std::size_t poll_readbacks();
  // Waits for and publishes every pending read-back.
  std::size_t wait_readbacks();
  std::size_t pending_readbacks() const;
  // Synchronous read of a target (a read-back that is waited for at once).
  std::expected<Image, std::string> read_target(RenderTargetHandle target, ReadbackKind kind);
  // Reads a rectangle of the window's framebuffer (origin at the top left), RGBA8.
  std::expected<Image, std::string> read_window(int x, int y, int width, int height);

  // Waits until the GPU has finished everything submitted so far (timing, tests).
  void finish();

  const FrameStats& last_stats() const;
  // OpenGL texture name for UI image widgets; 0 when the handle names nothing.
  std::uint32_t native_texture(TextureHandle handle) const;

  struct Impl;

 private:
  explicit Renderer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Logs once per process that nothing can be rendered, and why.
void report_rendering_unavailable(const std::string& reason);

}  // namespace render
