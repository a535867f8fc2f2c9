/* Errors, the last-error slot, version text and the logger, through the C header. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <unistd.h>

#include "capi_check.h"

static void* fail_on_other_thread(void* arg) {
  (void)arg;
  VSR_set_error("from the other thread");
  return NULL;
}

static void test_last_error_slot(void) {
  CHECK(VSR_last_error() == NULL);

  /* Two failures in a row: only the second survives; a second take finds nothing. */
  CHECK(VSR_Registry_allocate_type_id(NULL, "x") == 0);
  CHECK(VSR_Inspector_load("\xff") == NULL);
  CHECK_LAST_ERROR("invalid UTF-8");
  CHECK(VSR_last_error() == NULL);

  VSR_set_error(NULL);
  CHECK_LAST_ERROR("");

  /* Each thread has its own slot. */
  pthread_t thread;
  pthread_create(&thread, NULL, fail_on_other_thread, NULL);
  pthread_join(thread, NULL);
  CHECK(VSR_last_error() == NULL);
}

static void test_error_texts(void) {
  VSR_Error* error = VSR_Error_create("plain");
  CHECK_STR(VSR_Error_message(error), "plain");
  CHECK_STR(VSR_Error_backtrace(error), "");
  CHECK_STR(VSR_Error_format(error), "Error: plain\n");
  VSR_Error_free(error);

  /* Invalid bytes are replaced, never refused. */
  error = VSR_Error_create(
      "a\xff"
      "b");
  CHECK_STR(VSR_Error_message(error),
            "a\xEF\xBF\xBD"
            "b");
  VSR_Error_free(error);

  CHECK(VSR_Error_message(NULL) == NULL);
  CHECK(VSR_Error_backtrace(NULL) == NULL);
  CHECK(VSR_Error_format(NULL) == NULL);
  VSR_Error_free(NULL);
  VSR_String_free(NULL);

  /* An engine error with frames, one of them naming an input pin. */
  const char* graph =
      "{\"vastrelVersion\":\"0.6.0\",\"operations\":["
      "{\"NodeAdd\":{\"id\":\"mission::lift\",\"type\":\"t\",\"position\":[0.0,0.0],"
      "\"inputs\":[],\"outputs\":[]}},"
      "{\"NodeSetInput\":{\"id\":\"mission::lift\",\"socket\":\"speed\",\"value\":1}}]}";
  CHECK(VSR_Inspector_load(graph) == NULL);
  error = VSR_last_error();
  CHECK(error != NULL);
  /* A file error reaches the host flattened: its frames become lines of the message. */
  CHECK_STR(VSR_Error_message(error), "Error: input not found\n  mission\n  lift in@speed\n");
  CHECK_STR(VSR_Error_backtrace(error), "");
  VSR_Error_free(error);
}

/* Every export that reads a graph file reports a failing file with its whole display text,
 * so a host can tell which node of the file failed. */
static void test_file_errors_keep_their_frames(void) {
  const char* ghost = "{\"vastrelVersion\":\"0.6.0\",\"operations\":[{\"NodeRemove\":\"ghost\"}]}";
  const char* expected_message = "Error: node not found\n  ghost\n";
  const char* expected_format = "Error: Error: node not found\n  ghost\n\n";
  VSR_Registry* registry = VSR_Registry_init();
  for (int which = 0; which < 3; ++which) {
    bool failed = false;
    if (which == 0) failed = VSR_Graph_init(ghost, &registry) == NULL;
    if (which == 1) failed = !VSR_Registry_register_macro(&registry, ghost);
    if (which == 2) failed = VSR_Inspector_load(ghost) == NULL;
    CHECK(failed);
    VSR_Error* error = VSR_last_error();
    CHECK(error != NULL);
    if (error == NULL) continue;
    CHECK_STR(VSR_Error_message(error), expected_message);
    CHECK_STR(VSR_Error_format(error), expected_format);
    CHECK_STR(VSR_Error_backtrace(error), "");
    VSR_Error_free(error);
  }
  /* A file that is no JSON at all has no frames: one "Error: " line. */
  CHECK(VSR_Graph_init("not json", &registry) == NULL);
  char* message = take_error_message();
  CHECK(message != NULL && strncmp(message, "Error: ", 7) == 0);
  CHECK(message != NULL && strchr(message, '\n') == message + strlen(message) - 1);
  VSR_String_free(message);
  VSR_Registry_free(registry);
}

