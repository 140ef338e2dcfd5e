// Nothing of its own: the target compiles the test programs' common headers once
// (cmake/TovrenModule.cmake).
