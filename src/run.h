// The command line and the run: what the walk and the writer share with it.
#pragma once

/// 1 after -v: the walk prints a "Cached" line for every file.
extern int verbose;

/// Prints the usage text.
void usage();

/// The whole run of the tool on its command line; returns the exit status.
int run(int argc, char **argv);