/* A constant that cannot be read as its pin's type is quoted in part, not whole. */
static void test_long_constant_is_quoted_in_part(void) {
  const char* head =
      "{\"vastrelVersion\":\"0.6.0\",\"operations\":[{\"NodeAdd\":{\"id\":\"add\","
      "\"type\":\"math/float/add\",\"position\":[0.0,0.0],\"inputs\":["
      "{\"id\":\"A\",\"label\":\"A\",\"valueType\":\"f64\",\"value\":\"";
  const char* tail =
      "\"},{\"id\":\"B\",\"label\":\"B\",\"valueType\":\"f64\"}],"
      "\"outputs\":[{\"id\":\"Result\",\"label\":\"Result\",\"valueType\":\"f64\"}]}}]}";
  const size_t constant = 200000;
  char* graph = malloc(strlen(head) + constant + strlen(tail) + 1);
  strcpy(graph, head);
  memset(graph + strlen(head), 'a', constant);
  strcpy(graph + strlen(head) + constant, tail);
  VSR_Registry* registry = VSR_Registry_init();
  CHECK(VSR_Graph_init(graph, &registry) == NULL);
  char* message = take_error_message();
  CHECK(message != NULL);
  if (message != NULL) {
    CHECK(strlen(message) < 1000);
    CHECK(strstr(message, "aaaa") != NULL);
    CHECK(strstr(message, "(200000 bytes)") != NULL);
    if (strlen(message) >= 1000) fprintf(stderr, "message of %zu bytes\n", strlen(message));
  }
  VSR_String_free(message);
  VSR_Registry_free(registry);
  free(graph);
}

static void test_version(void) {
  CHECK(VSR_version() == 0x00070102u);
  CHECK_STR(VSR_format_version(VSR_version()), "0.7.1.2");
  CHECK_STR(VSR_format_version(0x00070100u), "0.7.1");
  CHECK_STR(VSR_format_version(0x0A0B0C0Du), "10.11.12.13");
}

/* What the engine writes to standard output while a local project that lacks its main
 * graph is opened: an info line naming the file, then an error line. */
static char* output_of_failed_open(void) {
  static char text[4096];
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  FILE* capture = tmpfile();
  if (saved < 0 || capture == NULL) return NULL;
  dup2(fileno(capture), STDOUT_FILENO);
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, AGENT_FIXTURES "/absent.json");
  VSR_Error* error = VSR_last_error();
  VSR_Error_free(error);
  VSR_Connector_free(connector);
  VSR_AsyncRuntime_free(runtime);
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  rewind(capture);
  size_t n = fread(text, 1, sizeof text - 1, capture);
  text[n] = '\0';
  fclose(capture);
  return text;
}

static void test_logger(void) {
  CHECK(VSR_stdout_logger_init(3));
  CHECK(VSR_last_error() == NULL);
  /* A refused second installation keeps the first one's level (warn): error lines pass,
   * info lines do not. */
  CHECK(!VSR_stdout_logger_init(0));
  CHECK_LAST_ERROR("attempted to set a logger after the logging system was already initialized");
  const char* output = output_of_failed_open();
  CHECK(output != NULL && strstr(output, "cannot read graph `absent`") != NULL);
  /* The filtered info line is "-> <path>"; the error line may name the file too. */
  CHECK(output != NULL && strstr(output, "-> ") == NULL);
}

static void test_shared_handle_edges(void) {
  VSR_Registry* none = NULL;
  CHECK(VSR_Registry_clone(NULL) == NULL);
  CHECK(VSR_Registry_clone(&none) == NULL);
  VSR_Registry_free(NULL);
  CHECK(VSR_last_error() == NULL);
}

int main(void) {
  test_last_error_slot();
  test_error_texts();
  test_file_errors_keep_their_frames();
  test_long_constant_is_quoted_in_part();
  test_version();
  test_logger();
  test_shared_handle_edges();
  return finish();
}
