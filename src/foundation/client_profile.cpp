/*
 * Loads a client profile from a JSON file, checks it, and derives a directory name from a server
 * ID. Profile::Load reads a bounded part of the file, decodes it into ProfileFile, turns the two
 * duration texts into values, moves the other members across and ends with Validate. The range of
 * the session timeout is tested in Load alone, so a Profile filled in by other means does not get
 * that test from Validate. StateDirName works on its own and escapes characters instead of
 * refusing them.
 */
#include "foundation/client_profile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/utf8.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/uuid.h"
#include "foundation/portable_path.h"

namespace vantle::foundation {
namespace {

// A profile is a few hundred bytes; reading stops well before anything that could hurt.
constexpr size_t kMaxProfileBytes = 1 << 20;

// The file form: the profile's members with the two durations as text.
struct ProfileFile {
  std::string schema, serverID, displayName, address, clientID, identityFile, knownHosts;
  // A port left at this 0 is refused later, because Validate requires 1 to 65535.
  std::int64_t sshPort = 0;
  std::string serviceURL, serviceWC, relativeViewPath, cachePath, pollInterval, sessionTimeout;

  static const JsonRecord<ProfileFile>& jsonRecord() {
    // Member names match in any letter case: profiles written by hand ("Schema") have always
    // been accepted.
    static const JsonRecord<ProfileFile> record(
        {
            member("schema", &ProfileFile::schema),
            member("server_id", &ProfileFile::serverID),
            member("display_name", &ProfileFile::displayName),
            member("address", &ProfileFile::address),
            member("client_id", &ProfileFile::clientID),
            member("identity_file", &ProfileFile::identityFile),
            member("known_hosts", &ProfileFile::knownHosts),
            member("ssh_port", &ProfileFile::sshPort),
            member("service_url", &ProfileFile::serviceURL),
            member("service_working_copy", &ProfileFile::serviceWC),
            member("relative_view_path", &ProfileFile::relativeViewPath),
            member("cache_path", &ProfileFile::cachePath),
            member("poll_interval", &ProfileFile::pollInterval),
            member("session_timeout", &ProfileFile::sessionTimeout),
        },
        JsonKeys::AnyCase);
    return record;
  }
};

// At most the first kMaxProfileBytes of the file.
Outcome<std::string> readHead(const std::string& path) {
  Outcome<File> file = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return fail(file.error());
  Outcome<std::string> data = file->readUpTo(kMaxProfileBytes);
  if (!data) return fail(wrap("decode client profile", data.error()));
  return data;
}

Outcome<ProfileFile> decodeProfile(std::string_view text) {
  Outcome<JsonPrefix> first = parseJsonPrefix(text);
  if (!first) return fail(wrap("decode client profile", first.error()));
  Outcome<ProfileFile> file = fromJson<ProfileFile>(first->value);
  if (!file) return fail(wrap("decode client profile", file.error()));
  // White space after the JSON value is allowed; anything else, such as a second object, makes the
  // whole profile fail.
  if (first->rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return fail(Error::New("client profile contains trailing data"));
  }
  return file;
}

constexpr char kEscape = '+';

// Writes one byte as '+' and two upper-case hex digits: ':' becomes "+3A".
std::string escaped(unsigned char c) { return fmt::format("{}{:02X}", kEscape, c); }

}  // namespace

Outcome<Profile> Profile::Load(const std::string& path) {
  Outcome<std::string> text = readHead(path);
  if (!text) return fail(text.error());
  Outcome<ProfileFile> file = decodeProfile(*text);
  if (!file) return fail(file.error());

  Profile p;
  Outcome<Duration> poll = parseDuration(trimSpace(file->pollInterval));
  if (!poll || *poll <= Duration::zero()) {
    return fail(Error::New("client profile poll interval is invalid"));
  }
  p.PollInterval = *poll;
  // An empty text skips the range test and leaves SessionTimeout as Profile initialises it;
  // SVNTimeout supplies the default when that is not positive. Both bounds are themselves
  // accepted.
  if (std::string_view timeout = trimSpace(file->sessionTimeout); !timeout.empty()) {
    Outcome<Duration> d = parseDuration(timeout);
    if (!d || *d < MinSessionTimeout || *d > MaxSessionTimeout) {
      return fail(Error::New("client profile session timeout is invalid"));
    }
    p.SessionTimeout = *d;
  }
  // The strings are moved out, so `file` must not be read for them after this point.
  p.Schema = std::move(file->schema);
  p.ServerID = std::move(file->serverID);
  p.DisplayName = std::move(file->displayName);
  p.Address = std::move(file->address);
  p.ClientID = std::move(file->clientID);
  p.IdentityFile = std::move(file->identityFile);
  p.KnownHosts = std::move(file->knownHosts);
  p.SSHPort = file->sshPort;
  p.ServiceURL = std::move(file->serviceURL);
  p.ServiceWC = std::move(file->serviceWC);
  p.RelativeViewPath = std::move(file->relativeViewPath);
  p.CachePath = std::move(file->cachePath);
  if (Error err = p.Validate()) return fail(err);
  return p;
}

Error Profile::Validate() const {
  // The explicit length of 7 keeps the NUL and what follows it in the set; without it the view
  // would end after the backslash.
  static constexpr std::string_view kRefusedInServerID("/\\\0\r\n\t ", 7);
  if (Schema != ProfileSchema || trimSpace(ServerID).empty() ||
      ServerID.find_first_of(kRefusedInServerID) != std::string::npos) {
    return Error::New("client profile schema or server ID is invalid");
  }
  if (!parseUuid(ClientID)) return Error::New("client profile client ID must be UUID");
  // An empty path fails here too, so all four must be set.
  for (const std::string* path : {&IdentityFile, &KnownHosts, &ServiceWC, &CachePath}) {
    if (!path->starts_with('/')) return Error::New("client profile paths must be absolute");
  }
  if (SSHPort < 1 || SSHPort > 65535 || PollInterval <= Duration::zero() ||
      trimSpace(Address).empty() || trimSpace(ServiceURL).empty()) {
    return Error::New("client profile transport is invalid");
  }
  // Only the cleaned copy is tested, and RelativeViewPath itself stays as written. The tests
  // refuse the root itself, an absolute path and one that climbs out, while a name such as
  // "..data" is still allowed.
  std::string view = cleanPath(RelativeViewPath);
  if (view == "." || view == ".." || view.starts_with('/') || view.starts_with("../")) {
    return Error::New("client profile view path is invalid");
  }
  return {};
}

Duration Profile::SVNTimeout() const {
  return SessionTimeout > Duration::zero() ? SessionTimeout : DefaultSessionTimeout;
}

Outcome<std::string> StateDirName(std::string_view serverID) {
  if (serverID.empty()) return fail(Error::New("server profile ID is empty"));
  static constexpr std::string_view kRefused = ":*?\"<>|";
  std::string out;
  for (size_t i = 0; i < serverID.size();) {
    size_t n = decodeRune(std::string_view(serverID).substr(i)).length;
    // Where decodeRune reports no length, U+FFFD stands in for the byte. Moving on by one byte
    // keeps the loop from standing still, and each such byte gets its own replacement.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(serverID[i]);
    // '+' is escaped as well, so written escapes stay distinct from real ones: "a:b" gives
    // "a+3Ab", while "a+3Ab" gives "a+2B3Ab". Longer sequences are copied whole.
    if (n == 1 && (c == kEscape || kRefused.find(static_cast<char>(c)) != std::string_view::npos ||
                   c < 32 || c == 127)) {
      out += escaped(c);
    } else {
      out += serverID.substr(i, n);
    }
    i += n;
  }
  // back() is valid because the ID is not empty and each round appends something. Only the last
  // character needs replacing, as the result then ends in a hex digit: "srv." becomes "srv+2E" and
  // "a.." becomes "a.+2E".
  if (out.back() == '.' || out.back() == ' ') {
    unsigned char last = static_cast<unsigned char>(out.back());
    out.pop_back();
    out += escaped(last);
  }
  // Tested last, on the finished name. Escaping the first character is enough to change it: "CON"
  // would become "+43ON".
  if (IsReservedDeviceName(out)) {
    out = escaped(static_cast<unsigned char>(out.front())) + out.substr(1);
  }
  return out;
}

}  // namespace vantle::foundation
