// The Zorbane options of a step (how its partition is asked for, its
// connection, rotation, memory and requirement) and the checkpoint file
// and directory with the length check of their full path.
#ifndef MIROZ_MONITOR_BUILDER_OPTIONS_H
#define MIROZ_MONITOR_BUILDER_OPTIONS_H

#include <string>

// 1 by size, 2 by shape, 3 an existing partition.
void cmdSetZBRequest(int request);
void cmdSetZBConnection(int value);
void cmdSetZBRotate(int value);
// These act only on a Zorbane step, the first three only for their own
// request.
void cmdSetZBSize(const char *text);
void cmdSetZBShape(const char *text);
void cmdSetZBPartition(const char *text);
void cmdSetZBReqMemory(const char *text);
void cmdSetZBRequirement(const char *text);

void cmdSetCkptFile(const char *text);
void cmdSetCkptDir(const char *text);
// The full path of a checkpoint file and its length check (2539-103 at
// 256 characters; a note above 245 when macros may still grow it).
std::string ckpt_full_path(const std::string &directory, const std::string &file);
void cmdCheckCkptFileDir(const std::string &directory, const std::string &file);

// The place the options' dialogs are shown on, for the error texts.
extern void (*builder_info_dialog)(int place, const std::string &text);

#endif
