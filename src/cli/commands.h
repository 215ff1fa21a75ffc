// Every command entry takes the arguments after its command word and returns the exit status.
#pragma once

#include <span>
#include <string>

namespace vantle::cli {

int cmdCheckout(std::span<const std::string> args);
int cmdSync(std::span<const std::string> args);
int cmdDumpLoad(std::span<const std::string> args);
int cmdActivateBegin(std::span<const std::string> args);
int cmdActivateFinish(std::span<const std::string> args);
int cmdActivateResume(std::span<const std::string> args);
int cmdZararPut(std::span<const std::string> args);
int cmdZararGetQuote(std::span<const std::string> args);
int cmdZararGetConfirm(std::span<const std::string> args);
int cmdZararStatus(std::span<const std::string> args);
int cmdZararRetry(std::span<const std::string> args);
int cmdZararResume(std::span<const std::string> args);

}  // namespace vantle::cli
