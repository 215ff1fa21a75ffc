// Uploads: capture the source once into the spool, send it in acknowledged windows, commit.
#include "zarar/manager.h"

namespace vantle::zarar {

Outcome<Operation> Manager::BeginPut(const Context&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) {
  return vantle::fail(Error::New("Zarar upload is not available in this build"));
}

void Manager::runPut(const Context&, const std::string&) {}

}  // namespace vantle::zarar
