#pragma once

// The program: `quorvel` runs the application until its main window closes. Exit status 0; 1 after a
// fatal error, a failed close or a script run that lost its browser; 128 + the signal after SIGTERM or
// SIGINT (which close the window first).
// `quorvel --post init-cdp|advance` hands that message to the running instance beside the same
// executable and exits 0 when it was taken, 1 otherwise.
int QuorvelMain(int argc, char **argv);
