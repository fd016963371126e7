// The translation unit that the tests' shared precompiled headers are
// built from (cmake/ProjectTargets.cmake); it defines nothing.
