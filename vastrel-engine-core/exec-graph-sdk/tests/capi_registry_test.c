/* Registry, type descriptors, node type descriptions, struct and opaque types, macros and
 * the registry description, through the C header. */
#include "capi_check.h"

/* The description's entry of one node type (owned by the caller), or NULL. */
static char* node_entry_until(VSR_Registry* registry, const char* id, const char* end_key) {
  VSR_RegistryInfo* info = VSR_RegistryInfo_init(&registry, "core");
  if (info == NULL) return NULL;
  char* text = VSR_RegistryInfo_save(info);
  VSR_RegistryInfo_free(info);
  char key[256];
  snprintf(key, sizeof key, "{\"type\":\"%s\"", id);
  char* start = strstr(text, key);
  char* out = NULL;
  if (start != NULL) {
    char* end = strstr(start + 1, end_key);
    size_t len = end ? (size_t)(end - start) : strlen(start);
    out = malloc(len + 1);
    memcpy(out, start, len);
    out[len] = '\0';
  }
  VSR_String_free(text);
  return out;
}

static char* node_entry(VSR_Registry* registry, const char* id) {
  return node_entry_until(registry, id, "\"agentTypes\"");
}

/* The same with the members after the pins (agent types, deprecation note). */
static char* whole_node_entry(VSR_Registry* registry, const char* id) {
  return node_entry_until(registry, id, "{\"type\":\"");
}

static int contains(const char* text, const char* part) {
  return text != NULL && strstr(text, part) != NULL;
}

static int user_data_freed = 0;
static void free_user_data(void* p) {
  (void)p;
  ++user_data_freed;
}

static void test_type_ids(VSR_Registry* registry) {
  CHECK(VSR_Registry_get_type_id(&registry, "flow") == VSR_FFI_DATA_TYPE_FLOW);
  VSR_FfiDataType boolean = VSR_Registry_get_type_id(&registry, "boolean");
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  CHECK(boolean != 0 && VSR_Registry_get_type_id(&registry, "string") != 0 && f64 != 0);
  CHECK(VSR_Registry_get_type_id(&registry, "option<f64>") == f64 + (1ull << 32));
  CHECK(VSR_Registry_get_type_id(&registry, "array<f64>") == f64 + (2ull << 32));
  CHECK(VSR_Registry_get_type_id(&registry, "no_such_type") == 0);
  CHECK(VSR_Registry_get_type_id(NULL, "f64") == 0);
  CHECK(VSR_last_error() == NULL);

  CHECK_STR(VSR_Registry_format_type_name(&registry, f64), "f64");
  CHECK_STR(VSR_Registry_format_type_name(&registry, f64 + (2ull << 32)), "array<f64>");
  CHECK_STR(VSR_Registry_format_type_name(&registry, VSR_FFI_DATA_TYPE_FLOW), "flow");
  CHECK_STR(VSR_Registry_format_type_name(&registry, 0), "<unknown>");
  CHECK_STR(VSR_Registry_format_type_name(&registry, 1ull << 36), "<unknown>");
  CHECK_STR(VSR_Registry_format_type_name(&registry, 0xC00000001ull), "<unknown>");
  CHECK_STR(VSR_Registry_format_type_name(NULL, f64), "<unknown>");

  uint32_t reserved = VSR_Registry_allocate_type_id(&registry, "later_type");
  CHECK(reserved != 0);
  CHECK(VSR_Registry_allocate_type_id(&registry, "later_type") == 0);
  VSR_Error* taken = VSR_last_error();
  CHECK(taken != NULL);
  VSR_Error_free(taken);
  CHECK(VSR_Registry_allocate_type_id(NULL, "x") == 0);
  CHECK_LAST_ERROR("null pointer");
}

