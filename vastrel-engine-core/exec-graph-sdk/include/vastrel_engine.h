/* The C interface of the vastrel engine. Every export begins with VSR_.
 *
 * Conventions that hold for every declaration below unless it says otherwise:
 *
 * Handles. Exclusive handles (Graph, GraphState, DebugMessage, RegistryInfo, Error,
 * NodeType, OpaqueDataType, OpaqueDataSeed, StructDataType, Inspector, AsyncRuntime, Agent,
 * AgentTask until handed over) belong to the host alone and are released with their
 * family's _free. Shared handles (Registry, ResourceSet, Connector, PluginRegistry,
 * EventChannel) carry an owner count: every pointer the host holds owns one count, _clone
 * adds one and _free gives one up; the object goes with the last count. Exports that only
 * read a shared handle take the ADDRESS of the host's handle variable (VSR_Registry*
 * const*) and leave the count alone; _free and the EventChannel exports take the handle
 * itself. Every _free accepts NULL and then
 * does nothing.
 *
 * Text in: NUL-terminated UTF-8; invalid sequences are replaced by U+FFFD and the text is
 * copied (no pointer is kept). Text out: a new string the caller owns and releases with
 * VSR_String_free. A text holding a NUL character cannot be returned and gives NULL.
 *
 * Errors. A failing export returns false, 0 or NULL and stores its error in the calling
 * thread's last-error slot; take it with VSR_last_error. A NULL where a handle or a
 * required text is expected stores "null pointer". Queries (value readers, graph and
 * inspector queries) answer a NULL handle, an absent node or an index out of range with
 * their zero result and leave the slot untouched. Nothing unwinds across this interface:
 * a broken internal invariant prints its message and stops the process.
 *
 * Host arrays. Exports that write into a host array take no length: ask for the count
 * with the matching _len export first and pass an array of at least that many entries.
 *
 * Booleans are one byte (0 false, 1 true); counts are unsigned integers.
 */
#ifndef VASTREL_ENGINE_H
#define VASTREL_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VSR_API __declspec(dllexport)
#else
#define VSR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================================
 * Errors, strings, version, logger
 * ==================================================================================== */

/* One engine error: a message and a graph stack trace (frames naming places in a graph). */
typedef struct VSR_Error VSR_Error;

/* Takes the error out of the calling thread's last-error slot. Returns a new Error the
 * caller owns (VSR_Error_free), or NULL when the slot is empty; the slot is empty after. */
VSR_API VSR_Error* VSR_last_error(void);
/* Stores a new error with this message and no frames in the calling thread's slot,
 * replacing what was there. NULL stores the empty message. This is how host callbacks
 * report why they failed. */
VSR_API void VSR_set_error(const char* message);
/* A new Error with this message (NULL: empty) and no frames. Never NULL. */
VSR_API VSR_Error* VSR_Error_create(const char* message);
/* The message alone (owned string); NULL for NULL. */
VSR_API char* VSR_Error_message(const VSR_Error* error);
/* The frames' texts joined by "\n", no final line feed; "" without frames; NULL for NULL. */
VSR_API char* VSR_Error_backtrace(const VSR_Error* error);
/* "Error: <message>\n" then "  <frame>\n" per frame (owned string); NULL for NULL. */
VSR_API char* VSR_Error_format(const VSR_Error* error);
/* Releases the error; NULL does nothing. */
VSR_API void VSR_Error_free(VSR_Error* error);
/* Releases a string returned by this library; NULL does nothing. */
VSR_API void VSR_String_free(char* text);

/* The library version, one byte per part, most significant first: 0x00070102 = 0.7.1.2. */
VSR_API uint32_t VSR_version(void);
/* "major.minor.patch", plus ".build" when the lowest byte is not 0 (owned string). */
VSR_API char* VSR_format_version(uint32_t version);
/* Installs the engine's standard-output logger once per process. Level: 0 trace, 1 debug,
 * 2 info, 3 warn, 4 error, 5 off; records at least as severe as the level pass. A second
 * call changes nothing (the first call's level stays) and returns false with "attempted to
 * set a logger after the logging system was already initialized". */
VSR_API bool VSR_stdout_logger_init(uint8_t level);

/* ======================================================================================
 * Type descriptors
 * ==================================================================================== */

/* A pin or field type in 64 bits:
 *   bits 0-31  index: data type index (kind data, never 0), wildcard index in bits 0-7
 *              (kind wildcard), 0 (kind flow)
 *   bits 32-33 container: 0 single, 1 option, 2 array
 *   bits 34-35 kind: 0 data, 1 flow, 2 wildcard
 *   bits 36-63 zero
 * 0 names no type and means "none" in results; flow is 0x400000000. */
typedef uint64_t VSR_FfiDataType;

#define VSR_FFI_DATA_TYPE_FLOW ((VSR_FfiDataType)0x400000000ull)

/* Pin kinds, containers and counts of a VSR_PinSchema. */
enum {
  VSR_PIN_KIND_DATA = 16,
  VSR_PIN_KIND_FLOW = 17,
  VSR_PIN_KIND_WILDCARD = 18,
  VSR_PIN_KIND_USER_DEFINED = 19,
  VSR_PIN_KIND_USER_DEFINED_OR_FLOW = 20,
  VSR_PIN_CONTAINER_SINGLE = 32,
  VSR_PIN_CONTAINER_OPTION = 33,
  VSR_PIN_CONTAINER_ARRAY = 34,
  VSR_PIN_CONTAINER_ANY = 35,
  VSR_PIN_COUNT_ONE = 48,
  VSR_PIN_COUNT_ZERO_OR_MORE = 49
};

/* A pin described by kind (16 bytes). data_type is used by kind data only (0 otherwise);
 * count 48 is one pin, any other value zero or more. */
typedef struct VSR_PinSchema {
  VSR_FfiDataType data_type;
  uint8_t kind;
  uint8_t container;
  uint8_t count;
  uint8_t is_const;
  uint8_t padding[4];
} VSR_PinSchema;

/* ======================================================================================
 * Values
 * ==================================================================================== */

/* An owned engine value: two words (the value in its reference-counted block and its type
 * table). Both zero is the null value. Every VSR_Data the host holds owns one count and is
 * handed exactly once to VSR_Data_free or to an export that takes it over. */
typedef struct VSR_Data {
  void* value;
  const void* type_table;
} VSR_Data;

/* A borrowed value: the same two words, never released by its holder, valid only while
 * the value it was taken from lives. Both zero is the null reference. */
typedef struct VSR_DataRef {
  const void* value;
  const void* type_table;
} VSR_DataRef;

typedef struct VSR_Vec2 {
  double x, y;
} VSR_Vec2;
typedef struct VSR_Vec3 {
  double x, y, z;
} VSR_Vec3;
typedef struct VSR_Vec4 {
  double x, y, z, w;
} VSR_Vec4;
typedef struct VSR_Bivec2 {
  double xy;
} VSR_Bivec2;
typedef struct VSR_Bivec3 {
  double yz, zx, xy;
} VSR_Bivec3;
typedef struct VSR_Rotor2 {
  double s, xy;
} VSR_Rotor2;
typedef struct VSR_Rotor3 {
  double s, yz, zx, xy;
} VSR_Rotor3;

