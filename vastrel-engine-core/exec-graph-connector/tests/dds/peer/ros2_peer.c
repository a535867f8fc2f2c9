/* A ROS 2 node of another DDS vendor, as the bridge tests meet it: Eclipse Cyclone DDS
 * with types compiled from IDL. It talks only over loopback (CYCLONEDDS_URI, set by the
 * test) on the domain ROS_DOMAIN_ID names.
 *
 *   ros2_peer encode <kind>                    one sample's CDR as hex
 *   ros2_peer pub <kind> <topic> <count> [best_effort|repeat]
 *                                              waits for a reader, publishes <count> samples;
 *                                              "repeat" sends sample 0 every 200 ms instead
 *   ros2_peer sub <kind> <topic> <count>       prints "ready", then each sample's CDR as hex
 *   ros2_peer show <kind> <topic> <count>      prints "ready", then each sample as this
 *                                              program decodes it, every field as text
 *   ros2_peer describe <kind> <i>              sample i as text, as "show" prints it
 *   ros2_peer graph <seconds>                  prints "ready", then, whenever it changes,
 *                                              the ROS 2 nodes announced on
 *                                              ros_discovery_info by live participants,
 *                                              with the topic of every reader and writer gid
 *                                              found among the endpoints this program
 *                                              discovers (see watch_graph)
 *
 * Kinds: string (std_msgs/String), twist (geometry_msgs/Twist), pose (geometry_msgs/Pose),
 * sample (vsr_test/Sample), imu (sensor_msgs/Imu), odometry (nav_msgs/Odometry),
 * camera_info (sensor_msgs/CameraInfo).
 * Sample i of a kind carries the values the tests expect for i. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "dds/ddsi/ddsi_serdata.h"
#include "ros2_test_types.h"

#define TIMEOUT DDS_SECS(30)

static char *copy_text(const char *text) { return dds_string_dup(text); }

static void *make_common(const char *kind, int i, const dds_topic_descriptor_t **desc);

static void *make_sample(const char *kind, int i, const dds_topic_descriptor_t **desc) {
  if (strcmp(kind, "string") == 0) {
    std_msgs_msg_dds__String_ *s = std_msgs_msg_dds__String___alloc();
    char text[64];
    snprintf(text, sizeof text, "hello %d", i);
    s->data = copy_text(text);
    *desc = &std_msgs_msg_dds__String__desc;
    return s;
  }
  if (strcmp(kind, "twist") == 0) {
    geometry_msgs_msg_dds__Twist_ *t = geometry_msgs_msg_dds__Twist___alloc();
    t->linear.x = i;
    t->linear.y = 2.5;
    t->linear.z = -3.0;
    t->angular.x = 0.0;
    t->angular.y = 0.0;
    t->angular.z = 0.125 * i;
    *desc = &geometry_msgs_msg_dds__Twist__desc;
    return t;
  }
  if (strcmp(kind, "pose") == 0) {
    geometry_msgs_msg_dds__Pose_ *p = geometry_msgs_msg_dds__Pose___alloc();
    p->position.x = i;
    p->position.y = -1.5;
    p->position.z = 2.25;
    p->orientation.x = 0.0;
    p->orientation.y = 0.0;
    p->orientation.z = 0.5;
    p->orientation.w = 0.75 + i;
    *desc = &geometry_msgs_msg_dds__Pose__desc;
    return p;
  }
  if (strcmp(kind, "sample") == 0) {
    vsr_test_msg_dds__Sample_ *s = vsr_test_msg_dds__Sample___alloc();
    s->flag = true;
    s->byte_value = 200;
    s->small = -5;
    s->u16_value = 0xBEEF;
    s->i16_value = -300;
    s->u32_value = 0xDEADBEEFu;
    s->i32_value = -70000;
    s->u64_value = 0x0123456789ABCDEFull;
    s->i64_value = -5000000000ll;
    s->f32_value = 1.25f;
    s->f64_value = -0.5 - i;
    s->text = copy_text("h\xC3\xA9llo");
    snprintf(s->bounded, sizeof s->bounded, "%s", "eight ch");
    s->values._buffer = dds_sequence_double_allocbuf(3);
    s->values._length = s->values._maximum = 3;
    s->values._release = true;
    s->values._buffer[0] = 1.5;
    s->values._buffer[1] = 2.5;
    s->values._buffer[2] = i;
    s->names._buffer = dds_sequence_string_allocbuf(3);
    s->names._length = s->names._maximum = 3;
    s->names._release = true;
    s->names._buffer[0] = copy_text("a");
    s->names._buffer[1] = copy_text("bc");
    s->names._buffer[2] = copy_text("");
    s->stamp.sec = 7;
    s->stamp.nanosec = 9;
    s->stamps._buffer = dds_sequence_vsr_test_msg_dds__Stamp__allocbuf(2);
    s->stamps._length = s->stamps._maximum = 2;
    s->stamps._release = true;
    s->stamps._buffer[0].sec = 1;
    s->stamps._buffer[0].nanosec = 2;
    s->stamps._buffer[1].sec = 3;
    s->stamps._buffer[1].nanosec = 4;
    *desc = &vsr_test_msg_dds__Sample__desc;
    return s;
  }
  return make_common(kind, i, desc);
}

static void fill(double *out, int n, double first) {
  for (int k = 0; k < n; k++) out[k] = first + k;
}

static void set_header(std_msgs_msg_dds__Header_ *h, int i, const char *frame) {
  h->stamp.sec = 1700000000 + i;
  h->stamp.nanosec = 123456789u;
  h->frame_id = copy_text(frame);
}

static void *make_common(const char *kind, int i, const dds_topic_descriptor_t **desc) {
  if (strcmp(kind, "imu") == 0) {
    sensor_msgs_msg_dds__Imu_ *m = sensor_msgs_msg_dds__Imu___alloc();
    set_header(&m->header, i, "imu_link");
    m->orientation.x = 0.5;
    m->orientation.y = -0.5;
    m->orientation.z = 0.25 * i;
    m->orientation.w = 0.625;
    fill(m->orientation_covariance, 9, 1 + i);
    m->angular_velocity.x = 0.01;
    m->angular_velocity.y = -0.02;
    m->angular_velocity.z = 3.5;
    fill(m->angular_velocity_covariance, 9, 100);
    m->linear_acceleration.x = 0.0;
    m->linear_acceleration.y = 9.80665;
    m->linear_acceleration.z = -1.0 - i;
    fill(m->linear_acceleration_covariance, 9, -4.5);
    *desc = &sensor_msgs_msg_dds__Imu__desc;
    return m;
  }
  if (strcmp(kind, "odometry") == 0) {
    nav_msgs_msg_dds__Odometry_ *m = nav_msgs_msg_dds__Odometry___alloc();
    set_header(&m->header, i, "odom");
    m->child_frame_id = copy_text("base_link");
    m->pose.pose.position.x = 12.5 + i;
    m->pose.pose.position.y = -3.25;
    m->pose.pose.position.z = 0.125;
    m->pose.pose.orientation.x = 0.0;
    m->pose.pose.orientation.y = 0.0;
    m->pose.pose.orientation.z = 0.7071;
    m->pose.pose.orientation.w = 0.7071;
    fill(m->pose.covariance, 36, 0.5 + i);
    m->twist.twist.linear.x = 1.5;
    m->twist.twist.linear.y = 0.0;
    m->twist.twist.linear.z = -0.25;
    m->twist.twist.angular.x = 0.0;
    m->twist.twist.angular.y = 0.0;
    m->twist.twist.angular.z = 0.3 * i;
    fill(m->twist.covariance, 36, -18);
    *desc = &nav_msgs_msg_dds__Odometry__desc;
    return m;
  }
  if (strcmp(kind, "camera_info") == 0) {
    sensor_msgs_msg_dds__CameraInfo_ *m = sensor_msgs_msg_dds__CameraInfo___alloc();
    set_header(&m->header, i, "camera_optical");
    m->height = 480;
    m->width = 640 + i;
    m->distortion_model = copy_text("plumb_bob");
    m->d._buffer = dds_sequence_double_allocbuf(5);
    m->d._length = m->d._maximum = 5;
    m->d._release = true;
    fill(m->d._buffer, 5, -0.25 * (i + 1));
    fill(m->k, 9, 500);
    fill(m->r, 9, 1 + i);
    fill(m->p, 12, 0.5);
    m->binning_x = 2;
    m->binning_y = 3;
    m->roi.x_offset = 10;
    m->roi.y_offset = 20;
    m->roi.height = 100 + i;
    m->roi.width = 200;
    m->roi.do_rectify = true;
    *desc = &sensor_msgs_msg_dds__CameraInfo__desc;
    return m;
  }
  return NULL;
}

/* ---- samples as text, every field by name ---- */

