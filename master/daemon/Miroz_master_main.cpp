// The master program. Unless its first argument is -f it forks: the parent
// waits for the child and the child, once its start-up checks have passed,
// signals the parent (the pid recorded here) so that the command that
// started the master returns. A child that ends before that passes its exit
// status on through the parent.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "master/daemon/Master.h"

int main(int argc, char **argv) {
    quietmode = 0;
    const char *prog = argc > 0 && argv[0] ? argv[0] : "Miroz_master";
    if (argc > 1 && argv[1] && strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background == 1 && getppid() != 0) {
        pid_t parent = getpid();
        pid_t child = fork();
        if (child < 0) {
            fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", prog, errno);
            return 1;
        }
        if (child > 0) {
            int status = 0;
            while (waitpid(child, &status, 0) < 0) {
                if (errno != EINTR) return 1;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        Master::parentPid = parent;
    }
    Master *m = new Master();
    // The master normally ends the process itself.
    return m->main(argc, argv);
}
