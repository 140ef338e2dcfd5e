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

// `pid`'s descendants, children first.
std::set<pid_t> descendants(pid_t pid);

}  // namespace tovren::testkit
