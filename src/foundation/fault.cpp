#include "foundation/fault.h"

#include <unordered_map>

namespace vantle::foundation {
namespace {

// Kept apart from the catalogue's own SYNC-0000 row, whose content it matches, so that a change to
// that row cannot alter what unknown keys become.
const Spec& fallbackSpec() {
  static const Spec fallback{"SYNC-0000", "", "ERROR", "RETRY_LOCAL", {}, "Unexpected error"};
  return fallback;
}

const std::unordered_map<std::string_view, const Spec*>& index() {
  static const auto byKey = [] {
    std::unordered_map<std::string_view, const Spec*> m;
    for (const Spec& s : specs()) m.emplace(s.key, &s);  // emplace keeps the first row of a key
    return m;
  }();
  return byKey;
}

}  // namespace

const Spec* ByKey(std::string_view key) {
  auto it = index().find(key);
  return it == index().end() ? nullptr : it->second;
}

Fault New(std::string_view key, std::map<std::string, std::string> details, Error cause) {
  Fault f;
  if (const Spec* row = ByKey(key)) {
    static_cast<Spec&>(f) = *row;
  } else {
    static_cast<Spec&>(f) = fallbackSpec();
    f.key = key;
  }
  f.details = std::move(details);
  f.cause = std::move(cause);
  return f;
}

Error newFault(std::string_view key, std::map<std::string, std::string> details, Error cause) {
  Fault f = New(key, std::move(details), std::move(cause));
  std::string text = f.error();
  Error underneath = f.cause;
  return Error::WithPayload(std::move(text), std::move(f), underneath);
}

std::string Fault::error() const {
  if (!key.empty() || !code.empty()) {
    if (cause) return fmt::format("[{}] {}: {}", code, key, cause.message());
    return fmt::format("[{}] {}", code, key);
  }
  return cause ? cause.message() : "vantle fault";
}

}  // namespace vantle::foundation
