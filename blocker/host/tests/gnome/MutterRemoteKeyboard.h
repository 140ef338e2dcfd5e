#pragma once
// A keyboard the shell itself delivers from: a session of mutter's remote
// desktop interface on the session bus, whose keys reach the focused window
// as a person's would. The shell makes its virtual keyboard at the first key
// and lets the session go when this process leaves the bus. Main thread
// only.
#include <memory>
#include <string>
#include <vector>

namespace tovren::gnometest {

class MutterRemoteKeyboard {
public:
    // Opens and starts a session; nullptr (with the reason) when refused.
    static std::unique_ptr<MutterRemoteKeyboard> open(std::string& why);
    ~MutterRemoteKeyboard();
    MutterRemoteKeyboard(const MutterRemoteKeyboard&) = delete;
    MutterRemoteKeyboard& operator=(const MutterRemoteKeyboard&) = delete;

    // Presses and releases the key of an X keysym (GDK_KEY_*); false (with
    // the reason) when the shell refused it.
    bool tap(unsigned keysym, std::string& why);
    // Presses the keys in turn and releases them the other way round, as a
    // shortcut is typed (Alt+Tab: {GDK_KEY_Alt_L, GDK_KEY_Tab}).
    bool chord(const std::vector<unsigned>& keysyms, std::string& why);

private:
    explicit MutterRemoteKeyboard(std::string session);
    std::string session_;
};

}  // namespace tovren::gnometest
