/* Host resources in a graph state's resource set: insert, replace, find, lock, remove. */
#include "capi_check.h"

static const char* kEmptyGraph = "{\"vastrelVersion\":\"0.6.0\",\"operations\":[]}";

static int frees[4] = {0, 0, 0, 0};
static void free_counted(void* p) { ++*(int*)p; }

int main(void) {
  VSR_Registry* registry = VSR_Registry_init();
  VSR_Graph* graph = VSR_Graph_init(kEmptyGraph, &registry);
  CHECK(graph != NULL);
  VSR_GraphState* state = VSR_GraphState_init(graph);
  VSR_ResourceSet* set = VSR_GraphState_get_resource_set(state);
  CHECK(set != NULL);
  VSR_ResourceKey key = {{0xA1, 2, 3}};
  VSR_ResourceKey other = {{0xB2, 2, 3}};

  /* Insert, then replace: the first resource is destroyed once. */
  VSR_Resource first = VSR_Resource_new(&frees[0], free_counted);
  CHECK(VSR_Resource_get_user_data(first) == &frees[0]);
  VSR_ResourceSet_insert(&set, &key, first);
  CHECK(VSR_ResourceSet_contains(&set, &key));
  CHECK(!VSR_ResourceSet_contains(&set, &other));
  VSR_ResourceSet_insert(&set, &key, VSR_Resource_new(&frees[1], free_counted));
  CHECK(frees[0] == 1 && frees[1] == 0);

  /* Guards. */
  VSR_ResourceLockGuard read = VSR_ResourceSet_read(&set, &key);
  CHECK(read.kind == VSR_LOCK_GUARD_READ);
  CHECK(VSR_ResourceLockGuard_get_user_data(&read) == &frees[1]);
  VSR_ResourceLockGuard read2 = VSR_ResourceSet_read(&set, &key);
  CHECK(read2.kind == VSR_LOCK_GUARD_READ);
  VSR_ResourceLockGuard_free(read);
  VSR_ResourceLockGuard_free(read2);
  VSR_ResourceLockGuard write = VSR_ResourceSet_write(&set, &key);
  CHECK(write.kind == VSR_LOCK_GUARD_WRITE);
  CHECK(VSR_ResourceLockGuard_get_user_data(&write) == &frees[1]);
  VSR_ResourceLockGuard_free(write);
  VSR_ResourceLockGuard absent = VSR_ResourceSet_read(&set, &other);
  CHECK(absent.kind == VSR_LOCK_GUARD_EMPTY);
  VSR_ResourceLockGuard_free(absent);
  CHECK(VSR_ResourceSet_read(NULL, &key).kind == VSR_LOCK_GUARD_EMPTY);
  CHECK(VSR_ResourceLockGuard_get_user_data(NULL) == NULL);

  /* Remove: absent does nothing, present destroys once. */
  VSR_ResourceSet_remove(&set, &other);
  VSR_ResourceSet_remove(&set, &key);
  CHECK(frees[1] == 1 && !VSR_ResourceSet_contains(&set, &key));

  /* Without a set the resource is destroyed at once. */
  VSR_ResourceSet_insert(NULL, &key, VSR_Resource_new(&frees[2], free_counted));
  CHECK(frees[2] == 1);
  VSR_Resource empty = {0};
  VSR_Resource_free(empty);
  CHECK(VSR_Resource_get_user_data(empty) == NULL);
  VSR_Resource no_callback = VSR_Resource_new(NULL, NULL);
  VSR_Resource_free(no_callback);
  VSR_Resource loose = VSR_Resource_new(&frees[3], free_counted);
  VSR_Resource_free(loose);
  CHECK(frees[3] == 1);

  /* The last handle of the set destroys what is left in it. */
  VSR_ResourceSet_insert(&set, &other, VSR_Resource_new(&frees[0], free_counted));
  VSR_ResourceSet* clone = VSR_ResourceSet_clone(&set);
  CHECK(clone == set);
  VSR_ResourceSet_free(clone);
  VSR_ResourceSet_free(set);
  VSR_GraphState_free(state);
  CHECK(frees[0] == 1);
  VSR_Graph_free(graph);
  CHECK(frees[0] == 2);
  VSR_ResourceSet* none = NULL;
  CHECK(VSR_ResourceSet_clone(&none) == NULL);
  VSR_ResourceSet_free(NULL);
  CHECK(VSR_last_error() == NULL);
  VSR_Registry_free(registry);
  return finish();
}
