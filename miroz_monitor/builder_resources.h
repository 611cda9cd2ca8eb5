// The step's consumable resources as the Resources dialog edits them: one
// row per consumable resource of the configuration, read from and built
// into the "resources" statement.
#ifndef MIROZ_MONITOR_BUILDER_RESOURCES_H
#define MIROZ_MONITOR_BUILDER_RESOURCES_H

#include <string>
#include <vector>

struct ResourceRow {
    std::string name;
    int scheduled = 0;  // the cluster schedules by it
    std::string value;  // the row's text
};
// The rows, in configuration order (builder_info's resources).
extern std::vector<ResourceRow> Resources_array;
// The cluster counts CPUs as a consumable resource (ConsumableCpus then
// needs a value of 1 or more).
extern int resources_cpu_mode;

// Makes the rows from builder_info (values empty).
void resources_rows_init();
// Empties every row's value.
void clear_Resources_array();
// Fills the rows from a resources statement; 0 when the whole text was
// read, -1 at the first error (after logging its message). A resource
// without a row is logged (2539-188) and passed over.
int build_restore_resources(const char *text);
// Builds the statement from the rows. On a refused value: false, with the
// message in error and out unchanged.
bool resources_text_of_rows(std::string &out, std::string &error);

#endif
