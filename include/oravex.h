/* Oravex: a durable two-sided channel bridge and a magic-number registry.
 *
 * Conventions shared by every export:
 *  - Texts are zero-terminated UTF-16 (OX_CHAR: wchar_t on Windows, char16_t
 *    elsewhere, or a 16-bit unsigned type in C before C11 and in C++98).
 *    Lengths count 16-bit units without the terminator. The library copies
 *    what it keeps and never holds the caller's pointer.
 *  - The header compiles as C89 or later and as C++98 or later.
 *  - Every export returns its outcome as a result code; positive is success,
 *    0 is "nothing", negatives are the OX_E_* codes below. Nothing is logged
 *    and nothing is allocated for the caller to free.
 *  - Output pointers are written only when the call returns 1.
 *  - Arguments are checked before any file or kernel object is touched; the
 *    first violation returns OX_E_ARGUMENT.
 *  - Every call runs on the caller's thread and is finished when it returns.
 */
#ifndef ORAVEX_H_
#define ORAVEX_H_

#include <stdint.h>

#if defined(_WIN32)
#  if !defined(__cplusplus)
#    include <stddef.h> /* wchar_t is no keyword in C */
#  endif
typedef wchar_t OX_CHAR;
#  define OX_API
#else
#  if defined(__cplusplus) && __cplusplus >= 201103L
typedef char16_t OX_CHAR;
#  elif !defined(__cplusplus) && defined(__STDC_VERSION__) && \
      __STDC_VERSION__ >= 201112L
#    include <uchar.h>
typedef char16_t OX_CHAR;
#  else
/* C89, C99 and C++98 have no char16_t: the same unsigned type that C11
 * defines it as. */
typedef uint_least16_t OX_CHAR;
#  endif
#  define OX_API __attribute__((visibility("default")))
#endif
/* Texts are 16-bit units; compilation stops here where OX_CHAR is wider. */
typedef char OX_CHAR_holds_16_bits[sizeof(OX_CHAR) == 2 ? 1 : -1];

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, the same for both services. */
#define OX_E_IO (-1)        /* a file, directory, mapping or mutex operation failed */
#define OX_E_CAPACITY (-2)  /* log full, ring full, reader lag, no free number */
#define OX_E_INCONSISTENT (-3) /* a file, record or region fails validation */
#define OX_E_MUTEX (-4)     /* cross-process mutex not obtained, or abandoned */
#define OX_E_BUSY (-5)      /* side already open, or its lease or marker held */
#define OX_E_IDENTITY (-6)  /* identity or copy settings conflict */
#define OX_E_ARGUMENT (-7)  /* invalid argument or wrong side */

#define OX_PROTOCOL_VERSION 10

/* ---- Channel bridge ----------------------------------------------------
 * One process has at most one side (1 or 2) of one channel open. Once a
 * channel records a fault, every call of either side returns it until every
 * process has closed the channel.
 */

/* Opens `side` of `channel` under `base_dir` and registers `identity`.
 * Returns 1 (registered now), 2 (re-attached with the identical identity),
 * OX_E_BUSY (a side is open here, or another process holds this side),
 * OX_E_ARGUMENT, OX_E_IO, OX_E_MUTEX, OX_E_INCONSISTENT, OX_E_IDENTITY,
 * OX_E_CAPACITY, or the channel's stored fault. */
OX_API int32_t OX_Init(const OX_CHAR* channel, int32_t side,
                       const OX_CHAR* identity, const OX_CHAR* base_dir);

/* Releases the open side, if any. Safe to call at any time. */
OX_API void OX_Close(void);

/* Returns the protocol number, OX_PROTOCOL_VERSION. Takes no lock. */
OX_API int32_t OX_Protocol(void);

/* Publishes one item of the open side. Returns its channel-wide pub_seq
 * (also for a repeat of the side's latest item), or a negative code. */
OX_API int64_t OX_Publish(int32_t side, int64_t origin_seq, int64_t subject_id,
                          int32_t direction, double value1, double value2,
                          double value3, double value4, double value5,
                          double value6);

