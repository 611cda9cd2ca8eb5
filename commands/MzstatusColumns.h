// The column table of the machine status listings: header, catalog entry
// and width of each column, reset before every listing and widened by the
// process-wide width flags.
#ifndef COMMANDS_MZSTATUSCOLUMNS_H
#define COMMANDS_MZSTATUSCOLUMNS_H

#include <string>

#include "commands/CmdSupport.h"

enum { MZSTATUS_COLUMNS = 39 };
extern DISPLAY_RECORD dispRecs[MZSTATUS_COLUMNS];

// Every column back to its default, then the widenings whose flags are
// set.
void init_default_disp_recs();
// The column's header from the catalog; the column widened to it.
std::string column_header(int column);
// The text formatted at the column's width (left-aligned unless right).
std::string column_text(int column, const std::string &text, bool right = false);
// The column's separator: the catalog's piece (15, 212) repeated to the
// column's width.
std::string separator_piece(int column);
// A line of the texts joined with one blank, through (15, 6).
std::string table_line(const std::string &joined);

#endif
