#!/bin/sh
# A one-step sample job for the one-machine cluster run: the file itself is
# the step's program. It runs a few seconds, long enough to be seen running.
# The output file lands in the initial directory, the directory the job was
# submitted from.
# @ job_name = sample
# @ output = miroz-sample.out
# @ error = miroz-sample.err
# @ wall_clock_limit = 00:10:00
# @ queue
echo hello from Miroz
sleep 5
