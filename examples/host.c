/* The smallest host that survives restarts: loads the Oravex library at run
 * time, opens a side of a channel, resumes where its state file says it
 * stopped, publishes a few items, reads the merged stream, acknowledges it,
 * and reserves a magic number.
 *
 *   host LIBRARY BASE_DIR CHANNEL [ITEMS [SIDE [PEER_ITEMS]]]
 *        [--kept-pub-seq=N]
 *
 * LIBRARY is the path of liboravex.so or Oravex.dll. BASE_DIR and CHANNEL
 * are ASCII here to keep the example short; the library takes any UTF-16.
 * ITEMS (default 3, may be 0) are published on SIDE (default 1). With
 * PEER_ITEMS the host goes on polling until it has processed that many of
 * the peer's items (at most two minutes). Run it again on the same BASE_DIR
 * and it goes on where it stopped.
 *
 * The state file BASE_DIR/host_side<SIDE>.state holds the origin sequence
 * the host was about to publish, the acknowledgement it was about to make,
 * the stamp of the log they belong to, the items it published in earlier
 * logs, and per side the last origin sequence it processed. Each is written
 * before its call, so a host that dies between the two knows on its next
 * start what to check or to repeat. The host comes back by itself:
 *   - from a new log (oxlog renew): a changed log stamp in OX_Info; its
 *     origin sequence restarts at 1 and its polling at 0;
 *   - from a log that oxlog mend cut: its noted acknowledgement is clamped
 *     to the last pub_seq the mended log keeps (--kept-pub-seq, from
 *     `oxlog status --json`, for the first run after the mend until an
 *     opening got through; without it, OX_Info's last_pub_seq, which is
 *     the same only while no host has published since the mend), the
 *     items after the kept origin are found with OX_PublicationKnown and
 *     published again, and an item seen before is told by its side and
 *     origin sequence (carried in value3) and not processed twice;
 *   - from a stopped channel (a killed peer, -4): it closes, waits with a
 *     bounded back-off and opens again.
 *
 * Exit code 0 when every step succeeded; 1 when the library refused a call
 * (with what the host found about the channel); 2 for a usage or load error.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

/* A stopped channel is opened again after 10 ms, 20 ms, ... up to 250 ms
 * between attempts, at most this many times in a row (about 9 s); an
 * opening on which the channel ran again starts the count anew. */
#define REOPEN_ATTEMPTS 40
#define FIRST_PAUSE_MS 10
#define LONGEST_PAUSE_MS 250
/* How long a host waits for its peer's items (PEER_ITEMS). */
#define PEER_WAIT_MS 120000
#define POLL_PAUSE_MS 5

/* What a run of the channel ended with. */
enum Outcome { DONE = 0, REFUSED = 1, STOPPED = 3 };

static void Pause(int ms) {
#ifdef _WIN32
  Sleep((DWORD)ms);
#else
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
#endif
}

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
 * its fault until every process has closed it, so the host closes and
 * opens again (STOPPED). */
static int Refused(const struct Api* api, const char* call, long long code) {
  int64_t log_stamp, region_stamp, last_pub_seq;
  int32_t peer_ready, info;
  RETRY_ON_MUTEX(info, api->info(&log_stamp, &region_stamp, &last_pub_seq,
                                 &peer_ready));
  if (info < 0) {
    fprintf(stderr, "host: %s gave %lld; the channel is stopped (%d)\n", call,
            code, (int)info);
    return STOPPED;
  }
  fprintf(stderr, "host: %s gave %lld; the channel still runs\n", call, code);
  return REFUSED;
}

struct Host {
  const struct Api* api;
  int side;
  const char* state_path;
  long long kept_pub_seq; /* after a mend: what the log keeps; -1: not given */
};

/* An item's values follow from its side and origin sequence alone, so that
 * a repeat after a restart is the very same call. value3 carries the
 * origin sequence, which OX_Poll does not give: a consumer tells items by
 * side and origin. `before` counts the items of earlier logs, so that
 * subjects stay unique across renewals. */
static int32_t DirectionOf(int64_t origin_seq) {
  return origin_seq % 2 ? 1 : -1;
}
static double Value2Of(int64_t origin_seq) { return 0.5 * (double)origin_seq; }
static int64_t SubjectOf(int side, long long before, int64_t origin_seq) {
  return 1000 * side + before + origin_seq;
}

