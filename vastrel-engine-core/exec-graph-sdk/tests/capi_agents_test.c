/* Agents as a host drives them: a runtime, a connector on a local project folder, agents
 * created asynchronously and blocking, ticks with simulated time (start nodes, timers, tick
 * nodes, a task graph with a delay), events through the event channel, host tasks with
 * their wakers, a run on its own stopped by the host, halts and failing tasks in both
 * modes, a task node entered twice and aborted, the build context's channel and tasks
 * outside an agent, and creation failures. */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "capi_check.h"
#include "capi_graph_text.h"

#define PROJECT AGENT_FIXTURES "/main.json"

static atomic_int counts[16];
static _Atomic double last_delta = 0.0;
static atomic_ullong emit_node = 0;
static atomic_ullong stop_node = 0;
static atomic_ullong again_node = 0;
static atomic_ullong abort_node = 0;
static atomic_int emit_task_frees = 0;

/* ---- host node types ---- */

static void count_runner(VSR_RunContext* context) {
  int64_t slot = VSR_DataRef_get_integer(context->inputs[0]);
  if (slot >= 0 && slot < 16) atomic_fetch_add(&counts[slot], 1);
  VSR_RunContext_continue_flow(context, 0);
}

static void record_runner(VSR_RunContext* context) {
  atomic_store(&last_delta, VSR_DataRef_get_float(context->inputs[0]));
  VSR_RunContext_continue_flow(context, 0);
}

/* The emitter's task sends one event with the value 7 through the node's channel. */
static uint8_t emit_poll(void* user_data, VSR_Waker* waker) {
  (void)waker;
  VSR_Data value = VSR_Data_from_integer(7);
  uint8_t status =
      VSR_EventChannel_send((VSR_EventChannel*)user_data, atomic_load(&emit_node), 1, &value);
  return status == VSR_EVENT_SENT ? 1 : 0;
}

static void emit_free(void* user_data) {
  VSR_EventChannel_free((VSR_EventChannel*)user_data);
  atomic_fetch_add(&emit_task_frees, 1);
}

static void event_builder(VSR_BuildContext* context) {
  char* name = VSR_BuildContext_get_node_id(context);
  if (strcmp(name, "stop") == 0) {
    atomic_store(&stop_node, context->node_id);
  } else if (strcmp(name, "again") == 0) {
    atomic_store(&again_node, context->node_id);
  } else if (strcmp(name, "abort") == 0) {
    atomic_store(&abort_node, context->node_id);
  } else {
    atomic_store(&emit_node, context->node_id);
    VSR_EventChannel* channel = VSR_BuildContext_get_event_channel(context);
    if (channel == NULL ||
        !VSR_BuildContext_add_task(context, VSR_AgentTask_new(emit_poll, channel, emit_free))) {
      VSR_BuildContext_set_error(context, "no agent services");
    }
  }
  VSR_String_free(name);
}

/* ---- host tasks ---- */

typedef struct {
  atomic_int polls;
  atomic_int frees;
  atomic_int ready;
  VSR_Waker waker;
  atomic_int has_waker;
  uint8_t fail_status;
} HostTask;

static uint8_t host_poll(void* user_data, VSR_Waker* waker) {
  HostTask* task = (HostTask*)user_data;
  atomic_fetch_add(&task->polls, 1);
  if (task->fail_status != 0) return task->fail_status;
  if (atomic_load(&task->ready)) return 1;
  if (!atomic_load(&task->has_waker)) {
    task->waker = VSR_Waker_clone(waker);
    atomic_store(&task->has_waker, 1);
  }
  return 0;
}

static void host_free(void* user_data) { atomic_fetch_add(&((HostTask*)user_data)->frees, 1); }

/* Fails with an error of its own, stored on the polling thread. */
static uint8_t failing_poll(void* user_data, VSR_Waker* waker) {
  (void)waker;
  atomic_fetch_add(&((HostTask*)user_data)->polls, 1);
  VSR_set_error("sensor lost");
  return 2;
}

/* Outside an agent a builder finds no event channel and no task list; the task handed
 * over is released before the call returns. */
static HostTask probe_task;
static atomic_int probe_builds = 0;

