/* Random call sequences through vastrel_engine.h, as a careless host would make them: type
 * names, pin descriptors, node, struct and opaque registrations, macros, graph and
 * inspector texts, registry information and values, each round in a fresh registry.
 *
 * A failure is a crash, a sanitizer report or a hang outside graph runs. Graph runs happen
 * in a child process with a time limit: a graph that loops forever by construction is not
 * a defect, so a run that outlives its limit is only counted.
 *
 *   capi_random_calls [--seconds N] [--rounds N] [--actions N] [--seed S] [--verbose 1]
 * Round r uses the seed S + r; "--seed S+r --rounds 1" (and the same --actions) replays
 * it alone. A fresh registry is costly (seconds under the sanitizers): long runs make
 * more calls per round. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vastrel_engine.h"

enum { kRunSeconds = 1 };
static unsigned actions_per_round = 120;

/* ---- randomness ---- */

static uint64_t rng_state;
static uint64_t next_u64(void) {
  uint64_t z = (rng_state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
static unsigned below(unsigned n) { return n == 0 ? 0 : (unsigned)(next_u64() % n); }
static int chance(unsigned percent) { return below(100) < percent; }
#define PICK(array) ((array)[below(sizeof(array) / sizeof((array)[0]))])

/* ---- a growable text ---- */

typedef struct {
  char* data;
  size_t len, cap;
} Text;
static void text_add(Text* t, const char* s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    t->cap = (t->len + n + 1) * 2;
    t->data = realloc(t->data, t->cap);
    if (t->data == NULL) abort();
  }
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}
static void text_put(Text* t, const char* s) { text_add(t, s, strlen(s)); }
static void text_printf(Text* t, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) text_add(t, buffer, (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1);
}
static void text_reset(Text* t) {
  t->len = 0;
  if (t->data != NULL) t->data[0] = '\0';
}

/* Flips, inserts or drops a few bytes (never a NUL: the text crosses as a C string). */
static void mutate(Text* t) {
  unsigned edits = 1 + below(4);
  for (unsigned i = 0; i < edits && t->len > 0; ++i) {
    size_t at = below((unsigned)t->len);
    switch (below(3)) {
      case 0:
        t->data[at] = (char)(1 + below(255));
        break;
      case 1:
        memmove(t->data + at, t->data + at + 1, t->len - at);
        --t->len;
        break;
      default: {
        char c = (char)PICK("{}[]\",:0\\x\xff");
        text_add(t, &c, 1); /* grow by one, then shift the tail right by one */
        memmove(t->data + at + 1, t->data + at, t->len - at - 1);
        t->data[at] = c;
        break;
      }
    }
  }
}

/* ---- random arguments ---- */

static const char* const kTypeNames[] = {
    "f64",        "i64",          "string",     "boolean",   "vec3",      "json",
    "option<f64>", "array<string>", "array<option<i64>>", "flow", "wildcard", "u128",
    "host_blob",  "host_point",   "reserved_a", "",          "option<",   "array<flow>",
    "f64 ",       "\xff\xfe",     "a::b",       "struct/host_point/make"};
static const char* const kWords[] = {"host", "a", "b", "x", "point", "blob", "m0", "m1", "_",
                                     "-",    "::", "/", " ", "\xc3\xa9", "\xff", "9",  "Z"};

static void random_name(Text* t) {
  text_reset(t);
  unsigned parts = below(4);
  for (unsigned i = 0; i < parts; ++i) text_put(t, PICK(kWords));
  if (chance(5)) {
    for (unsigned i = 0; i < 300; ++i) text_put(t, "n");
  }
}

static VSR_Registry* registry;
static uint32_t reserved_ids[4];
static int failed = 0;
static int verbose = 0; /* prints every refused graph with its error */
static long graphs_built = 0, graph_runs = 0, macros_registered = 0, types_registered = 0;

/* A descriptor: mostly well-formed (data, flow, wildcard in any container), sometimes raw
 * bits. */
static VSR_FfiDataType random_type(void) {
  if (chance(10)) return next_u64() >> below(64);
  uint64_t container = chance(80) ? below(3) : 3;
  switch (below(6)) {
    case 0:
      return VSR_FFI_DATA_TYPE_FLOW;
    case 1:
      return 0x800000000ull + (container << 32) + below(4);
    case 2:
      return (container << 32) + reserved_ids[below(4)];
    case 3:
      return (container << 32) + below(200);
    default: {
      VSR_FfiDataType known = VSR_Registry_get_type_id(&registry, PICK(kTypeNames));
      return known != 0 && chance(70) ? known : (container << 32) + 1 + below(40);
    }
  }
}

/* ---- host callbacks ---- */

static int recursion_guard = 0;
static int registry_dropping = 0; /* the handle is gone: callbacks must not use it */

static void poke_registry(void) {
  /* Callbacks may read the registry; writes may be refused but must never hang. */
  if (recursion_guard || registry_dropping) return;
  recursion_guard = 1;
  (void)VSR_Registry_get_type_id(&registry, PICK(kTypeNames));
  char* name = VSR_Registry_format_type_name(&registry, random_type());
  VSR_String_free(name);
  if (chance(30)) (void)VSR_Registry_allocate_type_id(&registry, "from_callback");
  if (chance(20)) VSR_Registry_register_node(&registry, VSR_NodeType_new("host/cb"));
  VSR_Error_free(VSR_last_error());
  recursion_guard = 0;
}

static void free_user_data(void* data) {
  free(data);
  if (chance(30)) poke_registry();
}

static void random_builder(VSR_BuildContext* ctx) {
  if (chance(40)) VSR_BuildContext_set_instance_data(ctx, malloc(4), free_user_data);
  if (chance(20)) VSR_BuildContext_set_instance_data(ctx, malloc(4), free_user_data);
  if (chance(30)) poke_registry();
  if (chance(10)) VSR_BuildContext_set_error(ctx, chance(50) ? NULL : "builder says no");
  char* id = VSR_BuildContext_get_node_id(ctx);
  VSR_String_free(id);
  VSR_ResourceSet* set = VSR_BuildContext_get_resource_set(ctx);
  VSR_ResourceSet_free(set);
  for (uint32_t i = 0; i < ctx->inputs_len; ++i) {
    char* shown = VSR_DataRef_debug_fmt(ctx->input_constants[i], chance(50));
    VSR_String_free(shown);
  }
}

static void random_runner(VSR_RunContext* ctx) {
  for (uint32_t i = 0; i < ctx->outputs_len; ++i) {
    if (chance(85)) ctx->outputs[i] = VSR_Data_from_float((double)below(1000) - 500.0);
  }
  VSR_ResourceSet* set = VSR_RunContext_get_resource_set(ctx);
  VSR_ResourceKey key = {{0}};
  key.bytes[0] = (uint8_t)below(4);
  if (chance(30)) VSR_ResourceSet_insert(&set, &key, VSR_Resource_new(NULL, NULL));
  VSR_ResourceLockGuard guard =
      chance(50) ? VSR_ResourceSet_read(&set, &key) : VSR_ResourceSet_write(&set, &key);
  VSR_RunContext_debug_message(ctx, chance(90) ? "ran" : NULL);
  VSR_ResourceLockGuard_free(guard);
  VSR_ResourceSet_free(set);
  if (chance(70)) (void)VSR_RunContext_continue_flow(ctx, below(3));
  if (chance(10)) VSR_RunContext_set_error(ctx, "runner says no");
  if (chance(10)) poke_registry();
  VSR_Error_free(VSR_last_error());
}

static void dispose_blob(void* object) { free(object); }
static void* default_blob(void) {
  if (chance(20)) {
    VSR_set_error("no default today");
    return NULL;
  }
  return malloc(8);
}
static void free_text(char* text) { free(text); }
static char* serialize_blob(void* object, VSR_StringFreeFn* free_slot) {
  (void)object;
  static const char* const kJson[] = {"{\"size\":3}", "[1,2]", "not json", "\"s\"", "null"};
  if (chance(10)) return NULL;
  const char* source = PICK(kJson);
  char* out = malloc(strlen(source) + 1);
  strcpy(out, source);
  if (chance(90)) {
    *free_slot = free_text;
  } else {
    free(out); /* the engine keeps a text without free callback: give it a static one */
    return (char*)"{}";
  }
  return out;
}
static void* deserialize_blob(const char* json) {
  (void)json;
  if (chance(10)) poke_registry();
  return chance(85) ? malloc(8) : NULL;
}
static char* debug_blob(void* object, bool alternate, VSR_StringFreeFn* free_slot) {
  (void)object;
  (void)alternate;
  if (chance(10)) return NULL;
  char* out = malloc(8);
  strcpy(out, "blob");
  *free_slot = free_text;
  return out;
}

/* ---- actions ---- */

static const char* const kHostNodes[] = {"host/go", "host/run", "host/emit_in", "host/a",
                                         "host/b"};

static void register_random_node(Text* scratch) {
  const char* id = chance(70) ? PICK(kHostNodes) : NULL;
  if (id == NULL) random_name(scratch);
  VSR_NodeType* node = VSR_NodeType_new(id != NULL ? id : scratch->data);
  unsigned pins = below(6);
  for (unsigned i = 0; i < pins; ++i) {
    int input = chance(50);
    if (chance(70)) {
      VSR_FfiDataType type = random_type();
      if (input) {
        VSR_NodeType_add_input(node, type, PICK(kWords), chance(50) ? NULL : "d");
      } else {
        VSR_NodeType_add_output(node, type, PICK(kWords), NULL);
      }
    } else {
      VSR_PinSchema schema;
      memset(&schema, 0, sizeof schema);
      schema.data_type = chance(50) ? 0 : random_type();
      schema.kind = (uint8_t)(14 + below(8));
      schema.container = (uint8_t)(31 + below(6));
      schema.count = (uint8_t)(47 + below(4));
      schema.is_const = (uint8_t)below(3);
      bool ok = input ? VSR_NodeType_add_input_schema(node, &schema, PICK(kWords), NULL)
                      : VSR_NodeType_add_output_schema(node, &schema, PICK(kWords), NULL);
      if (!ok) VSR_Error_free(VSR_last_error());
    }
  }
  if (chance(30)) VSR_NodeType_set_label(node, PICK(kWords));
  if (chance(30)) VSR_NodeType_set_description(node, PICK(kWords));
  if (chance(40)) VSR_NodeType_set_user_data(node, malloc(4), free_user_data);
  if (chance(50)) VSR_NodeType_set_builder(node, random_builder);
  switch (below(3)) {
    case 0:
      VSR_NodeType_set_event_emitter(node);
      break;
    case 1:
      VSR_NodeType_set_runner(node, random_runner);
      break;
    default:
      break;
  }
  if (chance(5)) {
    VSR_NodeType_free(node);
  } else {
    VSR_Registry_register_node(&registry, node);
  }
}

/* The well-formed node types every round starts with, so that graphs can build. */
static void register_base_nodes(void) {
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");
  VSR_NodeType* go = VSR_NodeType_new("host/go");
  VSR_NodeType_add_output(go, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_set_event_emitter(go);
  VSR_Registry_register_node(&registry, go);
  VSR_NodeType* run = VSR_NodeType_new("host/run");
  VSR_NodeType_add_input(run, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(run, f64, "x", "");
  VSR_NodeType_add_output(run, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_output(run, VSR_FFI_DATA_TYPE_FLOW, "other", "");
  VSR_NodeType_add_output(run, f64, "y", "");
  VSR_NodeType_set_builder(run, random_builder);
  VSR_NodeType_set_runner(run, random_runner);
  VSR_Registry_register_node(&registry, run);
  VSR_NodeType* emit_in = VSR_NodeType_new("host/emit_in");
  VSR_NodeType_add_input(emit_in, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_output(emit_in, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_set_event_emitter(emit_in);
  VSR_Registry_register_node(&registry, emit_in);
  for (int i = 0; i < 4; ++i) {
    char name[16];
    snprintf(name, sizeof name, "reserved_%c", 'a' + i);
    reserved_ids[i] = VSR_Registry_allocate_type_id(&registry, name);
  }
}

static void register_random_struct(Text* scratch) {
  random_name(scratch);
  VSR_StructDataType* type =
      VSR_StructDataType_new(chance(50) ? scratch->data : chance(50) ? "host_point" : "reserved_a");
  if (chance(30)) VSR_StructDataType_set_type_id(type, chance(50) ? reserved_ids[0] : random_type());
  if (chance(20)) VSR_StructDataType_set_description(type, PICK(kWords));
  unsigned fields = below(5);
  for (unsigned i = 0; i < fields; ++i) {
    VSR_StructDataType_add_field(type, PICK(kWords), random_type());
  }
  if (chance(5)) {
    VSR_StructDataType_free(type);
  } else if (VSR_Registry_register_struct_type(&registry, type) == 0) {
    VSR_Error_free(VSR_last_error());
  } else {
    ++types_registered;
  }
}

static void register_random_opaque(Text* scratch) {
  random_name(scratch);
  VSR_OpaqueDataType* type = VSR_OpaqueDataType_new(chance(50) ? "host_blob" : scratch->data);
  if (chance(20)) VSR_OpaqueDataType_set_type_id(type, random_type());
  if (chance(90)) VSR_OpaqueDataType_set_dispose(type, dispose_blob);
  if (chance(60)) VSR_OpaqueDataType_set_default(type, default_blob);
  if (chance(60)) VSR_OpaqueDataType_set_serialize(type, serialize_blob);
  if (chance(60)) VSR_OpaqueDataType_set_deserialize(type, deserialize_blob);
  if (chance(60)) VSR_OpaqueDataType_set_debug(type, debug_blob);
  if (chance(5)) {
    VSR_OpaqueDataType_free(type);
    return;
  }
  VSR_FfiDataType id = VSR_Registry_register_opaque_type(&registry, type);
  if (id == 0) VSR_Error_free(VSR_last_error());
  if (id != 0) ++types_registered;
  if (id != 0 && VSR_Registry_get_type_id(&registry, "host_blob") == id) {
    VSR_NodeType* holder = VSR_NodeType_new("host/blob_holder");
    VSR_NodeType_add_input(holder, id, "blob", "");
    VSR_NodeType_set_builder(holder, random_builder);
    VSR_NodeType_set_runner(holder, random_runner);
    VSR_Registry_register_node(&registry, holder);
  }
  VSR_OpaqueDataSeed* seed = VSR_Registry_get_data_seed(&registry, chance(80) ? id : random_type());
  if (seed != NULL) {
    VSR_Data value = VSR_Data_from_opaque_ptr(malloc(8), seed);
    VSR_DataRef ref = VSR_Data_ref(&value);
    char* shown = VSR_DataRef_debug_fmt(ref, chance(50));
    VSR_String_free(shown);
    (void)VSR_DataRef_get_opaque_ptr(ref, seed);
    VSR_Data_free(value);
    VSR_OpaqueDataSeed_free(seed);
  }
  VSR_Error_free(VSR_last_error());
}

/* ---- graph texts ---- */

typedef struct {
  const char* type;
  const char* inputs;  /* "name:type" pairs separated by ',' */
  const char* outputs;
} Template;

static const Template kTemplates[] = {
    {"host/go", "", "exec:flow"},
    {"host/run", "exec:flow,x:f64", "exec:flow,other:flow,y:f64"},
    {"host/emit_in", "exec:flow", "exec:flow"},
    {"event/on_start", "", "exec:flow"},
    {"debug/log/2", "exec:flow,Log:f64", "next:flow"},
    {"debug/log/2", "exec:flow,Log:string", "next:flow"},
    {"flow/branch", "exec:flow,Condition:boolean", "True:flow,False:flow"},
    {"flow/while_loop", "exec:flow,Condition:boolean", "body:flow,done:flow"},
    {"flow/sequence", "exec:flow", "a:flow,b:flow"},
    {"flow/throw", "exec:flow,Error:string", ""},
    {"flow/for_loop", "exec:flow,First Index:i64,Last Index:i64",
     "Loop Body:flow,Index:i64,Completed:flow"},
    {"math/float/add", "A:f64,B:f64", "Result:f64"},
    {"literal/float", "Value:f64", "Result:f64"},
    {"host/blob_holder", "blob:host_blob", ""},
    {"struct/host_point/make", "x:f64", "Result:host_point"},
    {"host/m0", "exec:flow", "exec:flow"},
    {"host/m1", "exec:flow,v:f64", "exec:flow,r:f64"},
    {"macro/entry", "", "exec:flow,v:f64"},
    {"macro/exit", "exec:flow,r:f64", ""},
    {"function/entry", "", "exec:flow"},
    {"function/return", "exec:flow", ""},
};
static const char* const kIds[] = {"a", "b", "c", "d", "s::t", "s::u", "e"};

static void random_constant(Text* t, const char* type) {
  if (chance(20)) {
    static const char* const kAny[] = {"null", "1e308", "-0", "\"\"", "[]", "{}", "true", "\"x\""};
    text_put(t, PICK(kAny));
  } else if (strcmp(type, "f64") == 0 || strcmp(type, "i64") == 0) {
    text_printf(t, "%d", (int)below(2000) - 1000);
  } else if (strcmp(type, "boolean") == 0) {
    text_put(t, chance(50) ? "true" : "false");
  } else if (strcmp(type, "host_blob") == 0) {
    text_put(t, "{\"size\":3}");
  } else {
    text_put(t, "\"text\"");
  }
}

/* Writes "id":..,"label":..,"valueType":.. pins of one side, with constants on inputs. */
static void write_pins(Text* t, const char* pins, int inputs) {
  const char* p = pins;
  int first = 1;
  while (*p != '\0') {
    const char* comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    char pin[64];
    if (len >= sizeof pin) len = sizeof pin - 1;
    memcpy(pin, p, len);
    pin[len] = '\0';
    char* colon = strchr(pin, ':');
    if (colon != NULL) {
      *colon = '\0';
      const char* type = chance(97) ? colon + 1 : PICK(kTypeNames);
      text_printf(t, "%s{\"id\":\"%s\",\"label\":\"%s\",\"valueType\":\"%s\"", first ? "" : ",",
                  pin, pin, type);
      if (inputs && strcmp(type, "flow") != 0 && chance(60)) {
        text_put(t, ",\"value\":");
        random_constant(t, type);
      }
      text_put(t, "}");
      first = 0;
    }
    p += len;
    if (*p == ',') ++p;
  }
}

/* The name and the type of pin `index` of a side ("" when there is none). */
static void pin_at(const char* pins, unsigned index, char* name, char* type, size_t size) {
  name[0] = type[0] = '\0';
  const char* p = pins;
  for (unsigned i = 0; *p != '\0'; ++i) {
    const char* comma = strchr(p, ',');
    size_t len = comma ? (size_t)(comma - p) : strlen(p);
    if (i == index) {
      const char* colon = memchr(p, ':', len);
      size_t name_len = colon ? (size_t)(colon - p) : len;
      size_t type_len = colon ? len - name_len - 1 : 0;
      if (name_len >= size) name_len = size - 1;
      if (type_len >= size) type_len = size - 1;
      memcpy(name, p, name_len);
      name[name_len] = '\0';
      if (colon) memcpy(type, colon + 1, type_len);
      type[type_len] = '\0';
      return;
    }
    p += len;
    if (*p == ',') ++p;
  }
}

static unsigned pin_count(const char* pins) {
  if (*pins == '\0') return 0;
  unsigned n = 1;
  for (const char* p = pins; *p != '\0'; ++p) n += *p == ',';
  return n;
}

static void random_graph(Text* t, const char* macro_type) {
  text_reset(t);
  static const char* const kVersions[] = {"0.5.0", "0.1.0", "9.9.9"};
  text_printf(t, "{\"vastrelVersion\":\"%s\",", chance(90) ? "0.6.0" : PICK(kVersions));
  if (macro_type != NULL) {
    text_printf(t,
                "\"metadata\":{\"type\":\"%s\",\"category\":\"Math/Float\",\"label\":\"M\","
                "\"helpText\":\"m\"},",
                macro_type);
  }
  text_put(t, "\"operations\":[");
  unsigned count = 1 + below(6);
  const Template* chosen[8];
  const char* ids[8];
  for (unsigned i = 0; i < count; ++i) {
    chosen[i] = &PICK(kTemplates);
    if (macro_type != NULL && i < 2) chosen[i] = &kTemplates[17 + i]; /* entry and exit */
    ids[i] = kIds[i];
    text_printf(t, "%s{\"NodeAdd\":{\"id\":\"%s\",\"type\":\"%s\",\"position\":[0.0,0.0],",
                i == 0 ? "" : ",", ids[i], chosen[i]->type);
    text_put(t, "\"inputs\":[");
    write_pins(t, chosen[i]->inputs, 1);
    text_put(t, "],\"outputs\":[");
    write_pins(t, chosen[i]->outputs, 0);
    text_put(t, "]}}");
  }
  unsigned edges = below(2 * count + 1);
  unsigned used[16];  /* source node * 8 + output pin, for the one connection of a flow */
  unsigned used_count = 0;
  for (unsigned e = 0; e < edges; ++e) {
    unsigned s = below(count), d = 0;
    unsigned outs = pin_count(chosen[s]->outputs);
    if (outs == 0) continue;
    unsigned out_pin = below(outs);
    char from[64], from_type[64], to[64], to_type[64];
    pin_at(chosen[s]->outputs, out_pin, from, from_type, sizeof from);
    int taken = 0;
    for (unsigned u = 0; u < used_count; ++u) taken |= used[u] == s * 8 + out_pin;
    if (taken && strcmp(from_type, "flow") == 0 && chance(90)) continue;
    /* Mostly a pin of the same type: the rest tries the connection rules. */
    int found = 0;
    for (unsigned tries = 0; tries < 8 && !found; ++tries) {
      d = below(count);
      unsigned ins = pin_count(chosen[d]->inputs);
      if (ins == 0) continue;
      pin_at(chosen[d]->inputs, below(ins), to, to_type, sizeof to);
      found = strcmp(from_type, to_type) == 0 || chance(3);
    }
    if (!found) continue;
    if (used_count < 16) used[used_count++] = s * 8 + out_pin;
    text_printf(t,
                ",{\"ConnectionAdd\":{\"source\":\"%s\",\"sourceHandle\":\"%s\",\"target\":"
                "\"%s\",\"targetHandle\":\"%s\"}}",
                ids[s], from, ids[d], to);
  }
  if (chance(10)) text_printf(t, ",{\"NodeRemove\":\"%s\"}", PICK(kIds));
  if (chance(10)) {
    text_printf(t, ",{\"NodeSetInput\":{\"id\":\"%s\",\"socket\":\"x\",\"value\":1}}", PICK(kIds));
  }
  text_put(t, "]}");
  if (chance(8)) mutate(t);
}

/* Builds the graph and runs every entry node in a child process with a time limit. Counts
 * runs that hit the limit; a child that crashes or reports is a failure. */
static int bounded_runs = 0;

static void run_graph_in_child(VSR_Graph* graph, const char* text) {
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    alarm(kRunSeconds);
    VSR_GraphState* state = VSR_GraphState_init(graph);
    uint32_t n = VSR_Graph_entry_nodes_len(graph);
    uint64_t entries[16];
    if (n > 16) n = 16;
    if (n > 0) VSR_Graph_entry_nodes(graph, entries);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t count = below(3);
      VSR_Data values[2] = {VSR_Data_from_float(1.5), VSR_Data_from_string("in")};
      if (!VSR_Graph_run(graph, state, entries[i], count, values)) VSR_Error_free(VSR_last_error());
      for (uint32_t v = 0; v < 2; ++v) VSR_Data_free(values[v]);
      VSR_DebugMessage* message;
      while ((message = VSR_GraphState_debug_messages_next(state)) != NULL) {
        VSR_String_free(message->message);
        VSR_DebugMessage_free(message);
      }
    }
    VSR_GraphState_free(state);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) < 0) return;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ++bounded_runs;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "graph run failed (status %d) for:\n%s\n", status, text);
    failed = 1;
  }
}

static void try_graph(Text* t) {
  random_graph(t, NULL);
  VSR_Graph* graph = VSR_Graph_init(t->data, &registry);
  if (graph == NULL) {
    VSR_Error* error = VSR_last_error();
    char* shown = VSR_Error_format(error);
    if (verbose) fprintf(stderr, "%s%s\n", shown ? shown : "(none)\n", t->data);
    VSR_String_free(shown);
    VSR_Error_free(error);
    return;
  }
  uint32_t n = VSR_Graph_nodes_len(graph);
  uint64_t nodes[16];
  if (n <= 16) {
    VSR_Graph_nodes(graph, nodes);
    for (uint32_t i = 0; i < n; ++i) {
      VSR_String_free(VSR_Graph_node_name(graph, nodes[i]));
      VSR_String_free(VSR_Graph_node_type(graph, nodes[i]));
      (void)VSR_Graph_node_input_type(graph, nodes[i], below(4));
      (void)VSR_Graph_node_output_type(graph, nodes[i], below(4));
      VSR_Data_free(VSR_Graph_node_input_const_value(graph, nodes[i], below(4)));
    }
  }
  (void)VSR_Graph_node_exists(graph, next_u64());
  ++graphs_built;
  if (VSR_Graph_entry_nodes_len(graph) > 0) {
    ++graph_runs;
    run_graph_in_child(graph, t->data);
  }
  VSR_Graph_free(graph);
}

static void try_macro(Text* t) {
  static const char* const kMacroTypes[] = {"host/m0", "host/m1", "host/m1", "bad name"};
  random_graph(t, PICK(kMacroTypes));
  if (VSR_Registry_register_macro(&registry, t->data)) {
    ++macros_registered;
  } else {
    VSR_Error_free(VSR_last_error());
  }
}

static void try_inspector(Text* t) {
  random_graph(t, chance(20) ? "host/m0" : NULL);
  VSR_Inspector* inspector = chance(5) ? VSR_Inspector_empty() : VSR_Inspector_load(t->data);
  if (inspector == NULL) {
    VSR_Error_free(VSR_last_error());
    return;
  }
  uint32_t n = VSR_Inspector_nodes_len(inspector);
  uint64_t nodes[16];
  if (n <= 16) {
    VSR_Inspector_nodes(inspector, nodes);
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t at = below(4);
      VSR_String_free(VSR_Inspector_node_name(inspector, nodes[i]));
      VSR_String_free(VSR_Inspector_node_input_name(inspector, nodes[i], at));
      VSR_String_free(VSR_Inspector_node_output_type(inspector, nodes[i], at));
      VSR_String_free(VSR_Inspector_node_input_const_value(inspector, nodes[i], at));
      if (chance(10)) {
        VSR_Inspector_trigger_error(inspector, nodes[i], "x");
        VSR_Error_free(VSR_last_error());
      }
    }
  }
  VSR_String_free(VSR_Inspector_save(inspector));
  VSR_Error_free(VSR_last_error());
  VSR_Inspector_free(inspector);
}

