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

}  // namespace vantle::cli