static void test_descriptor_decoding(VSR_Registry* registry) {
  /* Descriptors that do not decode add no pin; the others add the pin they name. */
  VSR_NodeType* node = VSR_NodeType_new("host/decoding");
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  VSR_NodeType_add_input(node, 0, "zero", "");
  VSR_NodeType_add_input(node, 0xC00000000ull, "kind3", "");
  VSR_NodeType_add_input(node, f64 + (3ull << 32), "container3", "");
  VSR_NodeType_add_input(node, (1ull << 36) + 1, "high", "");
  VSR_NodeType_add_input(node, VSR_FFI_DATA_TYPE_FLOW + 1, "dirty_flow", "");
  VSR_NodeType_add_input(node, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(node, 0x800000000ull + 0x102, "wild", "");
  VSR_NodeType_add_input(node, f64 + (1ull << 32), "maybe", "");
  VSR_Registry_register_node(&registry, node);
  char* entry = node_entry(registry, "host/decoding");
  CHECK(entry != NULL);
  CHECK(!contains(entry, "zero") && !contains(entry, "kind3") && !contains(entry, "high"));
  CHECK(!contains(entry, "container3") && !contains(entry, "dirty_flow"));
  CHECK(contains(entry, "{\"label\":\"exec\",\"type\":\"flow\""));
  CHECK(contains(entry, "\"label\":\"wild\",\"type\":{\"wildcard\":2}"));
  CHECK(contains(entry,
                 "\"label\":\"maybe\",\"type\":{\"data\":\"f64\"},"
                 "\"container\":\"option\""));
  /* Label and description defaults. */
  CHECK(contains(entry, "\"label\":\"FFI\",\"helpText\":\"User-defined FFI node.\""));
  free(entry);
}

static void test_pin_schemas(VSR_Registry* registry) {
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  struct {
    VSR_FfiDataType type;
    uint8_t kind, container;
    const char* error; /* NULL: accepted */
  } cases[] = {
      {0, VSR_PIN_KIND_DATA, VSR_PIN_CONTAINER_SINGLE, "type id not defined for concrete kind"},
      {VSR_FFI_DATA_TYPE_FLOW, VSR_PIN_KIND_DATA, VSR_PIN_CONTAINER_SINGLE, "unexpected flow"},
      {0x800000000ull, VSR_PIN_KIND_DATA, VSR_PIN_CONTAINER_SINGLE, "unexpected wildcard"},
      {f64 + (1ull << 32), VSR_PIN_KIND_DATA, VSR_PIN_CONTAINER_SINGLE, "invalid container"},
      {f64, VSR_PIN_KIND_FLOW, VSR_PIN_CONTAINER_SINGLE,
       "type id should not be defined unless kind is concrete"},
      {0x800000000ull + 3, VSR_PIN_KIND_WILDCARD, VSR_PIN_CONTAINER_SINGLE,
       "wildcard argument is too large"},
      {f64, VSR_PIN_KIND_WILDCARD, VSR_PIN_CONTAINER_SINGLE,
       "type id should not be defined unless kind is concrete"},
      {0, VSR_PIN_KIND_FLOW, VSR_PIN_CONTAINER_SINGLE, NULL},
      {f64, VSR_PIN_KIND_DATA, VSR_PIN_CONTAINER_ARRAY, NULL},
      {0, VSR_PIN_KIND_USER_DEFINED, VSR_PIN_CONTAINER_ANY, NULL},
  };
  VSR_NodeType* node = VSR_NodeType_new("host/schemas");
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    VSR_PinSchema schema = {
        cases[i].type, cases[i].kind, cases[i].container, VSR_PIN_COUNT_ONE, 0, {0}};
    char name[16];
    snprintf(name, sizeof name, "p%zu", i);
    bool ok = VSR_NodeType_add_input_schema(node, &schema, name, "");
    CHECK(ok == (cases[i].error == NULL));
    if (!ok) CHECK_LAST_ERROR(cases[i].error);
  }
  VSR_PinSchema many = {
      0, VSR_PIN_KIND_USER_DEFINED, VSR_PIN_CONTAINER_SINGLE, VSR_PIN_COUNT_ZERO_OR_MORE, 1, {0}};
  CHECK(VSR_NodeType_add_output_schema(node, &many, "rest", ""));
  CHECK(!VSR_NodeType_add_input_schema(node, NULL, "x", ""));
  CHECK_LAST_ERROR("null pointer");
  CHECK(!VSR_NodeType_add_input_schema(NULL, &many, "x", ""));
  CHECK_LAST_ERROR("null pointer");
  VSR_Registry_register_node(&registry, node);

  char* entry = node_entry(registry, "host/schemas");
  CHECK(entry != NULL);
  CHECK(!contains(entry, "\"p0\"") && !contains(entry, "\"p6\""));
  CHECK(contains(entry, "\"label\":\"p7\",\"type\":\"flow\""));
  CHECK(contains(entry,
                 "\"label\":\"p8\",\"type\":{\"data\":\"f64\"},"
                 "\"container\":\"array\""));
  CHECK(contains(entry, "\"label\":\"p9\""));
  CHECK(contains(entry, "\"label\":\"rest\""));
  CHECK(contains(entry,
                 "{\"label\":\"rest\",\"type\":\"user_defined\",\"container\":"
                 "\"single\",\"count\":\"zero_or_more\",\"defaultCount\":0,\"isConst\":true}"));
  free(entry);
}