static void try_registry_info(Text* scratch) {
  random_name(scratch);
  VSR_RegistryInfo* a = VSR_RegistryInfo_init(&registry, chance(30) ? NULL : scratch->data);
  if (a == NULL) {
    /* Nothing a host registers may make the registry unable to describe itself. */
    VSR_Error* error = VSR_last_error();
    char* message = VSR_Error_message(error);
    fprintf(stderr, "registry information failed: %s\n", message ? message : "(none)");
    VSR_String_free(message);
    VSR_Error_free(error);
    failed = 1;
    return;
  }
  if (chance(30)) {
    VSR_RegistryInfo* b = VSR_RegistryInfo_clone(a);
    a = VSR_RegistryInfo_merge(a, b);
    if (a == NULL) VSR_Error_free(VSR_last_error());
  }
  VSR_String_free(VSR_RegistryInfo_save(a));
  VSR_RegistryInfo_free(a);
}

static void try_values(void) {
  VSR_Data values[4] = {VSR_Data_from_float((double)(int64_t)next_u64()),
                        VSR_Data_from_integer((int64_t)next_u64()),
                        VSR_Data_from_string(PICK(kWords)),
                        VSR_Data_from_vec3((VSR_Vec3){1.0 / 0.0, -0.0, 1e308})};
  for (int i = 0; i < 4; ++i) {
    VSR_Data copy = VSR_Data_clone(&values[i]);
    VSR_DataRef ref = VSR_Data_ref(&copy);
    VSR_String_free(VSR_DataRef_debug_fmt(ref, chance(50)));
    VSR_String_free(VSR_DataRef_get_string(ref));
    (void)VSR_DataRef_get_float(ref);
    (void)VSR_DataRef_get_field_at(ref, below(4));
    VSR_Data_free(copy);
    VSR_Data_free(values[i]);
  }
}

