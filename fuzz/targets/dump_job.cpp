// The dump-load job file, read as a resumed import reads it.
#include "provisioning/dump_job.h"

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  auto job = decodeJson<provisioning::dumpJob>(fuzz::bytes(data, size), UnknownMembers::Ignore);
  if (job) {
    auto again = decodeJson<provisioning::dumpJob>(encodeJson(*job, JsonLayout::Compact));
    fuzz::check(again.has_value() && again->OperationID == job->OperationID &&
                again->Complete == job->Complete);
  }
  return 0;
}
