// The remote view: a handle on one repository root that runs svn and svnmucc as child processes
// to read the head revision, list the tree, find deleted paths, fetch and hash file contents and
// commit an action file. Each call starts fresh children, which the caller's context kills when
// it ends; the remote view itself remembers nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nwc/file_io.h"

namespace vantle::nwc {

struct XmlRecord;

// The standard error kept of each child, in bytes; the rest is dropped.
inline constexpr std::size_t limitedNWCOutput = 4096;

// What the remote view takes from the client configuration.
struct nwcTools {
  std::string svn;
  std::string svnmucc;
  std::string identity;
  std::string knownHosts;
  int port = 22;
  std::string host;
};

// The failure of a run of svnmucc (or another program the view runs other than svn for its XML):
// "<program's name> failed: <error>: <its standard error>".
Error toolFailure(const std::string& program, const Error& cause, std::string_view stderrText);

struct nwcEntry {
  std::string kind;  // "file" or "dir"
  std::int64_t size = 0;
  // The last-changed revision, which names the node the path holds; -1 when not listed.
  std::int64_t changed = -1;
};

// What the repository root reports about itself.
struct nwcHead {
  std::int64_t revision = -1;
  std::string uuid;
  std::string url;  // the root as svn spells it in its reports, without trailing "/"
};

// The properties that make svn translate a file's content on the way out (keyword expansion,
// line endings, a link's text in place of a link).
struct nwcTranslation {
  bool keywords = false;
  bool eolStyle = false;
  bool special = false;
};
// Keyed by relative path; paths without any of the three are absent.
using nwcTranslations = std::map<std::string, nwcTranslation>;

// Keyed by relative path, in byte order.
using nwcListing = std::map<std::string, nwcEntry>;

class nwcRemote {
 public:
  nwcRemote(std::string svn, std::string mucc, std::string root, std::vector<std::string> env)
      : svn_(std::move(svn)),
        mucc_(std::move(mucc)),
        root_(std::move(root)),
        env_(std::move(env)) {}

  const std::string& root() const { return root_; }
  // The environment every child gets; the run may replace it, to share one ssh connection.
  const std::vector<std::string>& env() const { return env_; }
  void useEnvironment(std::vector<std::string> env) { env_ = std::move(env); }

  // The head revision; fails unless the URL is the repository root itself.
  Outcome<std::int64_t> revision(const Context& ctx) const;
  // The head revision and the repository's UUID.
  Outcome<nwcHead> head(const Context& ctx) const;
  // Every entry below the root at `rev`; unsafe names and unknown kinds are refused.
  Outcome<nwcListing> list(const Context& ctx, std::int64_t rev) const;
  // Every safe path deleted in revisions 1 to `rev`, re-added later or not. Nothing runs at 0.
  Outcome<std::set<std::string>> deletedPaths(const Context& ctx, std::int64_t rev) const;
  // Every safe path added, replaced or deleted in revisions `from` to `to`.
  Outcome<std::set<std::string>> replacedPaths(const Context& ctx, std::int64_t from,
                                               std::int64_t to) const;
  // Every path at `rev` that carries svn:keywords, svn:eol-style or svn:special, read by one
  // recursive property query. `svnRoot` is the root as svn spells it (`nwcHead::url`); a target
  // reported outside it, or under a name that is not a safe relative path, fails the query.
  Outcome<nwcTranslations> translatingProperties(const Context& ctx, std::int64_t rev,
                                                 std::string_view svnRoot) const;
  // The whole tree at `rev`, externals left out, exported into `target`, which must not exist.
  Error exportTree(const Context& ctx, std::int64_t rev, const std::string& target) const;
  // The root, "/", the escaped path and, for `rev` >= 0, "@rev".
  std::string objectURL(std::string_view rel, std::int64_t rev) const;
  // Streams the file's content at `rev` into the sink.
  Error cat(const Context& ctx, std::string_view rel, std::int64_t rev, const ByteSink& sink) const;
  // SHA-256 of the file's content at `rev`, 64 lower-case hexadecimal characters.
  Outcome<std::string> remoteHash(const Context& ctx, std::string_view rel, std::int64_t rev) const;
  // One svnmucc commit of the action file, based on `rev`: it fails when a target changed after.
  // `committed`, when given, receives the new revision as svnmucc reports it, or -1.
  Error commit(const Context& ctx, std::int64_t rev, const std::string& message,
               const std::string& actionFile, std::int64_t* committed = nullptr) const;

 private:
  Error process(const Context& ctx, const std::string& program, std::vector<std::string> args,
                const ByteSink& sink) const;
  Error xml(const Context& ctx, std::vector<std::string> args, const std::string& element,
            const std::function<Error(const XmlRecord&)>& consumer) const;
  Error logPaths(const Context& ctx, std::int64_t from, std::int64_t to,
                 const std::function<void(std::string_view action, std::string_view path)>& each)
      const;

  std::string svn_;
  std::string mucc_;
  std::string root_;  // without trailing "/"
  std::vector<std::string> env_;
};

// Builds the children's environment with the pinned ssh command and accepts only svn+ssh and
// file URLs without query or fragment.
Outcome<nwcRemote> newNWCRemote(const std::string& url, const nwcTools& tools);

}  // namespace vantle::nwc
