// zelvo-agent-windows: the tray agent that serves Pageant clients.

#include "zelvo-agent-windows/tray_win32.h"

int main(int argc, char** argv) { return zelvo::winagent::trayMain(argc, argv); }
