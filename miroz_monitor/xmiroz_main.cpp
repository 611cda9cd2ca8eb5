/*
 * Runs startup with the command line, leaving variant as initialized.
 */
#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/main.h"

int main(int argc, char **argv) { startup(argc, argv); }
