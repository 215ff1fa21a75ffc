/*
 * Reads the client configuration, checks it, and picks one working copy from it. loadConfig and
 * parseConfig both drive Parser, which takes the text line by line: a header sets the current
 * section, and each key = value line after it goes to the field that this section gives it. Checks
 * that need the complete configuration wait for validate, which runs after the last line, so
 * selectCopy and svnClient work on values that have passed it when the Config was returned from
 * here.
 */
#include "sync/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/file.h"
#include "base/integer.h"
#include "base/quote.h"
#include "base/text.h"

namespace vantle::sync {
namespace {

// Lines longer than this (line end included) are refused, as a buffered line reader would.
constexpr size_t kMaxLine = 65536;

const Error ErrTooLong = Error::New("bufio.Scanner: token too long");

// Decimal with an optional sign, with the integer parser's own error texts.
Outcome<long long> atoi(std::string_view s) {
  ParsedInteger v = parseInteger(s);
  if (!v) return fail(numberError("strconv.Atoi", s, v.fault));
  return v.value;
}

// `out` is assigned only after every entry has passed, and a later only line replaces an earlier
// one. The entries !wc-01 and !wc-02 give the ids wc-01 and wc-02; a lone ! is refused because its
// id would be empty.
Error parseOnly(std::string_view value, std::vector<std::string>& out) {
  std::vector<std::string> entries = fields(value);
  if (entries.empty()) return Error::New("only is empty");
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    if (e.size() < 2 || e[0] != '!')
      return Error::Format("only entry {} must look like !wc-01", quote(e));
    std::string id = e.substr(1);
    if (!seen.insert(id).second) return Error::Format("duplicate only entry !{}", id);
    ids.push_back(std::move(id));
  }
  out = std::move(ids);
  return {};
}

struct Parser {
  Config cfg;
  // The number of the line being read, from 1.
  size_t lineNo = 1;
  enum class Section { none, tools, realm, wc } section = Section::none;
  std::string copy;

  // line() has already seen both brackets, so cutting one character off each end stays in range.
  // [wc "wc-01"] leaves wc "wc-01", which splits at the first blank, and the quotes come off to
  // give wc-01.
  Error header(std::string_view line) {
    std::string_view inner = trimSpace(line.substr(1, line.size() - 2));
    if (inner == "tools") {
      section = Section::tools;
      return {};
    }
    if (inner == "realm") {
      section = Section::realm;
      return {};
    }
    size_t sp = inner.find(' ');
    if (sp != std::string_view::npos && inner.substr(0, sp) == "wc") {
      std::string id(trimChars(trimSpace(inner.substr(sp + 1)), "\""));
      if (!safeCopyID(id)) return Error::Format("bad working-copy id {}", quote(id));
      // A second section with the same id starts again from an empty spec. Creating the spec here
      // also means that a section without keys still reaches validate, which then refuses it.
      cfg.Copies[id] = workingCopySpec{.ID = id};
      section = Section::wc;
      copy = id;
      return {};
    }
    return Error::Format("unknown section {}", quote(inner));
  }

  Error entry(std::string_view line) {
    // Only the first = splits the line, so a value such as a URL may hold more of them.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Error::Format("bad config line {}", quote(line));
    std::string key(trimSpace(line.substr(0, eq)));
    std::string value(trimSpace(line.substr(eq + 1)));
    switch (section) {
      case Section::none:
        if (key == "only") return parseOnly(value, cfg.Only);
        return Error::Format("unknown key {}", quote(key));
      case Section::tools:
        if (key == "svn")
          cfg.SVN = value;
        else if (key == "svnmucc")
          cfg.SVNMucc = value;
        else if (key == "ssh")
          cfg.SSH = value;
        else if (key == "log_dir")
          cfg.LogDir = value;
        else
          return Error::Format("unknown tools key {}", quote(key));
        return {};
      case Section::realm:
        if (key == "host")
          cfg.Host = value;
        else if (key == "identity")
          cfg.Identity = value;
        else if (key == "known_hosts")
          cfg.KnownHosts = value;
        else if (key == "only")
          return parseOnly(value, cfg.Only);
        else if (key == "port") {
          auto port = atoi(value);
          if (!port) return wrap("realm.port", port.error());
          cfg.Port = *port;
        } else
          return Error::Format("unknown realm key {}", quote(key));
        return {};
      case Section::wc:
        if (key == "url")
          cfg.Copies[copy].URL = value;
        else if (key == "path")
          cfg.Copies[copy].Path = value;
        else
          return Error::Format("unknown wc key {}", quote(key));
        return {};
    }
    return {};
  }