static void put_doubles(const char *name, const double *v, uint32_t n) {
  printf(" %s=[", name);
  for (uint32_t k = 0; k < n; k++) printf(k ? ",%.17g" : "%.17g", v[k]);
  printf("]");
}
static void put_header(const std_msgs_msg_dds__Header_ *h) {
  printf("header.stamp.sec=%d header.stamp.nanosec=%u header.frame_id=%s", (int)h->stamp.sec,
         (unsigned)h->stamp.nanosec, h->frame_id);
}
static void put_vec3(const char *name, const geometry_msgs_msg_dds__Vector3_ *v) {
  printf(" %s.x=%.17g %s.y=%.17g %s.z=%.17g", name, v->x, name, v->y, name, v->z);
}
static void put_quat(const char *name, const geometry_msgs_msg_dds__Quaternion_ *q) {
  printf(" %s.x=%.17g %s.y=%.17g %s.z=%.17g %s.w=%.17g", name, q->x, name, q->y, name, q->z,
         name, q->w);
}

static int describe(const char *kind, const void *sample) {
  if (strcmp(kind, "imu") == 0) {
    const sensor_msgs_msg_dds__Imu_ *m = sample;
    put_header(&m->header);
    put_quat("orientation", &m->orientation);
    put_doubles("orientation_covariance", m->orientation_covariance, 9);
    put_vec3("angular_velocity", &m->angular_velocity);
    put_doubles("angular_velocity_covariance", m->angular_velocity_covariance, 9);
    put_vec3("linear_acceleration", &m->linear_acceleration);
    put_doubles("linear_acceleration_covariance", m->linear_acceleration_covariance, 9);
  } else if (strcmp(kind, "odometry") == 0) {
    const nav_msgs_msg_dds__Odometry_ *m = sample;
    put_header(&m->header);
    printf(" child_frame_id=%s", m->child_frame_id);
    const geometry_msgs_msg_dds__Point_ *p = &m->pose.pose.position;
    printf(" pose.pose.position.x=%.17g pose.pose.position.y=%.17g pose.pose.position.z=%.17g",
           p->x, p->y, p->z);
    put_quat("pose.pose.orientation", &m->pose.pose.orientation);
    put_doubles("pose.covariance", m->pose.covariance, 36);
    put_vec3("twist.twist.linear", &m->twist.twist.linear);
    put_vec3("twist.twist.angular", &m->twist.twist.angular);
    put_doubles("twist.covariance", m->twist.covariance, 36);
  } else if (strcmp(kind, "camera_info") == 0) {
    const sensor_msgs_msg_dds__CameraInfo_ *m = sample;
    put_header(&m->header);
    printf(" height=%u width=%u distortion_model=%s", (unsigned)m->height, (unsigned)m->width,
           m->distortion_model);
    put_doubles("d", m->d._buffer, m->d._length);
    put_doubles("k", m->k, 9);
    put_doubles("r", m->r, 9);
    put_doubles("p", m->p, 12);
    printf(" binning_x=%u binning_y=%u roi.x_offset=%u roi.y_offset=%u roi.height=%u"
           " roi.width=%u roi.do_rectify=%d",
           (unsigned)m->binning_x, (unsigned)m->binning_y, (unsigned)m->roi.x_offset,
           (unsigned)m->roi.y_offset, (unsigned)m->roi.height, (unsigned)m->roi.width,
           (int)m->roi.do_rectify);
  } else {
    return 0;
  }
  printf("\n");
  fflush(stdout);
  return 1;
}

