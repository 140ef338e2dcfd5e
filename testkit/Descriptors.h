#pragma once
// What a process holds open, read from /proc: the descriptors a program it
// starts would inherit, and the listening sockets.
#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace tovren::testkit {

// Descriptors of `pid` above standard error whose "flags" line in
// /proc/<pid>/fdinfo lacks close-on-exec (02000000), with what each one is
// (the /proc/<pid>/fd link: "socket:[123]", "pipe:[45]", a path).
std::map<int, std::string> inheritableDescriptors(pid_t pid);

// The socket inodes of `pid`'s descriptors ("socket:[inode]").
std::set<unsigned long> socketInodes(pid_t pid);

// The inodes of every TCP socket of this machine that listens
// (/proc/net/tcp and tcp6, state 0A).
std::set<unsigned long> listeningTcpInodes();

// The descriptors above standard error that `other` holds on the very open
// files (one open file description, as an inherited descriptor is) of
// `owner`'s descriptors above standard error: other's fd -> owner's fd.
// Only files, devices and pipes count; sockets, memory files and other
// anonymous objects are how processes are meant to share things and are
// left out. Asks the kernel (kcmp); throws std::runtime_error when it cannot.
std::map<int, int> sharedOpenFiles(pid_t owner, pid_t other);

// What descriptor `fd` of `pid` is (its /proc/<pid>/fd link).
std::string descriptorTarget(pid_t pid, int fd);

// `pid`'s descendants, children first.
std::set<pid_t> descendants(pid_t pid);

}  // namespace tovren::testkit
