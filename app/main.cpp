/*
 * Passes the arguments to runTovren and returns its result as the exit status.
 */
#include "app/shell/Startup.h"

int main(int argc, char** argv) { return tovren::runTovren(argc, argv); }
