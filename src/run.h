// The command line and the run.
#pragma once

/// The whole run of the tool on its command line; returns the exit status.
int run(int argc, char **argv);
