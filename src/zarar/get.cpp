// Downloads: quote, then after the user's confirmation windows into a partial file, a digest
// check, the rename into place and the release.
#include "zarar/manager.h"

namespace vantle::zarar {

Outcome<Operation> Manager::BeginGetTarget(const Context&, const std::string&, const std::string&,
                                           const std::string&, std::int64_t, const std::string&) {
  return vantle::fail(Error::New("Zarar download is not available in this build"));
}

Outcome<Operation> Manager::ConfirmGet(const Context&, const std::string&) {
  return vantle::fail(Error::New("Zarar download is not available in this build"));
}

void Manager::runQuote(const Context&, const std::string&) {}
void Manager::runGet(const Context&, const std::string&) {}

}  // namespace vantle::zarar