static dds_qos_t *endpoint_qos(int reliable) {
  dds_qos_t *qos = dds_create_qos();
  if (reliable) {
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  } else {
    dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  }
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  return qos;
}

static void print_serdata(struct ddsi_serdata *sd) {
  uint32_t size = ddsi_serdata_size(sd);
  unsigned char *bytes = malloc(size);
  ddsi_serdata_to_ser(sd, 0, size, bytes);
  for (uint32_t k = 0; k < size; k++) printf("%02x", bytes[k]);
  printf("\n");
  fflush(stdout);
  free(bytes);
}

/* Takes one sample's serialised form; 1 when one was printed. */
static int take_and_print(dds_entity_t reader) {
  struct ddsi_serdata *sd = NULL;
  dds_sample_info_t info;
  if (dds_takecdr(reader, &sd, 1, &info, DDS_ANY_STATE) <= 0) return 0;
  int printed = 0;
  if (info.valid_data) {
    print_serdata(sd);
    printed = 1;
  }
  ddsi_serdata_unref(sd);
  return printed;
}

/* Takes one sample as this program's type; 1 when one was printed. */
static int take_and_describe(dds_entity_t reader, const char *kind) {
  void *samples[1] = {NULL};
  dds_sample_info_t info;
  if (dds_take(reader, samples, &info, 1, 1) <= 0) return 0;
  const int printed = info.valid_data && describe(kind, samples[0]);
  dds_return_loan(reader, samples, 1);
  return printed;
}

