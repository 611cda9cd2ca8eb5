// The refusal of commands that the main cluster of a scale-across
// configuration does not take.
#ifndef COMMANDS_SCALEACROSSREFUSAL_H
#define COMMANDS_SCALEACROSSREFUSAL_H

// On the main scale-across cluster (of the configuration read): 2512-722
// and exit with status; otherwise nothing.
void refuseOnMainScaleAcross(const char *program, int status);

#endif
