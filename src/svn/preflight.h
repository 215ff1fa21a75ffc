// Whether the programs that a command's svn runs need can be started at all, asked before the
// command's first remote step: a missing program then stops the command before the server has done
// anything for it, with the failure that its first run would have reported.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "svn/client.h"

namespace vantle::svn {

// startFailure of `subcommand` when `program` cannot be started; empty when it can.
Error cannotStart(std::string_view subcommand, const std::string& program);

// The failure that Client::Checkout of `localPath` would meet first when svn, or the ssh that svn
// starts for svn+ssh URLs (`ssh` empty: the URL needs none), cannot be started: a new copy begins
// with "checkout"; an existing one with "cleanup", and reaches the repository at "update".
Error checkoutPreflight(const std::string& svn, const std::string& ssh,
                        const std::string& localPath);

// Whether svn reaches this URL through ssh.
bool reachedThroughSSH(std::string_view url);

}  // namespace vantle::svn