  // Parses every whole line of `text` and leaves the unfinished last one in it; at the end of the
  // input that one is parsed too. A line too long for the line reader fails as soon as it shows.
  Error lines(std::string_view& text, bool atEnd) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      size_t withEnd = nl == std::string_view::npos ? text.size() : nl + 1;
      // Every system call would end a value at a NUL byte and act on a path nobody wrote, so
      // the file is unusable as soon as one shows, complete line or not.
      if (text.substr(0, withEnd).find('\0') != std::string_view::npos) {
        return Error::Format("config line {} contains a NUL byte", lineNo);
      }
      // 65535 bytes and a line feed make exactly 65536 and pass. An unfinished line of 65536 bytes
      // is refused already, since its line feed could only take it over the limit.
      if (withEnd > kMaxLine || (nl == std::string_view::npos && withEnd >= kMaxLine)) {
        return ErrTooLong;
      }
      if (nl == std::string_view::npos && !atEnd) return {};
      std::string_view raw = text.substr(0, nl == std::string_view::npos ? text.size() : nl);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      if (Error err = line(raw)) return err;
      text.remove_prefix(withEnd);
      // The count carries on over calls, so line numbers run from the start of the file and not of
      // the chunk.
      lineNo++;
    }
    return {};
  }

  Error line(std::string_view raw) {
    std::string_view line = trimSpace(raw);
    // A # opens a comment only at the start of a line; after a value it is part of that value.
    if (line.empty() || line[0] == '#') return {};
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') return header(line);
    return entry(line);
  }
};

}  // namespace

bool safeCopyID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An empty log_dir in the file overwrites the default; falling back here keeps the result from
// being empty, which validate needs before it looks at the first character.
std::string Config::effectiveLogDir() const {
  return LogDir.empty() ? std::string(kDefaultLogDir) : LogDir;
}

svn::Options Config::svnClient(Duration timeout) const {
  svn::Options o;
  o.SvnPath = SVN;
  o.Timeout = timeout;
  o.SSHIdentityFile = Identity;
  o.SSHKnownHosts = KnownHosts;
  // Narrowing to int loses nothing once validate has limited Port to 1-65535.
  o.SSHPort = static_cast<int>(Port);
  o.SSHHostName = Host;
  return o;
}

Error Config::validate() const {
  for (const std::string* p : {&SVN, &SVNMucc, &SSH, &Identity, &KnownHosts}) {
    if (p->empty() || (*p)[0] != '/')
      return Error::New("svn, svnmucc, ssh, identity and known_hosts must be absolute");
  }
  if (Port < 1 || Port > 65535) return Error::New("port must be 1-65535");
  if (effectiveLogDir()[0] != '/') return Error::New("tools.log_dir must be absolute");
  if (Copies.empty()) return Error::New("at least one working copy is required");
  for (const auto& [id, wc] : Copies) {
    if (wc.Path.empty() || wc.Path[0] != '/' || trimSpace(wc.URL).empty())
      return Error::Format("working copy {} needs an absolute path and a url", id);
  }
  // The only line may stand before the sections that it names, so its ids can be looked up only
  // now.
  for (const auto& id : Only) {
    if (!Copies.contains(id)) return Error::Format("only names unknown working copy {}", id);
  }
  return {};
}

Outcome<workingCopySpec> Config::selectCopy(std::string_view given) const {
  std::string id(trimSpace(given));
  // An empty list allows every configured copy. An unknown id and one left out of the list get the
  // same error.
  bool allowed = Only.empty() || std::find(Only.begin(), Only.end(), id) != Only.end();
  auto it = Copies.find(id);
  if (!allowed || it == Copies.end())
    return fail(Error::Format("working copy {} is not allowed by config", quote(id)));
  return it->second;
}

Outcome<Config> parseConfig(std::string_view text) {
  Parser p;
  if (Error err = p.lines(text, true)) return fail(err);
  if (Error err = p.cfg.validate()) return fail(err);
  return std::move(p.cfg);
}

Outcome<Config> loadConfig(const std::string& path) {
  if (path.empty() || path[0] != '/') return fail(Error::New("config path must be absolute"));
  Outcome<File> file = openFile(path, O_RDONLY | O_CLOEXEC);
  if (!file) return fail(file.error());
  // Lines are parsed as they are read, so that the first bad line ends the load: a path such as
  // /dev/zero or /dev/urandom must fail like any other bad file, not fill memory.
  Parser p;
  std::string pending;
  if (Error err = file->readAll([&](std::string_view chunk) {
        pending.append(chunk);
        std::string_view rest = pending;
        if (Error bad = p.lines(rest, false)) return bad;
        // `rest` is now just the unfinished line, and what came before it is dropped. With
        // [tools], a line feed and svn pending, 11 bytes, `rest` keeps 3, so the first 8 are
        // erased and svn waits for the next chunk.
        pending.erase(0, pending.size() - rest.size());
        return Error();
      })) {
    return fail(err);
  }
  std::string_view rest = pending;
  // A last line without a line feed is still waiting in `pending`; only now is it known to be
  // whole.
  if (Error err = p.lines(rest, true)) return fail(err);
  if (Error err = p.cfg.validate()) return fail(err);
  return std::move(p.cfg);
}

}  // namespace vantle::sync
