/* The smallest host that survives restarts: loads the Oravex library at run
 * time, opens side 1 of a channel, resumes where its state file says it
 * stopped, publishes a few items, reads the merged stream, acknowledges it,
 * and reserves a magic number.
 *
 *   host LIBRARY BASE_DIR CHANNEL [ITEMS]
 *
 * LIBRARY is the path of liboravex.so or Oravex.dll. BASE_DIR and CHANNEL
 * are ASCII here to keep the example short; the library takes any UTF-16.
 * Run it again on the same BASE_DIR and it goes on where it stopped.
 *
 * The state file BASE_DIR/host_side1.state holds two numbers: the origin
 * sequence the host was about to publish, and the acknowledgement it was
 * about to make. Each is written before its call, so a host that dies
 * between the two knows on its next start what to check or to repeat.
 *
 * Exit code 0 when every step succeeded; 1 when the library refused a call
 * (with what the host found about the channel); 2 for a usage or load error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "oravex.h"

#ifdef _WIN32
#include <windows.h>
typedef HMODULE Library;
static Library OpenLibrary(const char* path) {
  wchar_t wide[1024];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 1024) == 0) return NULL;
  return LoadLibraryW(wide);
}
static void* FindSymbol(Library library, const char* name) {
  return (void*)GetProcAddress(library, name);
}
static void CloseLibrary(Library library) { FreeLibrary(library); }
#else
#include <dlfcn.h>
typedef void* Library;
static Library OpenLibrary(const char* path) {
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}
static void* FindSymbol(Library library, const char* name) {
  return dlsym(library, name);
}
static void CloseLibrary(Library library) { dlclose(library); }
#endif

#define SIDE 1
/* A -4 that is a time-out leaves the channel running: the call is made
 * again, with the same arguments, this many times at most. */
#define MUTEX_ATTEMPTS 10
#define RETRY_ON_MUTEX(result, call)                               \
  do {                                                             \
    int attempt_ = 0;                                              \
    do {                                                           \
      (result) = (call);                                           \
    } while ((result) == OX_E_MUTEX && ++attempt_ < MUTEX_ATTEMPTS); \
  } while (0)

struct Api {
  OX_InitFn init;
  OX_CloseFn close;
  OX_ProtocolFn protocol;
  OX_PublishFn publish;
  OX_PublicationKnownFn known;
  OX_PollFn poll;
  OX_AckFn ack;
  OX_InfoFn info;
  OX_MagicReservationFn magic;
};

static int Resolve(Library library, struct Api* api) {
  api->init = (OX_InitFn)FindSymbol(library, "OX_Init");
  api->close = (OX_CloseFn)FindSymbol(library, "OX_Close");
  api->protocol = (OX_ProtocolFn)FindSymbol(library, "OX_Protocol");
  api->publish = (OX_PublishFn)FindSymbol(library, "OX_Publish");
  api->known = (OX_PublicationKnownFn)FindSymbol(library,
                                                 "OX_PublicationKnown");
  api->poll = (OX_PollFn)FindSymbol(library, "OX_Poll");
  api->ack = (OX_AckFn)FindSymbol(library, "OX_Ack");
  api->info = (OX_InfoFn)FindSymbol(library, "OX_Info");
  api->magic = (OX_MagicReservationFn)FindSymbol(library,
                                                 "OX_MagicReservation");
  return api->init && api->close && api->protocol && api->publish &&
         api->known && api->poll && api->ack && api->info && api->magic;
}

/* Widens ASCII into the library's UTF-16 text type. */
static void Widen(const char* ascii, OX_CHAR* out, size_t capacity) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < capacity; ++i) out[i] = (OX_CHAR)ascii[i];
  out[i] = 0;
}

/* Reports a refused call. OX_Info tells a failure of this call alone from a
 * channel that carries a fault: a stopped channel answers every call with
 * its fault until every process has closed it. */
