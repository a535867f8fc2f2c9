/* A graph file loaded from text, built with C-implemented nodes and run from its entry
 * node; graph queries, debug messages, resources and the inspector. */
#include "capi_check.h"

static const char* kGraph =
    "{\"vastrelVersion\":\"0.6.0\",\"operations\":["
    "{\"NodeAdd\":{\"id\":\"start\",\"type\":\"host/start\",\"position\":[0.0,0.0],"
    "\"inputs\":[],\"outputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"},"
    "{\"id\":\"x\",\"label\":\"x\",\"valueType\":\"f64\"}]}},"
    "{\"NodeAdd\":{\"id\":\"scale\",\"type\":\"host/scale\",\"position\":[1.0,0.0],"
    "\"inputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"},"
    "{\"id\":\"value\",\"label\":\"value\",\"valueType\":\"f64\"},"
    "{\"id\":\"factor\",\"label\":\"factor\",\"valueType\":\"f64\",\"value\":1.5}],"
    "\"outputs\":[{\"id\":\"then\",\"label\":\"then\",\"valueType\":\"flow\"},"
    "{\"id\":\"out\",\"label\":\"out\",\"valueType\":\"f64\"}]}},"
    "{\"NodeAdd\":{\"id\":\"group::sub::sink\",\"type\":\"host/sink\",\"position\":[2.0,0.0],"
    "\"inputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"},"
    "{\"id\":\"value\",\"label\":\"value\",\"valueType\":\"f64\"}],\"outputs\":[]}},"
    "{\"ConnectionAdd\":{\"source\":\"start\",\"sourceHandle\":\"exec\",\"target\":\"scale\","
    "\"targetHandle\":\"exec\"}},"
    "{\"ConnectionAdd\":{\"source\":\"start\",\"sourceHandle\":\"x\",\"target\":\"scale\","
    "\"targetHandle\":\"value\"}},"
    "{\"ConnectionAdd\":{\"source\":\"scale\",\"sourceHandle\":\"then\",\"target\":"
    "\"group::sub::sink\",\"targetHandle\":\"exec\"}},"
    "{\"ConnectionAdd\":{\"source\":\"scale\",\"sourceHandle\":\"out\",\"target\":"
    "\"group::sub::sink\",\"targetHandle\":\"value\"}}]}";

static const VSR_ResourceKey kHostKey = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

/* What the callbacks saw. */
static int user_data_tag = 0;
static int instance_frees = 0;
static int emitter_instance_frees = 0;
static int resource_frees = 0;
static int user_data_frees = 0;
static double sink_value = 0.0;
static int sink_runs = 0;
static int sink_saw_resource = 0;
static int bad_outflow_refused = 0;
static char* scale_node_id = NULL;
static char* sink_node_id = NULL;
static double factor_constant = 0.0;
static uint32_t scale_inputs_len = 0;
static VSR_FfiDataType scale_first_input_type = 0;

static void count_instance_free(void* p) {
  ++instance_frees;
  free(p);
}
static void count_emitter_free(void* p) {
  (void)p;
  ++emitter_instance_frees;
}
static void count_resource_free(void* p) {
  (void)p;
  ++resource_frees;
}
static void count_user_data_free(void* p) {
  (void)p;
  ++user_data_frees;
}

static void start_builder(VSR_BuildContext* ctx) {
  VSR_BuildContext_set_instance_data(ctx, &emitter_instance_frees, count_emitter_free);
}

static void scale_builder(VSR_BuildContext* ctx) {
  CHECK(VSR_BuildContext_get_user_data(ctx) == &user_data_tag);
  CHECK(ctx->node_id != 0);
  scale_node_id = VSR_BuildContext_get_node_id(ctx);
  scale_inputs_len = ctx->inputs_len;
  scale_first_input_type = ctx->input_types[0];
  /* exec (flow), value, factor: the constant sits on the third pin. */
  if (ctx->inputs_len == 3) factor_constant = VSR_DataRef_get_float(ctx->input_constants[2]);
  CHECK(VSR_Registry_get_type_id(&ctx->registry, "f64") == ctx->input_types[1]);
  /* The first instance data goes when the second is set. */
  double* first = malloc(sizeof *first);
  VSR_BuildContext_set_instance_data(ctx, first, count_instance_free);
  CHECK(instance_frees == 1 - 1);
  double* factor = malloc(sizeof *factor);
  *factor = factor_constant;
  VSR_BuildContext_set_instance_data(ctx, factor, count_instance_free);
  CHECK(instance_frees == 1);
}