/* Tells whether an item is in the channel: its stored pub_seq, 0 when
 * origin_seq is the next one expected, OX_E_INCONSISTENT otherwise, or a
 * negative code. Appends nothing and records none of its own answers; a
 * failure to bring the shared state up to date with the log (an abandoned
 * mutex, a log that fails to open, read or replay) is recorded as the
 * channel's fault, as by every call. */
OX_API int64_t OX_PublicationKnown(int32_t side, int64_t origin_seq,
                                   int64_t subject_id, int32_t direction,
                                   double value1, double value2, double value3,
                                   double value4, double value5, double value6);

/* Delivers the publication after `after`: 1 with the outputs written, 0 when
 * none follows yet, or a negative code. out_value5 and out_value6 may be
 * null. */
OX_API int32_t OX_Poll(int32_t side, int64_t after, int64_t* out_pub_seq,
                       int32_t* out_side, int64_t* out_subject_id,
                       int32_t* out_direction, double* out_value1,
                       double* out_value2, double* out_value3,
                       double* out_value4, double* out_value5,
                       double* out_value6);

/* Acknowledges the stream up to `seq` for the open side: 1, or a negative
 * code. */
OX_API int32_t OX_Ack(int32_t side, int64_t seq);

/* Marks the open side as running until OX_Close: 1, OX_E_BUSY when the
 * marker cannot be held, or a negative code. */
OX_API int32_t OX_Ready(void);

/* Reports the log's stamp, the region's stamp, the last pub_seq and whether
 * the peer side is ready: 1, or a negative code. */
OX_API int32_t OX_Info(int64_t* out_log_stamp, int64_t* out_region_stamp,
                       int64_t* out_last_pub_seq, int32_t* out_peer_ready);

/* ---- Magic-number registry ---------------------------------------------
 * Binds (account, key_text, key_number) to a number in 1..2147483646,
 * unique within the account's log under `base_dir`. Returns the number,
 * 0 for a lookup (allocate 0) of a key without one, OX_E_IO,
 * OX_E_CAPACITY, OX_E_INCONSISTENT, OX_E_MUTEX or OX_E_ARGUMENT.
 */
OX_API int32_t OX_MagicReservation(const OX_CHAR* account,
                                   const OX_CHAR* key_text, int64_t key_number,
                                   int32_t preferred_magic,
                                   const OX_CHAR* base_dir, int32_t allocate);

/* ---- Pointer types for hosts that load the library at run time ----------
 * Each OX_<Name>Fn is the type of OX_<Name>, for the result of dlsym or
 * GetProcAddress. */
typedef int32_t (*OX_InitFn)(const OX_CHAR* channel, int32_t side,
                             const OX_CHAR* identity, const OX_CHAR* base_dir);
typedef void (*OX_CloseFn)(void);
typedef int32_t (*OX_ProtocolFn)(void);
typedef int64_t (*OX_PublishFn)(int32_t side, int64_t origin_seq,
                                int64_t subject_id, int32_t direction,
                                double value1, double value2, double value3,
                                double value4, double value5, double value6);
typedef int64_t (*OX_PublicationKnownFn)(int32_t side, int64_t origin_seq,
                                         int64_t subject_id, int32_t direction,
                                         double value1, double value2,
                                         double value3, double value4,
                                         double value5, double value6);
typedef int32_t (*OX_PollFn)(int32_t side, int64_t after,
                             int64_t* out_pub_seq, int32_t* out_side,
                             int64_t* out_subject_id, int32_t* out_direction,
                             double* out_value1, double* out_value2,
                             double* out_value3, double* out_value4,
                             double* out_value5, double* out_value6);
typedef int32_t (*OX_AckFn)(int32_t side, int64_t seq);
typedef int32_t (*OX_ReadyFn)(void);
typedef int32_t (*OX_InfoFn)(int64_t* out_log_stamp, int64_t* out_region_stamp,
                             int64_t* out_last_pub_seq,
                             int32_t* out_peer_ready);
typedef int32_t (*OX_MagicReservationFn)(const OX_CHAR* account,
                                         const OX_CHAR* key_text,
                                         int64_t key_number,
                                         int32_t preferred_magic,
                                         const OX_CHAR* base_dir,
                                         int32_t allocate);

#ifdef __cplusplus
}
#endif

#endif /* ORAVEX_H_ */
