// Starting a program in a user's login environment, and the check of a
// file's parent directory before it is opened for writing.
#ifndef COREMZ_LOGINENVIRONMENT_H
#define COREMZ_LOGINENVIRONMENT_H

// In a child that already runs with the user's identity: fills the login
// placeholders of env ("USER=", "HOME=", "SHELL=" and "LOGNAME=", each
// given without a value) from the password entry of user, closes every
// descriptor above 2 and executes argv[0] with argv and env. Returns only
// when that failed: -1 with errno set (ENOENT for an unknown user).
// flags is kept for the callers' form; no bit changes the start.
int mzsetpenv(const char *user, int flags, char **env, char **argv);

// Closes every descriptor above 2 of the calling process.
void closeDescriptorsAbove2();
// Marks every descriptor above 2 close-on-exec (for a child whose
// process manager still needs its own descriptors until the exec).
void markDescriptorsCloseOnExec();

// Before path is opened for writing with creation: 0 when its directory
// exists, is a directory the caller may search and, when path does not
// exist yet, may write into; otherwise the error number that describes
// why not (ENOENT, ENOTDIR, EACCES, ...).
int checkParentDirectory(const char *path, int mode);

#endif
