#include "foundation/ssh_path.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace vantle::foundation {

Error prepareSSHPath(std::string_view ssh) {
  size_t slash = ssh.rfind('/');
  std::string_view base = slash == std::string_view::npos ? ssh : ssh.substr(slash + 1);
  if (base != "ssh" && base != "ssh.exe")
    return Error::New("tools.ssh must name the ssh executable");
  std::string dir = slash == std::string_view::npos ? "."
                    : slash == 0                    ? "/"
                                                    : std::string(ssh.substr(0, slash));
  // setenv would take the directory only up to a NUL, and children would search another one.
  if (dir.find('\0') != std::string::npos) return wrap("setenv PATH", systemError(EINVAL));
  if (::setenv("PATH", dir.c_str(), 1) != 0) return wrap("setenv PATH", systemError(errno));
  return {};
}

}  // namespace vantle::foundation