static void test_node_registration(VSR_Registry* registry) {
  VSR_NodeType* node = VSR_NodeType_new("host/labelled");
  VSR_NodeType_set_label(node, "Labelled");
  VSR_NodeType_set_description(node, "Does a thing.");
  VSR_NodeType_set_user_data(node, &user_data_freed, free_user_data);
  VSR_NodeType_set_user_data(node, &user_data_freed, free_user_data);
  CHECK(user_data_freed == 1); /* the replaced one */
  VSR_Registry_register_node(&registry, node);
  char* entry = node_entry(registry, "host/labelled");
  CHECK(contains(entry, "\"label\":\"Labelled\",\"helpText\":\"Does a thing.\""));
  free(entry);

  /* A taken id is refused: the registry keeps the first, the second description goes. */
  VSR_NodeType* again = VSR_NodeType_new("host/labelled");
  VSR_NodeType_set_user_data(again, &user_data_freed, free_user_data);
  VSR_Registry_register_node(&registry, again);
  CHECK(user_data_freed == 2);
  CHECK_LAST_ERROR("node with name `host/labelled` already registered");
  entry = node_entry(registry, "host/labelled");
  CHECK(contains(entry, "\"label\":\"Labelled\""));
  free(entry);

  /* NULL registry: the host keeps its node type. */
  VSR_NodeType* kept = VSR_NodeType_new(NULL);
  VSR_Registry_register_node(NULL, kept);
  VSR_NodeType_set_user_data(kept, &user_data_freed, free_user_data);
  VSR_NodeType_free(kept);
  CHECK(user_data_freed == 3);
  VSR_NodeType_free(NULL);
  VSR_NodeType_set_label(NULL, "x");
}

static void test_struct_types(VSR_Registry* registry) {
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  VSR_StructDataType* point = VSR_StructDataType_new("host_point");
  VSR_StructDataType_set_description(point, "A point.");
  VSR_StructDataType_add_field(point, "x", f64);
  VSR_StructDataType_add_field(point, "bad", 0xC00000000ull);
  VSR_StructDataType_add_field(point, "y", f64);
  uint32_t id = VSR_Registry_register_struct_type(&registry, point);
  CHECK(id != 0);
  CHECK(VSR_Registry_get_type_id(&registry, "host_point") == id);
  CHECK(VSR_Registry_get_data_seed(&registry, id) == NULL);

  VSR_RegistryInfo* info = VSR_RegistryInfo_init(&registry, NULL);
  char* text = VSR_RegistryInfo_save(info);
  CHECK(contains(text, "\"fields\":[[\"x\",\"f64\"],[\"y\",\"f64\"]]"));
  VSR_String_free(text);
  VSR_RegistryInfo_free(info);

  VSR_StructDataType* dup = VSR_StructDataType_new("host_point");
  CHECK(VSR_Registry_register_struct_type(&registry, dup) == 0);
  VSR_Error* error = VSR_last_error();
  CHECK(error != NULL);
  VSR_Error_free(error);
  CHECK(VSR_Registry_register_struct_type(NULL, NULL) == 0);
  CHECK_LAST_ERROR("null pointer");
}

