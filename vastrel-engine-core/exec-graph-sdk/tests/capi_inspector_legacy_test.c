/* The inspector on graph files of older formats: a file without "vastrelVersion" is read
 * as 0.1.0 and migrated, and saving gives the current document. */
#include "capi_check.h"

/* The file's whole text (owned), or NULL. */
static char* read_file(const char* name) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", LEGACY_FIXTURES, name);
  FILE* file = fopen(path, "rb");
  if (file == NULL) return NULL;
  fseek(file, 0, SEEK_END);
  long size = ftell(file);
  fseek(file, 0, SEEK_SET);
  char* text = malloc((size_t)size + 1);
  size_t got = fread(text, 1, (size_t)size, file);
  text[got] = '\0';
  fclose(file);
  /* The fixtures end with a line feed that the saved text does not have. */
  while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\r')) text[--got] = '\0';
  return text;
}

int main(void) {
  const char* versions[] = {"graph_v0_1_0", "graph_v0_3_0", "graph_v0_5_0"};
  for (size_t i = 0; i < sizeof versions / sizeof versions[0]; ++i) {
    char input_name[128], saved_name[128];
    snprintf(input_name, sizeof input_name, "%s.json", versions[i]);
    snprintf(saved_name, sizeof saved_name, "%s.saved.json", versions[i]);
    char* input = read_file(input_name);
    char* expected = read_file(saved_name);
    CHECK(input != NULL && expected != NULL);
    if (input == NULL || expected == NULL) continue;
    CHECK(strstr(input, "vastrelVersion") == NULL || i > 0);
    VSR_Inspector* inspector = VSR_Inspector_load(input);
    CHECK(inspector != NULL);
    CHECK(VSR_Inspector_nodes_len(inspector) > 0);
    CHECK_STR(VSR_Inspector_save(inspector), expected);
    VSR_Inspector_free(inspector);
    free(input);
    free(expected);
  }
  return finish();
}