static void scale_runner(VSR_RunContext* ctx) {
  const double* factor = VSR_RunContext_get_instance_data(ctx);
  CHECK(ctx->inputs_len == 2 && ctx->outputs_len == 1);
  double value = VSR_DataRef_get_float(ctx->inputs[0]);
  CHECK(VSR_DataRef_get_float(ctx->inputs[1]) == *factor);
  ctx->outputs[0] = VSR_Data_from_float(value * *factor);
  if (!VSR_RunContext_continue_flow(ctx, 1)) {
    char* message = take_error_message();
    if (message != NULL && strcmp(message, "invalid outflow index") == 0) ++bad_outflow_refused;
    VSR_String_free(message);
  }
  CHECK(VSR_RunContext_continue_flow(ctx, 0));
  VSR_RunContext_debug_message(ctx, "scaled");
}

static void sink_builder(VSR_BuildContext* ctx) {
  sink_node_id = VSR_BuildContext_get_node_id(ctx);
}

static void sink_runner(VSR_RunContext* ctx) {
  ++sink_runs;
  sink_value = VSR_DataRef_get_float(ctx->inputs[0]);
  VSR_ResourceSet* set = VSR_RunContext_get_resource_set(ctx);
  VSR_ResourceLockGuard guard = VSR_ResourceSet_read(&set, &kHostKey);
  if (guard.kind == VSR_LOCK_GUARD_READ &&
      VSR_ResourceLockGuard_get_user_data(&guard) == &sink_saw_resource) {
    ++sink_saw_resource;
  }
  VSR_ResourceLockGuard_free(guard);
  VSR_ResourceSet_free(set);
  if (sink_value > 100.0) VSR_RunContext_set_error(ctx, "value too large");
}

