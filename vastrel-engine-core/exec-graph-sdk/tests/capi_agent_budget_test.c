/* Users' graphs as a host meets them: an agent whose run passes its memory budget (a text
 * doubled on every tick, a flow leading back into itself) or its step budget (a loop that
 * never ends) fails its tick with an error that names the agent, the graph and the budget,
 * then stays stopped while another agent ticks on (and a loop running on its own ends,
 * halted); a huge graph file and a named pipe are refused at once with an error naming the
 * file. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capi_check.h"

static char folder[64];

static void write_file(const char* name, const char* text) {
  char path[128];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* file = fopen(path, "w");
  CHECK(file != NULL);
  if (file == NULL) return;
  fputs(text, file);
  fclose(file);
}

static void path_of(char* out, size_t size, const char* name) {
  snprintf(out, size, "%s/%s", folder, name);
}

static int message_contains(const char* needle) {
  char* message = take_error_message();
  int found = message != NULL && strstr(message, needle) != NULL;
  if (!found)
    fprintf(stderr, "expected an error with \"%s\", got \"%s\"\n", needle,
            message ? message : "(none)");
  VSR_String_free(message);
  return found;
}

#define TICK                                                                                  \
  "{\"NodeAdd\":{\"id\":\"tick\",\"type\":\"event/on_tick\",\"position\":[0,0],\"inputs\":[]," \
  "\"outputs\":[{\"id\":\"e\",\"label\":\"e\",\"valueType\":\"flow\"},"                       \
  "{\"id\":\"d\",\"label\":\"Delta\",\"valueType\":\"float\"}]}}"
#define SET(id, value)                                                                      \
  "{\"NodeAdd\":{\"id\":\"" id "\",\"type\":\"variable/set/2\",\"position\":[0,0],"         \
  "\"inputs\":[{\"id\":\"f\",\"label\":\"flow\",\"valueType\":\"flow\"},"                   \
  "{\"id\":\"n\",\"label\":\"Name\",\"valueType\":\"var_name\",\"value\":\"s\"},"           \
  "{\"id\":\"v\",\"label\":\"Value\",\"valueType\":\"string\"" value "}],"                  \
  "\"outputs\":[{\"id\":\"o\",\"label\":\"flow\",\"valueType\":\"flow\"}]}}"
#define EDGE(source, source_pin, target, target_pin)                                   \
  "{\"ConnectionAdd\":{\"source\":\"" source "\",\"sourceHandle\":\"" source_pin "\"," \
  "\"target\":\"" target "\",\"targetHandle\":\"" target_pin "\"}}"

/* A while loop whose condition stays true. */
#define WHILE_TRUE                                                                          \
  ",{\"NodeAdd\":{\"id\":\"loop\",\"type\":\"flow/while_loop\",\"position\":[0,0],"           \
  "\"inputs\":[{\"id\":\"f\",\"label\":\"exec\",\"valueType\":\"flow\"},"                   \
  "{\"id\":\"c\",\"label\":\"Condition\",\"valueType\":\"boolean\",\"value\":true}],"       \
  "\"outputs\":[{\"id\":\"b\",\"label\":\"body\",\"valueType\":\"flow\"},"                  \
  "{\"id\":\"d\",\"label\":\"done\",\"valueType\":\"flow\"}]}},"

/* "s" starts as "x" and is doubled on every tick. */
static const char* kGrow =
    "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" TICK
    ",{\"NodeAdd\":{\"id\":\"start\",\"type\":\"event/on_start\",\"position\":[0,0],"
    "\"inputs\":[],\"outputs\":[{\"id\":\"e\",\"label\":\"e\",\"valueType\":\"flow\"}]}},"
    SET("init", ",\"value\":\"x\"") "," SET("set", "")
    ",{\"NodeAdd\":{\"id\":\"get\",\"type\":\"variable/get/2\",\"position\":[0,0],"
    "\"inputs\":[{\"id\":\"n\",\"label\":\"Name\",\"valueType\":\"var_name\",\"value\":\"s\"}],"
    "\"outputs\":[{\"id\":\"v\",\"label\":\"Value\",\"valueType\":\"string\"}]}},"
    "{\"NodeAdd\":{\"id\":\"cat\",\"type\":\"string/concat\",\"position\":[0,0],"
    "\"inputs\":[{\"id\":\"a\",\"label\":\"A\",\"valueType\":\"string\"},"
    "{\"id\":\"b\",\"label\":\"B\",\"valueType\":\"string\"}],"
    "\"outputs\":[{\"id\":\"r\",\"label\":\"Result\",\"valueType\":\"string\"}]}},"
    EDGE("start", "e", "init", "f") "," EDGE("tick", "e", "set", "f") ","
    EDGE("get", "v", "cat", "a") "," EDGE("get", "v", "cat", "b") ","
    EDGE("cat", "r", "set", "v") "]}";

/* A while loop whose body leads back into the loop. */
static const char* kLoop =
    "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" TICK WHILE_TRUE
    EDGE("tick", "e", "loop", "f") "," EDGE("loop", "b", "loop", "f") "]}";

/* A while loop whose condition stays true and whose body does nothing: nothing grows. */
static const char* kSpin =
    "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" TICK WHILE_TRUE
    EDGE("tick", "e", "loop", "f") "]}";

