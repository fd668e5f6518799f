/*
 * Passes the arguments to run_process, whose result becomes the exit status.
 */
#include "veltora/cli.hpp"

int main(int argc, char** argv) { return veltora::cli::run_process(argc, argv); }