static int Refused(const struct Api* api, const char* call, long long code) {
  int64_t log_stamp, region_stamp, last_pub_seq;
  int32_t peer_ready, info;
  RETRY_ON_MUTEX(info, api->info(&log_stamp, &region_stamp, &last_pub_seq,
                                 &peer_ready));
  if (info < 0) {
    fprintf(stderr, "host: %s gave %lld; the channel is stopped (%d): close, "
                    "find the cause (oxlog verify), then start again\n",
            call, code, (int)info);
  } else {
    fprintf(stderr, "host: %s gave %lld; the channel still runs\n", call,
            code);
  }
  return 1;
}

/* An item's values follow from its origin sequence alone, so that a repeat
 * after a restart is the very same call. */
static int32_t DirectionOf(int64_t origin_seq) {
  return origin_seq % 2 ? 1 : -1;
}
static double Value2Of(int64_t origin_seq) { return 0.5 * (double)origin_seq; }

static int64_t Publish(const struct Api* api, int64_t origin_seq) {
  int64_t result;
  RETRY_ON_MUTEX(result, api->publish(SIDE, origin_seq, 1000 + origin_seq,
                                      DirectionOf(origin_seq), 1.0,
                                      Value2Of(origin_seq), 0, 0, 0, 0));
  return result;
}

static int64_t PublicationKnown(const struct Api* api, int64_t origin_seq) {
  int64_t result;
  RETRY_ON_MUTEX(result, api->known(SIDE, origin_seq, 1000 + origin_seq,
                                    DirectionOf(origin_seq), 1.0,
                                    Value2Of(origin_seq), 0, 0, 0, 0));
  return result;
}

struct State {
  long long origin_seq; /* the last origin sequence the host tried */
  long long acked;      /* the last acknowledgement it tried */
};

static void LoadState(const char* path, struct State* state) {
  FILE* file = fopen(path, "rb");
  state->origin_seq = state->acked = 0;
  if (file == NULL) return; /* first run */
  if (fscanf(file, "%lld %lld", &state->origin_seq, &state->acked) != 2) {
    state->origin_seq = state->acked = 0;
  }
  fclose(file);
}

/* Rewrites the one fixed-size line in place, so that a crash leaves the old
 * or the new line, never a shorter mix. */
static int SaveState(const char* path, const struct State* state) {
  FILE* file = fopen(path, "r+b");
  if (file == NULL) file = fopen(path, "wb");
  if (file == NULL) return 0;
  int ok = fprintf(file, "%20lld %20lld\n", state->origin_seq,
                   state->acked) == 42;
  ok = fflush(file) == 0 && ok;
  return fclose(file) == 0 && ok;
}

