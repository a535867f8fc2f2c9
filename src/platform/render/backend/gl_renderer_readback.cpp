// The renderer's read-back: render targets copied into pixel buffers and published to their
// frame channels once the copy is done, and the window read at once. Back-end file.

#include <epoxy/gl.h>

#include <cstring>

#include "platform/render/backend/gl_renderer_impl.hpp"
#include "platform/render/frame_channel.hpp"
#include "platform/render/log.hpp"

namespace render {

Pbo Renderer::Impl::take_pbo(std::size_t size) {
  for (auto it = free_pbos.begin(); it != free_pbos.end(); ++it)
    if (it->size == size) {
      Pbo p = *it;
      free_pbos.erase(it);
      return p;
    }
  Pbo p{0, size};
  if (!free_pbos.empty()) {  // reuse a buffer name of another size
    p.id = free_pbos.back().id;
    free_pbos.pop_back();
  } else {
    glGenBuffers(1, &p.id);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, p.id);
  glBufferData(GL_PIXEL_PACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_READ);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  return p;
}

std::expected<void, std::string> Renderer::request_readback(RenderTargetHandle target,
                                                            ReadbackKind kind, FrameSender sender) {
  Impl& im = *impl_;
  auto* t = im.targets.get(target.index, target.generation);
  if (!t) return std::unexpected(std::string("read-back of a removed render target"));
  std::size_t size = std::size_t(t->width) * t->height * 4;
  if (kind == ReadbackKind::Depth && !t->depth_resolved) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, t->msaa_fbo);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t->fbo);
    const GLint w = GLint(t->width), h = GLint(t->height);
    glBlitFramebuffer(0, 0, w, h, 0, 0, w, h, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    t->depth_resolved = true;
  }
  Pbo pbo = im.take_pbo(size);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, t->fbo);
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, pbo.id);
  if (kind == ReadbackKind::Color)
    glReadPixels(0, 0, GLsizei(t->width), GLsizei(t->height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  else
    glReadPixels(0, 0, GLsizei(t->width), GLsizei(t->height), GL_DEPTH_COMPONENT, GL_FLOAT,
                 nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  im.pending.push_back({pbo.id, fence, t->width, t->height, kind, std::move(sender)});
  return {};
}

void Renderer::Impl::publish(PendingReadback& p) {
  std::size_t row = std::size_t(p.width) * 4;
  std::size_t size = row * p.height;
  glBindBuffer(GL_PIXEL_PACK_BUFFER, p.pbo);
  const auto* src = static_cast<const std::uint8_t*>(
      glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(size), GL_MAP_READ_BIT));
  if (src) {
    auto format = p.kind == ReadbackKind::Color ? PixelFormat::Rgba8 : PixelFormat::Depth32F;
    // OpenGL's rows start at the bottom; frames are top row first.
    p.sender.publish(p.width, p.height, format, [&](Image& image) {
      for (std::uint32_t y = 0; y < p.height; ++y)
        std::memcpy(image.pixels.data() + std::size_t(y) * row,
                    src + std::size_t(p.height - 1 - y) * row, row);
    });
    glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
  } else {
    log_to(kTarget, spdlog::level::err, "failed to map a read-back buffer");
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  glDeleteSync(p.fence);
  p.fence = nullptr;
  free_pbos.push_back({p.pbo, size});
}

std::size_t Renderer::poll_readbacks() {
  Impl& im = *impl_;
  std::size_t done = 0;
  // In request order; a later read-back never overtakes an earlier one of the same target.
  std::size_t i = 0;
  for (; i < im.pending.size(); ++i) {
    GLenum r = glClientWaitSync(im.pending[i].fence, 0, 0);
    if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
    im.publish(im.pending[i]);
    ++done;
  }
  im.pending.erase(im.pending.begin(), im.pending.begin() + std::ptrdiff_t(i));
  return done;
}

std::size_t Renderer::wait_readbacks() {
  Impl& im = *impl_;
  std::size_t done = 0;
  for (auto& p : im.pending) {
    GLenum r;
    do {
      r = glClientWaitSync(p.fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
    } while (r == GL_TIMEOUT_EXPIRED);
    if (r == GL_WAIT_FAILED) log_to(kTarget, spdlog::level::err, "waiting for a read-back failed");
    im.publish(p);
    ++done;
  }
  im.pending.clear();
  return done;
}

void Renderer::finish() { glFinish(); }

std::size_t Renderer::pending_readbacks() const { return impl_->pending.size(); }

std::expected<Image, std::string> Renderer::read_target(RenderTargetHandle target,
                                                        ReadbackKind kind) {
  auto [sender, receiver] = make_frame_channel();
  if (auto ok = request_readback(target, kind, std::move(sender)); !ok)
    return std::unexpected(ok.error());
  wait_readbacks();
  Image out;
  receiver.read([&](const Image& frame) { out = frame; });
  return out;
}

std::expected<Image, std::string> Renderer::read_window(int x, int y, int width, int height) {
  if (auto ok = check_image_size(width, height, "window read"); !ok)
    return std::unexpected(ok.error());
  int total_height = impl_->window_height;
  if (total_height <= 0)
    return std::unexpected(std::string("nothing was drawn into the window yet"));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  Image image{std::uint32_t(width), std::uint32_t(height), PixelFormat::Rgba8, {}};
  std::vector<std::uint8_t> rows(std::size_t(width) * height * 4);
  // The caller's y runs down from the top; OpenGL's up from the bottom of the framebuffer.
  glReadPixels(x, total_height - y - height, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
  image.pixels.resize(rows.size());
  std::size_t row = std::size_t(width) * 4;
  for (int r = 0; r < height; ++r)
    std::memcpy(image.pixels.data() + std::size_t(r) * row,
                rows.data() + std::size_t(height - 1 - r) * row, row);
  return image;
}

}  // namespace render
