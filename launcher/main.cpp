// KelLauncher: the command line, one launcher per user, the web engine check,
// then the window and its loop.

#include "launcher/services.hpp"

int main(int argc, char** argv) { return kel::launcher_main(argc, argv, kel::make_services); }