/* Sets "s" on every tick. */
static const char* kSteady = "{\"vastrelVersion\":\"0.6.0\",\"operations\":[" TICK
                             "," SET("set", ",\"value\":\"ok\"") "," EDGE("tick", "e", "set", "f")
                             "]}";

static void test_agent_over_budget(VSR_AsyncRuntime* runtime, const char* graph,
                                   const char* budget) {
  char path[128];
  char file[32];
  snprintf(file, sizeof file, "%s.json", graph);
  path_of(path, sizeof path, file);
  VSR_Connector* failing_project = VSR_Connector_init_sync(runtime, path);
  path_of(path, sizeof path, "steady.json");
  VSR_Connector* steady_project = VSR_Connector_init_sync(runtime, path);
  CHECK(failing_project != NULL && steady_project != NULL);
  if (failing_project == NULL || steady_project == NULL) return;
  VSR_Registry* registry = VSR_Registry_init();
  VSR_Agent* failing = VSR_Agent_init_sync(&failing_project, 1, NULL, &registry, NULL);
  VSR_Agent* steady = VSR_Agent_init_sync(&steady_project, 2, NULL, &registry, NULL);
  CHECK(failing != NULL && steady != NULL);
  if (failing != NULL && steady != NULL) {
    uint64_t t = 0;
    int failed_at = -1;
    for (int tick = 0; tick < 40 && failed_at < 0; ++tick, t += 10000) {
      if (!VSR_Agent_execute_tick(failing, t, 10000)) failed_at = tick;
      CHECK(VSR_Agent_execute_tick(steady, t, 10000));
    }
    CHECK(failed_at >= 0);
    char stopped[256];
    snprintf(stopped, sizeof stopped, "agent 1 (graph `%s`) stopped: %s", graph, budget);
    CHECK(message_contains(stopped));
    /* Stopped for good: later ticks report the halt and run nothing; the other goes on. */
    for (int tick = 0; tick < 3; ++tick, t += 10000) {
      CHECK(VSR_Agent_execute_tick(failing, t, 10000));
      CHECK(VSR_Agent_execute_tick(steady, t, 10000));
    }
  }
  VSR_Agent_free(failing);
  VSR_Agent_free(steady);
  VSR_Registry_free(registry);
  VSR_Connector_free(failing_project);
  VSR_Connector_free(steady_project);
}

/* Run on its own, the agent is stopped the same way: the loop ends as halted. */
static void test_forever_over_budget(VSR_AsyncRuntime* runtime, const char* file) {
  char path[128];
  path_of(path, sizeof path, file);
  VSR_Connector* project = VSR_Connector_init_sync(runtime, path);
  VSR_Registry* registry = VSR_Registry_init();
  VSR_Agent* agent = project ? VSR_Agent_init_sync(&project, 3, NULL, &registry, NULL) : NULL;
  CHECK(agent != NULL);
  if (agent != NULL) {
    CHECK(!VSR_Agent_execute_forever(agent, 10000));
    CHECK(VSR_Agent_execute_tick(agent, 0, 10000));
  }
  VSR_Agent_free(agent);
  VSR_Registry_free(registry);
  VSR_Connector_free(project);
}

static void test_graph_files_refused(VSR_AsyncRuntime* runtime) {
  char huge[128];
  path_of(huge, sizeof huge, "huge.json");
  /* 239 MB, sparse: nothing of it is written to disk. */
  int fd = open(huge, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  CHECK(fd >= 0 && ftruncate(fd, 239000000) == 0);
  if (fd >= 0) close(fd);
  CHECK(VSR_Connector_init_sync(runtime, huge) == NULL);
  char expected[256];
  snprintf(expected, sizeof expected,
           "%s is 239000000 bytes, more than the graph file budget of 33554432 bytes (32 MiB)",
           huge);
  CHECK(message_contains(expected));
  unlink(huge);

  char pipe[128];
  path_of(pipe, sizeof pipe, "pipe.json");
  CHECK(mkfifo(pipe, 0600) == 0);
  /* Refused at once: nothing waits for a writer. */
  CHECK(VSR_Connector_init_sync(runtime, pipe) == NULL);
  snprintf(expected, sizeof expected, "%s is a named pipe, not a graph file", pipe);
  CHECK(message_contains(expected));
  unlink(pipe);
}

int main(void) {
  snprintf(folder, sizeof folder, "/tmp/vsr_budget_XXXXXX");
  if (mkdtemp(folder) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  write_file("grow.json", kGrow);
  write_file("loop.json", kLoop);
  write_file("spin.json", kSpin);
  write_file("steady.json", kSteady);
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  test_agent_over_budget(runtime, "grow",
                         "run memory budget exceeded: a string of 134217728 bytes is more than "
                         "the 67108864 bytes (64 MiB) one value may take");
  test_agent_over_budget(runtime, "loop", "run memory budget exceeded: the flow stack reached");
  test_agent_over_budget(runtime, "spin",
                         "run step budget exceeded: the run took more than the 67108864 steps "
                         "one run may take");
  test_forever_over_budget(runtime, "loop.json");
  test_forever_over_budget(runtime, "spin.json");
  test_graph_files_refused(runtime);
  VSR_AsyncRuntime_free(runtime);
  const char* names[] = {"grow.json", "loop.json", "spin.json", "steady.json"};
  for (int i = 0; i < 4; ++i) {
    char path[128];
    path_of(path, sizeof path, names[i]);
    unlink(path);
  }
  rmdir(folder);
  return finish();
}
