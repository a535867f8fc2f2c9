/* How the engine treats what a C runner and builder leave behind: unset outputs, errors,
 * flow choices and instance data of failed builds. */
#include "capi_check.h"
#include "capi_graph_text.h"

static int mode = 0;
static int ran_a = 0, ran_b = 0;
static int build_frees = 0;

static void fill_runner(VSR_RunContext* ctx) {
  switch (mode) {
    case 0:
      break;
    case 1:
      ctx->outputs[0] = VSR_Data_from_float(1.0);
      break;
    case 2:
      ctx->outputs[0] = VSR_Data_from_string("released");
      ctx->outputs[1] = VSR_Data_from_string("also released");
      VSR_RunContext_set_error(ctx, "custom failure");
      break;
    default:
      ctx->outputs[0] = VSR_Data_from_float(1.0);
      ctx->outputs[1] = VSR_Data_from_float(2.0);
      CHECK(VSR_RunContext_continue_flow(ctx, 0));
      CHECK(VSR_RunContext_continue_flow(ctx, 1));
      break;
  }
}
static void mark_a(VSR_RunContext* ctx) {
  (void)ctx;
  ++ran_a;
}
static void mark_b(VSR_RunContext* ctx) {
  (void)ctx;
  ++ran_b;
}
static void count_build_free(void* p) {
  (void)p;
  ++build_frees;
}
static void failing_builder(VSR_BuildContext* ctx) {
  VSR_BuildContext_set_instance_data(ctx, NULL, count_build_free);
  VSR_BuildContext_set_error(ctx, "builder refused");
}

static void register_runner(VSR_Registry** registry, const char* id, int inflow, int outflows,
                            int outputs, VSR_RunnerFn runner) {
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(registry, "f64");
  VSR_NodeType* node = VSR_NodeType_new(id);
  if (inflow) VSR_NodeType_add_input(node, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  for (int i = 0; i < outflows; ++i) {
    VSR_NodeType_add_output(node, VSR_FFI_DATA_TYPE_FLOW, i == 0 ? "a" : "b", "");
  }
  for (int i = 0; i < outputs; ++i) VSR_NodeType_add_output(node, f64, i == 0 ? "o1" : "o2", "");
  if (runner != NULL) {
    VSR_NodeType_set_runner(node, runner);
  } else {
    VSR_NodeType_set_event_emitter(node);
  }
  VSR_Registry_register_node(registry, node);
}

static const char* kGraph =
    "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" NODE("go", "host/go", "", FLOW("exec")) ","
    NODE("fill", "host/fill", FLOW("exec"), FLOW("a") "," FLOW("b") "," F64("o1") "," F64("o2")) ","
    NODE("ma", "host/mark_a", FLOW("exec"), "") "," NODE("mb", "host/mark_b", FLOW("exec"), "") ","
    EDGE("go", "exec", "fill", "exec") "," EDGE("fill", "a", "ma", "exec") ","
    EDGE("fill", "b", "mb", "exec") "]}";

/* Runs once and gives the first debug message's text (owned), draining the rest. */
static char* run_once(VSR_Graph* graph, VSR_GraphState* state, uint64_t entry) {
  CHECK(VSR_Graph_run(graph, state, entry, 0, NULL));
  char* first = NULL;
  VSR_DebugMessage* message;
  while ((message = VSR_GraphState_debug_messages_next(state)) != NULL) {
    if (first == NULL) {
      first = message->message;
    } else {
      VSR_String_free(message->message);
    }
    VSR_DebugMessage_free(message);
  }
  return first;
}

static int contains(char* owned, const char* part) {
  int found = owned != NULL && strstr(owned, part) != NULL;
  if (!found) fprintf(stderr, "message: %s\n", owned ? owned : "(none)");
  VSR_String_free(owned);
  return found;
}

int main(void) {
  VSR_Registry* registry = VSR_Registry_init();
  register_runner(&registry, "host/go", 0, 1, 0, NULL);
  register_runner(&registry, "host/fill", 1, 2, 2, fill_runner);
  register_runner(&registry, "host/mark_a", 1, 0, 0, mark_a);
  register_runner(&registry, "host/mark_b", 1, 0, 0, mark_b);

  VSR_Graph* graph = VSR_Graph_init(kGraph, &registry);
  CHECK(graph != NULL);
  if (graph != NULL) {
    VSR_GraphState* state = VSR_GraphState_init(graph);
    uint64_t entry = 0;
    VSR_Graph_entry_nodes(graph, &entry);

    mode = 0;
    CHECK(contains(run_once(graph, state, entry), "output 0 is not set"));
    mode = 1;
    CHECK(contains(run_once(graph, state, entry), "output 1 is not set"));
    mode = 2;
    CHECK(contains(run_once(graph, state, entry), "custom failure"));
    CHECK(ran_a == 0 && ran_b == 0);
    mode = 3;
    char* none = run_once(graph, state, entry);
    CHECK(none == NULL);
    VSR_String_free(none);
    CHECK(ran_a == 0 && ran_b == 1); /* the last continuation wins */

    VSR_GraphState_free(state);
    VSR_Graph_free(graph);
  }

  /* A node type without runner, and a builder that fails after setting instance data. */
  VSR_NodeType* lost = VSR_NodeType_new("host/lost");
  VSR_NodeType_add_input(lost, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_Registry_register_node(&registry, lost);
  VSR_NodeType* refusing = VSR_NodeType_new("host/refusing");
  VSR_NodeType_add_input(refusing, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_set_builder(refusing, failing_builder);
  VSR_NodeType_set_runner(refusing, mark_a);
  VSR_Registry_register_node(&registry, refusing);

  const char* lost_graph = "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" NODE(
      "go", "host/go", "", FLOW("exec")) "," NODE("l", "host/lost", FLOW("exec"),
                                                  "") "," EDGE("go", "exec", "l", "exec") "]}";
  VSR_Graph* g = VSR_Graph_init(lost_graph, &registry);
  if (g == NULL) {
    CHECK(contains(take_error_message(), "ffi node runner is not defined"));
  } else {
    VSR_GraphState* state = VSR_GraphState_init(g);
    uint64_t entry = 0;
    VSR_Graph_entry_nodes(g, &entry);
    CHECK(contains(run_once(g, state, entry), "ffi node runner is not defined"));
    VSR_GraphState_free(state);
    VSR_Graph_free(g);
  }

  const char* refusing_graph = "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" NODE(
      "go", "host/go", "", FLOW("exec")) "," NODE("r", "host/refusing", FLOW("exec"),
                                                  "") "," EDGE("go", "exec", "r", "exec") "]}";
  g = VSR_Graph_init(refusing_graph, &registry);
  CHECK(build_frees == 1);
  if (g == NULL) {
    CHECK(contains(take_error_message(), "builder refused"));
  } else {
    VSR_GraphState* state = VSR_GraphState_init(g);
    uint64_t entry = 0;
    VSR_Graph_entry_nodes(g, &entry);
    CHECK(contains(run_once(g, state, entry), "builder refused"));
    VSR_GraphState_free(state);
    VSR_Graph_free(g);
  }
  CHECK(ran_a == 0);

  VSR_Registry_free(registry);
  return finish();
}
