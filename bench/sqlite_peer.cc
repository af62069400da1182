// The peer a user would pick instead: SQLite in WAL mode with
// synchronous=FULL, one statement per transaction, the connection and its
// prepared statements kept open.
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "bench.h"

namespace oravex_bench {
namespace {

struct Peer {
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* select = nullptr;
  std::int64_t rows = 0;
  std::int64_t acked = 0;
  std::int64_t next = 0;
  // The reservations' database, for the registry's lookup.
  sqlite3* reservations = nullptr;
  sqlite3_stmt* lookup = nullptr;
  std::int64_t reservation_rows = 0;
  std::int64_t next_key = 0;
};

// Global because the variants' lambdas capture nothing. They may run only between OpenPeer and
// ClosePeer.
Peer g_peer;

bool Exec(const char* sql, sqlite3* db = g_peer.db) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The length -1 makes SQLite read up to the terminator. The statement stays prepared until
// ClosePeer finalizes it.
bool Prepare(const char* sql, sqlite3_stmt** statement) {
  return sqlite3_prepare_v2(g_peer.db, sql, -1, statement, nullptr) ==
         SQLITE_OK;
}

// Runs a prepared statement to its end; true when it gave `want` rows.
bool Step(sqlite3_stmt* statement, int want_rows) {
  int rows = 0;
  int result;
  while ((result = sqlite3_step(statement)) == SQLITE_ROW) ++rows;
  // The result is kept first, then the reset makes the statement ready for its next run. Bindings
  // survive a reset, so callers bind anew each time.
  sqlite3_reset(statement);
  return result == SQLITE_DONE && rows == want_rows;
}

// Like Step, but it also fetches the columns. `want_rows` is 0 when the row is expected to be
// missing.
bool ReadRow(std::int64_t rowid, int want_rows) {
  sqlite3_bind_int64(g_peer.select, 1, rowid);
  int rows = 0;
  int result;
  while ((result = sqlite3_step(g_peer.select)) == SQLITE_ROW) {
    // Read every field, as OX_Poll hands every one to its caller.
    volatile double sink = 0;
    // Eleven is the number of columns in the SELECT prepared by OpenPeer; the two must change
    // together. The volatile sink keeps the reads from being optimised away.
    for (int column = 0; column < 11; ++column) {
      sink = sink + sqlite3_column_double(g_peer.select, column);
    }
    ++rows;
  }
  sqlite3_reset(g_peer.select);
  return result == SQLITE_DONE && rows == want_rows;
}

}  // namespace

bool HavePeer() { return true; }

// Needs a directory without an earlier database, since CREATE TABLE fails if the table exists. The
// steps stop at the first failure.
bool OpenPeer(const std::string& dir, PeerVariants* variants) {
  std::string path = dir + "/peer.sqlite";
  if (sqlite3_open(path.c_str(), &g_peer.db) != SQLITE_OK) return false;
  if (!Exec("PRAGMA journal_mode=WAL") || !Exec("PRAGMA synchronous=FULL") ||
      !Exec("CREATE TABLE publication (pub_seq INTEGER PRIMARY KEY, "
            "origin_seq INTEGER, subject_id INTEGER, side INTEGER, "
            "direction INTEGER, value1 REAL, value2 REAL, value3 REAL, "
            "value4 REAL, value5 REAL, value6 REAL)") ||
      !Exec("CREATE TABLE ack (side INTEGER PRIMARY KEY, pub_seq INTEGER)") ||
      !Exec("INSERT INTO ack VALUES (1, 0), (2, 0)")) {
    return false;
  }
  // Prepared only after the tables exist, because SQLite resolves their names at this point. The
  // four parameters are pub_seq, origin_seq, subject_id and direction; the other values are fixed.
  if (!Prepare("INSERT INTO publication VALUES (?, ?, ?, 1, ?, 1.5, 2.5, 0, "
               "0, 3, 4)",
               &g_peer.insert) ||
      !Prepare("UPDATE ack SET pub_seq = ? WHERE side = 1", &g_peer.update) ||
      !Prepare("SELECT pub_seq, origin_seq, subject_id, side, direction, "
               "value1, value2, value3, value4, value5, value6 FROM "
               "publication WHERE pub_seq = ?",
               &g_peer.select)) {
    return false;
  }
  variants->insert = {"sqlite INSERT (WAL, FULL)", [](int batch) {
                        for (int i = 0; i < batch; ++i) {
                          // Counting up before the insert keeps each primary key new, starting at
                          // 1.
                          std::int64_t seq = ++g_peer.rows;
                          sqlite3_bind_int64(g_peer.insert, 1, seq);
                          sqlite3_bind_int64(g_peer.insert, 2, seq);
                          sqlite3_bind_int64(g_peer.insert, 3, 1000 + seq);
                          sqlite3_bind_int(g_peer.insert, 4, seq % 2 ? 1 : -1);
                          if (!Step(g_peer.insert, 0)) return false;
                        }
                        return true;
                      }};
  variants->update = {"sqlite UPDATE (WAL, FULL)", [](int batch) {
                        for (int i = 0; i < batch; ++i) {
                          // The row for side 1 was inserted by OpenPeer, and the growing number
                          // makes each update store a new value.
                          sqlite3_bind_int64(g_peer.update, 1, ++g_peer.acked);
                          if (!Step(g_peer.update, 0)) return false;
                        }
                        return true;
                      }};
  variants->read_next = {"sqlite SELECT by rowid", [](int batch) {
                           // An empty table would make the modulo below divide by zero, so inserts
                           // must have run before this variant.
                           if (g_peer.rows == 0) return false;
                           for (int i = 0; i < batch; ++i) {
                             // Walks the rows in turn and wraps: with three rows it reads 1, 2, 3,
                             // 1.
                             std::int64_t rowid = g_peer.next++ % g_peer.rows + 1;
                             if (!ReadRow(rowid, 1)) return false;
                           }
                           return true;
                         }};
  variants->read_missing = {"sqlite SELECT, no row", [](int batch) {
                              for (int i = 0; i < batch; ++i) {
                                // Inserts have used only the numbers up to `rows`, so the next one
                                // is sure to be missing.
                                if (!ReadRow(g_peer.rows + 1, 0)) return false;
                              }
                              return true;
                            }};
  return true;
}

bool OpenReservationPeer(const std::string& dir, std::int64_t rows,
                         Variant* point_select) {
  const std::string path = dir + "/reservations.sqlite";
  sqlite3*& db = g_peer.reservations;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* insert = nullptr;
  bool ok =
      Exec("PRAGMA journal_mode=WAL", db) &&
      Exec("PRAGMA synchronous=FULL", db) &&
      Exec("CREATE TABLE reservation (key_text TEXT, key_number INTEGER, "
           "magic INTEGER, PRIMARY KEY (key_text, key_number)) WITHOUT ROWID",
           db) &&
      Exec("BEGIN", db) &&
      sqlite3_prepare_v2(db, "INSERT INTO reservation VALUES (?, 1, ?)", -1,
                         &insert, nullptr) == SQLITE_OK;
  for (std::int64_t i = 0; ok && i < rows; ++i) {
    const std::string key = "key-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, i + 1);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ok = ok && Exec("COMMIT", db) &&
       sqlite3_prepare_v2(db,
                          "SELECT magic FROM reservation WHERE key_text = ? "
                          "AND key_number = ?",
                          -1, &g_peer.lookup, nullptr) == SQLITE_OK;
  if (!ok) return false;
  g_peer.reservation_rows = rows;
  *point_select = {
      "sqlite point SELECT", [](int batch) {
        for (int i = 0; i < batch; ++i) {
          const std::int64_t key = g_peer.next_key++ % g_peer.reservation_rows;
          const std::string text = "key-" + std::to_string(key);
          sqlite3_bind_text(g_peer.lookup, 1, text.c_str(), -1,
                            SQLITE_TRANSIENT);
          sqlite3_bind_int(g_peer.lookup, 2, 1);
          const bool found = sqlite3_step(g_peer.lookup) == SQLITE_ROW &&
                             sqlite3_column_int64(g_peer.lookup, 0) == key + 1;
          sqlite3_reset(g_peer.lookup);
          if (!found) return false;
        }
        return true;
      }};
  return true;
}

void ClosePeer() {
  sqlite3_finalize(g_peer.insert);
  sqlite3_finalize(g_peer.update);
  sqlite3_finalize(g_peer.select);
  sqlite3_close(g_peer.db);
  sqlite3_finalize(g_peer.lookup);
  sqlite3_close(g_peer.reservations);
  g_peer = Peer{};
}

}  // namespace oravex_bench
