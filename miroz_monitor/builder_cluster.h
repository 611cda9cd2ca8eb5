// The job's clusters: the cluster list of the first step, the cluster list
// of submissions from the submit window, and the cluster file lists of the
// shown step as the file windows save them. The windows are in
// builder_cluster_dialog.cpp.
#ifndef MIROZ_MONITOR_BUILDER_CLUSTER_H
#define MIROZ_MONITOR_BUILDER_CLUSTER_H

#include <string>
#include <utility>
#include <vector>

// The list of the chosen clusters: each set name followed by one blank,
// in configuration order; "any" alone when any is set.
std::string cluster_list_of(const std::vector<std::string> &names, const std::vector<bool> &set,
                            bool any);
// The builder's Submit button label and the submit window's title for a
// cluster list.
std::string cluster_submit_label(const std::string &list);
std::string cluster_submit_title(const std::string &list);

// Stores the job's cluster list (an empty list clears it), logging
// "Setting cluster list to ..."; the hook relabels the Submit button.
void cmdSetCluster(const char *list);
extern void (*builder_cluster_set)(const std::string &list);

// Stores the file window's rows (local, remote) as the list's entries
// "local,remote"; rows with both paths empty are skipped. Returns 0, or
// the 1-based number of a row with only one path (2539-128): the rows
// before it are stored, the count says how many.
int cluster_save_rows(std::vector<std::string> &list, int &count,
                      const std::vector<std::pair<std::string, std::string>> &rows);

// The local and remote parts of an entry: its first two tokens, commas
// and blanks being separators.
std::pair<std::string, std::string> cluster_file_parts(const std::string &entry);

#endif
