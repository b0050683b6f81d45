/*
 * Process entry point: hands the command line to run, which never returns.
 */
#include "lib/lib.h"

int main(int argc, char** argv) { nolu::app::run(argc, argv); }
