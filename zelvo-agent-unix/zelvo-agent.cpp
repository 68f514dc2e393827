/*
 * Starts the agent daemon through the shared daemon Main.
 */
#include "zelvo-agent-unix/daemon-main.h"

int main(int argc, char** argv) { return zelvo::daemon::Main(argc, argv); }
