/*
 * Checks text supplied for onboarding without touching files or the network. CanonicalEmail trims
 * the address, splits it at its one '@' and puts the halves through separate length and character
 * rules before it builds a result. ValidateInvitationToken judges a token by its decoded length
 * and answers a failure with the shared ErrInvitationInvalid.
 */
#include "activation/onboarding_rules.h"

#include "base/base64.h"
#include "base/text.h"

namespace vantle::activation {

const Error ErrInvitationInvalid = Error::New("onboarding invitation is invalid");

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.') return false;
  if (local.find("..") != std::string_view::npos) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-/=?^_`{|}~.";
  for (char c : local) {
    if (!isAlnum(c) && kSpecials.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool validDomain(std::string_view domain) {
  if (domain.empty() || domain.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label refuses a leading, doubled or trailing dot: after "a.com." the last search
    // starts at the end and finds nothing. A domain without a dot passes.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Outcome<std::string> CanonicalEmail(std::string_view address) {
  std::string_view value = trimSpace(address);
  std::size_t at = value.find('@');
  if (at == std::string_view::npos || value.find('@', at + 1) != std::string_view::npos ||
      !validLocalPart(value.substr(0, at)) || !validDomain(value.substr(at + 1))) {
    return fail(Error::New("email must be a plain mailbox address"));
  }
  std::string out(value);
  for (std::size_t i = at + 1; i < out.size(); i++) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Error ValidateInvitationToken(std::string_view token) {
  // Without padding, 32 bytes take 43 characters.
  auto bytes = decodeBase64(token, Base64::UrlSafeNoPad);
  if (!bytes || bytes->size() != 32) return ErrInvitationInvalid;
  return {};
}

}  // namespace vantle::activation
