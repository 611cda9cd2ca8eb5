/*
 * Sets variant to submit_only_variant before handing the command line to startup.
 */
#include "miroz_monitor/globals.h"
#include "miroz_monitor/ToolkitLeaks.h"
#include "miroz_monitor/main.h"

int main(int argc, char **argv) {
    variant = submit_only_variant;
    startup(argc, argv);
}
