# A one-step sample job for the one-machine cluster run.
# @ job_name = sample
# @ executable = /bin/echo
# @ arguments = hello from Miroz
# @ output = /tmp/miroz-sample.$(jobid).out
# @ error = /tmp/miroz-sample.$(jobid).err
# @ wall_clock_limit = 00:10:00
# @ queue