static void test_opaque_registration(VSR_Registry* registry) {
  VSR_OpaqueDataType* no_dispose = VSR_OpaqueDataType_new("host_handle");
  CHECK(VSR_Registry_register_opaque_type(&registry, no_dispose) == 0);
  CHECK_LAST_ERROR("dispose function is not set");
  /* The name stays taken. */
  VSR_OpaqueDataType* again = VSR_OpaqueDataType_new("host_handle");
  VSR_OpaqueDataType_set_dispose(again, free);
  CHECK(VSR_Registry_register_opaque_type(&registry, again) == 0);
  VSR_Error* error = VSR_last_error();
  CHECK(error != NULL);
  VSR_Error_free(error);

  /* A reserved index is used by the registration that names it. */
  uint32_t reserved = VSR_Registry_allocate_type_id(&registry, "host_reserved");
  VSR_OpaqueDataType* desc = VSR_OpaqueDataType_new("host_reserved");
  VSR_OpaqueDataType_set_type_id(desc, reserved);
  VSR_OpaqueDataType_set_dispose(desc, free);
  CHECK(VSR_Registry_register_opaque_type(&registry, desc) == reserved);
  /* A descriptor that does not decode clears the wanted id. */
  VSR_OpaqueDataType* cleared = VSR_OpaqueDataType_new("host_cleared");
  VSR_OpaqueDataType_set_type_id(cleared, reserved);
  VSR_OpaqueDataType_set_type_id(cleared, 1ull << 36);
  VSR_OpaqueDataType_set_dispose(cleared, free);
  VSR_FfiDataType cleared_id = VSR_Registry_register_opaque_type(&registry, cleared);
  CHECK(cleared_id != 0 && cleared_id != reserved);
  CHECK(VSR_Registry_register_opaque_type(&registry, NULL) == 0);
  CHECK_LAST_ERROR("null pointer");
  VSR_OpaqueDataType_free(NULL);
}

static void test_macros(VSR_Registry* registry) {
  const char* macro =
      "{\"vastrelVersion\":\"0.6.0\",\"metadata\":{\"type\":\"host/my_macro\",\"category\":"
      "\"Math/Float\",\"label\":\"My macro\",\"helpText\":\"A macro.\"},\"operations\":["
      "{\"NodeAdd\":{\"id\":\"in\",\"type\":\"macro/entry\",\"position\":[0.0,0.0],"
      "\"inputs\":[],\"outputs\":[{\"id\":\"exec\",\"label\":\"exec\",\"valueType\":\"flow\"}]}},"
      "{\"NodeAdd\":{\"id\":\"out\",\"type\":\"macro/exit\",\"position\":[1.0,0.0],"
      "\"inputs\":[{\"id\":\"then\",\"label\":\"then\",\"valueType\":\"flow\"}],\"outputs\":[]}}]}";
  bool first = VSR_Registry_register_macro(&registry, macro);
  if (!first) {
    report_last_error("macro registration");
  }
  CHECK(first);
  CHECK(!VSR_Registry_register_macro(&registry, macro));
  CHECK_LAST_ERROR("macro with name `host/my_macro` already registered");
  CHECK(!VSR_Registry_register_macro(&registry, "\xff"));
  CHECK_LAST_ERROR("invalid UTF-8");
  CHECK(!VSR_Registry_register_macro(&registry, NULL));
  CHECK_LAST_ERROR("null pointer");
}

static void test_registry_info(VSR_Registry* registry) {
  VSR_RegistryInfo* a = VSR_RegistryInfo_init(&registry, "core");
  VSR_RegistryInfo* b = VSR_RegistryInfo_init(&registry, "drone");
  CHECK(a != NULL && b != NULL);
  char* first = VSR_RegistryInfo_save(a);
  char* second = VSR_RegistryInfo_save(a);
  CHECK(first != NULL && second != NULL && strcmp(first, second) == 0);
  CHECK(strncmp(first, "{\"colors\":", 10) == 0);
  VSR_RegistryInfo* copy = VSR_RegistryInfo_clone(a);
  char* copied = VSR_RegistryInfo_save(copy);
  CHECK(copied != NULL && strcmp(first, copied) == 0);
  VSR_String_free(first);
  VSR_String_free(second);
  VSR_String_free(copied);

  CHECK(VSR_RegistryInfo_merge(NULL, copy) == copy);
  CHECK(VSR_RegistryInfo_merge(copy, NULL) == copy);
  CHECK(VSR_RegistryInfo_merge(NULL, NULL) == NULL);
  VSR_RegistryInfo_free(copy);

  VSR_RegistryInfo* merged = VSR_RegistryInfo_merge(a, b);
  CHECK(merged != NULL);
  char* text = VSR_RegistryInfo_save(merged);
  CHECK(contains(text, "\"agentTypes\":[\"core\",\"drone\"]"));
  VSR_String_free(text);
  VSR_RegistryInfo_free(merged);

  CHECK(VSR_RegistryInfo_init(NULL, "x") == NULL);
  CHECK_LAST_ERROR("null pointer");
  CHECK(VSR_RegistryInfo_save(NULL) == NULL);
  VSR_RegistryInfo_free(NULL);
}

