#include "support/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace vantle::testing {
namespace {

bool bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int freeLoopbackPort() {
  int low = 32768, high = 60999;
  // The defaults above stay in force when the file cannot be opened.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::vector<int> candidates;
  for (int p = 20000; p <= 65535; ++p) {
    // With 32768 to 60999 this leaves 20000-32767 and 61000-65535, 17304 ports.
    if (p < low || p > high) candidates.push_back(p);
  }
  // A range such as 1024 to 65535 leaves no candidate, and size() - 1 below would wrap around on
  // an empty list.
  if (candidates.empty()) {
    for (int p = 20000; p <= 65535; ++p) candidates.push_back(p);
  }
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> index(0, candidates.size() - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = candidates[index(pick)];
    if (bindable(port)) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace vantle::testing