static int RunChannel(const struct Api* api, const OX_CHAR* channel,
                      const OX_CHAR* base_dir, const char* state_path,
                      int items) {
  OX_CHAR identity[32];
  Widen("example-host", identity, 32);
  int32_t opened;
  RETRY_ON_MUTEX(opened, api->init(channel, SIDE, identity, base_dir));
  if (opened != 1 && opened != 2) {
    fprintf(stderr, "host: OX_Init gave %d\n", (int)opened);
    return 1;
  }
  printf("host: OX_Init gave %d (%s)\n", (int)opened,
         opened == 1 ? "registered" : "re-attached");

  struct State state;
  LoadState(state_path, &state);

  /* Make the acknowledgement the last run was about to make: repeating one
   * changes nothing, and polling must not start below it. */
  if (state.acked > 0) {
    int32_t acked;
    RETRY_ON_MUTEX(acked, api->ack(SIDE, state.acked));
    if (acked != 1) return Refused(api, "OX_Ack", acked);
  }

  /* Did the last publication it tried reach the channel? 0 means it was
   * lost; it is sent again with the same values. */
  if (state.origin_seq > 0) {
    int64_t known = PublicationKnown(api, state.origin_seq);
    if (known < 0) return Refused(api, "OX_PublicationKnown", known);
    if (known == 0) {
      int64_t pub_seq = Publish(api, state.origin_seq);
      if (pub_seq < 1) return Refused(api, "OX_Publish", pub_seq);
      printf("host: origin_seq %lld was lost; published again as pub_seq "
             "%lld\n", state.origin_seq, (long long)pub_seq);
    }
  }

  long long first = state.origin_seq + 1;
  int64_t first_pub_seq = 0, pub_seq = 0;
  for (int i = 0; i < items; ++i) {
    state.origin_seq = first + i;
    if (!SaveState(state_path, &state)) {
      fprintf(stderr, "host: cannot write %s\n", state_path);
      return 1;
    }
    pub_seq = Publish(api, state.origin_seq);
    if (pub_seq < 1) return Refused(api, "OX_Publish", pub_seq);
    if (i == 0) first_pub_seq = pub_seq;
  }
  printf("host: published origin_seq %lld..%lld as pub_seq %lld..%lld\n",
         first, state.origin_seq, (long long)first_pub_seq,
         (long long)pub_seq);

  /* Read the merged stream from the acknowledgement on; acknowledge each
   * item once it is processed. */
  int64_t after = state.acked;
  for (;;) {
    int64_t item_seq = 0, subject_id = 0;
    int32_t side = 0, direction = 0, polled, acked;
    double v1, v2, v3, v4;
    RETRY_ON_MUTEX(polled, api->poll(SIDE, after, &item_seq, &side,
                                     &subject_id, &direction, &v1, &v2, &v3,
                                     &v4, NULL, NULL));
    if (polled == 0) break;
    if (polled != 1) return Refused(api, "OX_Poll", polled);
    printf("item %lld: side %d, subject %lld, direction %d, value2 %g\n",
           (long long)item_seq, (int)side, (long long)subject_id,
           (int)direction, v2);
    state.acked = after = item_seq;
    if (!SaveState(state_path, &state)) {
      fprintf(stderr, "host: cannot write %s\n", state_path);
      return 1;
    }
    RETRY_ON_MUTEX(acked, api->ack(SIDE, after));
    if (acked != 1) return Refused(api, "OX_Ack", acked);
  }
  printf("host: acknowledged up to %lld\n", (long long)after);
  return 0;
}

static int RunRegistry(const struct Api* api, const OX_CHAR* base_dir) {
  OX_CHAR account[8], key[16];
  Widen("4711", account, 8);
  Widen("EURUSD", key, 16);
  int32_t magic;
  /* The key keeps the number of its first reservation in every run. */
  RETRY_ON_MUTEX(magic, api->magic(account, key, 1, 100, base_dir, 1));
  if (magic < 1) {
    fprintf(stderr, "host: OX_MagicReservation gave %d\n", (int)magic);
    return 1;
  }
  printf("host: magic number of EURUSD/1: %d\n", (int)magic);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: host LIBRARY BASE_DIR CHANNEL [ITEMS]\n");
    return 2;
  }
  int items = argc == 5 ? atoi(argv[4]) : 3;
  if (items < 1) items = 1;
  char state_path[1100];
  if (strlen(argv[2]) > 1000) {
    fprintf(stderr, "host: BASE_DIR is too long\n");
    return 2;
  }
  snprintf(state_path, sizeof state_path, "%s/host_side1.state", argv[2]);

  Library library = OpenLibrary(argv[1]);
  if (library == NULL) {
    fprintf(stderr, "host: cannot load %s\n", argv[1]);
    return 2;
  }
  struct Api api;
  int status = 2;
  if (!Resolve(library, &api)) {
    fprintf(stderr, "host: %s lacks an OX_ export\n", argv[1]);
  } else if (api.protocol() != OX_PROTOCOL_VERSION) {
    fprintf(stderr, "host: protocol %d, not %d\n", (int)api.protocol(),
            OX_PROTOCOL_VERSION);
  } else {
    OX_CHAR base_dir[1024], channel[40];
    Widen(argv[2], base_dir, 1024);
    Widen(argv[3], channel, 40);
    status = RunChannel(&api, channel, base_dir, state_path, items);
    api.close(); /* also after a refusal: a stopped channel needs it */
    if (status == 0) status = RunRegistry(&api, base_dir);
  }
  CloseLibrary(library);
  if (status == 0) printf("host: done\n");
  return status;
}