/* Releases a string that a serialize or debug callback returned. */
typedef void (*VSR_StringFreeFn)(char* text);
/* Opaque data type callbacks. The free-callback slot holds NULL when the call starts; the
 * callback stores there the function that releases the string it returns. Callbacks
 * report failure by returning NULL after VSR_set_error. */
typedef void* (*VSR_OpaqueDefaultFn)(void);
typedef char* (*VSR_OpaqueSerializeFn)(void* object, VSR_StringFreeFn* free_slot);
typedef void* (*VSR_OpaqueDeserializeFn)(const char* json);
typedef char* (*VSR_OpaqueDebugFn)(void* object, bool alternate, VSR_StringFreeFn* free_slot);
typedef void (*VSR_OpaqueDisposeFn)(void* object);

/* What values of one opaque data type are made and read with. Made by
 * VSR_Registry_get_data_seed, released with VSR_OpaqueDataSeed_free. Holds no count on the
 * registry: do not make values with it after the registry is gone. */
typedef struct VSR_OpaqueDataSeed {
  VSR_OpaqueDisposeFn dispose;
  uint64_t type_identity;
  VSR_OpaqueDebugFn debug;
} VSR_OpaqueDataSeed;

/* New values, count 1; the caller owns them. Text is copied (NULL: empty). */
VSR_API VSR_Data VSR_Data_from_boolean(bool value);
VSR_API VSR_Data VSR_Data_from_integer(int64_t value);
VSR_API VSR_Data VSR_Data_from_float(double value);
VSR_API VSR_Data VSR_Data_from_string(const char* text);
VSR_API VSR_Data VSR_Data_from_text(const char* text);
VSR_API VSR_Data VSR_Data_from_vec2(VSR_Vec2 value);
VSR_API VSR_Data VSR_Data_from_vec3(VSR_Vec3 value);
VSR_API VSR_Data VSR_Data_from_vec4(VSR_Vec4 value);
VSR_API VSR_Data VSR_Data_from_bivec2(VSR_Bivec2 value);
VSR_API VSR_Data VSR_Data_from_bivec3(VSR_Bivec3 value);
VSR_API VSR_Data VSR_Data_from_rotor2(VSR_Rotor2 value);
VSR_API VSR_Data VSR_Data_from_rotor3(VSR_Rotor3 value);
/* A new value owning the host object; its last release calls the seed's dispose once with
 * the pointer. The null value (object not taken) when the pointer or the seed is NULL. */
VSR_API VSR_Data VSR_Data_from_opaque_ptr(void* object, const VSR_OpaqueDataSeed* seed);
/* A second owner of the same value (count + 1); null for NULL or the null value. */
VSR_API VSR_Data VSR_Data_clone(const VSR_Data* data);
/* Releases one owner; the last release drops the value. The null value does nothing. */
VSR_API void VSR_Data_free(VSR_Data data);
/* The borrowed view of the same value; valid while *data is not released. */
VSR_API VSR_DataRef VSR_Data_ref(const VSR_Data* data);

