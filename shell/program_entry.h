#pragma once

// The program: `quorvel` runs the application until its main window closes (exit code 0);
// `quorvel --post init-cdp|advance` hands that message to the running instance beside the same
// executable and exits 0 when it was taken, 1 otherwise.
int QuorvelMain(int argc, char **argv);
