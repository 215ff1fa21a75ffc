// The command table and the entries it names. Every entry takes the arguments after its command
// word and returns the exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vantle::cli {

using CommandEntry = int (*)(std::span<const std::string> args);

struct Command {
  std::string_view name;
  std::string_view summary;  // its line in the usage text
  CommandEntry entry;
};

// In the order of the usage text.
std::span<const Command> commandTable();

int cmdVersion(std::span<const std::string> args);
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
int cmdZararList(std::span<const std::string> args);
int cmdZararCancel(std::span<const std::string> args);

}  // namespace vantle::cli
