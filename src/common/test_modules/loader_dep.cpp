// Dependency of a loader test module, kept where the dynamic linker will not find it.
extern "C" int probe_dep() { return 42; }
