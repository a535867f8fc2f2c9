/* Values across the interface: making, sharing, releasing and reading Data / DataRef,
 * and host objects inside opaque values. */
#include "capi_check.h"

static int disposed = 0;
static void* disposed_ptr = NULL;
static void dispose_counter(void* object) {
  ++disposed;
  disposed_ptr = object;
}

static void free_text(char* text) { free(text); }
static char* debug_named(void* object, bool alternate, VSR_StringFreeFn* free_slot) {
  (void)object;
  const char* text = alternate ? "Thing {\n    x\n}" : "Thing";
  char* out = malloc(strlen(text) + 1);
  strcpy(out, text);
  *free_slot = free_text;
  return out;
}

static void test_scalars_and_kinds(void) {
  VSR_Data b = VSR_Data_from_boolean(true);
  VSR_Data i = VSR_Data_from_integer(-42);
  VSR_Data f = VSR_Data_from_float(2.5);
  VSR_DataRef rb = VSR_Data_ref(&b), ri = VSR_Data_ref(&i), rf = VSR_Data_ref(&f);
  CHECK(VSR_DataRef_is_boolean(rb) && VSR_DataRef_get_boolean(rb));
  CHECK(VSR_DataRef_is_integer(ri) && VSR_DataRef_get_integer(ri) == -42);
  CHECK(VSR_DataRef_is_float(rf) && VSR_DataRef_get_float(rf) == 2.5);
  /* Kind tests are exact: no conversion between kinds. */
  CHECK(!VSR_DataRef_is_float(ri) && VSR_DataRef_get_float(ri) == 0.0);
  CHECK(!VSR_DataRef_is_integer(rf) && VSR_DataRef_get_integer(rf) == 0);
  CHECK(!VSR_DataRef_is_string(rb) && VSR_DataRef_get_string(rb) == NULL);
  CHECK_STR(VSR_DataRef_debug_fmt(ri, false), "-42");
  VSR_Data_free(b);
  VSR_Data_free(i);
  VSR_Data_free(f);

  VSR_DataRef null_ref = {0};
  CHECK(!VSR_DataRef_is_boolean(null_ref) && VSR_DataRef_get_integer(null_ref) == 0);
  CHECK(VSR_DataRef_debug_fmt(null_ref, false) == NULL);
  VSR_Data null_data = {0};
  VSR_Data_free(null_data);
  VSR_Data cloned_null = VSR_Data_clone(&null_data);
  CHECK(cloned_null.value == NULL && cloned_null.type_table == NULL);
  cloned_null = VSR_Data_clone(NULL);
  CHECK(cloned_null.type_table == NULL);
}

static void test_strings_and_text(void) {
  VSR_Data s = VSR_Data_from_string("h\xffi");
  VSR_Data empty = VSR_Data_from_string(NULL);
  VSR_Data t = VSR_Data_from_text("print(1)");
  CHECK(VSR_DataRef_is_string(VSR_Data_ref(&s)));
  CHECK_STR(VSR_DataRef_get_string(VSR_Data_ref(&s)), "h\xEF\xBF\xBDi");
  CHECK_STR(VSR_DataRef_get_string(VSR_Data_ref(&empty)), "");
  /* A Text is not a string, and has no fields here. */
  CHECK(!VSR_DataRef_is_string(VSR_Data_ref(&t)) && VSR_DataRef_is_text(VSR_Data_ref(&t)));
  CHECK(VSR_DataRef_get_string(VSR_Data_ref(&t)) == NULL);
  CHECK_STR(VSR_DataRef_get_text(VSR_Data_ref(&t)), "print(1)");
  CHECK(VSR_DataRef_get_field_len(VSR_Data_ref(&t)) == 0);
  CHECK_STR(VSR_DataRef_debug_fmt(VSR_Data_ref(&s), false), "\"h\xEF\xBF\xBDi\"");
  VSR_Data_free(s);
  VSR_Data_free(empty);
  VSR_Data_free(t);
}

