/*
 * Passes the command line to QuorvelMain and returns its exit status.
 */
#include "shell/program_entry.h"

int main(int argc, char *argv[]) { return QuorvelMain(argc, argv); }
