// How far a long piece of work has come, as the work reports it to whoever shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vantle {

struct Progress {
  std::string phase;        // the step under way, one word ("transferring", "import")
  std::int64_t done = -1;   // bytes done in this step; negative when the step counts none
  std::int64_t total = -1;  // bytes of the step in all; negative when not known
  // False in a step that moves no bytes of its own (a commit, the server loading a dump): a
  // rate measured there only decays, so the step is shown with how long it has run instead.
  bool moving = true;
};

using ProgressFn = std::function<void(const Progress&)>;

}  // namespace vantle