/* ---- the ROS 2 graph, as ROS 2 tools build it ---- */

#define MAX_ENTITIES 256

struct known {
  dds_instance_handle_t handle;
  dds_guid_t guid;
  dds_guid_t participant;
  char topic[256];
};
struct known_set {
  struct known items[MAX_ENTITIES];
  int count;
};

struct node_copy {
  char name[600];
  uint32_t n_readers, n_writers;
  dds_guid_t *readers, *writers;
};
struct announcement {
  dds_guid_t gid;
  uint32_t n_nodes;
  struct node_copy *nodes;
};

static struct known_set participants, readers, writers;
static struct announcement announced[MAX_ENTITIES];
static int n_announced;

static int same_guid(const dds_guid_t *a, const dds_guid_t *b) {
  return memcmp(a->v, b->v, sizeof a->v) == 0;
}

static void free_announcement(struct announcement *a) {
  for (uint32_t k = 0; k < a->n_nodes; k++) {
    free(a->nodes[k].readers);
    free(a->nodes[k].writers);
  }
  free(a->nodes);
}

static void forget_announcement(const dds_guid_t *gid) {
  for (int k = 0; k < n_announced; k++) {
    if (!same_guid(&announced[k].gid, gid)) continue;
    free_announcement(&announced[k]);
    announced[k] = announced[--n_announced];
    return;
  }
}

static void forget(struct known_set *set, dds_instance_handle_t handle) {
  for (int k = 0; k < set->count; k++) {
    if (set->items[k].handle != handle) continue;
    if (set == &participants) forget_announcement(&set->items[k].guid);
    set->items[k] = set->items[--set->count];
    return;
  }
}

static void remember(struct known_set *set, dds_instance_handle_t handle, const dds_guid_t *guid,
                     const dds_guid_t *participant, const char *topic) {
  struct known *k = NULL;
  for (int j = 0; j < set->count && k == NULL; j++) {
    if (set->items[j].handle == handle) k = &set->items[j];
  }
  if (k == NULL && set->count == MAX_ENTITIES) return;
  if (k == NULL) k = &set->items[set->count++];
  k->handle = handle;
  k->guid = *guid;
  k->participant = participant ? *participant : *guid;
  snprintf(k->topic, sizeof k->topic, "%s", topic ? topic : "");
}

