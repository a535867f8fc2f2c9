/* A plug-in library for the plug-in registry tests, built once per behaviour: "good"
 * registers one node type, "failing" refuses with an error, "silent" refuses without one,
 * "half" registers a node type and then refuses, "no_entry" lacks VSRPlugin_load. Every
 * build counts the calls of its entry. */
#include <stdbool.h>
#include <stddef.h>

#include "vastrel_engine.h"

#define TEST_PLUGIN_EXPORT __attribute__((visibility("default")))

static int calls = 0;

TEST_PLUGIN_EXPORT int test_plugin_calls(void) { return calls; }

#if defined(TEST_PLUGIN_NO_ENTRY)
TEST_PLUGIN_EXPORT bool VSRPlugin_unload(VSR_Registry* const* registry) {
  (void)registry;
  return true;
}
#else
TEST_PLUGIN_EXPORT bool VSRPlugin_load(VSR_Registry* const* registry) {
  ++calls;
#if defined(TEST_PLUGIN_FAILING)
  (void)registry;
  VSR_set_error("plugin refused: no licence");
  return false;
#elif defined(TEST_PLUGIN_SILENT)
  (void)registry;
  return false;
#elif defined(TEST_PLUGIN_HALF)
  VSR_NodeType* node = VSR_NodeType_new("test_plugin/half");
  VSR_NodeType_set_event_emitter(node);
  VSR_Registry_register_node(registry, node);
  VSR_set_error("gave up half-way");
  return false;
#else
  VSR_Error_free(VSR_last_error());
  VSR_NodeType* node = VSR_NodeType_new("test_plugin/answer");
  VSR_NodeType_set_label(node, "Answer");
  VSR_NodeType_add_output(node, VSR_Registry_get_type_id(registry, "f64"), "value", "The answer.");
  VSR_NodeType_set_event_emitter(node);
  VSR_Registry_register_node(registry, node);
  /* A refused registration leaves its error in the slot: return right after it. */
  VSR_Error* error = VSR_last_error();
  if (error != NULL) {
    char* message = VSR_Error_message(error);
    VSR_set_error(message);
    VSR_String_free(message);
    VSR_Error_free(error);
    return false;
  }
  return true;
#endif
}
#endif
