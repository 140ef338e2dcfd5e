#pragma once
// Descriptors that libraries open for themselves without close-on-exec (the
// web engine keeps /dev/urandom open that way) or that a launcher hands the
// application would be handed to every program the application starts, the
// web engine's processes among them (the engine lets its children inherit
// whatever is not close-on-exec). Nothing in this process means to hand a
// descriptor down: the children get theirs through explicit redirections.
// So the shell marks them just before the engine starts a process: before
// its network session, before each load, and once more at the first frame.

namespace tovren {

// Marks every open descriptor above standard error close-on-exec.
void closeInheritedDescriptorsOnExec();

}  // namespace tovren