static void probe_builder(VSR_BuildContext* context) {
  atomic_fetch_add(&probe_builds, 1);
  CHECK(VSR_BuildContext_get_event_channel(NULL) == NULL);
  CHECK_LAST_ERROR("null pointer");
  CHECK(!VSR_BuildContext_add_task(NULL, NULL));
  CHECK_LAST_ERROR("null pointer");
  CHECK(!VSR_BuildContext_add_task(context, NULL));
  CHECK_LAST_ERROR("null pointer");
  CHECK(VSR_BuildContext_get_event_channel(context) == NULL);
  CHECK_LAST_ERROR("channel is not available");
  CHECK(!VSR_BuildContext_add_task(context, VSR_AgentTask_new(host_poll, &probe_task, host_free)));
  CHECK_LAST_ERROR("tasks are not available for this state");
  CHECK(atomic_load(&probe_task.frees) == 1 && atomic_load(&probe_task.polls) == 0);
}

static VSR_Registry* make_registry(void) {
  VSR_Registry* registry = VSR_Registry_init();
  VSR_FfiDataType i64 = VSR_Registry_get_type_id(&registry, "i64");
  VSR_FfiDataType f64 = VSR_Registry_get_type_id(&registry, "f64");

  VSR_NodeType* count = VSR_NodeType_new("host/count");
  VSR_NodeType_add_input(count, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(count, i64, "slot", "");
  VSR_NodeType_add_output(count, VSR_FFI_DATA_TYPE_FLOW, "then", "");
  VSR_NodeType_set_runner(count, count_runner);
  VSR_Registry_register_node(&registry, count);

  VSR_NodeType* record = VSR_NodeType_new("host/record");
  VSR_NodeType_add_input(record, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_input(record, f64, "value", "");
  VSR_NodeType_add_output(record, VSR_FFI_DATA_TYPE_FLOW, "then", "");
  VSR_NodeType_set_runner(record, record_runner);
  VSR_Registry_register_node(&registry, record);

  VSR_NodeType* event = VSR_NodeType_new("host/event");
  VSR_NodeType_add_output(event, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_add_output(event, i64, "value", "");
  VSR_NodeType_set_builder(event, event_builder);
  VSR_NodeType_set_event_emitter(event);
  VSR_Registry_register_node(&registry, event);

  VSR_NodeType* probe = VSR_NodeType_new("host/probe");
  VSR_NodeType_add_output(probe, VSR_FFI_DATA_TYPE_FLOW, "exec", "");
  VSR_NodeType_set_builder(probe, probe_builder);
  VSR_NodeType_set_event_emitter(probe);
  VSR_Registry_register_node(&registry, probe);
  return registry;
}

/* ---- waiting for completion callbacks ---- */

typedef struct {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int calls;
  void* result;
  char* error;
} Waiter;

static void waiter_init(Waiter* w) {
  pthread_mutex_init(&w->mu, NULL);
  pthread_cond_init(&w->cv, NULL);
  w->calls = 0;
  w->result = NULL;
  w->error = NULL;
}

static void on_done(void* result, void* user_data) {
  Waiter* w = (Waiter*)user_data;
  char* error = result == NULL ? take_error_message() : NULL; /* this thread's slot */
  pthread_mutex_lock(&w->mu);
  w->calls += 1;
  w->result = result;
  w->error = error;
  pthread_cond_broadcast(&w->cv);
  pthread_mutex_unlock(&w->mu);
}
static void on_connector(VSR_Connector* connector, void* user_data) {
  on_done(connector, user_data);
}
static void on_agent(VSR_Agent* agent, void* user_data) { on_done(agent, user_data); }

static void wait_done(Waiter* w) {
  pthread_mutex_lock(&w->mu);
  while (w->calls == 0) pthread_cond_wait(&w->cv, &w->mu);
  pthread_mutex_unlock(&w->mu);
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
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

/* The "stop" event: its flow ends at a halt node. */
static int send_stop(VSR_EventChannel* channel) {
  VSR_Data value = VSR_Data_from_integer(0);
  return VSR_EventChannel_send(channel, atomic_load(&stop_node), 1, &value) == VSR_EVENT_SENT;
}

/* A completion callback runs on a runtime thread: the blocking exports refuse to wait there. */
typedef struct {
  Waiter w;
  const VSR_AsyncRuntime* runtime;
  VSR_Registry* registry;
  int refused;
} Nested;

static void on_connector_nested(VSR_Connector* connector, void* user_data) {
  Nested* n = (Nested*)user_data;
  VSR_Connector* inner = VSR_Connector_init_sync(n->runtime, PROJECT);
  int connector_refused =
      inner == NULL && message_contains("cannot block on a future from a runtime thread");
  VSR_Agent* agent = VSR_Agent_init_sync(&connector, 77, NULL, &n->registry, NULL);
  int agent_refused =
      agent == NULL && message_contains("cannot block on a future from a runtime thread");
  n->refused = connector_refused && agent_refused;
  on_done(connector, &n->w);
}

/* ---- connector ---- */

static void test_connector(VSR_AsyncRuntime* runtime, VSR_Registry* registry) {
  Waiter w;
  waiter_init(&w);
  VSR_Connector_init(runtime, PROJECT, on_connector, &w);
  wait_done(&w);
  CHECK(w.calls == 1 && w.result != NULL);
  VSR_Connector* connector = (VSR_Connector*)w.result;
  CHECK(VSR_Connector_state(&connector) == 0);
  CHECK(VSR_Connector_on_state_change(&connector, NULL, NULL));
  VSR_Connector_disconnect(&connector);
  VSR_Connector_reconnect(&connector);
  VSR_Connector_disconnect(NULL);
  VSR_Connector* copy = VSR_Connector_clone(&connector);
  CHECK(copy == connector);
  VSR_Connector_free(copy);
  VSR_Connector_free(connector);
  /* Without a callback the connector made is released again. */
  VSR_Connector_init(runtime, PROJECT, NULL, NULL);

  /* Refused references, each reported with its reason. */
  struct {
    const char* reference;
    const char* error;
  } cases[] = {
      {AGENT_FIXTURES "/main.JSON", "invalid extension"},
      {AGENT_FIXTURES "/main", "invalid extension"},
      {"https://hub.example/projects/12/token/extra", "invalid uri"},
      {"https://hub.example/projects/-1/token", "invalid uri"},
      {"https://hub.example/projects/1/token#../../etc", "invalid graph id"},
      {AGENT_FIXTURES "/absent.json", "No such file or directory"},
      {AGENT_FIXTURES "/broken.json", "No such file or directory"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    CHECK(VSR_Connector_init_sync(runtime, cases[i].reference) == NULL);
    CHECK(message_contains(cases[i].error));
  }
  CHECK(VSR_Connector_init_sync(runtime, NULL) == NULL);
  CHECK(message_contains("invalid extension"));
  /* A hub that cannot be reached: the request is named, never the access token. */
  CHECK(VSR_Connector_init_sync(runtime, "http://127.0.0.1:1/projects/1/secret-token") == NULL);
  CHECK(message_contains("http://127.0.0.1:1/api/projects/1"));
  CHECK(!message_contains("secret-token"));

  Nested nested = {.runtime = runtime, .registry = registry};
  waiter_init(&nested.w);
  VSR_Connector_init(runtime, PROJECT, on_connector_nested, &nested);
  wait_done(&nested.w);
  CHECK(nested.refused);
  VSR_Connector_free((VSR_Connector*)nested.w.result);

  /* A NULL runtime completes at once on this thread. */
  Waiter refused;
  waiter_init(&refused);
  VSR_Connector_init(NULL, PROJECT, on_connector, &refused);
  CHECK(refused.calls == 1 && refused.result == NULL);
  CHECK(refused.error != NULL && strcmp(refused.error, "null pointer") == 0);
  VSR_String_free(refused.error);
}

/* ---- ticks ---- */

static void test_ticks(VSR_AsyncRuntime* runtime, VSR_Registry* registry) {
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, PROJECT);
  CHECK(connector != NULL);

  Waiter w;
  waiter_init(&w);
  VSR_Agent_init(&connector, 1, NULL, &registry, NULL, on_agent, &w);
  wait_done(&w);
  VSR_Agent* agent = (VSR_Agent*)w.result;
  CHECK(agent != NULL);
  if (agent == NULL) {
    fprintf(stderr, "agent creation: %s\n", w.error ? w.error : "(none)");
    VSR_String_free(w.error);
    VSR_Connector_free(connector);
    return;
  }

  /* One identifier per connector; a failed creation leaves it free at once. */
  CHECK(VSR_Agent_init_sync(&connector, 1, NULL, &registry, NULL) == NULL);
  CHECK(message_contains("agent 1 already exists"));
  CHECK(VSR_Agent_init_sync(&connector, 5, "missing", &registry, NULL) == NULL);
  CHECK(message_contains("graph not found: missing"));
  VSR_Agent* again = VSR_Agent_init_sync(&connector, 5, "sub", &registry, NULL);
  CHECK(again != NULL);
  VSR_Agent_free(again);
  Waiter refused;
  waiter_init(&refused);
  VSR_Agent_init(&connector, 6, NULL, NULL, NULL, on_agent, &refused);
  CHECK(refused.calls == 1 && refused.result == NULL && refused.error != NULL &&
        strcmp(refused.error, "null pointer") == 0);
  VSR_String_free(refused.error);

  CHECK(VSR_Agent_get_graph(agent) != NULL);
  CHECK(VSR_Graph_entry_nodes_len(VSR_Agent_get_graph(agent)) == 5);
  CHECK(VSR_Agent_get_graph_state(agent) != NULL);
  CHECK(VSR_Agent_send_debug(agent, 0, "hello"));
  VSR_Error* report = VSR_Error_create("reported");
  CHECK(VSR_Agent_send_error(agent, 0, report));
  VSR_Error_free(report);
  CHECK(!VSR_Agent_send_debug(agent, 0, NULL));
  CHECK_LAST_ERROR("null pointer");
  /* A host's name for the agent's log lines; no name or no agent is refused. */
  CHECK(VSR_Agent_set_log_name(agent, "vehicle 7 (object 3v1, graph `g`)"));
  CHECK(VSR_Agent_send_debug(agent, 0, "named"));
  CHECK(!VSR_Agent_set_log_name(agent, NULL));
  CHECK_LAST_ERROR("null pointer");
  CHECK(!VSR_Agent_set_log_name(NULL, "x"));
  CHECK_LAST_ERROR("null pointer");

  /* First tick [0, 250 ms]: the start node, then the 10 Hz timer at 0, 100 and 200 ms; the
   * emitter's task sends its event, which runs in the same tick. */
  CHECK(VSR_Agent_execute_tick(agent, 0, 250000));
  CHECK(atomic_load(&counts[0]) == 1);
  CHECK(atomic_load(&counts[1]) == 3);
  CHECK(atomic_load(&counts[7]) == 1);
  CHECK(atomic_load(&emit_task_frees) == 1);
  CHECK(atomic_load(&last_delta) == 0.25);
  /* Asking for the memory of the next tick, as a host ticking many agents does, changes
   * nothing of it; NULL is harmless. */
  VSR_Agent_prefetch_record(agent);
  VSR_Agent_prefetch_tick(agent);
  VSR_Agent_prefetch_record(NULL);
  VSR_Agent_prefetch_tick(NULL);
  /* [250, 300 ms]: the window's end is inclusive. */
  CHECK(VSR_Agent_execute_tick(agent, 250000, 50000));
  CHECK(atomic_load(&counts[1]) == 4);
  CHECK(atomic_load(&counts[0]) == 1);
  /* The task graph's delay of 0.5 s ends, its halt ends the task (not the agent), and the
   * task node continues at "On Success" on a later tick. */
  for (uint64_t t = 300000; t < 2000000 && atomic_load(&counts[3]) == 0; t += 50000) {
    CHECK(VSR_Agent_execute_tick(agent, t, 50000));
  }
  CHECK(atomic_load(&counts[2]) == 1);
  CHECK(atomic_load(&counts[3]) == 1);
  CHECK(atomic_load(&counts[4]) == 0);
  /* After a long pause the timer fires once, not once per missed period. */
  int timer_before = atomic_load(&counts[1]);
  CHECK(VSR_Agent_execute_tick(agent, 10000000, 50000));
  CHECK(atomic_load(&counts[1]) == timer_before + 1);
  CHECK(VSR_Agent_execute_tick(agent, 10050000, 1500000));
  CHECK(atomic_load(&last_delta) == 1.5);

  /* Events from the host. */
  VSR_EventChannel* channel = VSR_Agent_get_event_channel(agent);
  CHECK(channel != NULL);
  VSR_Data values[3] = {VSR_Data_from_integer(9), {NULL, NULL}, VSR_Data_from_integer(1)};
  CHECK(VSR_EventChannel_send(channel, atomic_load(&emit_node), 3, values) == VSR_EVENT_FAILED);
  CHECK_LAST_ERROR("null pointer");
  CHECK(values[0].value == NULL && values[2].value != NULL);
  VSR_Data_free(values[2]);
  CHECK(VSR_EventChannel_send(channel, 0, 0, NULL) == VSR_EVENT_FAILED);
  CHECK_LAST_ERROR("invalid entry node id");
  VSR_Data nine = VSR_Data_from_integer(9);
  CHECK(VSR_EventChannel_send(channel, atomic_load(&emit_node), 1, &nine) == VSR_EVENT_SENT);
  CHECK(nine.value == NULL);
  CHECK(VSR_Agent_execute_tick(agent, 11600000, 10000));
  CHECK(atomic_load(&counts[9]) == 1);
  VSR_EventChannel* second = VSR_EventChannel_clone(channel);
  CHECK(second == channel);
  VSR_EventChannel_free(second);
  CHECK(VSR_EventChannel_send_error(channel, atomic_load(&emit_node), "boom") == VSR_EVENT_SENT);
  CHECK(!VSR_Agent_execute_tick(agent, 11610000, 10000));
  VSR_Error* error = VSR_last_error();
  CHECK_STR(VSR_Error_message(error), "boom");
  CHECK_STR(VSR_Error_backtrace(error), "events\nemit");
  VSR_Error_free(error);
  CHECK(VSR_EventChannel_clone(NULL) == NULL);

  /* A host task that waits for its waker, woken from another thread's point of view. */
  HostTask task = {0};
  CHECK(VSR_Agent_add_task(agent, VSR_AgentTask_new(host_poll, &task, host_free)));
  CHECK(VSR_Agent_execute_tick(agent, 11620000, 10000));
  CHECK(VSR_Agent_execute_tick(agent, 11630000, 10000));
  CHECK(atomic_load(&task.polls) == 2); /* tick mode polls every tick */
  CHECK(atomic_load(&task.has_waker));
  atomic_store(&task.ready, 1);
  VSR_Waker_wake_by_ref(&task.waker);
  VSR_Waker_free(task.waker);
  CHECK(VSR_Agent_execute_tick(agent, 11640000, 10000));
  CHECK(atomic_load(&task.polls) == 3 && atomic_load(&task.frees) == 1);
  /* A failing task without an error of its own. */
  HostTask failing = {0};
  failing.fail_status = 2;
  CHECK(VSR_Agent_add_task(agent, VSR_AgentTask_new(host_poll, &failing, host_free)));
  CHECK(!VSR_Agent_execute_tick(agent, 11650000, 10000));
  CHECK(message_contains("<no error>"));
  CHECK(atomic_load(&failing.frees) == 1);
  CHECK(!VSR_Agent_add_task(NULL, NULL));
  CHECK_LAST_ERROR("null pointer");

  /* Stopped by a halt node: true, and every later tick does nothing. */
  CHECK(send_stop(channel));
  CHECK(VSR_Agent_execute_tick(agent, 11660000, 10000));
  int timer_after_halt = atomic_load(&counts[1]);
  CHECK(VSR_Agent_execute_tick(agent, 20000000, 1000000));
  CHECK(atomic_load(&counts[1]) == timer_after_halt);

  VSR_Agent_free(agent);
  /* The channel outlives the agent; sends then report it closed. */
  CHECK(VSR_EventChannel_send(channel, atomic_load(&emit_node), 0, NULL) == VSR_EVENT_CLOSED);
  VSR_EventChannel_free(channel);
  /* The identifier is free again once the agent is gone. */
  VSR_Agent* reused = VSR_Agent_init_sync(&connector, 1, "sub", &registry, NULL);
  CHECK(reused != NULL);
  VSR_Agent_free(reused);
  VSR_Connector_free(connector);
}

/* ---- running on its own ---- */

typedef struct {
  VSR_Agent* agent;
  bool result;
  char* error;
} ForeverRun;

static void* run_forever(void* arg) {
  ForeverRun* run = (ForeverRun*)arg;
  run->result = VSR_Agent_execute_forever(run->agent, 20000);
  if (!run->result) run->error = take_error_message();
  return NULL;
}

static void test_forever(VSR_AsyncRuntime* runtime, VSR_Registry* registry) {
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, PROJECT);
  VSR_Agent* agent = VSR_Agent_init_sync(&connector, 2, NULL, &registry, NULL);
  CHECK(agent != NULL);
  if (agent == NULL) return;
  VSR_EventChannel* channel = VSR_Agent_get_event_channel(agent);
  int timer_before = atomic_load(&counts[1]);
  int task_before = atomic_load(&counts[3]);

  /* A zero or negative step is refused before anything runs. */
  CHECK(!VSR_Agent_execute_forever(agent, 0));
  CHECK_LAST_ERROR("step must be a positive number of microseconds, got 0");
  CHECK(!VSR_Agent_execute_forever(agent, (uint64_t)(int64_t)-5));
  CHECK_LAST_ERROR("step must be a positive number of microseconds, got -5");
  CHECK(VSR_Agent_get_graph_state(agent) != NULL);

  ForeverRun run = {agent, false, NULL};
  pthread_t thread;
  pthread_create(&thread, NULL, run_forever, &run);
  /* While it runs, lookups from this thread are refused, not raced. */
  int refused = 0;
  for (int i = 0; i < 400 && !refused; ++i) {
    if (VSR_Agent_get_graph_state(agent) == NULL) {
      refused = message_contains("agent is running");
    } else {
      sleep_ms(5);
    }
  }
  CHECK(refused);
  CHECK(!VSR_Agent_execute_tick(agent, 0, 1000));
  CHECK_LAST_ERROR("agent is running");
  /* Let the task's real-time delay of 0.5 s pass, then stop the agent with an event. */
  for (int i = 0; i < 400 && atomic_load(&counts[3]) == task_before; ++i) sleep_ms(10);
  CHECK(atomic_load(&counts[3]) == task_before + 1);
  CHECK(send_stop(channel));
  pthread_join(thread, NULL);
  CHECK(run.result);
  if (run.error) fprintf(stderr, "execute_forever: %s\n", run.error);
  VSR_String_free(run.error);
  CHECK(atomic_load(&counts[1]) > timer_before); /* the timer ran in real time */
  /* The state is filed back. */
  CHECK(VSR_Agent_get_graph_state(agent) != NULL);
  VSR_EventChannel_free(channel);
  VSR_Agent_free(agent);
  VSR_Connector_free(connector);
}

/* ---- halts and failures ---- */

static void test_halts_and_failures(VSR_AsyncRuntime* runtime, VSR_Registry* registry) {
  /* fails.json starts a task graph that ends at flow/halt_failure; the task node then
   * continues at "On Failure", which counts in slot 5 and halts the agent with
   * flow/halt_failure. */
  VSR_Connector* fails = VSR_Connector_init_sync(runtime, AGENT_FIXTURES "/fails.json");
  CHECK(fails != NULL);
  VSR_Agent* ticked = VSR_Agent_init_sync(&fails, 10, NULL, &registry, NULL);
  CHECK(ticked != NULL);
  /* The task's outcome reaches its node on the tick after it finished. A halt that fails
   * still gives true (hosts rely on it), now and at every later tick. */
  CHECK(VSR_Agent_execute_tick(ticked, 0, 10000));
  CHECK(atomic_load(&counts[5]) == 0);
  CHECK(VSR_Agent_execute_tick(ticked, 10000, 10000));
  CHECK(atomic_load(&counts[5]) == 1);
  CHECK(VSR_Agent_execute_tick(ticked, 20000, 10000));
  CHECK(VSR_last_error() == NULL);
  CHECK(atomic_load(&counts[5]) == 1);
  /* Already halted: a run on its own ends at once with the flag, without an error. */
  CHECK(!VSR_Agent_execute_forever(ticked, 20000));
  CHECK(VSR_last_error() == NULL);
  VSR_Agent_free(ticked);
  /* From the start on its own: false for flow/halt_failure, and no error. */
  VSR_Agent* alone = VSR_Agent_init_sync(&fails, 11, NULL, &registry, NULL);
  CHECK(alone != NULL);
  CHECK(!VSR_Agent_execute_forever(alone, 20000));
  CHECK(VSR_last_error() == NULL);
  CHECK(atomic_load(&counts[5]) == 2);
  CHECK(atomic_load(&counts[4]) == 0);
  VSR_Agent_free(alone);
  /* An agent that does not run holds 1024 events; the excess is refused without an error. */
  VSR_Agent* idle = VSR_Agent_init_sync(&fails, 13, NULL, &registry, NULL);
  VSR_EventChannel* channel = VSR_Agent_get_event_channel(idle);
  CHECK(channel != NULL);
  int sent = 0;
  while (sent < 2000 && VSR_EventChannel_send_error(channel, 1, NULL) == VSR_EVENT_SENT) ++sent;
  CHECK(sent == 1024);
  CHECK(VSR_EventChannel_send_error(channel, 1, "late") == VSR_EVENT_FULL);
  CHECK(VSR_last_error() == NULL);
  VSR_Agent_free(idle);
  CHECK(VSR_EventChannel_send_error(channel, 1, "late") == VSR_EVENT_CLOSED);
  VSR_EventChannel_free(channel);
  VSR_Connector_free(fails);

  /* A host task that fails ends the run on its own with its error's display text; the task
   * still pending is released without another poll, and the state comes back. */
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, PROJECT);
  VSR_Agent* agent = VSR_Agent_init_sync(&connector, 12, NULL, &registry, NULL);
  CHECK(agent != NULL);
  if (agent == NULL) return;
  HostTask pending = {0};
  HostTask failing = {0};
  CHECK(VSR_Agent_add_task(agent, VSR_AgentTask_new(host_poll, &pending, host_free)));
  CHECK(VSR_Agent_add_task(agent, VSR_AgentTask_new(failing_poll, &failing, host_free)));
  CHECK(!VSR_Agent_execute_forever(agent, 20000));
  CHECK_LAST_ERROR("Error: sensor lost\n");
  CHECK(atomic_load(&failing.polls) == 1 && atomic_load(&failing.frees) == 1);
  CHECK(atomic_load(&pending.polls) == 1 && atomic_load(&pending.frees) == 1);
  if (atomic_load(&pending.has_waker)) VSR_Waker_free(pending.waker);
  CHECK(VSR_Agent_get_graph_state(agent) != NULL);
  CHECK(VSR_Agent_execute_tick(agent, 0, 10000));
  VSR_Agent_free(agent);
  VSR_Connector_free(connector);
}

/* ---- a task node entered twice and aborted ---- */

static int send_event(VSR_EventChannel* channel, uint64_t node) {
  VSR_Data value = VSR_Data_from_integer(0);
  return VSR_EventChannel_send(channel, node, 1, &value) == VSR_EVENT_SENT;
}

static void test_task_node(VSR_AsyncRuntime* runtime, VSR_Registry* registry) {
  /* tasks.json: on_start and the "again" event enter the task node (task graph sub.json: a
   * delay of 0.5 s, then flow/halt_success) through "flow", the "abort" event through
   * "Abort"; "On Success" counts in slot 10, "On Failure" in slot 11. */
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, AGENT_FIXTURES "/tasks.json");
  CHECK(connector != NULL);
  VSR_Agent* agent = VSR_Agent_init_sync(&connector, 14, NULL, &registry, NULL);
  CHECK(agent != NULL);
  if (agent == NULL) return;
  VSR_EventChannel* channel = VSR_Agent_get_event_channel(agent);
  const int sub_before = atomic_load(&counts[2]);
  uint64_t t = 0;
  const uint64_t step = 10000;
  CHECK(VSR_Agent_execute_tick(agent, t, step));
  /* Entered again while its run is in progress: only the new operation fails, on the tick
   * after it was started. */
  CHECK(send_event(channel, atomic_load(&again_node)));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(!VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(message_contains("task is already running"));
  /* "Abort" ends the run in progress: its operation fails with "task aborted" and neither
   * outflow follows. */
  CHECK(send_event(channel, atomic_load(&abort_node)));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(!VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(message_contains("Error: task aborted\n"));
  for (int i = 0; i < 60; ++i) CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(atomic_load(&counts[2]) == sub_before);
  CHECK(atomic_load(&counts[10]) == 0 && atomic_load(&counts[11]) == 0);
  /* Aborting with no run in progress does nothing. */
  CHECK(send_event(channel, atomic_load(&abort_node)));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  /* A new run goes to its end: the task graph halts with success and the node continues at
   * "On Success". */
  CHECK(send_event(channel, atomic_load(&again_node)));
  for (int i = 0; i < 100 && atomic_load(&counts[10]) == 0; ++i) {
    CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  }
  CHECK(atomic_load(&counts[2]) == sub_before + 1);
  CHECK(atomic_load(&counts[10]) == 1);
  /* The task graph's halt stays: entered again, the node continues at once at "On Success"
   * without running the task graph. */
  CHECK(send_event(channel, atomic_load(&again_node)));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(VSR_Agent_execute_tick(agent, t += step, step));
  CHECK(atomic_load(&counts[10]) == 2);
  CHECK(atomic_load(&counts[2]) == sub_before + 1);
  CHECK(atomic_load(&counts[11]) == 0);
  VSR_EventChannel_free(channel);
  VSR_Agent_free(agent);
  VSR_Connector_free(connector);
}

/* ---- build contexts outside an agent ---- */

static void test_outside_agent(VSR_Registry* registry) {
  VSR_Graph* graph =
      VSR_Graph_init(GRAPH(NODE("probe", "host/probe", "", FLOW("exec"))), &registry);
  CHECK(graph != NULL);
  if (graph == NULL) report_last_error("probe graph");
  CHECK(atomic_load(&probe_builds) == 1);
  VSR_Graph_free(graph);
}

/* ---- work dropped with its runtime ---- */

static void test_cancelled(VSR_Registry* registry) {
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  VSR_Connector* connector = VSR_Connector_init_sync(runtime, PROJECT);
  CHECK(connector != NULL);
  VSR_AsyncRuntime_free(runtime);
  Waiter w;
  waiter_init(&w);
  VSR_Agent_init(&connector, 3, NULL, &registry, NULL, on_agent, &w);
  CHECK(w.calls == 1 && w.result == NULL);
  CHECK(w.error != NULL && strcmp(w.error, "CANCELLED") == 0);
  VSR_String_free(w.error);
  VSR_Connector_free(connector);
  VSR_AsyncRuntime_free(NULL);

  /* Freed right after a connection was asked for: the callback runs exactly once, with
   * the connector if the work was quicker, else with NULL and "CANCELLED". */
  for (int round = 0; round < 20; ++round) {
    VSR_AsyncRuntime* brief = VSR_AsyncRuntime_new();
    Waiter pending;
    waiter_init(&pending);
    VSR_Connector_init(brief, PROJECT, on_connector, &pending);
    VSR_AsyncRuntime_free(brief);
    CHECK(pending.calls == 1);
    CHECK(pending.result != NULL ||
          (pending.error != NULL && strcmp(pending.error, "CANCELLED") == 0));
    VSR_String_free(pending.error);
    VSR_Connector_free((VSR_Connector*)pending.result);
  }
}

/* A hub that accepts the connection and never answers: the pending request must not hold
 * the runtime's free for its time-outs. */
static double seconds_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void test_free_while_hub_is_silent(void) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  CHECK(listener >= 0 && bind(listener, (struct sockaddr*)&address, sizeof address) == 0 &&
        listen(listener, 4) == 0 &&
        getsockname(listener, (struct sockaddr*)&address, &length) == 0);
  char project[128];
  snprintf(project, sizeof project, "http://127.0.0.1:%d/projects/1/main",
           (int)ntohs(address.sin_port));

  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  Waiter pending;
  waiter_init(&pending);
  VSR_Connector_init(runtime, project, on_connector, &pending);
  sleep_ms(300); /* the request is sent and waits for an answer */
  CHECK(pending.calls == 0);
  const double start = seconds_now();
  VSR_AsyncRuntime_free(runtime);
  const double spent = seconds_now() - start;
  /* Far below the request's 30 s time-outs (the bound only catches a wait on them). */
  CHECK(spent < 5.0);
  if (spent >= 5.0) fprintf(stderr, "runtime free took %.1f s\n", spent);
  CHECK(pending.calls == 1 && pending.result == NULL);
  CHECK(pending.error != NULL && strcmp(pending.error, "CANCELLED") == 0);
  VSR_String_free(pending.error);
  close(listener);
}

int main(void) {
  VSR_AsyncRuntime* runtime = VSR_AsyncRuntime_new();
  VSR_Registry* registry = make_registry();
  test_connector(runtime, registry);
  test_ticks(runtime, registry);
  test_forever(runtime, registry);
  test_halts_and_failures(runtime, registry);
  test_task_node(runtime, registry);
  test_outside_agent(registry);
  test_cancelled(registry);
  test_free_while_hub_is_silent();
  VSR_Registry_free(registry);
  VSR_AsyncRuntime_free(runtime);
  return finish();
}