static void test_geometry_and_fields(void) {
  VSR_Vec3 v = {1.0, 2.0, 3.0};
  VSR_Data d = VSR_Data_from_vec3(v);
  VSR_DataRef r = VSR_Data_ref(&d);
  CHECK(VSR_DataRef_is_vec3(r) && !VSR_DataRef_is_vec2(r));
  VSR_Vec3 back = VSR_DataRef_get_vec3(r);
  CHECK(back.x == 1.0 && back.y == 2.0 && back.z == 3.0);
  VSR_Vec2 wrong = VSR_DataRef_get_vec2(r);
  CHECK(wrong.x == 0.0 && wrong.y == 0.0);
  CHECK(VSR_DataRef_get_field_len(r) == 3);
  CHECK(VSR_DataRef_get_float(VSR_DataRef_get_field_at(r, 0)) == 1.0);
  CHECK(VSR_DataRef_get_float(VSR_DataRef_get_field_at(r, 2)) == 3.0);
  CHECK(VSR_DataRef_get_float(VSR_DataRef_get_field(r, "y")) == 2.0);
  CHECK(VSR_DataRef_get_field_at(r, 3).type_table == NULL);
  CHECK(VSR_DataRef_get_field(r, "w").type_table == NULL);
  CHECK(VSR_DataRef_get_field(r, NULL).type_table == NULL);
  char* compact = VSR_DataRef_debug_fmt(r, false);
  char* pretty = VSR_DataRef_debug_fmt(r, true);
  CHECK(compact != NULL && pretty != NULL && strchr(compact, '\n') == NULL &&
        strchr(pretty, '\n') != NULL);
  VSR_String_free(compact);
  VSR_String_free(pretty);
  VSR_Data_free(d);

  VSR_Rotor3 rot = {1.0, 0.5, 0.25, 0.125};
  VSR_Data rd = VSR_Data_from_rotor3(rot);
  VSR_Rotor3 rback = VSR_DataRef_get_rotor3(VSR_Data_ref(&rd));
  CHECK(rback.s == 1.0 && rback.yz == 0.5 && rback.zx == 0.25 && rback.xy == 0.125);
  VSR_Data_free(rd);
}

static void test_opaque_values(void) {
  VSR_Registry* registry = VSR_Registry_init();
  CHECK(registry != NULL);

  VSR_OpaqueDataType* a_desc = VSR_OpaqueDataType_new("thing_a");
  VSR_OpaqueDataType_set_dispose(a_desc, dispose_counter);
  VSR_OpaqueDataType_set_debug(a_desc, debug_named);
  VSR_FfiDataType a = VSR_Registry_register_opaque_type(&registry, a_desc);
  VSR_OpaqueDataType* b_desc = VSR_OpaqueDataType_new("thing_b");
  VSR_OpaqueDataType_set_dispose(b_desc, dispose_counter);
  VSR_FfiDataType b = VSR_Registry_register_opaque_type(&registry, b_desc);
  CHECK(a != 0 && b != 0 && a != b);

  VSR_OpaqueDataSeed* seed_a = VSR_Registry_get_data_seed(&registry, a);
  VSR_OpaqueDataSeed* seed_b = VSR_Registry_get_data_seed(&registry, b);
  CHECK(seed_a != NULL && seed_b != NULL && seed_a->type_identity != seed_b->type_identity);
  CHECK(VSR_Registry_get_data_seed(&registry, VSR_Registry_get_type_id(&registry, "f64")) == NULL);

  int object = 7;
  VSR_Data value = VSR_Data_from_opaque_ptr(&object, seed_a);
  VSR_DataRef ref = VSR_Data_ref(&value);
  CHECK(VSR_DataRef_get_opaque_ptr(ref, seed_a) == &object);
  CHECK(VSR_last_error() == NULL);
  CHECK(VSR_DataRef_get_opaque_ptr(ref, seed_b) == NULL);
  CHECK_LAST_ERROR("data type mismatch");
  CHECK(VSR_DataRef_get_opaque_ptr(ref, NULL) == NULL);
  CHECK(VSR_last_error() == NULL);
  CHECK_STR(VSR_DataRef_debug_fmt(ref, false), "Thing");
  CHECK_STR(VSR_DataRef_debug_fmt(ref, true), "Thing {\n    x\n}");

  /* Two owners: the dispose callback runs once, after the last release. */
  VSR_Data second = VSR_Data_clone(&value);
  VSR_Data_free(value);
  CHECK(disposed == 0);
  CHECK(VSR_DataRef_get_opaque_ptr(VSR_Data_ref(&second), seed_a) == &object);
  VSR_Data_free(second);
  CHECK(disposed == 1 && disposed_ptr == &object);

  CHECK(VSR_Data_from_opaque_ptr(NULL, seed_a).type_table == NULL);
  CHECK(VSR_Data_from_opaque_ptr(&object, NULL).type_table == NULL);
  CHECK(disposed == 1);

  VSR_OpaqueDataSeed_free(seed_a);
  VSR_OpaqueDataSeed_free(seed_b);
  VSR_OpaqueDataSeed_free(NULL);
  VSR_Registry_free(registry);
}

int main(void) {
  test_scalars_and_kinds();
  test_strings_and_text();
  test_geometry_and_fields();
  test_opaque_values();
  return finish();
}