static void test_counts(void) {
  user_data_freed = 0;
  VSR_Registry* registry = VSR_Registry_init();
  VSR_NodeType* node = VSR_NodeType_new("host/counted");
  VSR_NodeType_set_user_data(node, &user_data_freed, free_user_data);
  VSR_Registry_register_node(&registry, node);
  VSR_Registry* clone = VSR_Registry_clone(&registry);
  CHECK(clone == registry);
  VSR_Registry_free(registry);
  CHECK(user_data_freed == 0);
  VSR_Registry_free(clone);
  CHECK(user_data_freed == 1);
}

/* The engine registry holds the connector's, ROS 2 and MAVLink node types and data types,
 * with their categories. */
static void test_connector_catalogue(VSR_Registry* registry) {
  static const char* const kIds[] = {
      "flow/debug_emitter",   "flow/task",           "flow/halt_success",
      "flow/halt_failure",    "robotics/agent_id",   "robotics/sensors/clock",
      "robotics/network/send", "robotics/network/send_all", "robotics/network/recv",
      "robotics/telemetry",   "random/boolean",      "random/boolean/weighted",
      "random/float",         "random/float/range",  "random/integer",
      "time/delay",           "event/on_action",     "ros2/topic/publish",
      "ros2/topic/publish/2", "ros2/topic/subscribe", "ros2/topic/subscribe/2",
      "ros2/service/client",  "ros2/service/client/2", "mavlink/udp/send",
      "mavlink/udp/recv",     "mavlink/udp/send_frame", "mavlink/udp/recv_frame",
      "mavlink/encode",       "mavlink/decode",      "mavlink/encode/heartbeat"};
  for (size_t i = 0; i < sizeof kIds / sizeof kIds[0]; ++i) {
    char* entry = node_entry(registry, kIds[i]);
    if (entry == NULL) fprintf(stderr, "missing node type %s\n", kIds[i]);
    CHECK(entry != NULL);
    free(entry);
  }
  char* recv = node_entry(registry, "robotics/network/recv");
  CHECK(contains(recv, "\"label\":\"Recv\""));
  CHECK(contains(recv, "\"category\":\"Robotics/Network\""));
  free(recv);
  char* publish = whole_node_entry(registry, "ros2/topic/publish");
  CHECK(contains(publish, "\"category\":\"Robotics/ROS2\""));
  CHECK(contains(publish, "\"deprecated\":\"Use `ros2/topic/publish/2` instead.\""));
  free(publish);
  char* encode = node_entry(registry, "mavlink/encode");
  CHECK(contains(encode, "\"category\":\"Robotics/Mavlink\""));
  free(encode);
  static const char* const kTypes[] = {"task",         "ros2_qos",      "ros2_topic",
                                       "ros2_service", "mavlink_frame", "mavlink_header"};
  for (size_t i = 0; i < sizeof kTypes / sizeof kTypes[0]; ++i) {
    CHECK(VSR_Registry_get_type_id(&registry, kTypes[i]) != 0);
  }
}

int main(void) {
  VSR_Registry* registry = VSR_Registry_init();
  CHECK(registry != NULL);
  test_type_ids(registry);
  test_descriptor_decoding(registry);
  test_pin_schemas(registry);
  test_node_registration(registry);
  test_struct_types(registry);
  test_opaque_registration(registry);
  test_macros(registry);
  test_registry_info(registry);
  test_connector_catalogue(registry);
  VSR_Registry_free(registry);
  test_counts();
  return finish();
}
