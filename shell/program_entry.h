#pragma once

// The program: `quorvel` runs the application until its main window closes, and exits with the status
// of shell/run_report.h: 0 for a run that ended normally, 1 after a fatal error, 3 when an unattended
// run could not start, 4 when not every step ran, 5 when an output file could not be written, 128 + the
// signal after SIGTERM, SIGINT or SIGHUP (which close the window first, or end the start-up).
// `quorvel --post init-cdp|advance` hands that message to the running instance beside the same
// executable and exits 0 when it was taken, 1 otherwise (2 for a command line it does not understand).
int QuorvelMain(int argc, char **argv);
