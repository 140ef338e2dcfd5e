#pragma once
// Descriptors that libraries open for themselves without close-on-exec (the
// web engine keeps /dev/urandom open that way) would be handed to every
// program the application starts. Nothing in this process means to hand a
// descriptor down: the children get theirs through explicit redirections.

namespace tovren {

// Marks every open descriptor above standard error close-on-exec.
void closeInheritedDescriptorsOnExec();

}  // namespace tovren