static double now_seconds(void);
static double deadline;

static void one_round(Text* a, Text* b) {
  registry = VSR_Registry_init();
  if (registry == NULL) {
    fprintf(stderr, "no registry\n");
    failed = 1;
    return;
  }
  register_base_nodes();
  for (unsigned i = 0; i < actions_per_round && !failed && now_seconds() < deadline; ++i) {
    switch (below(12)) {
      case 0:
        random_name(a);
        (void)VSR_Registry_get_type_id(&registry, chance(50) ? a->data : PICK(kTypeNames));
        break;
      case 1:
        random_name(a);
        if (VSR_Registry_allocate_type_id(&registry, a->data) == 0) {
          VSR_Error_free(VSR_last_error());
        }
        break;
      case 2:
        VSR_String_free(VSR_Registry_format_type_name(&registry, random_type()));
        break;
      case 3:
        register_random_node(a);
        VSR_Error_free(VSR_last_error());
        break;
      case 4:
        register_random_struct(a);
        break;
      case 5:
        register_random_opaque(a);
        break;
      case 6:
        try_macro(b);
        break;
      case 7:
      case 8:
        try_graph(b);
        break;
      case 9:
        try_inspector(b);
        break;
      case 10:
        try_registry_info(a);
        break;
      default:
        try_values();
        break;
    }
  }
  registry_dropping = 1;
  VSR_Registry_free(registry);
  registry_dropping = 0;
  registry = NULL;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  double seconds = 60;
  long rounds = -1;
  uint64_t seed = (uint64_t)time(NULL);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    if (strcmp(argv[i], "--rounds") == 0) rounds = atol(argv[i + 1]);
    if (strcmp(argv[i], "--seed") == 0) seed = strtoull(argv[i + 1], NULL, 10);
    if (strcmp(argv[i], "--verbose") == 0) verbose = atoi(argv[i + 1]);
    if (strcmp(argv[i], "--actions") == 0) actions_per_round = (unsigned)atoi(argv[i + 1]);
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  printf("seed %llu\n", (unsigned long long)seed);
  Text a = {0}, b = {0};
  deadline = now_seconds() + seconds;
  long done = 0;
  while (!failed && (rounds < 0 || done < rounds) && now_seconds() < deadline) {
    rng_state = seed + (uint64_t)done;
    printf("round %ld (seed %llu)\n", done, (unsigned long long)(seed + (uint64_t)done));
    one_round(&a, &b);
    ++done;
  }
  free(a.data);
  free(b.data);
  printf("%ld rounds: %ld graphs built, %ld run (%d stopped at the time limit), %ld macros "
         "and %ld data types registered%s\n",
         done, graphs_built, graph_runs, bounded_runs, macros_registered, types_registered,
         failed ? ", FAILED" : "");
  return failed ? 1 : 0;
}
