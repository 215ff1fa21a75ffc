/*
 * Builds the argument list for each Subversion operation and hands it to execClient::run, which
 * starts the program and shapes its errors. Operations on a copy run inside its root with
 * arguments from pathArgs, while those on a single target run in the current directory. Most
 * return the run's Output directly; Status, Revision, URL and HeadKind read a value out of it, and
 * they check the run's error before trusting the text.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/integer.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/text.h"
#include "svn/path_args.h"
#include "svn/runner.h"
#include "svn/status_xml.h"

namespace vantle::svn {
namespace {

std::vector<std::string> concat(std::vector<std::string> head, std::vector<std::string> tail) {
  head.insert(head.end(), std::make_move_iterator(tail.begin()),
              std::make_move_iterator(tail.end()));
  return head;
}

// A decimal signed 64-bit number with an optional sign, or the error text of a strict parser.
Outcome<std::int64_t> parseInt64(std::string_view s) {
  ParsedInteger v = parseInteger(s);
  if (!v) return fail(numberError("strconv.ParseInt", s, v.fault));
  return v.value;
}

}  // namespace

// The presence of ".svn" selects the route. Any failure of stat counts as "no copy yet" and leads
// to a fresh checkout.
Output execClient::Checkout(const Context& ctx, const std::string& url,
                            const std::string& localPath) {
  struct stat st;
  if (::stat((localPath + "/.svn").c_str(), &st) != 0) {
    if (Error err = mkdirAll(localPath, 0755)) return {"", err};
    // With --force svn accepts files that already lie in the directory instead of stopping at them
    // as obstructions.
    return run(ctx, "", {"checkout", "--force", url, localPath});
  }
  lg.Debugf("WC exists at {} → cleanup+update", localPath);
  // Cleanup must come first: locks left by an interrupted run would make the update fail. Its text
  // is returned only when it fails; otherwise the caller sees just the update's output, which is
  // where the revision line is.
  Output cleaned = Cleanup(ctx, localPath);
  if (cleaned.error) return cleaned;
  return Update(ctx, localPath);
}

Output execClient::Cleanup(const Context& ctx, const std::string& localPath) {
  return run(ctx, localPath, {"cleanup"});
}

Output execClient::Update(const Context& ctx, const std::string& localPath) {
  return run(ctx, localPath, {"update", "."});
}

// Without a depth option svn reverts just the named items and leaves the children of a directory
// alone; RevertTree is the recursive form.
Output execClient::Revert(const Context& ctx, const std::string& root,
                          const std::vector<std::string>& paths) {
  return run(ctx, root, concat({"revert"}, pathArgs(root, paths)));
}

Error statusFailure(const Output& out) {
  return Error::WithCause(fmt::format("svn status failed: {}\n{}", out.error.message(), out.text),
                          out.error);
}

// The XML is parsed piece by piece while svn is still writing, and the parser gets the root so
// that it can shorten the reported paths. --verbose makes svn list unchanged items too, which
// callers need to see "normal" entries.
Outcome<std::vector<StatusEntry>> execClient::Status(const Context& ctx, const std::string& root,
                                                    const std::vector<std::string>& paths) {
  std::vector<std::string> args = {"status",    "--xml",
                                   "--verbose", "--ignore-externals",
                                   "--depth",   paths.empty() ? "infinity" : "empty"};
  StatusParser parser(root);
  Output out = run(ctx, root, concat(std::move(args), pathArgs(root, paths)),
                   [&](std::string_view piece) { parser.feed(piece); });
  // Checked before finish(), since a failed run may have left the XML cut off and svn's own error
  // says more than a parse error would.
  if (out.error) return fail(statusFailure(out));
  auto entries = parser.finish();
  if (!entries) {
    return fail(Error::WithCause(
        fmt::format("parse status xml: {}\n{}", entries.error().message(), out.text),
        entries.error()));
  }
  return entries;
}

// --parents also schedules unversioned parent directories, and depth empty keeps a directory's
// contents out, so children are added only when they are listed themselves.
Output execClient::Add(const Context& ctx, const std::string& root,
                       const std::vector<std::string>& paths) {
  return run(ctx, root, concat({"add", "--parents", "--depth", "empty"}, pathArgs(root, paths)));
}

Output execClient::Delete(const Context& ctx, const std::string& root,
                          const std::vector<std::string>& paths) {
  return run(ctx, root, concat({"delete"}, pathArgs(root, paths)));
}

Output execClient::Commit(const Context& ctx, const std::string& root,
                          const std::vector<std::string>& paths, const std::string& message) {
  // pathArgs yields nothing for an empty list, and "svn commit" without a target would commit
  // every change below the root.
  if (paths.empty()) return {"", Error::New("svn commit refused: empty path list")};
  return run(ctx, root, concat({"commit", "-m", message}, pathArgs(root, paths)));
}

Outcome<std::int64_t> execClient::Revision(const Context& ctx, const std::string& target) {
  Output out = run(ctx, "", {"info", "--show-item", "revision", target});
  if (out.error) return fail(out.error);
  // The line end has to go before the strict parse: "42\n" becomes "42" and then 42. An empty
  // output is reported as a parse error, not as revision 0.
  std::string_view text = trimSpace(out.text);
  auto rev = parseInt64(text);
  if (!rev) {
    return fail(Error::WithCause(
        fmt::format("parse revision {}: {}", quote(text), rev.error().message()), rev.error()));
  }
  return rev;
}

Outcome<std::string> execClient::URL(const Context& ctx, const std::string& target) {
  Output out = run(ctx, "", {"info", "--show-item", "url", "--", target});
  if (out.error) return fail(out.error);
  return std::string(trimSpace(out.text));
}

Outcome<std::string> execClient::HeadKind(const Context& ctx, const std::string& url) {
  Output out = run(ctx, "", {"info", "--show-item", "kind", "-r", "HEAD", "--", url});
  // svn's warning that the URL names nothing in the revision; any other failure is a failure.
  if (out.error && out.error.message().find("W170000") != std::string::npos) {
    // Tested before the general error return, because svn also ends with a failure when the URL
    // does not exist, and here that is a valid answer.
    return std::string("none");
  }
  if (out.error) return fail(out.error);
  return std::string(trimSpace(out.text));
}

// Pieces reach the sink before the outcome of the run is known, so after an error the caller must
// treat what it received as incomplete.
Error execClient::HeadContent(const Context& ctx, const std::string& url,
                              const std::function<void(std::string_view)>& sink) {
  return run(ctx, "", {"cat", "-r", "HEAD", "--", url}, sink).error;
}

Output execClient::PropList(const Context& ctx, const std::string& root,
                            const std::string& target) {
  // A URL skips pathArgs and is read at HEAD; a path is made relative to the root and shows the
  // copy's local properties, including uncommitted ones.
  if (target.find("://") != std::string::npos) {
    return run(ctx, "", {"proplist", "-v", "-r", "HEAD", "--", target});
  }
  return run(ctx, root, concat({"proplist", "-v"}, pathArgs(root, {target})));
}

Output execClient::RevertTree(const Context& ctx, const std::string& root,
                              const std::vector<std::string>& paths) {
  return run(ctx, root, concat({"revert", "--depth", "infinity"}, pathArgs(root, paths)));
}

// Needs at least one path: with none, pathArgs adds no target and svn would update the whole
// working directory.
Output execClient::UpdateOver(const Context& ctx, const std::string& root,
                              const std::vector<std::string>& paths) {
  return run(ctx, root, concat({"update", "--force"}, pathArgs(root, paths)));
}

Output execClient::GetInfo(const Context& ctx, const std::string& target) {
  return run(ctx, "", {"info", target});
}

}  // namespace vantle::svn
