/* An example host: loads the Oravex library at run time, opens side 1 of a
 * channel, publishes a few items, reads them back from the merged stream,
 * acknowledges each one, and reserves a magic number.
 *
 *   host LIBRARY BASE_DIR CHANNEL [ITEMS]
 *
 * LIBRARY is the path of liboravex.so or Oravex.dll. BASE_DIR and CHANNEL
 * are ASCII here to keep the example short; the library takes any UTF-16.
 * Exit code 0 when every step gave the expected result.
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

typedef int32_t (*InitFn)(const OX_CHAR*, int32_t, const OX_CHAR*,
                          const OX_CHAR*);
typedef void (*CloseFn)(void);
typedef int32_t (*ProtocolFn)(void);
typedef int64_t (*PublishFn)(int32_t, int64_t, int64_t, int32_t, double,
                             double, double, double, double, double);
typedef int32_t (*PollFn)(int32_t, int64_t, int64_t*, int32_t*, int64_t*,
                          int32_t*, double*, double*, double*, double*,
                          double*, double*);
typedef int32_t (*AckFn)(int32_t, int64_t);
typedef int32_t (*InfoFn)(int64_t*, int64_t*, int64_t*, int32_t*);
typedef int32_t (*MagicFn)(const OX_CHAR*, const OX_CHAR*, int64_t, int32_t,
                           const OX_CHAR*, int32_t);

struct Api {
  InitFn init;
  CloseFn close;
  ProtocolFn protocol;
  PublishFn publish;
  PollFn poll;
  AckFn ack;
  InfoFn info;
  MagicFn magic;
};

/* Widens ASCII into the library's UTF-16 text type. */
static void Widen(const char* ascii, OX_CHAR* out, size_t capacity) {
  size_t i = 0;
  for (; ascii[i] != 0 && i + 1 < capacity; ++i) out[i] = (OX_CHAR)ascii[i];
  out[i] = 0;
}

static int Fail(const char* step, long long result) {
  fprintf(stderr, "host: %s gave %lld\n", step, result);
  return 1;
}

static int Resolve(Library library, struct Api* api) {
  api->init = (InitFn)FindSymbol(library, "OX_Init");
  api->close = (CloseFn)FindSymbol(library, "OX_Close");
  api->protocol = (ProtocolFn)FindSymbol(library, "OX_Protocol");
  api->publish = (PublishFn)FindSymbol(library, "OX_Publish");
  api->poll = (PollFn)FindSymbol(library, "OX_Poll");
  api->ack = (AckFn)FindSymbol(library, "OX_Ack");
  api->info = (InfoFn)FindSymbol(library, "OX_Info");
  api->magic = (MagicFn)FindSymbol(library, "OX_MagicReservation");
  return api->init && api->close && api->protocol && api->publish &&
         api->poll && api->ack && api->info && api->magic;
}

/* Publishes `items` items, then polls the stream from the side's last
 * acknowledgement and acknowledges everything it reads. */
static int RunChannel(const struct Api* api, const OX_CHAR* channel,
                      const OX_CHAR* base_dir, int items) {
  OX_CHAR identity[32];
  Widen("example-host", identity, 32);
  int32_t opened = api->init(channel, 1, identity, base_dir);
  if (opened != 1) return Fail("OX_Init", opened);

  for (int i = 1; i <= items; ++i) {
    int64_t pub_seq = api->publish(1, i, 1000 + i, i % 2 ? 1 : -1, 1.0,
                                   0.5 * i, 0, 0, 0, 0);
    if (pub_seq != i) return Fail("OX_Publish", pub_seq);
  }
  /* A repeat of the latest item, as after a lost result, is not a new one. */
  int64_t repeat = api->publish(1, items, 1000 + items, items % 2 ? 1 : -1,
                                1.0, 0.5 * items, 0, 0, 0, 0);
  if (repeat != items) return Fail("repeated OX_Publish", repeat);

  int64_t after = 0;
  for (;;) {
    int64_t pub_seq = 0, subject_id = 0;
    int32_t side = 0, direction = 0;
    double v1, v2, v3, v4;
    int32_t polled = api->poll(1, after, &pub_seq, &side, &subject_id,
                               &direction, &v1, &v2, &v3, &v4, NULL, NULL);
    if (polled == 0) break;
    if (polled != 1) return Fail("OX_Poll", polled);
    if (pub_seq != after + 1 || subject_id != 1000 + pub_seq || side != 1 ||
        v2 != 0.5 * (double)pub_seq) {
      return Fail("OX_Poll item", pub_seq);
    }
    printf("item %lld: subject %lld, direction %d, value2 %g\n",
           (long long)pub_seq, (long long)subject_id, direction, v2);
    int32_t acked = api->ack(1, pub_seq);
    if (acked != 1) return Fail("OX_Ack", acked);
    after = pub_seq;
  }
  if (after != items) return Fail("items polled", after);

  int64_t log_stamp = 0, region_stamp = 0, last_pub_seq = 0;
  int32_t peer_ready = -1;
  int32_t info = api->info(&log_stamp, &region_stamp, &last_pub_seq,
                           &peer_ready);
  if (info != 1 || last_pub_seq != items || peer_ready != 0) {
    return Fail("OX_Info", info);
  }
  api->close();

  /* Opening the side again re-attaches it with the same identity. */
  int32_t again = api->init(channel, 1, identity, base_dir);
  if (again != 2) return Fail("second OX_Init", again);
  api->close();
  return 0;
}

static int RunRegistry(const struct Api* api, const OX_CHAR* base_dir) {
  OX_CHAR account[8], key[16];
  Widen("4711", account, 8);
  Widen("EURUSD", key, 16);
  int32_t magic = api->magic(account, key, 1, 100, base_dir, 1);
  if (magic != 100) return Fail("OX_MagicReservation", magic);
  int32_t found = api->magic(account, key, 1, 5, base_dir, 0);
  if (found != magic) return Fail("OX_MagicReservation lookup", found);
  printf("magic number of EURUSD/1: %d\n", (int)magic);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: host LIBRARY BASE_DIR CHANNEL [ITEMS]\n");
    return 2;
  }
  int items = argc == 5 ? atoi(argv[4]) : 3;
  if (items < 1) items = 1;

  Library library = OpenLibrary(argv[1]);
  if (library == NULL) {
    fprintf(stderr, "host: cannot load %s\n", argv[1]);
    return 2;
  }
  struct Api api;
  int status = 1;
  if (!Resolve(library, &api)) {
    fprintf(stderr, "host: %s lacks an OX_ export\n", argv[1]);
  } else if (api.protocol() != OX_PROTOCOL_VERSION) {
    status = Fail("OX_Protocol", api.protocol());
  } else {
    OX_CHAR base_dir[1024], channel[40];
    Widen(argv[2], base_dir, 1024);
    Widen(argv[3], channel, 40);
    status = RunChannel(&api, channel, base_dir, items);
    if (status == 0) status = RunRegistry(&api, base_dir);
  }
  CloseLibrary(library);
  if (status == 0) printf("host: done\n");
  return status;
}