/* Built-in topic samples: alive ones are remembered, disposed ones forgotten. */
static void take_builtin(dds_entity_t reader, struct known_set *set) {
  void *samples[1] = {NULL};
  dds_sample_info_t info;
  while (dds_take(reader, samples, &info, 1, 1) > 0) {
    if (info.valid_data && info.instance_state == DDS_IST_ALIVE) {
      if (set == &participants) {
        const dds_builtintopic_participant_t *p = samples[0];
        remember(set, info.instance_handle, &p->key, NULL, NULL);
      } else {
        const dds_builtintopic_endpoint_t *e = samples[0];
        remember(set, info.instance_handle, &e->key, &e->participant_key, e->topic_name);
      }
    } else if (info.instance_state != DDS_IST_ALIVE) {
      forget(set, info.instance_handle);
    }
    dds_return_loan(reader, samples, 1);
  }
}

static dds_guid_t *copy_gids(const dds_sequence_rmw_dds_common_msg_dds__Gid_ *seq) {
  dds_guid_t *out = calloc(seq->_length + 1, sizeof *out);
  for (uint32_t k = 0; k < seq->_length; k++) memcpy(out[k].v, seq->_buffer[k].data, 16);
  return out;
}

/* The latest announcement of each participant, keyed by the gid it carries. */
static void take_announcements(dds_entity_t reader) {
  void *samples[1] = {NULL};
  dds_sample_info_t info;
  while (dds_take(reader, samples, &info, 1, 1) > 0) {
    if (info.valid_data && n_announced < MAX_ENTITIES) {
      const rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ *m = samples[0];
      struct announcement a;
      memcpy(a.gid.v, m->gid.data, 16);
      a.n_nodes = m->node_entities_info_seq._length;
      a.nodes = calloc(a.n_nodes + 1, sizeof *a.nodes);
      for (uint32_t k = 0; k < a.n_nodes; k++) {
        const rmw_dds_common_msg_dds__NodeEntitiesInfo_ *n = &m->node_entities_info_seq._buffer[k];
        const size_t ns_length = strlen(n->node_namespace);
        const int slash = ns_length > 0 && n->node_namespace[ns_length - 1] == '/';
        snprintf(a.nodes[k].name, sizeof a.nodes[k].name, "%s%s%s", n->node_namespace,
                 slash ? "" : "/", n->node_name);
        a.nodes[k].n_readers = n->reader_gid_seq._length;
        a.nodes[k].readers = copy_gids(&n->reader_gid_seq);
        a.nodes[k].n_writers = n->writer_gid_seq._length;
        a.nodes[k].writers = copy_gids(&n->writer_gid_seq);
      }
      forget_announcement(&a.gid);
      announced[n_announced++] = a;
    }
    dds_return_loan(reader, samples, 1);
  }
}

