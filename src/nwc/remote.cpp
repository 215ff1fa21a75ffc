/*
 * Runs svn and svnmucc as child processes against one repository root and turns their output into
 * revisions, listings, property maps and digests. newNWCRemote checks the root URL and prepares
 * the environment that is later handed to each child. Queries answered in XML go through xml,
 * which feeds a record reader with a callback; content, exports and commits go through process,
 * which deals in raw bytes. The reads that take a revision pin it as the peg too, so a commit made
 * in the meantime does not change their answer.
 */
#include "nwc/remote.h"

#include <cctype>

#include "base/process.h"
#include "base/quote.h"
#include "base/sha256.h"
#include "nwc/paths.h"
#include "nwc/xml_records.h"
#include "svn/ssh_command.h"

namespace vantle::nwc {
namespace {

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// The last element of a program path, as messages name the program.
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  path = trimTrailingSlashes(path);
  if (path.empty()) return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The URL forms a repository root can take: a scheme, an optional authority with a numeric
// port, well-formed escapes, no control characters, and neither query nor fragment.
bool acceptableRootURL(std::string_view url, std::string& scheme) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  }
  // Both digits after a "%" must lie inside the string, so a URL that ends in "%4" is refused.
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && (i + 2 >= url.size() || !isHex(url[i + 1]) || !isHex(url[i + 2]))) {
      return false;
    }
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return false;
  }
  // The scheme is appended in lower case, so "SVN+SSH" compares equal to "svn+ssh" in the caller.
  // The caller passes an empty string and reads it only after this function returned true, since a
  // later check can still fail with the scheme already filled in.
  for (char c : url.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return true;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // User information ends at the last "@" of the authority and takes no part in the host and port
  // checks.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // A bracketed host contains colons of its own, so its port is looked for only behind the last
  // "]": "[::1]:22" splits into host "[::1]" and port ":22". From here on `authority` holds just
  // the port with its colon, or nothing.
  if (auto close = authority.rfind(']'); authority.starts_with('[')) {
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
    authority = port;
  } else if (auto portColon = authority.find(':'); portColon != std::string_view::npos) {
    host = authority.substr(0, portColon);
    authority = authority.substr(portColon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {
    for (char c : authority.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
  }
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._~!$&'()*+,;=:[]%").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The environment is built before the URL is looked at, so a failure there is the one reported
// when both are bad.
Outcome<nwcRemote> newNWCRemote(const std::string& url, const nwcTools& tools) {
  auto env = svn::PinnedSSHEnvironment(currentEnvironment(), tools.identity, tools.knownHosts,
                                       tools.port, tools.host);
  if (!env) return fail(env.error());
  std::string scheme;
  if (!acceptableRootURL(url, scheme) || (scheme != "svn+ssh" && scheme != "file")) {
    return fail(Error::New("-nwc requires a repository-root svn+ssh URL"));
  }
  // Trailing slashes go here because the other methods append "/" or "@" directly to the root.
  return nwcRemote(tools.svn, tools.svnmucc, std::string(trimTrailingSlashes(url)),
                   std::move(*env));
}

// Runs one program to its end with the stored environment. A sink receives standard output as it
// arrives, so large files need not be held in memory; the bytes it got count only if the returned
// error is empty.
Error nwcRemote::process(const Context& ctx, const std::string& program,
                         std::vector<std::string> args, const ByteSink& sink) const {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = env_;
  spec.stderrLimit = limitedNWCOutput;
  if (sink) {
    spec.stdoutSink = sink;
  } else {
    spec.stdoutLimit = 0;
  }
  ProcessResult r = runProcess(ctx, spec);
  if (!r.error) return {};
  return toolFailure(program, r.error, r.err);
}

// The message carries the program's own stderr text, and the cause stays attached for callers that
// examine it.
Error toolFailure(const std::string& program, const Error& cause, std::string_view stderrText) {
  return Error::WithCause(
      fmt::format("{} failed: {}: {}", baseName(program), cause.message(), stderrText), cause);
}

// `args` starts with the subcommand and must not be empty, since its first element names the
// command in error messages. The consumer may already have seen records when this fails, so
// callers drop what they collected on any error.
Error nwcRemote::xml(const Context& ctx, std::vector<std::string> args, const std::string& element,
                     const std::function<Error(const XmlRecord&)>& consumer) const {
  const std::string subcommand = args.front();
  XmlRecords reader(element, consumer);
  ProcessSpec spec;
  spec.program = svn_;
  spec.args = {"--non-interactive", "--no-auth-cache"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = env_;
  spec.stderrLimit = limitedNWCOutput;
  spec.stdoutSink = [&](std::string_view piece) { return reader.feed(piece); };
  ProcessResult r = runProcess(ctx, spec);
  if (!r.started) return r.error;
  // When the sink failed, r.error already holds the decoding or consumer error and the reader is
  // not finished. Otherwise finish decides whether the document was complete. Either failure is
  // reported ahead of the exit status, with svn's stderr in the message.
  Error decoded = r.sinkFailed ? r.error : reader.finish();
  if (decoded) {
    return Error::WithCause(fmt::format("svn {} XML: {}: {}", subcommand, decoded.message(), r.err),
                            decoded);
  }
  // Output that decoded well is still refused when svn itself failed.
  if (r.error) {
    return Error::WithCause(fmt::format("svn {}: {}: {}", subcommand, r.error.message(), r.err),
                            r.error);
  }
  return {};
}

Outcome<std::int64_t> nwcRemote::revision(const Context& ctx) const {
  auto h = head(ctx);
  if (!h) return fail(h.error());
  return h->revision;
}

Outcome<nwcHead> nwcRemote::head(const Context& ctx) const {
  bool seen = false;
  std::int64_t rev = -1;
  std::string uuid;
  std::string url;
  // The trailing "@" is an empty peg revision: it keeps svn from taking an "@" inside the root
  // URL, as in "user@host", for the start of one.
  Error err = xml(ctx, {"info", "--xml", root_ + "@"}, "entry", [&](const XmlRecord& e) -> Error {
    auto value = xmlInt(e.attr("revision"));
    if (!value) return value.error();
    // Paths elsewhere are joined to root_ and compared with root-relative log paths, so a URL
    // below the repository root would make the two disagree.
    if (trimTrailingSlashes(e.child("url")) != trimTrailingSlashes(e.child("repository/root"))) {
      return Error::New("-nwc URL must point to the repository root");
    }
    seen = true;
    rev = *value;
    uuid = std::string(e.child("repository/uuid"));
    url = std::string(trimTrailingSlashes(e.child("url")));
    return {};
  });
  if (err) return fail(err);
  // A successful run without any entry leaves `seen` false and must not pass for a revision.
  if (!seen || rev < 0) return fail(Error::New("invalid repository revision"));
  return nwcHead{rev, std::move(uuid), std::move(url)};
}

// Returns the whole tree or an error: one refused entry fails the listing, since a silently
// shortened one would make existing files look absent to the publisher.
Outcome<nwcListing> nwcRemote::list(const Context& ctx, std::int64_t rev) const {
  nwcListing listing;
  const std::string r = std::to_string(rev);
  Error err = xml(
      ctx, {"list", "--xml", "-R", "-r", r, root_ + "@" + r}, "entry",
      [&](const XmlRecord& e) -> Error {
        auto size = xmlInt(e.child("size"));
        if (!size) return size.error();
        std::int64_t changed = -1;
        // An entry without a commit revision keeps -1 as its last-changed revision.
        if (std::string_view c = e.child("commit@revision"); !c.empty()) {
          auto value = xmlInt(c);
          if (!value) return value.error();
          changed = *value;
        }
        std::string_view listed = e.child("name");
        std::string_view name = listed;
        if (name.ends_with('/')) name.remove_suffix(1);
        std::string_view kind = e.attr("kind");
        if (!safeNWCRel(name) || hasSVNAdminElement(name) || (kind != "file" && kind != "dir")) {
          return Error::Format("unsafe SVN tree entry {}", quote(listed));
        }
        listing[std::string(name)] = nwcEntry{std::string(kind), *size, changed};
        return {};
      });
  if (err) return fail(err);
  return listing;
}

// Reports the changed paths of a range, relative to the root and without the leading slash of
// svn's log. Paths that fail safeNWCRel, the root itself among them, are passed over rather than
// treated as errors, unlike in list.
Error nwcRemote::logPaths(
    const Context& ctx, std::int64_t from, std::int64_t to,
    const std::function<void(std::string_view action, std::string_view path)>& each) const {
  const std::string r = std::to_string(to);
  return xml(ctx,
             {"log", "--xml", "-v", "-q", "-r", std::to_string(from) + ":" + r, root_ + "@" + r},
             "path", [&](const XmlRecord& p) -> Error {
               std::string_view path = p.text;
               if (path.starts_with('/')) path.remove_prefix(1);
               if (safeNWCRel(path)) each(p.attr("action"), path);
               return {};
             });
}

// A path stays in the set even if a later revision added it again, so callers compare with the
// head before they treat it as gone.
Outcome<std::set<std::string>> nwcRemote::deletedPaths(const Context& ctx, std::int64_t rev) const {
  std::set<std::string> deleted;
  // Revision 0 is the empty start of a repository; the range 1:0 would ask for history that has no
  // deletions to show.
  if (rev == 0) return deleted;
  Error err = logPaths(ctx, 1, rev, [&](std::string_view action, std::string_view path) {
    if (action == "D") deleted.emplace(path);
  });
  if (err) return fail(err);
  return deleted;
}

Outcome<std::set<std::string>> nwcRemote::replacedPaths(const Context& ctx, std::int64_t from,
                                                        std::int64_t to) const {
  std::set<std::string> replaced;
  // svn log walks a range such as 11:10 backwards instead of treating it as empty, so a caller
  // that is already up to date must stop here.
  if (from > to) return replaced;
  Error err = logPaths(ctx, from, to, [&](std::string_view action, std::string_view path) {
    // Plain modifications ("M") are left out because they give the node a new last-changed
    // revision, which already tells old digests from new ones.
    if (action == "A" || action == "R" || action == "D") replaced.emplace(path);
  });
  if (err) return fail(err);
  return replaced;
}

// Only paths with at least one of the three properties enter the map, so absence from a successful
// result means the node carries none. svnRoot has to be the root as svn prints it, since targets
// are matched against it as text.
Outcome<nwcTranslations> nwcRemote::translatingProperties(const Context& ctx, std::int64_t rev,
                                                          std::string_view svnRoot) const {
  nwcTranslations found;
  const std::string r = std::to_string(rev);
  const std::string prefix = std::string(trimTrailingSlashes(svnRoot)) + "/";
  Error err = xml(ctx, {"proplist", "-R", "-v", "--xml", "-r", r, root_ + "@" + r}, "target",
                  [&](const XmlRecord& t) -> Error {
                    std::string_view path = t.attr("path");
                    nwcTranslation tr;
                    for (const auto& e : t.elements) {
                      if (e.path != "property") continue;
                      auto name = e.attrs.find("name");
                      if (name == e.attrs.end()) continue;
                      tr.keywords = tr.keywords || name->second == "svn:keywords";
                      tr.eolStyle = tr.eolStyle || name->second == "svn:eol-style";
                      tr.special = tr.special || name->second == "svn:special";
                    }
                    if (!tr.keywords && !tr.eolStyle && !tr.special) return {};
                    // The root itself is a directory; none of the three applies to it.
                    if (trimTrailingSlashes(path) == trimTrailingSlashes(svnRoot)) return {};
                    std::optional<std::string> rel;
                    if (path.starts_with(prefix)) rel = decodeURLPath(path.substr(prefix.size()));
                    if (!rel || !safeNWCRel(*rel)) {
                      return Error::Format("property target outside the root {}", quote(path));
                    }
                    found[*rel] = tr;
                    return {};
                  });
  if (err) return fail(err);
  return found;
}

Error nwcRemote::exportTree(const Context& ctx, std::int64_t rev, const std::string& target) const {
  const std::string r = std::to_string(rev);
  return process(ctx, svn_,
                 {"--non-interactive", "--no-auth-cache", "export", "-q", "--ignore-externals",
                  "-r", r, root_ + "@" + r, target},
                 nullptr);
}

// A negative revision gives a URL without a peg. encodedNWCRel escapes any "@" in the path, so
// "a@b" at 7 ends in "/a%40b@7" and the last "@" is the peg.
std::string nwcRemote::objectURL(std::string_view rel, std::int64_t rev) const {
  std::string url = root_ + "/" + encodedNWCRel(rel);
  if (rev >= 0) url += "@" + std::to_string(rev);
  return url;
}

Error nwcRemote::cat(const Context& ctx, std::string_view rel, std::int64_t rev,
                     const ByteSink& sink) const {
  return process(ctx, svn_,
                 {"--non-interactive", "--no-auth-cache", "cat", "-r", std::to_string(rev),
                  objectURL(rel, rev)},
                 sink);
}

// Hashes the output chunk by chunk, and gives a digest only after svn succeeded, so that a broken
// transfer never yields the digest of partial content.
Outcome<std::string> nwcRemote::remoteHash(const Context& ctx, std::string_view rel,
                                           std::int64_t rev) const {
  Sha256 digest;
  Error err = cat(ctx, rel, rev, [&](std::string_view chunk) -> Error {
    digest.update(chunk);
    return {};
  });
  if (err) return fail(err);
  return digest.finishHex();
}

// The base revision given with "-r" lets svnmucc refuse paths that changed after it. `committed`,
// when given, gets the new revision, or -1 if the run failed or its report could not be read; a
// successful commit can therefore still come with -1.
Error nwcRemote::commit(const Context& ctx, std::int64_t rev, const std::string& message,
                        const std::string& actionFile, std::int64_t* committed) const {
  // svnmucc reports "r<N> committed by <author> at <date>"; only its first line is of use.
  std::string report;
  Error err = process(ctx, mucc_,
                      {"--non-interactive", "--no-auth-cache", "-r", std::to_string(rev), "-m",
                       message, "-U", root_, "-X", actionFile},
                      [&](std::string_view chunk) -> Error {
                        // The callback keeps accepting output after 256 bytes but stores no more,
                        // so a long report neither grows the string nor fails the commit.
                        if (report.size() < 256) report += chunk.substr(0, 256 - report.size());
                        return {};
                      });
  if (committed) {
    *committed = -1;
    std::string_view line = std::string_view(report).substr(0, report.find('\n'));
    if (!err && line.starts_with('r')) {
      auto space = line.find(' ');
      // For "r42 committed by ..." the space is at 3, so two characters from index 1 give "42".
      // Without a space the number is empty, and the test below stops before substr is called with
      // npos, which would throw.
      std::string_view number = line.substr(1, space == std::string_view::npos ? 0 : space - 1);
      auto value = xmlInt(number);
      if (!number.empty() && value && *value > rev &&
          line.substr(space).starts_with(" committed")) {
        *committed = *value;
      }
    }
  }
  return err;
}

}  // namespace vantle::nwc