static int64_t Publish(const struct Host* host, long long before,
                       int64_t origin_seq) {
  int64_t result;
  RETRY_ON_MUTEX(result, host->api->publish(
                             host->side, origin_seq,
                             SubjectOf(host->side, before, origin_seq),
                             DirectionOf(origin_seq), 1.0, Value2Of(origin_seq),
                             (double)origin_seq, 0, 0, 0));
  return result;
}

static int64_t PublicationKnown(const struct Host* host, long long before,
                                int64_t origin_seq) {
  int64_t result;
  RETRY_ON_MUTEX(result, host->api->known(
                             host->side, origin_seq,
                             SubjectOf(host->side, before, origin_seq),
                             DirectionOf(origin_seq), 1.0, Value2Of(origin_seq),
                             (double)origin_seq, 0, 0, 0));
  return result;
}

struct State {
  long long origin_seq; /* the last origin sequence the host tried */
  long long acked;      /* the last acknowledgement it tried */
  long long log_stamp;  /* of the log both belong to; 0: not known yet */
  long long before;     /* items it published in earlier logs */
  long long seen[3];    /* per side: the last origin sequence processed */
};

static void LoadState(const char* path, struct State* state) {
  FILE* file = fopen(path, "rb");
  memset(state, 0, sizeof *state);
  if (file == NULL) return; /* first run */
  /* A state file of an older host holds the first two numbers only. */
  int fields = fscanf(file, "%lld %lld %lld %lld %lld %lld", &state->origin_seq,
                      &state->acked, &state->log_stamp, &state->before,
                      &state->seen[1], &state->seen[2]);
  if (fields < 2) memset(state, 0, sizeof *state);
  fclose(file);
}

/* Rewrites the one fixed-size line in place, so that a crash leaves the old
 * or the new line, never a shorter mix. */
static int SaveState(const char* path, const struct State* state) {
  FILE* file = fopen(path, "r+b");
  if (file == NULL) file = fopen(path, "wb");
  if (file == NULL) return 0;
  int ok = fprintf(file, "%20lld %20lld %20lld %20lld %20lld %20lld\n",
                   state->origin_seq, state->acked, state->log_stamp,
                   state->before, state->seen[1], state->seen[2]) == 126;
  ok = fflush(file) == 0 && ok;
  return fclose(file) == 0 && ok;
}

static int Save(const struct Host* host, const struct State* state) {
  if (SaveState(host->state_path, state)) return 1;
  fprintf(stderr, "host: cannot write %s\n", host->state_path);
  return 0;
}

/* After OX_Init: adopts a new log, clamps an acknowledgement past what the
 * log keeps, makes the noted acknowledgement again, and publishes again
 * whatever of its noted items the log lacks. */
static int Resume(const struct Host* host, struct State* state) {
  const struct Api* api = host->api;
  int64_t log_stamp, region_stamp, last_pub_seq;
  int32_t peer_ready, info;
  RETRY_ON_MUTEX(info, api->info(&log_stamp, &region_stamp, &last_pub_seq,
                                 &peer_ready));
  if (info != 1) return Refused(api, "OX_Info", info);
  if (state->log_stamp != 0 && state->log_stamp != log_stamp) {
    /* A new log: nothing of the old one's numbering holds any more. */
    printf("host: a new log (stamp %lld, was %lld): origin_seq restarts at 1 "
           "and polling at 0\n", (long long)log_stamp, state->log_stamp);
    state->before += state->origin_seq;
    state->origin_seq = state->acked = 0;
    state->seen[1] = state->seen[2] = 0;
  }
  state->log_stamp = log_stamp;
  /* After a cut (oxlog mend) the numbers past the kept end are given to
   * other items, so polling starts where the kept log ends. */
  long long kept = host->kept_pub_seq >= 0 ? host->kept_pub_seq
                                           : (long long)last_pub_seq;
  if (state->acked > kept) {
    printf("host: noted acknowledgement %lld is past the log's last_pub_seq "
           "%lld; acknowledging %lld\n", state->acked, kept, kept);
    state->acked = kept;
  }
  if (!Save(host, state)) return REFUSED;

  /* Making the noted acknowledgement again changes nothing, and polling
   * must not start below it. */
  if (state->acked > 0) {
    int32_t acked;
    RETRY_ON_MUTEX(acked, api->ack(host->side, state->acked));
    if (acked != 1) return Refused(api, "OX_Ack", acked);
  }

  /* Which of its noted items did the log keep? OX_PublicationKnown gives
   * the pub_seq of the side's latest item, 0 for the one after it, and -3
   * for anything further: searched down from the noted one. */
  long long first_missing = state->origin_seq + 1;
  for (long long origin = state->origin_seq; origin > 0; --origin) {
    int64_t known = PublicationKnown(host, state->before, origin);
    if (known > 0) break;
    if (known == 0) {
      first_missing = origin;
      break;
    }
    if (known != OX_E_INCONSISTENT) {
      return Refused(api, "OX_PublicationKnown", known);
    }
  }
  for (long long origin = first_missing; origin <= state->origin_seq;
       ++origin) {
    int64_t pub_seq = Publish(host, state->before, origin);
    if (pub_seq < 1) return Refused(api, "OX_Publish", pub_seq);
    printf("host: origin_seq %lld was not in the log; published again as "
           "pub_seq %lld\n", origin, (long long)pub_seq);
  }
  return DONE;
}

