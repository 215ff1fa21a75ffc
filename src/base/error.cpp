/*
 * Builds immutable error nodes and walks the chain they form through their causes. Each error made
 * here gets a fresh node, so two errors with equal text still differ to `is`, which compares node
 * addresses. System errors keep their errno as a payload, which errnoOf finds again through any
 * wrappers.
 */
#include "base/error.h"

#include <cstring>

namespace vantle {

Error Error::New(std::string text) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string text, const Error& cause) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  node->cause = cause;
  return Error(std::move(node));
}

const std::string& Error::message() const {
  // The text is returned by reference, so an empty error needs a string that outlives the call.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return node_ ? node_->cause : none;
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error, not the empty cause that ends every chain.
  if (!target.node_) return !node_;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

// System error texts appear inside longer lower-case messages ("journal directory: no such file
// or directory"), so the C library's capital first letter is lowered.
static std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error systemError(int errnum) { return Error::WithPayload(errnoText(errnum), SystemError{errnum}); }

Error pathError(std::string_view op, std::string_view path, int errnum) {
  // The errno sits in the cause, one level below the node that names the path.
  return Error::WithCause(fmt::format("{} {}: {}", op, path, errnoText(errnum)), systemError(errnum));
}

int errnoOf(const Error& err) {
  const SystemError* se = err.as<SystemError>();
  return se ? se->errnum : 0;
}

}  // namespace vantle
