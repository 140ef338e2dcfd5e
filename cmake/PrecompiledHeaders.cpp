// Nothing of its own: the targets that compile the common headers once,
// for the test programs and for the module libraries, are made of it
// (cmake/TovrenModule.cmake).
