#pragma once

#include <sys/resource.h>

// The number of files the process may hold open (RLIMIT_NOFILE). Qt WebEngine, the browser's pipes, the
// local server's connections and the logs all take descriptors; a service unit's LimitNOFILE=64 made
// the embedded browser abort without a word, and 136 made the first step fail. The entry's thread,
// before anything else is opened.

// What a run needs at least: a run of one page with its frame and bridge calls needed 144 (measured
// with the program itself); the rest is room for larger pages, downloads and the local server.
inline constexpr rlim_t kOpenFilesNeeded = 256;
// How far the soft limit is raised when the hard limit allows, as browsers raise theirs: enough for the
// local server's 1,000 connections beside the rest, without handing every child a limit of millions.
inline constexpr rlim_t kOpenFilesWanted = 8192;

struct OpenFileLimit {
    rlim_t soft = 0; // after the raise
    rlim_t hard = 0;
};

// Raises the soft limit toward the hard one, up to kOpenFilesWanted (a higher soft limit stays as it
// is), and gives the limits that hold afterwards.
OpenFileLimit RaiseOpenFileLimit();
