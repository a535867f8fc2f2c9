// Errors, engine strings, text arguments, version and logger.
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vastrel_engine;

TEST(EngineErrorTest, EmptySlotReadsNoError) {
  while (VSR_Error* stale = VSR_last_error()) VSR_Error_free(stale);
  const EngineError error = last_engine_error();
  EXPECT_FALSE(error.is_engine());
  EXPECT_EQ(error.display(), "<no error>");
  EXPECT_EQ(error.message(), "<no error>");
}

TEST(EngineErrorTest, EngineFormKeepsMessageAndFrames) {
  // An error with graph frames, made by the engine for a node inside nested scopes.
  const Registry registry = Registry::init();
  binding_test::register_entry(registry, "test/start", {{"exec", "flow"}});
  binding_test::LoadedGraph graph(
      binding_test::graph_json({binding_test::node_json("outer::inner::start", "test/start", {},
                                                        {{"exec", "flow", ""}})}),
      registry);
  ASSERT_NE(graph.graph, nullptr) << graph.load_error;
  std::uint64_t node = 0;
  VSR_Graph_nodes(graph.graph, &node);
  VSR_Graph_trigger_error(graph.graph, node, "motor stalled");
  EngineError error = last_engine_error();
  ASSERT_TRUE(error.is_engine());
  EXPECT_EQ(error.message(), "motor stalled");
  const std::string display = error.display();
  EXPECT_EQ(display.rfind("Error: motor stalled\n", 0), 0u) << display;
  EXPECT_NE(display.find("outer"), std::string::npos) << display;
  EXPECT_NE(display.find("inner"), std::string::npos) << display;

  // Moving keeps one owner; the moved-from value releases nothing (ASan would see it).
  EngineError moved = std::move(error);
  EXPECT_EQ(moved.message(), "motor stalled");
  moved = EngineError::from_message("replaced");
  EXPECT_EQ(moved.display(), "replaced");
}

TEST(EngineErrorTest, SetEngineErrorReachesTheSlot) {
  set_engine_error("missing input");
  EXPECT_EQ(last_engine_error().message(), "missing input");
  std::string with_nul("a\0b", 3);
  set_engine_error(with_nul);
  EXPECT_EQ(last_engine_error().message(),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(EngineStringTest, CopiesLossyAndReleases) {
  EXPECT_EQ(take_engine_string(nullptr), std::nullopt);
  EXPECT_EQ(take_engine_string(VSR_format_version(459010)), "0.7.1.2");

  struct Case {
    std::string bytes, lossy;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;

  EXPECT_TRUE(check_utf8("fine"));
  EXPECT_EQ(check_utf8("ab\xFF").error(), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(check_utf8("\xE2\x82").error(), "incomplete utf-8 byte sequence from index 0");
}

TEST(TextArgumentTest, NulInsideIsRefusedOrReplaced) {
  const auto refused = checked_text(std::string("ab\0c", 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nul byte found in provided data at position: 2");
  EXPECT_EQ(*checked_text("graph"), "graph");
  EXPECT_EQ(engine_text(std::string("x\0y", 3)), "x\xEF\xBF\xBDy");

  char* host = make_host_string("debug text");
  EXPECT_STREQ(host, "debug text");
  free_host_string(host);
  free_host_string(nullptr);
}

TEST(VersionTest, EngineVersionDisplays) {
  EXPECT_EQ(engine_version(), expected_engine_version);
  EXPECT_EQ(EngineVersion{459010}.to_string(), "0.7.1.2");
  EXPECT_EQ(EngineVersion{459008}.to_string(), "0.7.1");
}

TEST(LoggerTest, SecondInstallationIsAnError) {
  ASSERT_TRUE(init_stdout_logger(5));
  const auto again = init_stdout_logger(5);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_engine());
  EXPECT_EQ(again.error().message(),
            "attempted to set a logger after the logging system was already initialized");
}
