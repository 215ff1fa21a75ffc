// Owners of the SSH library's handles: each is released exactly once, on every way out, in the
// way the library asks for it. A handle that the library itself frees with another (a channel a
// server callback hands back, freed with its session) stays a plain pointer.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <memory>

namespace vantle::ssh {

struct SessionRelease {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using UniqueSession = std::unique_ptr<ssh_session_struct, SessionRelease>;

struct ChannelRelease {
  void operator()(ssh_channel c) const {
    ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using UniqueChannel = std::unique_ptr<ssh_channel_struct, ChannelRelease>;

struct BindRelease {
  void operator()(ssh_bind b) const { ssh_bind_free(b); }
};
using UniqueBind = std::unique_ptr<ssh_bind_struct, BindRelease>;

struct KeyRelease {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using UniqueKey = std::unique_ptr<ssh_key_struct, KeyRelease>;

// Text the library allocated (a base64 key, an originator's address).
struct LibraryTextRelease {
  void operator()(char* s) const { ssh_string_free_char(s); }
};
using LibraryText = std::unique_ptr<char, LibraryTextRelease>;

// An event loop watching one session. The session must outlive it: it is taken off the loop
// before the loop is freed.
class SessionEvent {
 public:
  SessionEvent() = default;
  SessionEvent(const SessionEvent&) = delete;
  SessionEvent& operator=(const SessionEvent&) = delete;
  ~SessionEvent() { reset(); }

  void reset() {
    if (event_ == nullptr) return;
    if (session_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
    session_ = nullptr;
  }

  // False when the loop cannot be made or cannot watch `session`.
  bool watch(ssh_session session) {
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session) != SSH_OK) return false;
    session_ = session;
    return true;
  }
  // One round of the loop, as ssh_event_dopoll.
  int poll(int timeoutMillis) { return ssh_event_dopoll(event_, timeoutMillis); }

 private:
  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
};

}  // namespace vantle::ssh
