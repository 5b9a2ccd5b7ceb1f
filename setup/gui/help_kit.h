// A small help launcher with the three calls the setup dialogs make: the
// help root URL ("File:///" + directory), then a context and a topic, shown
// as file://<percent-encoded absolute directory>/<topic>.html by xdg-open.
#pragma once

extern "C" {
int WWHelp_Startup(const char* url);
int WWHelp_DisplayHelp(const char* context, const char* topic);
int WWHelp_Shutdown();
}