static VSR_Registry* make_registry(void) {
  VSR_Registry* registry = VSR_Registry_init();
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");

  VSR_NodeType* start = VSR_NodeType_new("host/start");
  VSR_NodeType_add_output(start, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_output(start, f64, "x", "");
  VSR_NodeType_set_builder(start, start_builder);
  VSR_NodeType_set_event_emitter(start);
  VSR_Registry_register_node(&registry, start);

  VSR_NodeType* scale = VSR_NodeType_new("host/scale");
  VSR_NodeType_add_input(scale, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(scale, f64, "value", "");
  VSR_NodeType_add_input(scale, f64, "factor", "");
  VSR_NodeType_add_output(scale, VSR_FFI_DATA_TYPE_FLOW, "then", "");
  VSR_NodeType_add_output(scale, f64, "out", "");
  VSR_NodeType_set_user_data(scale, &user_data_tag, count_user_data_free);
  VSR_NodeType_set_builder(scale, scale_builder);
  VSR_NodeType_set_event_emitter(scale);
  VSR_NodeType_set_runner(scale, scale_runner); /* the last choice wins */
  VSR_Registry_register_node(&registry, scale);

  VSR_NodeType* sink = VSR_NodeType_new("host/sink");
  VSR_NodeType_add_input(sink, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(sink, f64, "value", "");
  VSR_NodeType_set_builder(sink, sink_builder);
  VSR_NodeType_set_runner(sink, sink_runner);
  VSR_Registry_register_node(&registry, sink);
  return registry;
}

static uint64_t find_node(const VSR_Graph* graph, const char* name) {
  uint32_t n = VSR_Graph_nodes_len(graph);
  uint64_t ids[16];
  if (n > 16) return 0;
  VSR_Graph_nodes(graph, ids);
  for (uint32_t i = 0; i < n; ++i) {
    char* got = VSR_Graph_node_name(graph, ids[i]);
    int same = got != NULL && strcmp(got, name) == 0;
    VSR_String_free(got);
    if (same) return ids[i];
  }
  return 0;
}

static void test_load_build_run(void) {
  VSR_Registry* registry = make_registry();
  VSR_Graph* graph = VSR_Graph_init(kGraph, &registry);
  if (graph == NULL) {
    VSR_Error* error = VSR_last_error();
    char* text = VSR_Error_format(error);
    fprintf(stderr, "graph load failed: %s", text ? text : "(no error)\n");
    VSR_String_free(text);
    VSR_Error_free(error);
  }
  CHECK(graph != NULL);
  if (graph == NULL) return;
  /* The host may drop its registry handle: the graph keeps its own count. */
  VSR_Registry_free(registry);

  CHECK(emitter_instance_frees == 1); /* an event emitter keeps no instance data */
  CHECK(instance_frees == 1);
  CHECK_STR(scale_node_id, "scale");
  scale_node_id = NULL;
  CHECK_STR(sink_node_id, "group::sub::sink");
  sink_node_id = NULL;
  CHECK(factor_constant == 1.5);
  CHECK(scale_inputs_len == 3 && scale_first_input_type == VSR_FFI_DATA_TYPE_FLOW);

  /* Queries. */
  CHECK(VSR_Graph_nodes_len(graph) == 3);
  CHECK(VSR_Graph_entry_nodes_len(graph) == 1);
  uint64_t entry = 0;
  VSR_Graph_entry_nodes(graph, &entry);
  uint64_t start = find_node(graph, "start");
  uint64_t scale = find_node(graph, "scale");
  uint64_t sink = find_node(graph, "group::sub::sink");
  CHECK(entry != 0 && entry == start && scale != 0 && sink != 0);
  CHECK_STR(VSR_Graph_node_type(graph, scale), "host/scale");
  CHECK(VSR_Graph_node_exists(graph, scale));
  CHECK(VSR_Graph_node_exists(graph, scale ^ (1ull << 32))); /* lowest generation bit */
  CHECK(!VSR_Graph_node_exists(graph, 0));
  CHECK(!VSR_Graph_node_exists(graph, scale + 100));
  CHECK(VSR_Graph_node_name(graph, scale + 100) == NULL);
  CHECK(VSR_Graph_node_inflows_len(graph, scale) == 1);
  CHECK(VSR_Graph_node_outflows_len(graph, scale) == 1);
  CHECK(VSR_Graph_node_inputs_len(graph, scale) == 2);
  CHECK(VSR_Graph_node_outputs_len(graph, scale) == 1);
  CHECK(VSR_Graph_node_inputs_len(graph, scale + 100) == 0);
  VSR_Registry* graph_registry = VSR_Graph_get_registry(graph);
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&graph_registry, "f64");
  VSR_Registry_free(graph_registry);
  CHECK(f64 != 0 && VSR_Graph_node_input_type(graph, scale, 0) == f64);
  CHECK(VSR_Graph_node_input_type(graph, scale, 2) == 0);
  CHECK(VSR_Graph_node_output_type(graph, scale, 0) == f64);
  VSR_Data constant = VSR_Graph_node_input_const_value(graph, scale, 1);
  CHECK(VSR_DataRef_get_float(VSR_Data_ref(&constant)) == 1.5);
  VSR_Data_free(constant);
  CHECK(VSR_Graph_node_input_const_value(graph, scale, 0).type_table == NULL);
  CHECK(VSR_Graph_node_input_const_value(graph, scale + 100, 0).type_table == NULL);
  CHECK(VSR_last_error() == NULL);

  VSR_Graph_trigger_error(graph, sink, "broken");
  VSR_Error* error = VSR_last_error();
  CHECK_STR(VSR_Error_backtrace(error), "group\nsub\nsink");
  VSR_Error_free(error);
  VSR_Graph_trigger_error(graph, 0, NULL);
  error = VSR_last_error();
  CHECK_STR(VSR_Error_format(error), "Error: \n");
  VSR_Error_free(error);

  /* A host resource next to the engine's own. */
  VSR_GraphState* state = VSR_GraphState_init(graph);
  CHECK(state != NULL);
  VSR_ResourceSet* set = VSR_GraphState_get_resource_set(state);
  VSR_ResourceSet_insert(&set, &kHostKey,
                         VSR_Resource_new(&sink_saw_resource, count_resource_free));
  VSR_ResourceSet_free(set);

  /* Runs. */
  VSR_Data values[1] = {VSR_Data_from_float(4.0)};
  CHECK(VSR_Graph_run(graph, state, entry, 1, values));
  CHECK(values[0].type_table == NULL); /* taken over */
  CHECK(sink_runs == 1 && sink_value == 6.0 && sink_saw_resource == 1);
  CHECK(bad_outflow_refused == 1);

  VSR_DebugMessage* message = VSR_GraphState_debug_messages_next(state);
  CHECK(message != NULL && message->node_id == scale);
  if (message != NULL) CHECK_STR(message->message, "scaled");
  VSR_DebugMessage_free(message);
  CHECK(VSR_GraphState_debug_messages_next(state) == NULL);

  /* A node error does not fail the run; it becomes a debug message of the node. */
  values[0] = VSR_Data_from_float(100.0);
  CHECK(VSR_Graph_run(graph, state, entry, 1, values));
  CHECK(sink_runs == 2 && sink_value == 150.0);
  int saw_error = 0, drained = 0;
  while ((message = VSR_GraphState_debug_messages_next(state)) != NULL) {
    ++drained;
    if (message->node_id == sink && message->message != NULL &&
        strstr(message->message, "value too large") != NULL) {
      saw_error = 1;
    }
    VSR_String_free(message->message);
    VSR_DebugMessage_free(message);
  }
  CHECK(drained == 2 && saw_error);

  /* Refused runs. */
  values[0] = VSR_Data_from_float(1.0);
  CHECK(!VSR_Graph_run(graph, state, 0, 1, values));
  CHECK_LAST_ERROR("invalid entry node id");
  CHECK(values[0].type_table != NULL); /* nothing taken */
  CHECK(!VSR_Graph_run(graph, state, scale, 1, values));
  CHECK_LAST_ERROR("can only start execution with entry nodes");
  VSR_Data two[2] = {VSR_Data_from_float(1.0), {NULL, NULL}};
  CHECK(!VSR_Graph_run(graph, state, entry, 2, two));
  CHECK_LAST_ERROR("null pointer");
  CHECK(!VSR_Graph_run(graph, NULL, entry, 0, NULL));
  CHECK_LAST_ERROR("null pointer");
  /* A state made for another graph has another layout: refused before anything is taken. */
  VSR_Registry* own_registry = VSR_Graph_get_registry(graph);
  VSR_Graph* other = VSR_Graph_init("{\"vastrelVersion\":\"0.6.0\",\"operations\":[]}",
                                    &own_registry);
  VSR_Registry_free(own_registry);
  VSR_GraphState* foreign = VSR_GraphState_init(other);
  CHECK(other != NULL && foreign != NULL);
  values[0] = VSR_Data_from_float(1.0);
  CHECK(!VSR_Graph_run(graph, foreign, entry, 1, values));
  CHECK_LAST_ERROR("graph state was not made for this graph");
  CHECK(values[0].type_table != NULL);
  VSR_GraphState_free(foreign);
  VSR_Graph_free(other);
  VSR_Data_free(values[0]);

  /* The states of a graph share the graph's resource set: host resources go with the
   * last of them. */
  VSR_GraphState_free(state);
  CHECK(instance_frees == 1 && user_data_frees == 0);
  VSR_Graph_free(graph);
  CHECK(resource_frees == 1);
  CHECK(instance_frees == 2);
  CHECK(user_data_frees == 1); /* the last registry count went with the graph */
}

static void test_load_failures(void) {
  VSR_Registry* registry = VSR_Registry_init();
  CHECK(VSR_Graph_init("\xff", &registry) == NULL);
  CHECK_LAST_ERROR("invalid UTF-8");
  CHECK(VSR_Graph_init(NULL, &registry) == NULL);
  CHECK_LAST_ERROR("null pointer");
  CHECK(VSR_Graph_init("{}", NULL) == NULL);
  CHECK_LAST_ERROR("null pointer");
  CHECK(VSR_Graph_init("not json", &registry) == NULL);
  VSR_Error* error = VSR_last_error();
  CHECK(error != NULL);
  VSR_Error_free(error);
  CHECK(VSR_GraphState_init(NULL) == NULL);
  CHECK(VSR_Graph_nodes_len(NULL) == 0 && VSR_Graph_entry_nodes_len(NULL) == 0);
  VSR_Graph_free(NULL);
  VSR_GraphState_free(NULL);
  VSR_DebugMessage_free(NULL);
  VSR_Registry_free(registry);
}

static void test_inspector(void) {
  VSR_Inspector* inspector = VSR_Inspector_load(kGraph);
  CHECK(inspector != NULL);
  if (inspector == NULL) return;
  uint32_t n = VSR_Inspector_nodes_len(inspector);
  CHECK(n == 3);
  uint64_t ids[3] = {0};
  VSR_Inspector_nodes(inspector, ids);
  uint64_t scale = 0;
  for (uint32_t i = 0; i < n && i < 3; ++i) {
    CHECK(VSR_Inspector_node_exists(inspector, ids[i]));
    char* name = VSR_Inspector_node_name(inspector, ids[i]);
    if (name != NULL && strcmp(name, "scale") == 0) scale = ids[i];
    VSR_String_free(name);
  }
  CHECK(scale != 0);
  CHECK(!VSR_Inspector_node_exists(inspector, scale + (2ull << 32)));
  CHECK(!VSR_Inspector_node_exists(inspector, 0));
  CHECK_STR(VSR_Inspector_node_type(inspector, scale), "host/scale");
  CHECK(VSR_Inspector_node_inputs_len(inspector, scale) == 3);
  CHECK(VSR_Inspector_node_outputs_len(inspector, scale) == 2);
  CHECK_STR(VSR_Inspector_node_input_name(inspector, scale, 2), "factor");
  CHECK_STR(VSR_Inspector_node_input_type(inspector, scale, 0), "flow");
  CHECK_STR(VSR_Inspector_node_output_type(inspector, scale, 1), "f64");
  CHECK_STR(VSR_Inspector_node_output_name(inspector, scale, 0), "then");
  CHECK_STR(VSR_Inspector_node_input_const_value(inspector, scale, 2), "1.5");
  CHECK(VSR_Inspector_node_input_const_value(inspector, scale, 1) == NULL);
  CHECK(VSR_Inspector_node_input_name(inspector, scale, 3) == NULL);
  CHECK(VSR_last_error() == NULL);

  VSR_Inspector_trigger_error(inspector, scale, "bad");
  VSR_Error* error = VSR_last_error();
  CHECK_STR(VSR_Error_format(error), "Error: bad\n  scale\n");
  VSR_Error_free(error);
  VSR_Inspector_trigger_error(inspector, scale + 100, "gone");
  error = VSR_last_error();
  CHECK_STR(VSR_Error_backtrace(error), "");
  VSR_Error_free(error);

  /* Saving gives the document back; loading that text gives the same text again. */
  char* saved = VSR_Inspector_save(inspector);
  CHECK(saved != NULL && strstr(saved, "\"vastrelVersion\":\"0.6.0\"") != NULL);
  CHECK(saved != NULL && strstr(saved, "\"group::sub::sink\"") != NULL);
  VSR_Inspector* again = VSR_Inspector_load(saved);
  CHECK_STR(VSR_Inspector_save(again), saved);
  VSR_Inspector_free(again);
  VSR_String_free(saved);
  VSR_Inspector_free(inspector);

  VSR_Inspector* empty = VSR_Inspector_empty();
  CHECK(VSR_Inspector_nodes_len(empty) == 0);
  char* empty_text = VSR_Inspector_save(empty);
  CHECK(empty_text != NULL && strstr(empty_text, "\"vastrelVersion\":\"0.6.0\"") != NULL);
  VSR_String_free(empty_text);
  VSR_Inspector_free(empty);

  CHECK(VSR_Inspector_load(NULL) == NULL);
  CHECK_LAST_ERROR("null pointer");
  CHECK(VSR_Inspector_nodes_len(NULL) == 0);
  VSR_Inspector_free(NULL);
}

/* An opaque host type read from a graph constant through its deserialize callback. */
static int things_disposed = 0;
static int things_seen = 0;
static VSR_OpaqueDataSeed* thing_seed = NULL;
static void dispose_thing(void* object) {
  ++things_disposed;
  free(object);
}
static void* deserialize_thing(const char* json) {
  if (strcmp(json, "{\"size\":3}") != 0) {
    VSR_set_error("unexpected thing");
    return NULL;
  }
  int* object = malloc(sizeof *object);
  *object = 3;
  return object;
}
static void holder_builder(VSR_BuildContext* ctx) {
  const int* object = VSR_DataRef_get_opaque_ptr(ctx->input_constants[0], thing_seed);
  if (object != NULL && *object == 3) ++things_seen;
}
static void holder_runner(VSR_RunContext* ctx) { (void)ctx; }

static void test_opaque_constant(void) {
  things_disposed = 0;
  VSR_Registry* registry = VSR_Registry_init();
  VSR_OpaqueDataType* thing = VSR_OpaqueDataType_new("host_thing");
  VSR_OpaqueDataType_set_dispose(thing, dispose_thing);
  VSR_OpaqueDataType_set_deserialize(thing, deserialize_thing);
  VSR_FfiDataType type = VSR_Registry_register_opaque_type(&registry, thing);
  CHECK(type != 0);
  thing_seed = VSR_Registry_get_data_seed(&registry, type);
  VSR_NodeType* holder = VSR_NodeType_new("host/holder");
  VSR_NodeType_add_input(holder, type, "thing", "");
  VSR_NodeType_set_builder(holder, holder_builder);
  VSR_NodeType_set_runner(holder, holder_runner);
  VSR_Registry_register_node(&registry, holder);

  const char* graph_text =
      "{\"vastrelVersion\":\"0.6.0\",\"operations\":["
      "{\"NodeAdd\":{\"id\":\"h\",\"type\":\"host/holder\",\"position\":[0.0,0.0],"
      "\"inputs\":[{\"id\":\"thing\",\"label\":\"thing\",\"valueType\":\"host_thing\","
      "\"value\":{\"size\":3}}],\"outputs\":[]}}]}";
  VSR_Graph* graph = VSR_Graph_init(graph_text, &registry);
  if (graph == NULL) {
    report_last_error("opaque constant graph");
  }
  CHECK(graph != NULL);
  CHECK(things_seen == 1);
  CHECK(things_disposed == 0);
  VSR_Graph_free(graph);
  CHECK(things_disposed == 1);
  VSR_OpaqueDataSeed_free(thing_seed);
  VSR_Registry_free(registry);
}

/* An opaque value serialised by the engine ("json/encode") through the host's callback. */
static char* shown = NULL;
static int lazy_serializer = 0;
static char* lazy_text = NULL; /* kept by the engine's caller, released by the test */
static void free_json_text(char* text) { free(text); }
static char* serialize_thing(void* object, VSR_StringFreeFn* free_slot) {
  char* out = malloc(32);
  snprintf(out, 32, "{\"size\":%d}", *(int*)object);
  if (!lazy_serializer) {
    *free_slot = free_json_text;
  } else {
    free(lazy_text);
    lazy_text = out;
  }
  return out;
}
static void go_builder(VSR_BuildContext* ctx) { (void)ctx; }
static void show_runner(VSR_RunContext* ctx) {
  VSR_String_free(shown);
  shown = VSR_DataRef_debug_fmt(ctx->inputs[0], false);
}

static void test_opaque_serialize(void) {
  VSR_Registry* registry = VSR_Registry_init();
  VSR_OpaqueDataType* thing = VSR_OpaqueDataType_new("host_thing");
  VSR_OpaqueDataType_set_dispose(thing, dispose_thing);
  VSR_OpaqueDataType_set_deserialize(thing, deserialize_thing);
  VSR_OpaqueDataType_set_serialize(thing, serialize_thing);
  CHECK(VSR_Registry_register_opaque_type(&registry, thing) != 0);
  VSR_FfiDataType json = VSR_Registry_get_type_id(&registry, "json");
  CHECK(json != 0);
  VSR_NodeType* go = VSR_NodeType_new("host/go");
  VSR_NodeType_add_output(go, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_set_builder(go, go_builder);
  VSR_NodeType_set_event_emitter(go);
  VSR_Registry_register_node(&registry, go);
  VSR_NodeType* show = VSR_NodeType_new("host/show");
  VSR_NodeType_add_input(show, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(show, json, "j", "");
  VSR_NodeType_set_runner(show, show_runner);
  VSR_Registry_register_node(&registry, show);

  const char* graph_text =
      "{\"vastrelVersion\":\"0.6.0\",\"operations\":["
      "{\"NodeAdd\":{\"id\":\"go\",\"type\":\"host/go\",\"position\":[0.0,0.0],"
      "\"inputs\":[],\"outputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"}]}},"
      "{\"NodeAdd\":{\"id\":\"enc\",\"type\":\"json/encode\",\"position\":[0.0,0.0],"
      "\"inputs\":[{\"id\":\"data\",\"label\":\"data\",\"valueType\":\"host_thing\","
      "\"value\":{\"size\":3}}],\"outputs\":[{\"id\":\"json\",\"label\":\"json\","
      "\"valueType\":\"json\"}]}},"
      "{\"NodeAdd\":{\"id\":\"show\",\"type\":\"host/show\",\"position\":[0.0,0.0],"
      "\"inputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"},"
      "{\"id\":\"j\",\"label\":\"j\",\"valueType\":\"json\"}],\"outputs\":[]}},"
      "{\"ConnectionAdd\":{\"source\":\"go\",\"sourceHandle\":\"exec\",\"target\":\"show\","
      "\"targetHandle\":\"exec\"}},"
      "{\"ConnectionAdd\":{\"source\":\"enc\",\"sourceHandle\":\"json\",\"target\":\"show\","
      "\"targetHandle\":\"j\"}}]}";
  VSR_Graph* graph = VSR_Graph_init(graph_text, &registry);
  if (graph == NULL) {
    report_last_error("serialize graph");
  }
  CHECK(graph != NULL);
  if (graph != NULL) {
    VSR_GraphState* state = VSR_GraphState_init(graph);
    uint64_t entry = 0;
    VSR_Graph_entry_nodes(graph, &entry);
    CHECK(VSR_Graph_run(graph, state, entry, 0, NULL));
    CHECK(shown != NULL && strstr(shown, "size") != NULL && strstr(shown, "3") != NULL);
    VSR_DebugMessage* none = VSR_GraphState_debug_messages_next(state);
    CHECK(none == NULL);
    VSR_DebugMessage_free(none);

    /* A serializer that leaves the free slot empty fails the node, with this text. */
    lazy_serializer = 1;
    CHECK(VSR_Graph_run(graph, state, entry, 0, NULL));
    VSR_DebugMessage* message = VSR_GraphState_debug_messages_next(state);
    CHECK(message != NULL && message->message != NULL &&
          strstr(message->message, "dispose function is not set") != NULL);
    if (message != NULL) VSR_String_free(message->message);
    VSR_DebugMessage_free(message);
    lazy_serializer = 0;
    free(lazy_text);
    lazy_text = NULL;
    VSR_GraphState_free(state);
    VSR_Graph_free(graph);
  }
  VSR_String_free(shown);
  shown = NULL;
  VSR_Registry_free(registry);
}

int main(void) {
  test_load_build_run();
  test_opaque_serialize();
  test_opaque_constant();
  test_load_failures();
  test_inspector();
  return finish();
}
