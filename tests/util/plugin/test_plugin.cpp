// A tiny loadable module for the library loader's tests.
extern "C" int marlTestPluginAnswer() { return 42; }
