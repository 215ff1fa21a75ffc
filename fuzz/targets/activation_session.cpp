// "activation.json" in the profile state root, read as a repeated activation reads it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "activation/activation.h"
#include "base/uuid.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantle;
  // The state root is the directory of the input file, which holds it as "activation.json".
  static const std::string root = [] {
    std::string input = fuzz::inputFile("");
    return input.substr(0, input.rfind('/'));
  }();
  const std::string path = root + "/activation.json";
  std::string_view content = fuzz::bytes(data, size);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  fuzz::check(fd >= 0);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    fuzz::check(n > 0);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto session = activation::prepareActivationSession(root);
  if (!session) return 0;
  fuzz::check(session->Schema == activation::kActivationSessionSchema &&
              isCanonicalUuid(session->DeployRequestID));
  return 0;
}
