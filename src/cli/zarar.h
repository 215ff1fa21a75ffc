// The six Zarar commands: each builds a fresh manager over a private state directory, starts or
// touches one operation and, all but zarar-status, waits for it to reach a state in which the
// user has something to do or nothing is left to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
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
Error printZararOperation(const zarar::Operation& op);
std::string zararOperationText(const zarar::Operation& op);

// Transfer rate over the last few seconds of samples of a growing byte count.
class ZararRate {
 public:
  using Clock = std::chrono::steady_clock;
  void add(Clock::time_point at, std::int64_t bytes);
  // Bytes per second, or 0 while too little is known (under half a second of samples).
  double perSecond() const;

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// "zarar-put: transferring 64.0 MiB of 1.0 GiB, 12.5 MiB/s, 1m18s left" with `done` bytes of
// the record's total; the rate and the time left only once a rate is known, the total only when
// the record knows it.
std::string zararProgressText(std::string_view word, const zarar::Operation& op, std::int64_t done,
                              double bytesPerSecond);

}  // namespace vantle::cli
