#include "shell/Startup.h"
#include "support/OpenFileLimit.h"

int main(int argc, char** argv) {
    // Before anything opens files: many idle local connections must meet the
    // server's own cap, never the process's descriptor limit.
    tovren::raiseOpenFileLimit();
    return tovren::runTovren(argc, argv);
}
