// Writes the desktop entry the installation ships: the same entry an
// installed copy would write for itself, naming the command on the PATH.
//   tovren_desktop_entry <command> <identifier> <output file>
#include <fstream>
#include <iostream>

#include "platform/DesktopEntry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: " << argv[0] << " <command> <identifier> <output file>\n";
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << tovren::DesktopEntry::applicationEntry(argv[1], argv[2]);
    out.close();
    if (!out) {
        std::cerr << argv[3] << ": not written\n";
        return 1;
    }
    return 0;
}
