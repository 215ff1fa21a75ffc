// Whether this build carries the development bootstrap seed: the reference realm admits only
// that one, so a build configured with another seed (or none) cannot onboard against it.
// Header only: the shared test support does not link the activation module, the suites that
// include this do.
#pragma once

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <string>

#include "activation/bootstrap.h"
#include "support/cli_runner.h"

namespace vantle::testing {

inline bool buildHasDevelopmentSeed() {
  std::string seed = readFile(std::string(VANTLE_SOURCE_DIR) + "/testing/realm/dev_bootstrap_seed");
  while (!seed.empty() && seed.back() == '\n') seed.pop_back();
  auto dev = activation::bootstrapSignerFromSeed(seed);
  auto built = activation::BootstrapSigner();
  return dev && built && ssh_key_cmp(dev->key(), built->key(), SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace vantle::testing

#define REQUIRE_DEVELOPMENT_SEED()                                                       \
  if (!::vantle::testing::buildHasDevelopmentSeed())                                     \
  GTEST_SKIP() << "this build carries no development bootstrap seed; configure it with " \
                  "scripts/build (-DVANTLE_BOOTSTRAP_SEED from testing/realm/dev_bootstrap_seed)"
