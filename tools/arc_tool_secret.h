#pragma once

#include <string>

// Secrets for the archive tools come from an environment variable, a file or standard input, never from
// the command line (other users can read a process's arguments). A source is given as one of
//   env:NAME     the variable NAME
//   file:PATH    the first line of the file PATH
//   stdin        the next line of standard input; on a terminal it is asked for ("<What>: ") and read
//                without echo
// Trailing CR/LF are dropped. `what` names the secret in messages ("archive password"). Raises ToolError
// for an unknown source, one that cannot be read, and one that gives an empty secret: a password that
// was asked for but is empty is a mistake, never an archive without password.
std::string ReadSecret(const std::string &source, const std::string &what);

// A new secret (one that an archive is about to be made with): ReadSecret, and on a terminal asked a
// second time ("Repeat the <what>: "), since a typing error nobody sees would lock the archive for good.
// Raises ToolError when the two differ.
std::string ReadNewSecret(const std::string &source, const std::string &what);
