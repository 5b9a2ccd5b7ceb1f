// Library identity exports.
extern "C" {
// Default visibility exports the symbol even when the build hides others.
__attribute__((visibility("default"))) const char* getFileVersionString() { return MARL_VERSION_STRING; }
__attribute__((visibility("default"))) const char* getCompanyNameString() { return "Marlstone Data"; }
}