/* Publishes up to origin sequence `last`. `*ran` is set once a publication
 * went in. */
static int PublishUpTo(const struct Host* host, struct State* state,
                       long long last, int* ran) {
  long long first = state->origin_seq + 1;
  int64_t first_pub_seq = 0, pub_seq = 0;
  while (state->origin_seq < last) {
    ++state->origin_seq;
    if (!Save(host, state)) return REFUSED;
    pub_seq = Publish(host, state->before, state->origin_seq);
    if (pub_seq < 1) return Refused(host->api, "OX_Publish", pub_seq);
    *ran = 1;
    if (first_pub_seq == 0) first_pub_seq = pub_seq;
  }
  if (first_pub_seq > 0) {
    printf("host: published origin_seq %lld..%lld as pub_seq %lld..%lld\n",
           first, state->origin_seq, (long long)first_pub_seq,
           (long long)pub_seq);
  }
  return DONE;
}

/* Reads the merged stream from the acknowledgement on and acknowledges
 * each item once it is processed; an item whose origin its side has shown
 * before (published again after a mend) is acknowledged, not processed.
 * Keeps polling until `peer_items` of the peer's items are processed.
 * `*ran` is set once a poll went through. */
static int Consume(const struct Host* host, struct State* state,
                   long long peer_items, int* waited_ms, int* ran) {
  const struct Api* api = host->api;
  const int peer = 3 - host->side;
  for (;;) {
    int64_t item_seq = 0, subject_id = 0;
    int32_t side = 0, direction = 0, polled, acked;
    double v1, v2, v3, v4;
    RETRY_ON_MUTEX(polled, api->poll(host->side, state->acked, &item_seq,
                                     &side, &subject_id, &direction, &v1, &v2,
                                     &v3, &v4, NULL, NULL));
    if (polled < 0) return Refused(api, "OX_Poll", polled);
    *ran = 1;
    if (polled == 0) {
      if (state->seen[peer] >= peer_items) return DONE;
      if (*waited_ms >= PEER_WAIT_MS) {
        fprintf(stderr, "host: the peer's items did not come\n");
        return REFUSED;
      }
      Pause(POLL_PAUSE_MS);
      *waited_ms += POLL_PAUSE_MS;
      continue;
    }
    long long origin = (long long)v3;
    if (side == 1 || side == 2) {
      if (origin <= state->seen[side]) {
        printf("repeat %lld: side %d, origin %lld (processed before)\n",
               (long long)item_seq, (int)side, origin);
      } else {
        printf("item %lld: side %d, origin %lld, subject %lld, direction %d, "
               "value2 %g\n", (long long)item_seq, (int)side, origin,
               (long long)subject_id, (int)direction, v2);
        state->seen[side] = origin;
      }
    }
    state->acked = item_seq;
    if (!Save(host, state)) return REFUSED;
    RETRY_ON_MUTEX(acked, api->ack(host->side, state->acked));
    if (acked != 1) return Refused(api, "OX_Ack", acked);
  }
}

/* One opening of the side: resume, publish up to `*target` (set at the
 * first resume to `items` past the noted origin), consume. `*ran` tells
 * whether the channel ran: a call after the resume went through, so that a
 * host whose own first call stops the channel still gives up. */
