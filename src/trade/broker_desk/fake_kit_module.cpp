// An installed-looking kit module for tests: it loads, and that is all the desk asks of it before
// it builds its trading client through the factory the test injects.
extern "C" __attribute__((visibility("default"))) int desk_fake_kit_module_marker() { return 1; }