/* Exact kind tests: false for every other type and for the null reference. */
VSR_API bool VSR_DataRef_is_boolean(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_integer(VSR_DataRef data); /* "i64" only */
VSR_API bool VSR_DataRef_is_float(VSR_DataRef data);   /* "f64" only */
VSR_API bool VSR_DataRef_is_string(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_text(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_vec2(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_vec3(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_vec4(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_bivec2(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_bivec3(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_rotor2(VSR_DataRef data);
VSR_API bool VSR_DataRef_is_rotor3(VSR_DataRef data);
/* Readers: the value, or false / 0 / 0.0 / an all-zero record for another kind. */
VSR_API bool VSR_DataRef_get_boolean(VSR_DataRef data);
VSR_API int64_t VSR_DataRef_get_integer(VSR_DataRef data);
VSR_API double VSR_DataRef_get_float(VSR_DataRef data);
VSR_API VSR_Vec2 VSR_DataRef_get_vec2(VSR_DataRef data);
VSR_API VSR_Vec3 VSR_DataRef_get_vec3(VSR_DataRef data);
VSR_API VSR_Vec4 VSR_DataRef_get_vec4(VSR_DataRef data);
VSR_API VSR_Bivec2 VSR_DataRef_get_bivec2(VSR_DataRef data);
VSR_API VSR_Bivec3 VSR_DataRef_get_bivec3(VSR_DataRef data);
VSR_API VSR_Rotor2 VSR_DataRef_get_rotor2(VSR_DataRef data);
VSR_API VSR_Rotor3 VSR_DataRef_get_rotor3(VSR_DataRef data);
/* Owned copies of a string's / a Text's characters; NULL for another kind. */
VSR_API char* VSR_DataRef_get_string(VSR_DataRef data);
VSR_API char* VSR_DataRef_get_text(VSR_DataRef data);
/* The debug form (pretty: multi-line) as an owned string; NULL for the null reference. */
VSR_API char* VSR_DataRef_debug_fmt(VSR_DataRef data, bool pretty);
/* The host pointer of an opaque value made with this seed's type. NULL for a NULL seed or
 * the null reference (slot untouched); NULL with "data type mismatch" for a value that is
 * not of the seed's type. The pointer stays owned by the value. */
VSR_API void* VSR_DataRef_get_opaque_ptr(VSR_DataRef data, const VSR_OpaqueDataSeed* seed);
/* Fields of structure values (user structs, geometry records), borrowed from the value.
 * The null reference / 0 for a NULL name, an unknown name, a position out of range, or a
 * value without fields (Text, lists, options are not structures here). */
VSR_API VSR_DataRef VSR_DataRef_get_field(VSR_DataRef data, const char* name);
VSR_API VSR_DataRef VSR_DataRef_get_field_at(VSR_DataRef data, uint32_t position);
VSR_API uint32_t VSR_DataRef_get_field_len(VSR_DataRef data);

/* ======================================================================================
 * Registry
 * ==================================================================================== */

/* Shared handle on a node and data type registry. */
typedef struct VSR_Registry VSR_Registry;
/* Shared handle on a resource set (see Resources below). */
typedef struct VSR_ResourceSet VSR_ResourceSet;
/* Shared handle on a list of plug-in sources (see the plug-in registry exports). */
typedef struct VSR_PluginRegistry VSR_PluginRegistry;
/* Shared handle on the sending side of an agent's event channel (see Agents below). */
typedef struct VSR_EventChannel VSR_EventChannel;
/* A host task record (see Agents below); exclusive until handed over. */
typedef struct VSR_AgentTask VSR_AgentTask;
/* Description of a C-implemented node type (exclusive until registered). */
typedef struct VSR_NodeType VSR_NodeType;
typedef struct VSR_OpaqueDataType VSR_OpaqueDataType;
typedef struct VSR_StructDataType VSR_StructDataType;

/* A new registry holding every built-in data and node type; count 1. NULL with the error
 * if the built-ins fail to register. */
VSR_API VSR_Registry* VSR_Registry_init(void);
/* The same handle with one more count; NULL when registry or *registry is NULL. */
VSR_API VSR_Registry* VSR_Registry_clone(VSR_Registry* const* registry);
/* Gives up one count; the last drops the registry with every node type description,
 * user data and opaque type record registered in it. NULL does nothing. */
VSR_API void VSR_Registry_free(VSR_Registry* registry);
/* Registers a graph file (any version, strict UTF-8) as a macro node type. False with
 * "null pointer", "invalid UTF-8", the file's error (its whole display text, frames as
 * lines), "registry lock poisoned" or "macro with name `<name>` already registered"; a
 * failure changes nothing. */
VSR_API bool VSR_Registry_register_macro(VSR_Registry* const* registry, const char* graph_json);
/* Takes the node type over for good (the host must neither use nor free it afterwards).
 * NULL registry or node type: nothing happens and the host keeps its node type. An id
 * already registered is refused: the registry stays unchanged, the description is freed
 * once the registry is unlocked (so its user data's free callback may use the registry)
 * and "node with name `<id>` already registered" is stored in the slot. */
VSR_API void VSR_Registry_register_node(VSR_Registry* const* registry, VSR_NodeType* node_type);
/* The descriptor of a data type name ("boolean", "option<f64>", "flow", ...); 0 when
 * unknown or for a NULL registry. Stores no error. */
VSR_API VSR_FfiDataType VSR_Registry_get_type_id(VSR_Registry* const* registry, const char* name);
/* Reserves a new data type index for a name without a type behind it (see
 * VSR_OpaqueDataType_set_type_id). 0 with the error on failure. */
VSR_API uint32_t VSR_Registry_allocate_type_id(VSR_Registry* const* registry, const char* name);
/* The type's name ("f64", "array<vec3>", "flow", "wildcard/1"); "<unknown>" for a NULL
 * registry, a descriptor that does not decode or an unregistered index (owned string). */
VSR_API char* VSR_Registry_format_type_name(VSR_Registry* const* registry, VSR_FfiDataType type);
/* Does nothing: the network node types are part of VSR_Registry_init. */
VSR_API void VSR_Registry_add_network_nodes(VSR_Registry* const* registry);

/* Registers an opaque data type and takes the description over (also on failure; not when
 * an argument is NULL). Returns the new type's descriptor, or 0 with the error ("null
 * pointer", the registry's name errors, "dispose function is not set"; in the last case
 * the name stays registered). */
VSR_API VSR_FfiDataType VSR_Registry_register_opaque_type(VSR_Registry* const* registry,
                                                          VSR_OpaqueDataType* description);
/* A new seed of that opaque data type (VSR_OpaqueDataSeed_free), or NULL for a NULL
 * registry, a descriptor that does not decode or a type that is not a C opaque type. */
VSR_API VSR_OpaqueDataSeed* VSR_Registry_get_data_seed(VSR_Registry* const* registry,
                                                       VSR_FfiDataType type);
/* Registers a struct data type (with its make and break node types) and takes the
 * description over (also on failure; not when an argument is NULL). Every field must be a
 * data type of this registry (registered, or reserved with VSR_Registry_allocate_type_id),
 * in any container, other than the struct itself. Returns the new data type index, or 0
 * with the error and nothing registered: "null pointer", the registry's name errors,
 * "struct field `<name>` cannot be a flow" / "... cannot be a wildcard" / "... has the
 * unknown data type id <id>" / "... cannot hold its own structure". */
VSR_API uint32_t VSR_Registry_register_struct_type(VSR_Registry* const* registry,
                                                   VSR_StructDataType* description);

/* ---- opaque and struct data type descriptions (setters ignore a NULL description) ---- */

/* New description: description "User-defined opaque data type.", no wanted id, no
 * callbacks. NULL name: empty name. Released by VSR_OpaqueDataType_free or registration. */
VSR_API VSR_OpaqueDataType* VSR_OpaqueDataType_new(const char* name);
VSR_API void VSR_OpaqueDataType_set_description(VSR_OpaqueDataType* type, const char* text);
/* Wanted index (from VSR_Registry_allocate_type_id); a descriptor that does not decode
 * clears it. */
VSR_API void VSR_OpaqueDataType_set_type_id(VSR_OpaqueDataType* type, VSR_FfiDataType id);
/* Each stores the callback; NULL clears it. Registration requires the dispose callback. */
VSR_API void VSR_OpaqueDataType_set_default(VSR_OpaqueDataType* type, VSR_OpaqueDefaultFn fn);
VSR_API void VSR_OpaqueDataType_set_serialize(VSR_OpaqueDataType* type, VSR_OpaqueSerializeFn fn);
VSR_API void VSR_OpaqueDataType_set_deserialize(VSR_OpaqueDataType* type,
                                                VSR_OpaqueDeserializeFn fn);
VSR_API void VSR_OpaqueDataType_set_debug(VSR_OpaqueDataType* type, VSR_OpaqueDebugFn fn);
VSR_API void VSR_OpaqueDataType_set_dispose(VSR_OpaqueDataType* type, VSR_OpaqueDisposeFn fn);
VSR_API void VSR_OpaqueDataType_free(VSR_OpaqueDataType* type);
VSR_API void VSR_OpaqueDataSeed_free(VSR_OpaqueDataSeed* seed);

/* New description: description "User-defined struct.", no fields, no wanted id. */
VSR_API VSR_StructDataType* VSR_StructDataType_new(const char* name);
VSR_API void VSR_StructDataType_set_description(VSR_StructDataType* type, const char* text);
VSR_API void VSR_StructDataType_set_type_id(VSR_StructDataType* type, VSR_FfiDataType id);
/* Appends a field; a descriptor that does not decode adds nothing. */
VSR_API void VSR_StructDataType_add_field(VSR_StructDataType* type, const char* name,
                                          VSR_FfiDataType field_type);
VSR_API void VSR_StructDataType_free(VSR_StructDataType* type);

/* ======================================================================================
 * C-implemented node types
 * ==================================================================================== */

/* What a builder sees of the graph node being built; valid only during the call (keep no
 * pointer into it). Arrays have inputs_len / outputs_len entries, one per pin in
 * declaration order (flow pins carry VSR_FFI_DATA_TYPE_FLOW and a null constant).
 * `registry` may be passed by address to the VSR_Registry_ lookups during the call. */
typedef struct VSR_BuildContext {
  uint64_t node_id;
  const VSR_FfiDataType* input_types;
  const VSR_DataRef* input_constants;
  const VSR_FfiDataType* output_types;
  uint32_t reserved0;
  uint32_t reserved1;
  uint32_t inputs_len;
  uint32_t outputs_len;
  VSR_Registry* registry;
  void* engine_private;
} VSR_BuildContext;

/* What a runner sees of one run; valid only during the call. `inputs` has one borrowed
 * value per data input; `outputs` one null slot per data output, which the runner fills
 * with owned values (the engine takes them over when the runner returns). */
typedef struct VSR_RunContext {
  const VSR_DataRef* inputs;
  VSR_Data* outputs;
  uint32_t inputs_len;
  uint32_t outputs_len;
  void* engine_private;
} VSR_RunContext;

typedef void (*VSR_FreeFn)(void* pointer);
/* Builders and runners report failure with VSR_BuildContext_set_error /
 * VSR_RunContext_set_error, never by unwinding.
 *
 * Callbacks that may not register. A graph build (VSR_Graph_init) reads its registry from
 * start to end, so callbacks it calls may look the registry up but not change it: the
 * node builder, the free callback of instance data freed during the build (event
 * emitters, failed builds, replaced instance data), and the opaque default and
 * deserialize callbacks (constants of graph inputs). A registry write from there
 * (VSR_Registry_register_node, _register_macro, _register_opaque_type,
 * _register_struct_type, _allocate_type_id) fails at once with "registry cannot be changed
 * while this thread reads it" (a refused node type is freed). Register before building. */
typedef void (*VSR_BuilderFn)(VSR_BuildContext* context);
typedef void (*VSR_RunnerFn)(VSR_RunContext* context);

/* A new description with the given id (NULL: empty), label "FFI", description
 * "User-defined FFI node.", no pins, no user data, builder or runner. Ends in
 * VSR_Registry_register_node or VSR_NodeType_free. Setters ignore a NULL node type. */
VSR_API VSR_NodeType* VSR_NodeType_new(const char* id);
VSR_API void VSR_NodeType_set_label(VSR_NodeType* node_type, const char* text);
VSR_API void VSR_NodeType_set_description(VSR_NodeType* node_type, const char* text);
/* Append a pin of that type (flow, wildcard or data); a descriptor that does not decode
 * adds nothing and reports nothing. */
VSR_API void VSR_NodeType_add_input(VSR_NodeType* node_type, VSR_FfiDataType type, const char* name,
                                    const char* description);
VSR_API void VSR_NodeType_add_output(VSR_NodeType* node_type, VSR_FfiDataType type,
                                     const char* name, const char* description);
/* Append a pin described by a schema; false with the error ("null pointer", "type id not
 * defined for concrete kind", "unexpected flow", "unexpected wildcard", "invalid
 * container", "type id should not be defined unless kind is concrete", "wildcard argument
 * is too large") and nothing appended. */
VSR_API bool VSR_NodeType_add_input_schema(VSR_NodeType* node_type, const VSR_PinSchema* schema,
                                           const char* name, const char* description);
VSR_API bool VSR_NodeType_add_output_schema(VSR_NodeType* node_type, const VSR_PinSchema* schema,
                                            const char* name, const char* description);
/* Replaces the user data; free_fn (may be NULL) runs once with the pointer when the node
 * type and every builder call holding it let go. The previous user data is released. */
VSR_API void VSR_NodeType_set_user_data(VSR_NodeType* node_type, void* user_data,
                                        VSR_FreeFn free_fn);
VSR_API void VSR_NodeType_set_builder(VSR_NodeType* node_type, VSR_BuilderFn builder);
/* Runner choice; the last of these two calls decides. A node type with neither fails to
 * build with "ffi node runner is not defined". An event emitter only starts flows: a
 * graph that wires a flow into one fails to build with "entry node cannot have an
 * incoming flow", framed by the node's name. */
VSR_API void VSR_NodeType_set_event_emitter(VSR_NodeType* node_type);
VSR_API void VSR_NodeType_set_runner(VSR_NodeType* node_type, VSR_RunnerFn runner);
/* Frees an unregistered description and its hold on the user data; NULL does nothing. */
VSR_API void VSR_NodeType_free(VSR_NodeType* node_type);

/* ---- inside a builder ---- */
/* The node type's user data; NULL when none or for NULL. */
VSR_API void* VSR_BuildContext_get_user_data(const VSR_BuildContext* context);
/* Sets this graph node's instance data; a previous one is freed at once. free_fn runs
 * when the node's runner is dropped, or right after the build when the build fails or
 * the node is an event emitter. NULL context does nothing. */
VSR_API void VSR_BuildContext_set_instance_data(VSR_BuildContext* context, void* data,
                                                VSR_FreeFn free_fn);
/* The graph node's identifier ("<scope>::<name>" or the name) as an owned string. */
VSR_API char* VSR_BuildContext_get_node_id(const VSR_BuildContext* context);
/* A new handle (count + 1; VSR_ResourceSet_free) on the graph state's resources. */
VSR_API VSR_ResourceSet* VSR_BuildContext_get_resource_set(const VSR_BuildContext* context);
/* Fails this node's build with the text (NULL: empty); a later call replaces it. */
VSR_API void VSR_BuildContext_set_error(VSR_BuildContext* context, const char* text);
/* A new event channel handle (VSR_EventChannel_free) into the executor of the agent whose
 * graph is being built, for events of this node (pass context->node_id as the entry
 * node). NULL with "null pointer" or, outside an agent, "channel is not available". */
VSR_API VSR_EventChannel* VSR_BuildContext_get_event_channel(const VSR_BuildContext* context);
/* Hands the task to the executor of the agent whose graph is being built; the task is
 * taken over on every path but a NULL argument. False with "null pointer" (a NULL task
 * stays with the host) or "tasks are not available for this state" (outside an agent;
 * the task's free callback has then run). */
VSR_API bool VSR_BuildContext_add_task(VSR_BuildContext* context, VSR_AgentTask* task);

/* ---- inside a runner ---- */
VSR_API void* VSR_RunContext_get_instance_data(const VSR_RunContext* context);
/* Appends a debug message of this node (level 0) to the graph state's debug log. */
VSR_API void VSR_RunContext_debug_message(VSR_RunContext* context, const char* text);
VSR_API VSR_ResourceSet* VSR_RunContext_get_resource_set(const VSR_RunContext* context);
/* Continues the flow at that flow output after the call (the last call wins). False with
 * "invalid outflow index" (the continuation is then cleared) or "null pointer". */
VSR_API bool VSR_RunContext_continue_flow(VSR_RunContext* context, uint32_t outflow);
/* Fails this run with the text (NULL: empty); filled outputs are then released. */
VSR_API void VSR_RunContext_set_error(VSR_RunContext* context, const char* text);

/* ======================================================================================
 * Resources
 * ==================================================================================== */

/* A resource key: 16 bytes, usually a 128-bit type identifier of the host's. */
typedef struct VSR_ResourceKey {
  uint8_t bytes[16];
} VSR_ResourceKey;

/* A boxed resource passed by value; both words zero is the empty value. */
typedef struct VSR_Resource {
  void* box;
  const void* reserved;
} VSR_Resource;

enum { VSR_LOCK_GUARD_EMPTY = 0, VSR_LOCK_GUARD_READ = 1, VSR_LOCK_GUARD_WRITE = 2 };

/* A held lock on one resource (32 bytes). Test `kind` first: 0 means nothing was found and
 * no lock is held. A non-empty guard keeps that resource (and no other key) locked until
 * VSR_ResourceLockGuard_free, which must run on the thread that took the guard. */
typedef struct VSR_ResourceLockGuard {
  uint8_t kind;
  uint8_t padding[7];
  void* lock;
  void* reserved[2];
} VSR_ResourceLockGuard;

/* Wraps a host object; free_fn (may be NULL) runs once with user_data when the resource
 * is destroyed. Never empty. */
VSR_API VSR_Resource VSR_Resource_new(void* user_data, VSR_FreeFn free_fn);
/* The user data of a host resource; NULL for the empty value or an engine resource. */
VSR_API void* VSR_Resource_get_user_data(VSR_Resource resource);
/* Destroys the resource (its free callback runs); the empty value does nothing. */
VSR_API void VSR_Resource_free(VSR_Resource resource);
/* None of the set exports stores an error; a NULL set address answers false / an empty
 * guard / nothing. While holding a write guard on a key make no other call with that key;
 * while holding a read guard do not insert, remove or write under that key. Other keys,
 * and the engine's own resources (debug messages and the like), stay free. */
VSR_API bool VSR_ResourceSet_contains(VSR_ResourceSet* const* set, const VSR_ResourceKey* key);
VSR_API VSR_ResourceLockGuard VSR_ResourceSet_read(VSR_ResourceSet* const* set,
                                                   const VSR_ResourceKey* key);
VSR_API VSR_ResourceLockGuard VSR_ResourceSet_write(VSR_ResourceSet* const* set,
                                                    const VSR_ResourceKey* key);
/* Takes the resource over and stores it, replacing (and destroying) an earlier one. With
 * a NULL set address or key the resource is destroyed at once. */
VSR_API void VSR_ResourceSet_insert(VSR_ResourceSet* const* set, const VSR_ResourceKey* key,
                                    VSR_Resource resource);
/* Removes and destroys the resource under the key, if any. */
VSR_API void VSR_ResourceSet_remove(VSR_ResourceSet* const* set, const VSR_ResourceKey* key);
VSR_API VSR_ResourceSet* VSR_ResourceSet_clone(VSR_ResourceSet* const* set);
/* Gives up one count; the last destroys every resource in the set. NULL does nothing. */
VSR_API void VSR_ResourceSet_free(VSR_ResourceSet* set);
/* The user data of the locked resource when it is a host resource, else NULL; the guard
 * stays held. */
VSR_API void* VSR_ResourceLockGuard_get_user_data(const VSR_ResourceLockGuard* guard);
/* Releases the lock; an empty guard does nothing. */
VSR_API void VSR_ResourceLockGuard_free(VSR_ResourceLockGuard guard);

/* ======================================================================================
 * Graphs, graph states, debug messages
 * ==================================================================================== */

typedef struct VSR_Graph VSR_Graph;
typedef struct VSR_GraphState VSR_GraphState;

/* Node identifiers: slot index in the low 32 bits, generation in the high 32 bits; 0 is
 * never valid. The lowest bit of the generation is read as 1. */

/* A debug message taken from a graph state; release the record with
 * VSR_DebugMessage_free and the text separately with VSR_String_free. */
typedef struct VSR_DebugMessage {
  uint64_t node_id;
  char* message; /* NULL when the text holds a NUL character */
} VSR_DebugMessage;

/* Loads a graph file (JSON text, strict UTF-8, any format version) and builds it with the
 * registry. Returns a new Graph (VSR_Graph_free) that keeps its own count on the
 * registry, or NULL with "null pointer", "invalid UTF-8", the file's error or the build's
 * error. A file's error (reading, migrating, replaying its operations) comes without
 * frames, its message being the whole display text ("Error: node not found\n  ghost\n").
 * Macro expansion is bounded: 64 levels, 2048 expansions, 1,000,000 nodes and 256 MiB of
 * expanded graph ("graph exceeds the limit of 268435456 bytes"). */
VSR_API VSR_Graph* VSR_Graph_init(const char* graph_json, VSR_Registry* const* registry);
/* Runs the graph on the state from an entry node on the calling thread. `values` holds
 * `count` values for the entry node's outputs; each is taken over and its slot set to
 * null. False with "null pointer", "invalid entry node id" (0; nothing taken), "graph
 * state was not made for this graph" (nothing taken), "invalid node id", "can only start
 * execution with entry nodes" or "function did not return, make sure flow ends at a return
 * node". Errors of single nodes do not fail the run: they are
 * queued as debug messages in the state. */
VSR_API bool VSR_Graph_run(const VSR_Graph* graph, VSR_GraphState* state, uint64_t entry_node,
                           uint32_t count, VSR_Data* values);
VSR_API uint32_t VSR_Graph_nodes_len(const VSR_Graph* graph);
/* Writes every node identifier in slot order into `out`, which must hold
 * VSR_Graph_nodes_len(graph) entries. NULL graph writes nothing. */
VSR_API void VSR_Graph_nodes(const VSR_Graph* graph, uint64_t* out);
/* 1 for a function graph, the entry count of an event graph, 0 for a macro graph. */
VSR_API uint32_t VSR_Graph_entry_nodes_len(const VSR_Graph* graph);
/* Writes the entry node identifiers; `out` must hold VSR_Graph_entry_nodes_len entries. */
VSR_API void VSR_Graph_entry_nodes(const VSR_Graph* graph, uint64_t* out);
VSR_API bool VSR_Graph_node_exists(const VSR_Graph* graph, uint64_t node);
/* Owned strings; NULL for an absent node (or a node without name). */
VSR_API char* VSR_Graph_node_name(const VSR_Graph* graph, uint64_t node);
VSR_API char* VSR_Graph_node_type(const VSR_Graph* graph, uint64_t node);
/* Pin counts (flow in, flow out, data in, data out); 0 for an absent node. */
VSR_API uint32_t VSR_Graph_node_inflows_len(const VSR_Graph* graph, uint64_t node);
VSR_API uint32_t VSR_Graph_node_outflows_len(const VSR_Graph* graph, uint64_t node);
VSR_API uint32_t VSR_Graph_node_inputs_len(const VSR_Graph* graph, uint64_t node);
VSR_API uint32_t VSR_Graph_node_outputs_len(const VSR_Graph* graph, uint64_t node);
/* The type of data input / output `index`; 0 for an absent node or pin. */
VSR_API VSR_FfiDataType VSR_Graph_node_input_type(const VSR_Graph* graph, uint64_t node,
                                                  uint32_t index);
VSR_API VSR_FfiDataType VSR_Graph_node_output_type(const VSR_Graph* graph, uint64_t node,
                                                   uint32_t index);
/* A new owner (VSR_Data_free) of the constant on data input `index`; the null value when
 * the input has no constant, or for an absent node or input. */
VSR_API VSR_Data VSR_Graph_node_input_const_value(const VSR_Graph* graph, uint64_t node,
                                                  uint32_t index);
/* Stores an error with this message (NULL: empty) in the calling thread's slot, with the
 * node's name split at "::" as its frames when the graph holds the node. */
VSR_API void VSR_Graph_trigger_error(const VSR_Graph* graph, uint64_t node, const char* message);
/* A new registry handle (count + 1; VSR_Registry_free) of the graph's registry. */
VSR_API VSR_Registry* VSR_Graph_get_registry(const VSR_Graph* graph);
VSR_API void VSR_Graph_free(VSR_Graph* graph);

/* A new state for runs of that graph (VSR_GraphState_free); NULL for NULL. A state belongs
 * to the graph it was made for; free it before the graph. */
VSR_API VSR_GraphState* VSR_GraphState_init(const VSR_Graph* graph);
VSR_API void VSR_GraphState_free(VSR_GraphState* state);
/* The oldest debug message, removed from the state's log; NULL when there is none. */
VSR_API VSR_DebugMessage* VSR_GraphState_debug_messages_next(VSR_GraphState* state);
/* A new handle (count + 1; VSR_ResourceSet_free) on the state's resources. */
VSR_API VSR_ResourceSet* VSR_GraphState_get_resource_set(const VSR_GraphState* state);
/* Releases the record, not its message text. */
VSR_API void VSR_DebugMessage_free(VSR_DebugMessage* message);

/* ======================================================================================
 * Registry information
 * ==================================================================================== */

/* The description of a registry for graph editors (colours, types, categories, nodes). */
typedef struct VSR_RegistryInfo VSR_RegistryInfo;

/* A new description of the registry under that name (NULL: no name), or NULL with the
 * error ("null pointer" or the builder's error). */
VSR_API VSR_RegistryInfo* VSR_RegistryInfo_init(VSR_Registry* const* registry, const char* name);
/* An independent copy; NULL for NULL. */
VSR_API VSR_RegistryInfo* VSR_RegistryInfo_clone(const VSR_RegistryInfo* info);
/* A new description holding `a` extended by `b`; releases both. NULL a: returns b; NULL b:
 * returns a; both NULL: NULL. On a merge conflict both are released and NULL is returned
 * with the error. */
VSR_API VSR_RegistryInfo* VSR_RegistryInfo_merge(VSR_RegistryInfo* a, VSR_RegistryInfo* b);
/* The description as JSON text (owned string); the description is unchanged. */
VSR_API char* VSR_RegistryInfo_save(const VSR_RegistryInfo* info);
VSR_API void VSR_RegistryInfo_free(VSR_RegistryInfo* info);

/* ======================================================================================
 * Inspector: a graph file read without a registry
 * ==================================================================================== */

typedef struct VSR_Inspector VSR_Inspector;

/* A new inspector holding an empty document of format version "0.6.0". */
VSR_API VSR_Inspector* VSR_Inspector_empty(void);
/* Loads a graph file (strict UTF-8, any format version, migrated to the current one);
 * NULL with "null pointer", "invalid UTF-8" or the file's error, flattened as for
 * VSR_Graph_init. */
VSR_API VSR_Inspector* VSR_Inspector_load(const char* graph_json);
VSR_API void VSR_Inspector_free(VSR_Inspector* inspector);
VSR_API uint32_t VSR_Inspector_nodes_len(const VSR_Inspector* inspector);
/* Writes every node identifier in slot order; `out` must hold VSR_Inspector_nodes_len
 * entries. */
VSR_API void VSR_Inspector_nodes(const VSR_Inspector* inspector, uint64_t* out);
/* Queries answer a NULL inspector, an absent node or a position out of range with
 * false / 0 / NULL. Strings are owned. */
VSR_API bool VSR_Inspector_node_exists(const VSR_Inspector* inspector, uint64_t node);
VSR_API char* VSR_Inspector_node_name(const VSR_Inspector* inspector, uint64_t node);
VSR_API char* VSR_Inspector_node_type(const VSR_Inspector* inspector, uint64_t node);
VSR_API uint32_t VSR_Inspector_node_inputs_len(const VSR_Inspector* inspector, uint64_t node);
VSR_API uint32_t VSR_Inspector_node_outputs_len(const VSR_Inspector* inspector, uint64_t node);
VSR_API char* VSR_Inspector_node_input_name(const VSR_Inspector* inspector, uint64_t node,
                                            uint32_t position);
VSR_API char* VSR_Inspector_node_output_name(const VSR_Inspector* inspector, uint64_t node,
                                             uint32_t position);
/* "flow", a type name, "wildcard/N", or "option<..>" / "array<..>" of those. */
VSR_API char* VSR_Inspector_node_input_type(const VSR_Inspector* inspector, uint64_t node,
                                            uint32_t position);
VSR_API char* VSR_Inspector_node_output_type(const VSR_Inspector* inspector, uint64_t node,
                                             uint32_t position);
/* The input's constant as compact JSON text; NULL when it has none. */
VSR_API char* VSR_Inspector_node_input_const_value(const VSR_Inspector* inspector, uint64_t node,
                                                   uint32_t position);
/* Stores an error with this message (NULL: empty) in the calling thread's slot, framed by
 * the node's name split at "::" when the node is present. */
VSR_API void VSR_Inspector_trigger_error(const VSR_Inspector* inspector, uint64_t node,
                                         const char* message);
/* The document as compact JSON text in the current format (owned string), or NULL with
 * the error. */
VSR_API char* VSR_Inspector_save(const VSR_Inspector* inspector);

/* ======================================================================================
 * Asynchronous runtime, connector, agents, agent tasks, event channels, wakers
 * ==================================================================================== */

/* An asynchronous runtime with one worker thread per processor (exclusive handle). */
typedef struct VSR_AsyncRuntime VSR_AsyncRuntime;
/* Shared handle on the connector of one project (local folder or hub). */
typedef struct VSR_Connector VSR_Connector;
/* Exclusive handle on one agent: a project graph, its state, clock, tasks and channel. */
typedef struct VSR_Agent VSR_Agent;

/* A task's waker: two words, the waker's data and its table of operations. The pointer a
 * poll callback receives is borrowed for that call only; keep a copy made with
 * VSR_Waker_clone and release each copy once with VSR_Waker_free. */
typedef struct VSR_Waker {
  const void* data;
  const void* vtable;
} VSR_Waker;

/* Completion callbacks of the asynchronous exports. Each runs exactly once per call: with
 * the new handle (the callback owns it from then on), or with NULL and the error in the
 * last-error slot of the thread that runs the callback (take it inside the callback with
 * VSR_last_error). Work dropped unfinished (its runtime freed) completes with NULL and
 * "CANCELLED". They run on a runtime worker thread, or on the calling thread when the
 * export refused its arguments; they must not call a _sync export. */
typedef void (*VSR_ConnectorCallback)(VSR_Connector* connector, void* user_data);
typedef void (*VSR_AgentCallback)(VSR_Agent* agent, void* user_data);
/* Accepted for compatibility; never called. */
typedef void (*VSR_ConnectorStateCallback)(uint8_t state, void* user_data);
/* A command from the hub for one agent: the payload is borrowed for the call. Runs on the
 * live link's own thread, never after its agent was freed; it may register commands. Return
 * false after VSR_set_error to report a failure ("<no error>" without one). */
typedef bool (*VSR_CommandFn)(const VSR_DataRef* payload, void* user_data);
/* Advances a host task: 0 pending (poll again after the waker was woken, or at the next
 * tick), 1 finished, any other value failed (call VSR_set_error first; "<no error>"
 * otherwise). Runs on the thread that drives the agent; must not block. */
typedef uint8_t (*VSR_AgentTaskPollFn)(void* user_data, VSR_Waker* waker);

/* Status bytes of VSR_EventChannel_send and VSR_EventChannel_send_error. */
enum {
  VSR_EVENT_FAILED = 0,
  VSR_EVENT_SENT = 1,
  VSR_EVENT_CLOSED = 2,
  VSR_EVENT_FULL = 3
};

/* ---- runtime ---- */

/* A new multi-threaded runtime; never NULL. Free it after every connector and agent made
 * with it. */
VSR_API VSR_AsyncRuntime* VSR_AsyncRuntime_new(void);
/* Shuts the runtime down: work still pending on it is dropped and its completion
 * callbacks run with NULL and "CANCELLED" on this thread. Must not be called from one of
 * the runtime's own threads (a completion callback). NULL does nothing. */
VSR_API void VSR_AsyncRuntime_free(VSR_AsyncRuntime* runtime);

/* ---- connector ---- */

/* Opens the project on the runtime and completes with a new connector handle (count 1;
 * VSR_Connector_free), or NULL with the error's display text as message. The project
 * reference (NULL: empty) is a hub project address or the path of a local graph file
 * "<folder>/<main graph>.json" whose folder holds the project's other graphs. NULL
 * runtime: "null pointer" and the callback runs before this returns. NULL callback: a
 * connector made is released again. */
VSR_API void VSR_Connector_init(const VSR_AsyncRuntime* runtime, const char* project,
                                VSR_ConnectorCallback callback, void* user_data);
/* The same, blocking the calling thread until the project is open. NULL with the error in
 * the caller's slot; called from a thread of a runtime it would wait on it fails at once
 * with "cannot block on a future from a runtime thread". */
VSR_API VSR_Connector* VSR_Connector_init_sync(const VSR_AsyncRuntime* runtime,
                                               const char* project);
/* Close / reopen the hub's live link without waiting; nothing for a local project. A NULL
 * address or handle does nothing. */
VSR_API void VSR_Connector_disconnect(VSR_Connector* const* connector);
VSR_API void VSR_Connector_reconnect(VSR_Connector* const* connector);
/* The same handle with one more count; NULL when connector or *connector is NULL. */
VSR_API VSR_Connector* VSR_Connector_clone(VSR_Connector* const* connector);
/* Gives up one count; the connector goes with the last one (agents hold their own). NULL
 * does nothing. */
VSR_API void VSR_Connector_free(VSR_Connector* connector);
/* Always 0: the engine keeps no live-link state. Never touches the last-error slot. */
VSR_API uint8_t VSR_Connector_state(VSR_Connector* const* connector);
/* Always true; registers nothing (the callback is never called). */
VSR_API bool VSR_Connector_on_state_change(VSR_Connector* const* connector,
                                           VSR_ConnectorStateCallback callback,
                                           void* user_data);
/* Does nothing. */
VSR_API void VSR_Connector_enable_network_via_hub(VSR_Connector* const* connector);

/* ---- agents ---- */

/* Creates an agent on the connector's runtime and completes with a new agent handle
 * (VSR_Agent_free), or NULL with the error's display text as message ("agent <id> already
 * exists", "graph not found: <id>", "circular dependency detected", build errors, ...).
 * `graph` names the project graph to run (NULL: the project's main graph). Plug-ins of
 * *plugins (NULL address or handle: none) are loaded into the registry first. The
 * identifier is unique per connector; a failed creation leaves nothing registered. NULL
 * connector or registry (address or handle): "null pointer" and the callback runs before
 * this returns. NULL callback: an agent made is released again. */
VSR_API void VSR_Agent_init(VSR_Connector* const* connector, uint64_t agent_id, const char* graph,
                            VSR_Registry* const* registry, VSR_PluginRegistry* const* plugins,
                            VSR_AgentCallback callback, void* user_data);
/* The same, blocking the calling thread; NULL with the error in the caller's slot. Must
 * not be called from a thread of the connector's runtime (it fails with "cannot block on
 * a future from a runtime thread"). */
VSR_API VSR_Agent* VSR_Agent_init_sync(VSR_Connector* const* connector, uint64_t agent_id,
                                       const char* graph, VSR_Registry* const* registry,
                                       VSR_PluginRegistry* const* plugins);
/* One tick on the calling thread covering simulated time [elapsed, elapsed + delta]
 * (microseconds): the start nodes on the first tick, finished asynchronous nodes, host
 * tasks (polled once each), event-channel messages, on_tick nodes (given delta in seconds)
 * and timers due in the window, then the outbox goes to the connector. True also when a
 * halt node has stopped the agent, whether flow/halt_success or flow/halt_failure: the
 * tick does not report the halt's outcome (every later tick then does nothing). False with
 * the error of a run, a failed host task, an error event, "agent is running" or "null
 * pointer". Errors of single nodes do not fail the tick. */
VSR_API bool VSR_Agent_execute_tick(VSR_Agent* agent, uint64_t elapsed_us, uint64_t delta_us);
/* For a host that ticks many agents in turn, whose ticks would otherwise find each agent's
 * memory out of the cache: VSR_Agent_prefetch_tick asks the processor for what the agent's
 * tick reads, as its last ticks found it (the list is kept in the agent's own memory), and
 * VSR_Agent_prefetch_record for that memory. While ticking one agent, a host asks for the
 * next one's tick and the one after's record. Only asks: changes nothing, cannot fail, does
 * nothing for NULL; call it from the thread that ticks the agents, never while the agent
 * ticks on another thread. */
VSR_API void VSR_Agent_prefetch_tick(const VSR_Agent* agent);
VSR_API void VSR_Agent_prefetch_record(const VSR_Agent* agent);
/* Runs the agent on its own in real time on the calling thread (host tasks are polled
 * here) until no work is left (true), a halt node ends it (its flag: false for
 * flow/halt_failure, with the slot untouched), or an error (false: "time driver not
 * found", "connector not found", the display text of a failed host task, "cannot block on
 * a future from a runtime thread" when called from a thread of a runtime).
 * on_tick nodes run every `step_us` microseconds; a zero step, or one past INT64_MAX (a
 * negative count from a signed host), fails at once with "step must be a positive number of
 * microseconds, got N" and the agent untouched. Meanwhile every other export on this
 * agent fails with "agent is running" (safe from any thread). */
VSR_API bool VSR_Agent_execute_forever(VSR_Agent* agent, uint64_t step_us);
/* Report a debug message (text, NULL refused) or an error (only read) of this agent to the
 * project's hub at `timestamp_us`; a local project accepts and drops them. False with
 * "null pointer", "agent is running" or "connector not found". */
VSR_API bool VSR_Agent_send_debug(VSR_Agent* agent, uint64_t timestamp_us, const char* message);
VSR_API bool VSR_Agent_send_error(VSR_Agent* agent, uint64_t timestamp_us, const VSR_Error* error);
/* Names the agent in the engine's log lines from then on, "<name>: <text>" (its debug
 * messages and errors), for a host that knows what the agent drives, such as its vehicle;
 * the text is copied. An empty name (or none before this call): "agent <id> (graph `<id>`)".
 * False with "null pointer", "agent is running" or "connector not found". */
VSR_API bool VSR_Agent_set_log_name(VSR_Agent* agent, const char* name);
/* Registers a hub command for this agent; the connector owns the callback record from then
 * on and calls free_fn (may be NULL) once with user_data when it drops it: when the name is
 * registered again for this agent, or when the agent is freed. False with
 * "null pointer" (also for a payload type that does not decode; free_fn is then not
 * called) or the connector's error. */
VSR_API bool VSR_Agent_register_command(VSR_Agent* agent, const char* name,
                                        VSR_FfiDataType payload_type, VSR_CommandFn callback,
                                        void* user_data, VSR_FreeFn free_fn);
/* Registers a telemetry data type of this agent; false with "null pointer" or the
 * connector's error ("telemetry type already registered"). */
VSR_API bool VSR_Agent_register_telemetry(VSR_Agent* agent, VSR_FfiDataType type);
/* Publishes a telemetry value; takes the value over on every path. False with "null
 * pointer", "telemetry type not registered", a serialisation error or the connector's. */
VSR_API bool VSR_Agent_send_telemetry(VSR_Agent* agent, uint64_t timestamp_us,
                                      VSR_FfiDataType type, VSR_Data value);
/* The agent's graph and graph state, borrowed: valid until VSR_Agent_free, never freed by
 * the host. NULL for NULL (slot untouched), or with "agent is running" while the agent
 * runs in VSR_Agent_execute_forever. Do not use the state while the agent ticks. */
VSR_API const VSR_Graph* VSR_Agent_get_graph(VSR_Agent* agent);
VSR_API VSR_GraphState* VSR_Agent_get_graph_state(VSR_Agent* agent);
/* A new sender (VSR_EventChannel_free) into the agent's event channel; it outlives the
 * agent (sends then report VSR_EVENT_CLOSED). NULL with "null pointer", "agent is running"
 * or "channel is not available". */
VSR_API VSR_EventChannel* VSR_Agent_get_event_channel(VSR_Agent* agent);
/* Hands a host task to the agent. NULL agent or task: false with "null pointer", the task
 * stays with the host. Otherwise the engine owns the task from now on: true, or false with
 * "agent is running" / "tasks are not available for this state" after its free callback
 * has run. */
VSR_API bool VSR_Agent_add_task(VSR_Agent* agent, VSR_AgentTask* task);
/* Releases the agent: its identifier is withdrawn from the connector, its graph, state,
 * resources and host tasks (their free callbacks run) go. Not while it runs. NULL does
 * nothing. */
VSR_API void VSR_Agent_free(VSR_Agent* agent);

/* ---- host tasks ---- */

/* A new task record; never NULL. The host owns it until VSR_Agent_add_task or
 * VSR_BuildContext_add_task takes it over; the engine then calls free_fn (may be NULL)
 * once with user_data when the task finishes, fails or is dropped. */
VSR_API VSR_AgentTask* VSR_AgentTask_new(VSR_AgentTaskPollFn poll, void* user_data,
                                         VSR_FreeFn free_fn);

/* ---- event channels (shared handles; these take the handle itself) ---- */

/* Queues a start of the graph at entry node `node` with `count` values for its outputs,
 * without waiting. The values are taken out of the array (their slots zeroed) and belong
 * to the engine whatever the outcome. Returns VSR_EVENT_SENT, VSR_EVENT_CLOSED (agent
 * gone), VSR_EVENT_FULL (1024 messages wait) or VSR_EVENT_FAILED with "null pointer" (NULL
 * channel, NULL array with count > 0, a null value: the values taken so far are released,
 * later slots untouched) or "invalid entry node id" (node 0). Any thread. */
VSR_API uint8_t VSR_EventChannel_send(VSR_EventChannel* channel, uint64_t node, uint32_t count,
                                      VSR_Data* values);
/* Queues the failure of entry node `node` with this text (NULL: empty); status as above. */
VSR_API uint8_t VSR_EventChannel_send_error(VSR_EventChannel* channel, uint64_t node,
                                            const char* text);
/* The same handle with one more sender; NULL for NULL. */
VSR_API VSR_EventChannel* VSR_EventChannel_clone(VSR_EventChannel* channel);
/* Gives up one sender; NULL does nothing. */
VSR_API void VSR_EventChannel_free(VSR_EventChannel* channel);

/* ---- wakers (any thread; none accepts NULL) ---- */

/* Asks for another poll of the task; the waker stays valid. */
VSR_API void VSR_Waker_wake_by_ref(const VSR_Waker* waker);
/* An owned copy of the waker; release it with VSR_Waker_free. */
VSR_API VSR_Waker VSR_Waker_clone(const VSR_Waker* waker);
/* Releases an owned copy. */
VSR_API void VSR_Waker_free(VSR_Waker waker);

/* ======================================================================================
 * Plug-in registry: library and remote plug-in sources loaded into registries
 * ==================================================================================== */

/* A plug-in library exports `bool VSRPlugin_load(VSR_Registry* const* registry)`: it
 * registers its types through these exports on the calling thread and returns true, or
 * false after VSR_set_error ("<no error>" without one). The registry handle is borrowed
 * for the call (clone it to keep it). A library is loaded once per plug-in registry and
 * stays loaded; its entry runs once per registry loaded from the plug-in registry. */

/* Completion of VSR_PluginRegistry_load_all: true when the load ran to its end (single
 * plug-ins that fail are logged and skipped), false with "CANCELLED" in the slot of the
 * calling thread when the runtime was freed first, or "null pointer". */
typedef void (*VSR_LoadCallback)(bool loaded, void* user_data);

/* A new, empty plug-in registry (count 1; VSR_PluginRegistry_free); never NULL. */
VSR_API VSR_PluginRegistry* VSR_PluginRegistry_new(void);
/* Append a local source (a file path) / a remote plug-in source (a ws:// or wss:// address;
 * other schemes fail when loaded). A local path that is a folder or a ZIP archive is a type
 * package (with its "vastrel.toml": ROS 2 interface packages or MAVLink dialects), any other
 * file a dynamic library. Nothing is loaded here; only a local path's kind is looked at. NULL
 * address, handle or text does nothing. Blocks while a load of this plug-in registry runs;
 * must not be called from a runtime thread. */
VSR_API void VSR_PluginRegistry_add_dylib(VSR_PluginRegistry* const* plugins, const char* path);
VSR_API void VSR_PluginRegistry_add_http(VSR_PluginRegistry* const* plugins, const char* url);
/* Loads every source into the registry on the runtime and calls back once (see
 * VSR_LoadCallback). NULL plug-in registry, registry or runtime: "null pointer" and the
 * callback runs with false before this returns. */
VSR_API void VSR_PluginRegistry_load_all(VSR_PluginRegistry* const* plugins,
                                         VSR_Registry* const* registry,
                                         VSR_AsyncRuntime* runtime, VSR_LoadCallback callback,
                                         void* user_data);
/* The same on a runtime of its own, blocking the calling thread; false with "null pointer"
 * or "cannot block on a future from a runtime thread" in the caller's slot. */
VSR_API bool VSR_PluginRegistry_load_all_sync(VSR_PluginRegistry* const* plugins,
                                              VSR_Registry* const* registry);
/* The same handle with one more count; NULL when plugins or *plugins is NULL. */
VSR_API VSR_PluginRegistry* VSR_PluginRegistry_clone(VSR_PluginRegistry* const* plugins);
/* Gives up one count; NULL does nothing. */
VSR_API void VSR_PluginRegistry_free(VSR_PluginRegistry* plugins);

#ifdef __cplusplus
}
#endif

#endif /* VASTREL_ENGINE_H */
