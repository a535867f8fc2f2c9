// Windows under a private Xvfb server: the window opens, the ground grid and a UI window are
// drawn, and the framebuffer read back shows them where they belong.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/render/renderer.hpp"
#include "platform/render/ui.hpp"
#include "platform/render/window.hpp"
#include "render_test_support.hpp"
#include "xvfb_server.hpp"

namespace render {
namespace {

using test::pixel;

TEST(WindowWithoutDisplay, OpeningFailsWithAReason) {
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  auto window = open_window({"no display", 320, 240});
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(window);
  EXPECT_NE(window.error().find("cannot open a window"), std::string::npos) << window.error();
  EXPECT_FALSE(open_window({"bad size", 0, 240}));
  EXPECT_FALSE(open_window({"bad size", 9000, 240}));
}

class WindowOnXvfb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<test::XvfbServer>(1280, 1024);
    ASSERT_TRUE(server_->running()) << "no X server for the window tests: " << server_->error();
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override { ASSERT_TRUE(server_ && server_->running()); }
  static std::unique_ptr<test::XvfbServer> server_;
};
std::unique_ptr<test::XvfbServer> WindowOnXvfb::server_;

TEST_F(WindowOnXvfb, GridAndUiWindowAreDrawn) {
  auto factory = window_factory();
  auto host = factory({"Vastrel test", 640, 480});
  ASSERT_TRUE(host) << host.error();
  Window* window = as_window(host->get());
  ASSERT_NE(window, nullptr);
  EXPECT_EQ((*host)->framebuffer_width(), 640);
  EXPECT_EQ((*host)->framebuffer_height(), 480);
  window->set_vsync(false);

  auto renderer = Renderer::create(*window);
  ASSERT_TRUE(renderer) << renderer.error();
  auto ui = UiContext::create(*window);
  ASSERT_TRUE(ui) << ui.error();
  EXPECT_TRUE((*ui)->font_errors().empty());
  EXPECT_NE((*ui)->font(kFontSans, 16), nullptr);
  EXPECT_NE((*ui)->font(kFontMono, 10), nullptr);

  // The debug ground: a black background, a grid with green and red axis lines, and the ground
  // plane on render layer 1, which the window's camera does not see.
  Scene scene;
  scene.clear_color = Color::srgb(0, 0, 0);
  InfiniteGrid grid;
  grid.fade_distance = 10000.0f;
  grid.x_axis_color = Color::srgb(0.7f, 0.1f, 0.1f);
  grid.z_axis_color = Color::srgb(0.1f, 0.7f, 0.1f);
  scene.grids.push_back(grid);
  auto plane = (*renderer)->add_mesh(make_plane(100000, 100000));
  StandardMaterial white;
  white.unlit = true;
  auto material = (*renderer)->add_material(white);
  ASSERT_TRUE(plane && material);
  MeshInstance ground{*plane, *material, Mat4::identity()};
  ground.layers = layer(1);
  scene.meshes.push_back(ground);

  // A camera image shown in a UI window keeps its sRGB colours.
  auto screen = (*renderer)->create_render_target({32, 32});
  ASSERT_TRUE(screen);
  Camera screen_camera;
  screen_camera.target = *screen;
  screen_camera.clear = ClearMode::Custom;
  screen_camera.clear_color = Color::srgb(0.5f, 0.25f, 0.75f);
  auto screen_texture = (*renderer)->render_target_texture(*screen);
  ASSERT_TRUE(screen_texture);

  // Overlays: a plain rectangle and one showing the camera image, in window pixels.
  scene.overlays.push_back({80, 400, 40, 30, Color{0, 1, 1, 1}, {}});
  scene.overlays.push_back({140, 400, 40, 30, Color{1, 1, 1, 1}, *screen_texture});

  Camera camera;
  camera.projection = Orthographic{10.0f, -100, 100};
  camera.transform = Mat4::looking_at({0, 10, 0}, {0, 0, 0}, {0, 0, -1});

  framework::Input input;
  Image shot;
  for (int frame = 0; frame < 3; ++frame) {  // ImGui lays a new window out over two frames
    input.begin_frame();
    ASSERT_TRUE((*host)->poll_events(input));
    (*ui)->begin_frame(input);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(255, 0, 255, 255));
    ImGui::SetNextWindowPos(ImVec2(20, 30));
    ImGui::SetNextWindowSize(ImVec2(200, 120));
    ImGui::Begin("Status");
    ImGui::PushFont((*ui)->font(kFontSans, 16));
    ImGui::Text("hello");
    ImGui::PopFont();
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(500, 40));
    ImGui::Begin("Camera", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::Image(UiContext::texture(**renderer, *screen_texture), ImVec2(64, 64));
    ImGui::End();
    ImGui::PopStyleColor();
    ASSERT_TRUE((*renderer)->render(scene, screen_camera));
    int w = (*host)->framebuffer_width(), h = (*host)->framebuffer_height();
    ASSERT_TRUE((*renderer)->render(scene, camera, w, h));
    (*ui)->end_frame();
    auto image = (*renderer)->read_window(0, 0, w, h);
    ASSERT_TRUE(image) << image.error();
    shot = std::move(*image);
    (*host)->present();
  }
  ASSERT_EQ(shot.width, 640u);
  ASSERT_EQ(shot.height, 480u);
  // 10 m of view height over 480 rows: 48 pixels per metre, origin at (320, 240).
  auto at_metres = [&](float x, float z) {
    return pixel(shot, 320 + int(x * 48), 240 + int(z * 48));
  };
  // The z axis (x = 0) runs down the middle in green, the x axis (z = 0) across in red.
  auto z_axis = at_metres(0, 3.5f);
  EXPECT_GT(z_axis[1], 100);
  EXPECT_LT(z_axis[0], 60);
  auto x_axis = at_metres(3.5f, 0);
  EXPECT_GT(x_axis[0], 100);
  EXPECT_LT(x_axis[1], 60);
  // Between grid lines the black background shows: the layer-1 plane is not drawn.
  test::expect_near_color(at_metres(2.5f, 2.5f), {0, 0, 0, 255}, 2, "between lines");
  // A minor grid line is grey (it is one pixel wide: take the brightest of a few).
  std::array<int, 4> minor{};
  for (int dx = -2; dx <= 2; ++dx) {
    auto p = pixel(shot, 320 + 96 + dx, 240 + 120);
    if (p[0] > minor[0]) minor = p;
  }
  EXPECT_GT(minor[0], 15);
  EXPECT_NEAR(minor[0], minor[2], 3);
  // The UI window's rectangle is magenta inside, and the scene is unchanged outside it.
  test::expect_near_color(pixel(shot, 120, 120), {255, 0, 255, 255}, 0, "UI window");
  test::expect_near_color(pixel(shot, 210, 140), {255, 0, 255, 255}, 0, "UI window corner");
  test::expect_near_color(pixel(shot, 230, 160), {0, 0, 0, 255}, 2, "beside the UI window");

