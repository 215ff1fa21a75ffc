// The Zarar commands: each builds a fresh manager over a private state directory. The transfer
// commands start or touch one operation and wait for it to reach a state in which the user has
// something to do or nothing is left to do; zarar-status, zarar-list and zarar-cancel print
// records without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/progress.h"
#include "cli/flags.h"
#include "cli/output.h"
#include "zarar/manager.h"

namespace vantle::cli {

struct zararFlags {
  std::string profile;
  std::string state;
  std::string id;
  std::string repo;
  std::string path;
  std::string source;
  std::string dest;
  std::int64_t revision = 0;
  Duration timeout{};
  Duration progress{};
};

void addZararFlags(FlagSet& fs, zararFlags& f);

// Called with each record that waitZarar reads, before it is acted on (and printed).
using ZararPollFn = std::function<void(const zarar::Operation&)>;

// Polls the record at once and then every 300 ms: success when it is "local", "published" or
// "awaiting_confirmation"; an error when it stopped ("failed", "paused", "cancelled"), when no
// worker of the manager moves it any more (Manager::stalled), when it cannot be read, or when
// the context ends first. The last record read is printed, except after a read error or the
// context's end.
Error waitZarar(const Context& ctx, const zarar::Manager& manager, const std::string& operationID,
                const ZararPollFn& onPoll = {}, const ResultSink& out = ResultSink());

// The record's result lines, or with -json its object.
[[nodiscard]] Error printZararOperation(const ResultSink& out, const zarar::Operation& op);
std::string zararOperationText(const zarar::Operation& op);
// What a user of the record needs of it, under the record's own names; what is not known yet is
// null. The confirmation token and the spool's whereabouts stay in the record.
OrderedJson zararOperationObject(const zarar::Operation& op);
// The record as the commands that inspect records print it (zarar-status, zarar-list, and
// zarar-cancel's result): the result lines and, for an operation that stopped in "failed" or
// "paused", a "last_error=" line with the cause quoted; with -json the record's object.
[[nodiscard]] Error printZararRecord(const ResultSink& out, const zarar::Operation& op);
std::string zararRecordText(const zarar::Operation& op);

// The record as a progress report: the bytes that the capture (`captured`) or the window on its
// way (`reached`) has got to, since the record learns them only at the end of each; the total
// when the record knows it.
Progress zararProgress(const zarar::Operation& op, std::int64_t captured, std::int64_t reached);

}  // namespace vantle::cli
