#pragma once

#include <string_view>

// The program's own lines on standard error. While the libraries' output is diverted (own_stderr.h),
// they go to the descriptor the program was started with, which the diversion hands over here;
// otherwise to descriptor 2.

// Writes `line` and a line break whole, in one write, to the program's standard error. Any thread.
void SayOnStderr(std::string_view line);

// The descriptor the program was started with as its standard error, while the diversion lasts; -1
// otherwise (then descriptor 2 is that one). Set and cleared by the diversion on the entry's thread;
// read on any.
void SetOwnStderrFd(int fd);
int OwnStderrFd();