  test::expect_near_color(pixel(shot, 540, 80), test::srgb_bytes(screen_camera.clear_color), 1,
                          "camera image in the UI");
  test::expect_near_color(pixel(shot, 100, 415), {0, 255, 255, 255}, 0, "overlay");
  test::expect_near_color(pixel(shot, 160, 415), test::srgb_bytes(screen_camera.clear_color), 1,
                          "textured overlay");
  test::expect_near_color(pixel(shot, 100, 395), {0, 0, 0, 255}, 2, "above the overlay");

  ui->reset();
  renderer->reset();
}

TEST_F(WindowOnXvfb, UiTakesTheKeyboardWhileATextFieldIsActive) {
  auto window = open_window({"capture", 320, 240});
  ASSERT_TRUE(window) << window.error();
  auto ui = UiContext::create(**window);
  ASSERT_TRUE(ui) << ui.error();
  // A second context on the same process is refused: there is one UI.
  EXPECT_FALSE(UiContext::create(**window));
  framework::Input input;
  auto frame = [&](bool with_field) {
    input.begin_frame();
    (*window)->poll_events(input);
    (*ui)->begin_frame(input);
    bool wants = input.ui_wants_keyboard;
    if (with_field) {
      ImGui::Begin("Form");
      static char buffer[32] = "";
      if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
      ImGui::InputText("name", buffer, sizeof(buffer));
      ImGui::End();
    }
    (*ui)->end_frame();
    (*window)->present();
    return wants;
  };
  EXPECT_FALSE(frame(true));
  frame(true);
  EXPECT_TRUE(frame(true));  // the field took the focus
  EXPECT_FALSE(input.ui_wants_mouse);
  frame(false);
  frame(false);
  EXPECT_FALSE(frame(false));  // gone with the field
}

TEST_F(WindowOnXvfb, FullscreenModesComeBackToTheWindow) {
  auto window = open_window({"modes", 400, 300});
  ASSERT_TRUE(window) << window.error();
  (*window)->set_mode(WindowMode::BorderlessFullscreen);
  framework::Input input;
  for (int i = 0; i < 20 && (*window)->framebuffer_width() != 1280; ++i)
    (*window)->poll_events(input);
  EXPECT_EQ((*window)->mode(), WindowMode::BorderlessFullscreen);
  EXPECT_EQ((*window)->framebuffer_width(), 1280);
  EXPECT_EQ((*window)->framebuffer_height(), 1024);
  (*window)->set_mode(WindowMode::Windowed);
  for (int i = 0; i < 20 && (*window)->framebuffer_width() != 400; ++i)
    (*window)->poll_events(input);
  EXPECT_EQ((*window)->mode(), WindowMode::Windowed);
  EXPECT_EQ((*window)->framebuffer_width(), 400);
  EXPECT_EQ((*window)->framebuffer_height(), 300);
}

}  // namespace
}  // namespace render
