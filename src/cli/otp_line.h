// Reading the one-time password from standard input, unseen when it is typed at a terminal.
#pragma once

#include "base/error.h"
#include "base/secret.h"

namespace vantle::cli {

// One line of standard input into `line`, up to and including the first line feed, read byte by
// byte so that nothing past it is consumed. The read ends at the buffer's size: input that
// reaches it without a line feed has ended, as far as this read goes, before its line did
// ("EOF"). The buffer is wiped by its owner.
//
// When standard input is a terminal, echo is off while the line is read (only its final line
// feed shows) and restored afterwards. SIGINT, SIGTERM, SIGHUP and SIGQUIT during the read
// restore the terminal first and then end the process as they would have; SIGTSTP restores it,
// stops the process, and turns echo off again when it continues. The process must have no other
// thread during the read, since the signals are taken on this one.
Error readOTPLine(SecretBytes& line);

}  // namespace vantle::cli
