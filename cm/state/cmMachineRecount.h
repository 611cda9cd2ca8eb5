// Once a schedd's jobs have been taken in again after a restart: a machine
// whose startd reported its steps before they were held here counts them
// again, as the startd's next update would, and joins the server path when
// they are all accounted for now. Takes "serverpath", "classpath" and the
// machine's lock itself, in that order, as the startd's update does.
#pragma once

class cmMachine;

void recount_reported_starters(cmMachine &m);
