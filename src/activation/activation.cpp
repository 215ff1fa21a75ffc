/*
 * Carries out one activation from an accepted passport. The profile's state root yields a session
 * ID, the ID names the directory of the reconnect key, the host key goes to a local helper, and
 * the helper's endpoint goes to a tunnel. First and resumed runs share runActivation and differ in
 * the tunnel starter they pass. State files are created exclusively and a caller that loses the
 * race reads the winner's file, so concurrent runs settle on one ID and one set of keys. The
 * session comes first because it ensures the root and supplies the ID the later steps need.
 */
#include "activation/activation.h"

#include "activation/deploy_helper.h"
#include "activation/files.h"
#include "activation/identity.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/uuid.h"
#include "foundation/durable.h"
#include "foundation/portable_path.h"
#include "foundation/private_file.h"

namespace vantle::activation {

namespace {

// The key pair encoded as an OpenSSH private key with this comment.
Outcome<SecretBytes> newPrivateKey(const std::string& comment, const ssh::RandomSource& random) {
  // The same random source serves the key pair and the encoding, so a caller that supplies its own
  // controls both.
  auto pair = ssh::generateEd25519(random);
  if (!pair) return fail(pair.error());
  return ssh::encodeOpenSSHPrivateKey(*pair, comment, random);
}

// Creates the key file once; whoever came first wins and everyone reads the winner's key.
Outcome<SecretBytes> ensurePrivateKey(const std::string& path, const std::string& comment,
                                      const ssh::RandomSource& random, std::string_view emptyPEM) {
  auto existing = ssh::readKeyFile(path, Links::Refuse);
  if (existing) return existing;
  // Only a missing file leads on to a new key; any other read error, such as a refused link, is
  // returned as it stands.
  if (!isNotExist(existing.error())) return fail(existing.error());
  auto pem = newPrivateKey(comment, random);
  if (!pem) return fail(pem.error());
  if (pem->empty()) return fail(Error::New(std::string(emptyPEM)));
  auto created = foundation::writeBytesExclusive(path, pem->view(), 0600);
  if (!created) return fail(created.error());
  // False means another caller created the file after the read above. The key generated here is
  // then dropped and the file's key returned, or two callers would go on with different keys.
  if (*created) return pem;
  return ssh::readKeyFile(path, Links::Refuse);
}

}  // namespace

const JsonRecord<ActivationSession>& ActivationSession::jsonRecord() {
  using R = ActivationSession;
  // Built on first use and shared afterwards. The strings are the names in the stored file, so
  // changing one changes the format of existing state.
  static const JsonRecord<R> record{
      member("schema", &R::Schema),
      member("deploy_request_id", &R::DeployRequestID),
  };
  return record;
}

// Creates the session file only when it is missing. A file that exists must decode, carry the
// known schema and hold a canonical UUID; otherwise the call fails and leaves the file alone, so a
// damaged file does not quietly turn into a new ID.
Outcome<ActivationSession> prepareActivationSession(const std::string& root) {
  const std::string clean = foundation::cleanPath(root);
  if (!isAbsolute(clean)) return fail(Error::New("activation session root must be absolute"));
  if (Error err = foundation::EnsureOwnDir(clean)) return fail(err);
  const std::string path = joinPath(clean, std::string(kActivationSessionFile));
  auto text = readStateFile(path);
  if (!text && isNotExist(text.error())) {
    ActivationSession fresh{std::string(kActivationSessionSchema), Uuid::random().str()};
    auto created = foundation::writeJSONExclusive(path, toJson(fresh), 0600);
    if (!created) return fail(created.error());
    if (*created) return fresh;
    // The other caller's file takes the place of the missing result and goes through the same
    // checks as one from an earlier run.
    text = readStateFile(path);
  }
  if (!text) return fail(text.error());
  auto session = decodeJson<ActivationSession>(*text);
  if (!session) return fail(wrap("decode activation session", session.error()));
  if (session->Schema != kActivationSessionSchema) {
    return fail(Error::New("unsupported activation session schema"));
  }
  if (!isCanonicalUuid(session->DeployRequestID)) {
    return fail(Error::New("activation deploy request ID must be UUID"));
  }
  return session;
}

// Keeps one reconnect key per deploy request: root /r and ID X give /r/X/reconnect_ed25519. The ID
// is checked before the path is built because it becomes a directory name, and text such as ../x
// would lead out of the root.
Outcome<ReconnectIdentity> PrepareReconnectIdentity(const std::string& root,
                                                    const std::string& deployRequestID,
                                                    const ssh::RandomSource& random) {
  if (!isCanonicalUuid(deployRequestID)) {
    return fail(Error::New("deploy_request_id must be a UUID"));
  }
  const std::string clean = foundation::cleanPath(trimSpace(root));
  if (!isAbsolute(clean)) return fail(Error::New("reconnect identity root must be absolute"));
  const std::string dir = joinPath(clean, deployRequestID);
  if (Error err = foundation::EnsureOwnDir(dir)) return fail(err);
  const std::string path = joinPath(dir, std::string(kReconnectKeyFile));
  auto pem = ensurePrivateKey(path, "vantle-reconnect:" + deployRequestID, random,
                              "marshal reconnect private key");
  if (!pem) return fail(pem.error());
  auto pub = ssh::publicOfPrivateKey(*pem);
  // The file may come from an earlier run, so the key type is checked on each call and not just
  // when the key is made.
  if (!pub || pub->type != "ssh-ed25519") return fail(Error::New("invalid reconnect private key"));
  return ReconnectIdentity{deployRequestID, path, ssh::authorizedKey(*pub)};
}

// Gives the helper the same host key on each run with this root. It does not ensure the directory
// itself, so prepareActivationSession has to run first. The request ID goes only into the comment
// of a newly made key.
Outcome<ssh::Signer> prepareHelperHostSigner(const std::string& root,
                                             const std::string& deployRequestID) {
  const std::string path = joinPath(foundation::cleanPath(root), std::string(kHelperHostKeyFile));
  auto pem = ensurePrivateKey(path, "vantle-helper:" + deployRequestID, {},
                              "marshal helper host private key");
  if (!pem) return fail(pem.error());
  auto signer = ssh::Signer::Parse(*pem);
  if (!signer) return fail(Error::New("helper host private key is not Ed25519"));
  return signer;
}

namespace {

// How the first run and a resumed run differ: the first opens the tunnel with the one-time
// password, a resumed one with the reconnect key.
using tunnelStarter =
    std::function<Error(const Context&, const TunnelSpec&, std::span<const std::uint8_t> password)>;

Error runActivation(const Context& ctx, const OnboardPassport& passport,
                    const ActivationOptions& options, std::span<const std::uint8_t> password,
                    const ServiceAccessProver& prover, const tunnelStarter& start) {
  if (passport.validate().failed() || passport.State != "accepted") {
    return Error::New("activation requires an accepted onboard passport");
  }
  auto root = profileStateRoot(options.Root, options.Server);
  if (!root) return root.error();
  const std::string identityRoot = joinPath(*root, "identity");
  // Port 0, the default of RemotePort, is refused as well, so the caller has to set one.
  if (options.RemotePort < 1 || options.RemotePort > 65535) {
    return Error::New("activation remote port is invalid");
  }
  const std::string_view worker = trimSpace(passport.WorkerPublicKey);
  if (!ssh::isBareEd25519(worker)) return Error::New("onboard passport worker key is invalid");
  auto workerKey = ssh::parseAuthorizedKey(worker);
  if (!workerKey) return Error::New("onboard passport worker key is invalid");

  auto session = prepareActivationSession(*root);
  if (!session) return session.error();
  auto reconnect = PrepareReconnectIdentity(*root, session->DeployRequestID);
  if (!reconnect) return reconnect.error();
  auto hostSigner = prepareHelperHostSigner(*root, session->DeployRequestID);
  if (!hostSigner) return hostSigner.error();
  // The generator checks its root again when the worker asks, but by then the password has been
  // spent on the tunnel: a root that would be refused is refused before anything is sent.
  if (Error err = foundation::EnsureOwnDir(identityRoot)) return wrap("secure identity root", err);

  // The config holds plain pointers to this generator and to the caller's prover, so both must
  // outlive the helper. The generator is declared before the helper and is therefore destroyed
  // after it.
  IdentityGenerator generator;
  generator.Root = identityRoot;
  HelperConfig config;
  config.WorkerKey = workerKey->key;
  config.HostSigner = std::make_shared<const ssh::Signer>(std::move(*hostSigner));
  config.Identity = &generator;
  config.Access = &prover;
  auto helper = Helper::StartHelper(ctx, std::move(config));
  if (!helper) return helper.error();

  TunnelSpec spec;
  spec.RemotePort = options.RemotePort;
  spec.Helper = (*helper)->Endpoint();
  spec.DeployRequestID = session->DeployRequestID;
  spec.ReconnectPublicKey = reconnect->PublicKey;
  spec.Server = options.Server;
  // The result is held until the helper is closed, so the helper stays up for the whole call and
  // is closed on failure too.
  Error err = start(ctx, spec, password);
  (*helper)->Close();
  return err;
}

}  // namespace

Error RunActivation(const Context& ctx, const OnboardPassport& passport,
                    const ActivationOptions& options, std::span<const std::uint8_t> password) {
  auto root = profileStateRoot(options.Root, options.Server);
  if (!root) return root.error();
  // This is the same directory runActivation gives the identity generator; the two paths must stay
  // in step, or the proof would look elsewhere than where the identity is made.
  auto prover = NewServiceAccessProver(options.Server, joinPath(*root, "identity"));
  if (!prover) return prover.error();
  return runActivation(ctx, passport, options, password, *prover, RunActivationTunnel);
}

Error ResumeActivation(const Context& ctx, const OnboardPassport& passport,
                       const ActivationOptions& options) {
  auto root = profileStateRoot(options.Root, options.Server);
  if (!root) return root.error();
  auto prover = NewServiceAccessProver(options.Server, joinPath(*root, "identity"));
  if (!prover) return prover.error();
  // The starter below needs the key path, so session and key are prepared here already.
  // runActivation prepares them again and finds the same files.
  auto session = prepareActivationSession(*root);
  if (!session) return session.error();
  auto reconnect = PrepareReconnectIdentity(*root, session->DeployRequestID);
  if (!reconnect) return reconnect.error();
  const std::string keyPath = reconnect->PrivateKeyPath;
  // A resumed run has no password: an empty span goes in, and the starter ignores that argument
  // and uses the key file.
  return runActivation(
      ctx, passport, options, {}, *prover,
      [keyPath](const Context& c, const TunnelSpec& spec, std::span<const std::uint8_t>) {
        return RunReconnectTunnel(c, keyPath, spec);
      });
}

}  // namespace vantle::activation
