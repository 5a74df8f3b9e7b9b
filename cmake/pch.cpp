// The donor targets' one source: they exist to compile the precompiled
// header (cmake/Veltrani.cmake) that the modules reuse.