static int RunOnce(const struct Host* host, const OX_CHAR* channel,
                   const OX_CHAR* base_dir, const OX_CHAR* identity, int items,
                   long long* target, long long peer_items, int* waited_ms,
                   int* ran) {
  const struct Api* api = host->api;
  int32_t opened;
  RETRY_ON_MUTEX(opened, api->init(channel, host->side, identity, base_dir));
  if (opened != 1 && opened != 2) {
    fprintf(stderr, "host: OX_Init gave %d\n", (int)opened);
    /* -6 and -7 are this host's own fault; anything else may pass. */
    return opened == OX_E_IDENTITY || opened == OX_E_ARGUMENT ? REFUSED
                                                              : STOPPED;
  }
  printf("host: OX_Init gave %d (%s)\n", (int)opened,
         opened == 1 ? "registered" : "re-attached");
  struct State state;
  LoadState(host->state_path, &state);
  int outcome = Resume(host, &state);
  if (outcome != DONE) return outcome;
  if (*target < 0) *target = state.origin_seq + items;
  outcome = PublishUpTo(host, &state, *target, ran);
  if (outcome != DONE) return outcome;
  outcome = Consume(host, &state, peer_items, waited_ms, ran);
  if (outcome != DONE) return outcome;
  printf("host: acknowledged up to %lld\n", state.acked);
  return DONE;
}

static int RunChannel(const struct Host* host, const OX_CHAR* channel,
                      const OX_CHAR* base_dir, int items,
                      long long peer_items) {
  OX_CHAR identity[32];
  Widen(host->side == 1 ? "example-host" : "example-host-2", identity, 32);
  struct Host current = *host;
  long long target = -1; /* not known before the first resume */
  int waited_ms = 0, pause_ms = FIRST_PAUSE_MS;
  for (int attempt = 1;; ++attempt) {
    int ran = 0;
    int outcome = RunOnce(&current, channel, base_dir, identity, items,
                          &target, peer_items, &waited_ms, &ran);
    /* Also after a refusal: a stopped channel needs every process to. */
    host->api->close();
    if (ran) {
      /* What the mended log kept was true before this run's own
       * acknowledgements only: clamping to it later would go back. */
      current.kept_pub_seq = -1;
    }
    if (outcome != STOPPED) return outcome;
    if (ran) {
      /* A new stop (a peer killed again): as long as the first. */
      attempt = 0;
      pause_ms = FIRST_PAUSE_MS;
    }
    if (attempt == REOPEN_ATTEMPTS) {
      fprintf(stderr, "host: the channel stayed stopped; close, find the "
                      "cause (oxlog status, oxlog verify), then start again\n");
      return REFUSED;
    }
    printf("host: closed; opening again in %d ms\n", pause_ms);
    Pause(pause_ms);
    pause_ms = pause_ms * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS
                                               : pause_ms * 2;
  }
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
  long long kept_pub_seq = -1;
  const char kKeptOption[] = "--kept-pub-seq=";
  if (argc > 1 && strncmp(argv[argc - 1], kKeptOption,
                          sizeof kKeptOption - 1) == 0) {
    kept_pub_seq = atoll(argv[argc - 1] + sizeof kKeptOption - 1);
    --argc;
  }
  if (argc < 4 || argc > 7 || kept_pub_seq < -1) {
    fprintf(stderr, "usage: host LIBRARY BASE_DIR CHANNEL [ITEMS [SIDE "
                    "[PEER_ITEMS]]] [--kept-pub-seq=N]\n");
    return 2;
  }
  int items = argc >= 5 ? atoi(argv[4]) : 3;
  if (items < 0) items = 0;
  int side = argc >= 6 ? atoi(argv[5]) : 1;
  long long peer_items = argc >= 7 ? atoll(argv[6]) : 0;
  if (side != 1 && side != 2) {
    fprintf(stderr, "host: SIDE is 1 or 2\n");
    return 2;
  }
  char state_path[1100];
  if (strlen(argv[2]) > 1000) {
    fprintf(stderr, "host: BASE_DIR is too long\n");
    return 2;
  }
  snprintf(state_path, sizeof state_path, "%s/host_side%d.state", argv[2],
           side);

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
    struct Host host = {&api, side, state_path, kept_pub_seq};
    status = RunChannel(&host, channel, base_dir, items, peer_items);
    if (status == 0) status = RunRegistry(&api, base_dir);
  }
  CloseLibrary(library);
  if (status == 0) printf("host: done\n");
  return status;
}
