/*
 * Scans once, gathering texts and a pointer to the first failure, and builds a new error only when
 * at least two were counted.
 */
#include "base/join_errors.h"

#include <string>

namespace vantle {

Error joinErrors(std::span<const Error> errs) {
  std::string text;
  const Error* first = nullptr;
  std::size_t count = 0;
  for (const Error& e : errs) {
    if (!e) continue;
    if (first == nullptr) first = &e;
    if (!text.empty()) text += '\n';
    text += e.message();
    count++;
  }
  if (first == nullptr) return {};
  if (count == 1) return *first;
  return Error::WithCause(std::move(text), *first);
}

}  // namespace vantle
