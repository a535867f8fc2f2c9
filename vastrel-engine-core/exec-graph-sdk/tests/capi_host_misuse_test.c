/* What a careless host can do through the header without stopping or hanging the engine:
 * flows wired into event emitters, resource guards held around debug messages, callbacks
 * that call back into the registry, and struct fields of types a struct cannot hold. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "capi_check.h"
#include "capi_graph_text.h"

static VSR_Registry* registry = NULL;

static void no_run(VSR_RunContext* ctx) { (void)ctx; }

/* A node type with the given flow pins; runner NULL makes it an event emitter. */
static void register_flow_node(const char* id, int inflow, int outflow, VSR_RunnerFn runner,
                               VSR_BuilderFn builder) {
  VSR_NodeType* node = VSR_NodeType_new(id);
  if (inflow) VSR_NodeType_add_input(node, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  if (outflow) VSR_NodeType_add_output(node, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  if (builder != NULL) VSR_NodeType_set_builder(node, builder);
  if (runner != NULL) {
    VSR_NodeType_set_runner(node, runner);
  } else {
    VSR_NodeType_set_event_emitter(node);
  }
  VSR_Registry_register_node(&registry, node);
}

static uint64_t first_entry(VSR_Graph* graph) {
  uint64_t entry = 0;
  if (VSR_Graph_entry_nodes_len(graph) == 1) VSR_Graph_entry_nodes(graph, &entry);
  return entry;
}

/* ---- event emitters with a flow input ---- */

static void test_flow_into_event_emitter(void) {
  register_flow_node("host/go", 0, 1, NULL, NULL);
  register_flow_node("host/emit_in", 1, 1, NULL, NULL);

  /* Declaring the input is fine as long as nothing flows into it. */
  VSR_Graph* alone =
      VSR_Graph_init(GRAPH(NODE("e", "host/emit_in", FLOW("exec"), FLOW("exec"))), &registry);
  CHECK(alone != NULL);
  VSR_Graph_free(alone);

  /* Wired, the graph is refused where it is built, naming the node. */
  const char* wired = GRAPH(NODE("go", "host/go", "", FLOW("exec")) "," NODE(
      "late::e", "host/emit_in", FLOW("exec"), FLOW("exec")) "," EDGE("go", "exec", "late::e",
                                                                      "exec"));
  CHECK(VSR_Graph_init(wired, &registry) == NULL);
  VSR_Error* error = VSR_last_error();
  CHECK(error != NULL);
  CHECK_STR(VSR_Error_format(error),
            "Error: entry node cannot have an incoming flow\n  late\n  e\n");
  VSR_Error_free(error);
}

/* ---- resource guards around debug messages ---- */

static VSR_ResourceKey current_key;
static int guard_kind = VSR_LOCK_GUARD_READ;
static int guard_taken = 0;

static void guarded_logger(VSR_RunContext* ctx) {
  VSR_ResourceSet* set = VSR_RunContext_get_resource_set(ctx);
  VSR_ResourceLockGuard guard = guard_kind == VSR_LOCK_GUARD_READ
                                    ? VSR_ResourceSet_read(&set, &current_key)
                                    : VSR_ResourceSet_write(&set, &current_key);
  if (guard.kind == guard_kind) ++guard_taken;
  VSR_RunContext_debug_message(ctx, "held");
  VSR_ResourceLockGuard_free(guard);
  VSR_ResourceSet_free(set);
}

static int drain_held_messages(VSR_GraphState* state) {
  int held = 0;
  VSR_DebugMessage* message;
  while ((message = VSR_GraphState_debug_messages_next(state)) != NULL) {
    if (message->message != NULL && strcmp(message->message, "held") == 0) ++held;
    VSR_String_free(message->message);
    VSR_DebugMessage_free(message);
  }
  return held;
}

/* The all-zero key and 255 more keys, enough to fall in every lock shard of the set. */
static void test_guards_around_debug_messages(void) {
  register_flow_node("host/guarded_logger", 1, 0, guarded_logger, NULL);
  VSR_Graph* graph = VSR_Graph_init(
      GRAPH(NODE("go", "host/go", "", FLOW("exec")) "," NODE(
          "log", "host/guarded_logger", FLOW("exec"), "") "," EDGE("go", "exec", "log", "exec")),
      &registry);
  CHECK(graph != NULL);
  if (graph == NULL) return;
  VSR_GraphState* state = VSR_GraphState_init(graph);
  VSR_ResourceSet* set = VSR_GraphState_get_resource_set(state);
  uint64_t entry = first_entry(graph);
  int runs = 0, held = 0, host_held = 0;
  for (int n = 0; n < 256; ++n) {
    memset(&current_key, 0, sizeof current_key);
    current_key.bytes[0] = (uint8_t)n;
    current_key.bytes[15] = (uint8_t)(n * 37);
    if (n == 0) current_key.bytes[15] = 0;
    VSR_ResourceSet_insert(&set, &current_key, VSR_Resource_new(NULL, NULL));
    for (guard_kind = VSR_LOCK_GUARD_READ; guard_kind <= VSR_LOCK_GUARD_WRITE; ++guard_kind) {
      /* In the runner. */
      if (VSR_Graph_run(graph, state, entry, 0, NULL)) ++runs;
      /* In the host, around the drain. */
      VSR_ResourceLockGuard guard = guard_kind == VSR_LOCK_GUARD_READ
                                        ? VSR_ResourceSet_read(&set, &current_key)
                                        : VSR_ResourceSet_write(&set, &current_key);
      if (guard.kind == guard_kind) ++host_held;
      held += drain_held_messages(state);
      VSR_ResourceLockGuard_free(guard);
    }
    VSR_ResourceSet_remove(&set, &current_key);
  }
  CHECK(runs == 512);
  CHECK(guard_taken == 512);
  CHECK(host_held == 512);
  CHECK(held == 512);
  VSR_ResourceSet_free(set);
  VSR_GraphState_free(state);
  VSR_Graph_free(graph);
}

/* ---- callbacks that call back into the registry ---- */

static int dup_frees = 0;
static uint32_t allocated_in_free = 0;
static void free_calling_registry(void* data) {
  (void)data;
  ++dup_frees;
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  allocated_in_free = f64 != 0 ? VSR_Registry_allocate_type_id(&registry, "freed_late") : 0;
}

static void test_refused_registration_frees_outside_the_lock(void) {
  VSR_NodeType* first = VSR_NodeType_new("host/dup");
  VSR_NodeType_set_runner(first, no_run);
  VSR_Registry_register_node(&registry, first);
  CHECK(VSR_last_error() == NULL);

  VSR_NodeType* second = VSR_NodeType_new("host/dup");
  VSR_NodeType_set_runner(second, no_run);
  VSR_NodeType_set_user_data(second, NULL, free_calling_registry);
  VSR_Registry_register_node(&registry, second);
  CHECK(dup_frees == 1);
  CHECK(allocated_in_free != 0);
  CHECK_LAST_ERROR("node with name `host/dup` already registered");
}

static const char* kReadInProgress = "registry cannot be changed while this thread reads it";
static int refusals = 0;  /* writes refused at once, with the expected message */
static int callbacks = 0; /* callbacks that tried */

static void try_to_register(VSR_Registry* const* target) {
  ++callbacks;
  if (VSR_Registry_allocate_type_id(target, "from_callback") == 0) {
    char* message = take_error_message();
    if (message != NULL && strcmp(message, kReadInProgress) == 0) ++refusals;
    VSR_String_free(message);
  }
  /* A refused node type is freed, not kept. */
  VSR_NodeType* node = VSR_NodeType_new("host/from_callback");
  VSR_Registry_register_node(target, node);
  char* message = take_error_message();
  if (message != NULL && strcmp(message, kReadInProgress) == 0) ++refusals;
  VSR_String_free(message);
  /* Reads still work. */
  if (VSR_Registry_get_type_id(target, "f64") == 0) --refusals;
}

static void registering_builder(VSR_BuildContext* ctx) { try_to_register(&ctx->registry); }
static void registering_free(void* data) {
  (void)data;
  try_to_register(&registry);
}
static void emitter_builder(VSR_BuildContext* ctx) {
  VSR_BuildContext_set_instance_data(ctx, NULL, registering_free);
}
static void dispose_blob(void* object) { free(object); }
static void* registering_deserialize(const char* json) {
  (void)json;
  try_to_register(&registry);
  return malloc(1);
}

static void test_callbacks_cannot_register_during_a_build(void) {
  register_flow_node("host/registering", 1, 0, no_run, registering_builder);
  register_flow_node("host/emitting", 0, 1, NULL, emitter_builder);
  VSR_OpaqueDataType* blob = VSR_OpaqueDataType_new("host_blob");
  VSR_OpaqueDataType_set_dispose(blob, dispose_blob);
  VSR_OpaqueDataType_set_deserialize(blob, registering_deserialize);
  VSR_FfiDataType blob_type = VSR_Registry_register_opaque_type(&registry, blob);
  CHECK(blob_type != 0);
  VSR_NodeType* holder = VSR_NodeType_new("host/blob_holder");
  VSR_NodeType_add_input(holder, blob_type, "blob", "");
  VSR_NodeType_set_runner(holder, no_run);
  VSR_Registry_register_node(&registry, holder);

  const char* text = GRAPH(NODE("em", "host/emitting", "", FLOW("exec")) "," NODE(
      "reg", "host/registering", FLOW("exec"),
      "") "," EDGE("em", "exec", "reg",
                   "exec") ","
                           "{\"NodeAdd\":{\"id\":\"h\",\"type\":\"host/"
                           "blob_holder\",\"position\":[0.0,0.0],"
                           "\"inputs\":[{\"id\":\"blob\",\"label\":\"blob\",\"valueType\":\"host_"
                           "blob\","
                           "\"value\":{}}],\"outputs\":[]}}");
  VSR_Graph* graph = VSR_Graph_init(text, &registry);
  if (graph == NULL) {
    report_last_error("graph");
  }
  CHECK(graph != NULL);
  CHECK(callbacks == 3); /* builder, emitter instance free, deserialize */
  CHECK(refusals == 6);
  VSR_Graph_free(graph);

  /* Outside a build the same registrations go through: nothing was poisoned. */
  CHECK(VSR_Registry_get_type_id(&registry, "from_callback") == 0);
  CHECK(VSR_Registry_allocate_type_id(&registry, "from_callback") != 0);
  VSR_NodeType* later = VSR_NodeType_new("host/from_callback");
  VSR_Registry_register_node(&registry, later);
  CHECK(VSR_last_error() == NULL);
}

/* ---- struct fields ---- */

static void test_struct_fields_must_hold_values(void) {
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  uint32_t own = VSR_Registry_allocate_type_id(&registry, "selfish");
  CHECK(own != 0);
  struct {
    const char* name;
    VSR_FfiDataType field;
    const char* error;
  } cases[] = {
      {"with_flow", VSR_FFI_DATA_TYPE_FLOW, "struct field `bad` cannot be a flow"},
      {"with_wildcard", 0x800000000ull, "struct field `bad` cannot be a wildcard"},
      {"with_option_wildcard", 0x900000001ull, "struct field `bad` cannot be a wildcard"},
      {"with_unknown", 99999, "struct field `bad` has the unknown data type id 99999"},
      {"selfish", own, "struct field `bad` cannot hold its own structure"},
      {"selfish", ((VSR_FfiDataType)2 << 32) + own,
       "struct field `bad` cannot hold its own structure"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    VSR_StructDataType* type = VSR_StructDataType_new(cases[i].name);
    if (strcmp(cases[i].name, "selfish") == 0) VSR_StructDataType_set_type_id(type, own);
    VSR_StructDataType_add_field(type, "fine", f64);
    VSR_StructDataType_add_field(type, "bad", cases[i].field);
    CHECK(VSR_Registry_register_struct_type(&registry, type) == 0);
    CHECK_LAST_ERROR(cases[i].error);
  }
  /* Nothing was registered: no names, no make or break nodes, and the registry still
   * describes itself. */
  CHECK(VSR_Registry_get_type_id(&registry, "with_flow") == 0);
  CHECK(VSR_Registry_get_type_id(&registry, "with_unknown") == 0);
  VSR_RegistryInfo* info = VSR_RegistryInfo_init(&registry, "host");
  CHECK(info != NULL);
  VSR_RegistryInfo_free(info);
  CHECK(VSR_Graph_init(GRAPH(NODE("m", "struct/with_flow/make", "", "")), &registry) == NULL);
  VSR_String_free(take_error_message());

  /* The reserved name can still be registered properly, with fields of known types. */
  VSR_StructDataType* fixed = VSR_StructDataType_new("selfish");
  VSR_StructDataType_set_type_id(fixed, own);
  VSR_StructDataType_add_field(fixed, "x", f64);
  VSR_StructDataType_add_field(fixed, "maybe", ((VSR_FfiDataType)1 << 32) + f64);
  CHECK(VSR_Registry_register_struct_type(&registry, fixed) == own);
  info = VSR_RegistryInfo_init(&registry, "host");
  CHECK(info != NULL);
  VSR_RegistryInfo_free(info);
}

/* Text appended to a growing buffer. */
typedef struct {
  char* text;
  size_t len;
  size_t cap;
} Text;

static void text_add(Text* t, const char* piece) {
  size_t n = strlen(piece);
  if (t->len + n + 1 > t->cap) {
    t->cap = (t->len + n + 1) * 2;
    t->text = realloc(t->text, t->cap);
  }
  memcpy(t->text + t->len, piece, n + 1);
  t->len += n;
}

/* A small graph whose one macro instance hands a 1 MiB constant to 300 inner pins: refused by
 * the expansion size budget before anything is copied, not after gigabytes. */
static void test_macro_expansion_size_budget(void) {
  Text macro = {NULL, 0, 0};
#define STRING_PIN(id) "{\"id\":\"" id "\",\"label\":\"" id "\",\"valueType\":\"string\"}"
  text_add(&macro,
           "{\"vastrelVersion\":\"0.6.0\",\"metadata\":{\"type\":\"host/fan\",\"category\":"
           "\"Graph/Macro\",\"label\":\"Fan\",\"helpText\":\"\"},\"operations\":[");
  text_add(&macro, NODE("entry", "macro/entry", "", FLOW("exec") "," STRING_PIN("x")) ",");
  text_add(&macro, NODE("exit", "macro/exit", FLOW("then"), ""));
  char piece[512];
  for (int i = 0; i < 300; ++i) {
    snprintf(piece, sizeof piece,
             ",{\"NodeAdd\":{\"id\":\"lit%d\",\"type\":\"literal/any\",\"position\":[0.0,0.0],"
             "\"inputs\":[{\"id\":\"Value\",\"label\":\"Value\",\"valueType\":\"string\"}],"
             "\"outputs\":[{\"id\":\"Result\",\"label\":\"Result\",\"valueType\":\"string\"}]}}"
             "," EDGE("entry", "x", "lit%d", "Value"),
             i, i);
    text_add(&macro, piece);
  }
  text_add(&macro, "]}");
  bool registered = VSR_Registry_register_macro(&registry, macro.text);
  if (!registered) report_last_error("macro registration");
  CHECK(registered);
  free(macro.text);

  Text graph = {NULL, 0, 0};
  text_add(&graph,
           "{\"vastrelVersion\":\"0.6.0\",\"operations\":["
           "{\"NodeAdd\":{\"id\":\"m\",\"type\":\"host/fan\",\"position\":[0.0,0.0],"
           "\"inputs\":[" FLOW("exec") ",{\"id\":\"x\",\"label\":\"x\",\"valueType\":"
           "\"string\",\"value\":\"");
  char* large = malloc((1u << 20) + 1);
  memset(large, 'b', 1u << 20);
  large[1u << 20] = '\0';
  text_add(&graph, large);
  free(large);
  text_add(&graph, "\"}],\"outputs\":[" FLOW("then") "]}}]}");
  VSR_Graph* refused = VSR_Graph_init(graph.text, &registry);
  CHECK(refused == NULL);
  CHECK_LAST_ERROR("graph exceeds the limit of 268435456 bytes");
  VSR_Graph_free(refused);
  free(graph.text);

  /* The same macro with a short constant loads. */
  VSR_Graph* light = VSR_Graph_init(
      GRAPH("{\"NodeAdd\":{\"id\":\"m\",\"type\":\"host/fan\",\"position\":[0.0,0.0],"
            "\"inputs\":[" FLOW("exec") ",{\"id\":\"x\",\"label\":\"x\",\"valueType\":"
                                        "\"string\",\"value\":\"hi\"}],\"outputs\":[" FLOW(
                                            "then") "]}}"),
      &registry);
  if (light == NULL) report_last_error("light macro graph");
  CHECK(light != NULL);
  VSR_Graph_free(light);
}

int main(void) {
  alarm(120); /* a hang is a failure, not a stuck test run */
  registry = VSR_Registry_init();
  test_flow_into_event_emitter();
  test_guards_around_debug_messages();
  test_refused_registration_frees_outside_the_lock();
  test_callbacks_cannot_register_during_a_build();
  test_struct_fields_must_hold_values();
  test_macro_expansion_size_budget();
  VSR_Registry_free(registry);
  return finish();
}
