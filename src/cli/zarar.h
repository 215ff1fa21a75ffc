// The six Zarar commands: each builds a fresh manager over a private state directory, starts or
// touches one operation and, all but zarar-status, waits for it to reach a state in which the
// user has something to do or nothing is left to do.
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
                const ZararPollFn& onPoll = {});

// The record's result lines on standard output.
void printZararOperation(const zarar::Operation& op);
std::string zararOperationText(const zarar::Operation& op);

// The record as a progress report: the bytes that the capture (`captured`) or the window on its
// way (`reached`) has got to, since the record learns them only at the end of each; the total
// when the record knows it.
Progress zararProgress(const zarar::Operation& op, std::int64_t captured, std::int64_t reached);

}  // namespace vantle::cli