static int compare_texts(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* "[topic,topic]": each gid by the topic of the discovered endpoint of that GUID, of the
 * announcing participant; "?" and the gid in hex when there is none. Sorted. */
static void put_endpoints(char *out, size_t size, const struct known_set *set,
                          const dds_guid_t *gids, uint32_t n, const dds_guid_t *participant) {
  char **names = calloc(n + 1, sizeof *names);
  for (uint32_t k = 0; k < n; k++) {
    names[k] = calloc(256, 1);
    snprintf(names[k], 256, "?");
    for (int j = 0; j < 16; j++) snprintf(names[k] + 1 + 2 * j, 3, "%02x", gids[k].v[j]);
    for (int j = 0; j < set->count; j++) {
      if (same_guid(&set->items[j].guid, &gids[k]) &&
          same_guid(&set->items[j].participant, participant)) {
        snprintf(names[k], 256, "%s", set->items[j].topic);
      }
    }
  }
  qsort(names, n, sizeof *names, compare_texts);
  size_t at = (size_t)snprintf(out, size, "[");
  for (uint32_t k = 0; k < n; k++) {
    if (at < size) at += (size_t)snprintf(out + at, size - at, "%s%s", k ? "," : "", names[k]);
    free(names[k]);
  }
  if (at < size) snprintf(out + at, size - at, "]");
  free(names);
}

/* "nodes A | B", the nodes of participants that are alive, sorted; "nodes -" for none. */
static void graph_view(char *out, size_t size) {
  char *lines[MAX_ENTITIES];
  int n = 0;
  for (int k = 0; k < n_announced; k++) {
    int alive = 0;
    for (int j = 0; j < participants.count; j++) {
      alive = alive || same_guid(&participants.items[j].guid, &announced[k].gid);
    }
    for (uint32_t i = 0; alive && i < announced[k].n_nodes && n < MAX_ENTITIES; i++) {
      const struct node_copy *node = &announced[k].nodes[i];
      char r[2048], w[2048];
      put_endpoints(r, sizeof r, &readers, node->readers, node->n_readers, &announced[k].gid);
      put_endpoints(w, sizeof w, &writers, node->writers, node->n_writers, &announced[k].gid);
      lines[n] = malloc(5000);
      snprintf(lines[n], 5000, "%s readers=%s writers=%s", node->name, r, w);
      n++;
    }
  }
  qsort(lines, (size_t)n, sizeof *lines, compare_texts);
  size_t at = (size_t)snprintf(out, size, "nodes%s", n ? "" : " -");
  for (int k = 0; k < n; k++) {
    if (at < size) at += (size_t)snprintf(out + at, size - at, "%s%s", k ? " | " : " ", lines[k]);
    free(lines[k]);
  }
}

/* What a ROS 2 tool lists: nodes come from the participants' announcements, their
 * endpoints are joined with the DDS built-in publication and subscription topics, and a
 * participant that leaves takes its nodes along. */
static int watch_graph(dds_entity_t participant, int seconds) {
  dds_entity_t topic =
      dds_create_topic(participant, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                       "ros_discovery_info", NULL, NULL);
  if (topic < 0) {
    fprintf(stderr, "topic: %s\n", dds_strretcode(-topic));
    return 1;
  }
  /* As ROS 2 reads it, keeping every sample until this program takes it. */
  dds_qos_t *qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
  dds_entity_t info = dds_create_reader(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  dds_entity_t known_participants =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, NULL, NULL);
  dds_entity_t publications =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, NULL, NULL);
  dds_entity_t subscriptions =
      dds_create_reader(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, NULL, NULL);
  if (info < 0 || known_participants < 0 || publications < 0 || subscriptions < 0) {
    fprintf(stderr, "graph readers failed\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  static char last[65536], view[65536];
  const dds_time_t deadline = dds_time() + DDS_SECS(seconds);
  while (dds_time() < deadline) {
    take_builtin(known_participants, &participants);
    take_builtin(publications, &writers);
    take_builtin(subscriptions, &readers);
    take_announcements(info);
    graph_view(view, sizeof view);
    if (strcmp(view, last) != 0) {
      printf("%s\n", view);
      fflush(stdout);
      snprintf(last, sizeof last, "%s", view);
    }
    dds_sleepfor(DDS_MSECS(10));
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ros2_peer encode|pub|sub <kind> [topic count]\n");
    return 2;
  }
  const char *mode = argv[1];
  const char *kind = argv[2];
  const char *domain_text = getenv("ROS_DOMAIN_ID");
  const dds_domainid_t domain = domain_text ? (dds_domainid_t)atoi(domain_text) : 0;
  if (strcmp(mode, "graph") == 0) {
    dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
    if (participant < 0) {
      fprintf(stderr, "participant: %s\n", dds_strretcode(-participant));
      return 1;
    }
    const int status = watch_graph(participant, atoi(kind));
    dds_delete(participant);
    return status;
  }
  const dds_topic_descriptor_t *desc = NULL;
  void *sample = make_sample(kind, 0, &desc);
  if (sample == NULL) {
    fprintf(stderr, "unknown kind %s\n", kind);
    return 2;
  }
  if (strcmp(mode, "describe") == 0) {
    dds_sample_free(sample, desc, DDS_FREE_ALL);
    sample = make_sample(kind, argc >= 4 ? atoi(argv[3]) : 0, &desc);
    const int described = describe(kind, sample);
    dds_sample_free(sample, desc, DDS_FREE_ALL);
    return described ? 0 : 2;
  }
  dds_sample_free(sample, desc, DDS_FREE_ALL);

  dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
  if (participant < 0) {
    fprintf(stderr, "participant: %s\n", dds_strretcode(-participant));
    return 1;
  }
  char topic_name[256];
  if (strcmp(mode, "encode") == 0) {
    snprintf(topic_name, sizeof topic_name, "vsr_encode_%d", (int)getpid());
  } else if (argc >= 5) {
    snprintf(topic_name, sizeof topic_name, "%s", argv[3]);
  } else {
    fprintf(stderr, "topic and count required\n");
    return 2;
  }
  const int count = argc >= 5 ? atoi(argv[4]) : 1;
  const int reliable = !(argc >= 6 && strcmp(argv[5], "best_effort") == 0);
  const int repeat = argc >= 6 && strcmp(argv[5], "repeat") == 0;
  dds_entity_t topic = dds_create_topic(participant, desc, topic_name, NULL, NULL);
  if (topic < 0) {
    fprintf(stderr, "topic: %s\n", dds_strretcode(-topic));
    return 1;
  }
  dds_qos_t *qos = endpoint_qos(reliable);
  int status = 0;

  if (strcmp(mode, "encode") == 0) {
    dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    sample = make_sample(kind, 0, &desc);
    dds_write(writer, sample);
    dds_sample_free(sample, desc, DDS_FREE_ALL);
    status = 1;
    for (int tries = 0; tries < 500 && status != 0; tries++) {
      if (take_and_print(reader))
        status = 0;
      else
        dds_sleepfor(DDS_MSECS(10));
    }
  } else if (strcmp(mode, "pub") == 0) {
    dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    dds_publication_matched_status_t matched = {0};
    dds_time_t deadline = dds_time() + TIMEOUT;
    while (matched.current_count == 0 && dds_time() < deadline) {
      dds_get_publication_matched_status(writer, &matched);
      if (matched.current_count == 0) dds_sleepfor(DDS_MSECS(20));
    }
    if (matched.current_count == 0) {
      printf("no reader\n");
      status = 3;
    } else {
      /* The reader side learns of this writer at about the same time; give it a moment. */
      dds_sleepfor(DDS_MSECS(500));
      for (int sent = 0; repeat && sent < 150; sent++) {
        sample = make_sample(kind, 0, &desc);
        dds_write(writer, sample);
        dds_sample_free(sample, desc, DDS_FREE_ALL);
        dds_sleepfor(DDS_MSECS(200));
      }
      for (int i = 0; i < count && !repeat; i++) {
        sample = make_sample(kind, i, &desc);
        dds_write(writer, sample);
        dds_sample_free(sample, desc, DDS_FREE_ALL);
      }
      dds_wait_for_acks(writer, DDS_SECS(10));
      printf("published %d\n", count);
    }
    fflush(stdout);
  } else if (strcmp(mode, "sub") == 0 || strcmp(mode, "show") == 0) {
    const int decoded = strcmp(mode, "show") == 0;
    /* Late joining: what a transient-local writer sent before the match still arrives. */
    dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    printf("ready\n");
    fflush(stdout);
    int got = 0;
    dds_time_t deadline = dds_time() + TIMEOUT;
    while (got < count && dds_time() < deadline) {
      if (decoded ? take_and_describe(reader, kind) : take_and_print(reader))
        got++;
      else
        dds_sleepfor(DDS_MSECS(10));
    }
    if (got < count) {
      printf("timeout\n");
      status = 3;
    }
    fflush(stdout);
  } else {
    fprintf(stderr, "unknown mode %s\n", mode);
    status = 2;
  }
  dds_delete_qos(qos);
  dds_delete(participant);
  return status;
}
