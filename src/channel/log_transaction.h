// The frame of every channel call: take the channel mutex, honour the sticky
// fault, open events.wal (creating its header), bring the region up to date
// with the log, let the operation append at most one record, then record the
// operation's failure as the fault and release everything.
#ifndef ORAVEX_CHANNEL_LOG_TRANSACTION_H_
#define ORAVEX_CHANNEL_LOG_TRANSACTION_H_

#include <cstdint>

#include "channel/apply_record.h"  // for callers that include only this
#include "channel/log_format.h"
#include "channel/side_context.h"
#include "platform/handle_owners.h"

namespace oravex {

// The owners end in the reverse order of their declaration: the log before
// the mutex, so that no other call meets the log held open.
struct LogTransaction {
  MutexOwnership channel_lock;
  UniqueFile log_file;
  std::int32_t status = 0;  // 0: ready for the operation
};

// Begins a transaction on the context's channel. On status 0 the mutex is
// held, the log is open and the region has applied every record in it.
[[nodiscard]] LogTransaction BeginLogTransaction(SideContext& context);

// Numbers, checksums, writes and flushes `record` at log_end, then applies
// it. Returns 1, or a negative code that it also stores as the status.
[[nodiscard]] std::int32_t AppendRecord(LogTransaction& transaction,
                                        SideContext& context,
                                        LogRecord& record);

// Stores a non-zero fault_status as the fault while the mutex is held,
// suspends the log into the context for its next transaction and releases
// the mutex. A transaction that ends without it
// (an exception) closes and releases as well, and records no fault.
void EndTransaction(LogTransaction& transaction, SideContext& context,
                    std::int32_t fault_status);

// What an operation reports: its result, and the code it records as the
// channel's fault (0 for none).
struct Outcome {
  std::int64_t result;
  std::int32_t fault_status;
};
inline Outcome Answer(std::int64_t result) { return {result, 0}; }
inline Outcome Stop(std::int32_t code) { return {code, code}; }

// Runs `operation(state, transaction)` inside one transaction. A failed
// transaction is the result and is recorded, as every failure met while
// holding the mutex is.
template <typename Operation>
std::int64_t RunTransaction(SideContext& context, Operation operation) {
  LogTransaction transaction = BeginLogTransaction(context);
  Outcome outcome = Stop(transaction.status);
  if (transaction.status == 0) {
    outcome = operation(*context.region_view.get(), transaction);
  }
  EndTransaction(transaction, context, outcome.fault_status);
  return outcome.result;
}

}  // namespace oravex

#endif  // ORAVEX_CHANNEL_LOG_TRANSACTION_H_
