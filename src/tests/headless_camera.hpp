#pragma once
// A headless renderer (EGL, llvmpipe without a GPU) on the project's assets folder, shared by
// the tests of one suite, and a world for each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "framework/world.hpp"
#include "platform/render/context.hpp"
#include "platform/render/renderer.hpp"

namespace test {

class HeadlessCamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto context = render::create_headless_context();
    ASSERT_TRUE(context) << "no headless OpenGL context: " << context.error();
    context_ = std::move(*context);
    const auto assets = std::filesystem::path(VSR_TEST_DIR) / ".." / ".." / "assets";
    auto renderer = render::Renderer::create(*context_, {assets});
    ASSERT_TRUE(renderer) << renderer.error();
    renderer_ = std::move(*renderer);
  }
  static void TearDownTestSuite() {
    renderer_.reset();
    context_.reset();
  }
  void SetUp() override { ASSERT_TRUE(renderer_) << "renderer was not created"; }

  static inline std::unique_ptr<render::GraphicsContext> context_;
  static inline std::unique_ptr<render::Renderer> renderer_;
  framework::World world_;
};

}  // namespace test
