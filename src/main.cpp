/*
 * Passes the command line to veltrin::app::run and returns its result as the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return veltrin::app::run(argc, argv); }
