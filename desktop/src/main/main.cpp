/*
 * Passes the command line to `run`, whose result becomes the exit status.
 */
#include "main/run.h"

int main(int argc, char **argv) { return app_main::run(argc, argv); }
