// A stand-in outside library for the call-mapper tests: plain C entry points
// whose results show which file answered.
#ifndef FAKE_BINDING_ID
#define FAKE_BINDING_ID 1
#endif
extern "C" int fakeBindingAdd(int a, int b) { return a + b; }
extern "C" int fakeBindingMul(int a, int b) { return a * b; }
extern "C" int fakeBindingId() { return FAKE_BINDING_ID; }
