/* Preloaded into nvprobe by the probe client's tests: a driver that leaves a daemon behind.
 * In nvprobe only, when PROBE_DAEMON_NOTES names a file: a child starts a grandchild that
 * makes a session of its own (out of the probe's process group), writes its process id to
 * the file and sleeps; the child exits 50 ms later, orphaning it. */

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int IsNvprobe(void) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    const char* name = strrchr(path, '/');
    return strcmp(name ? name + 1 : path, "nvprobe") == 0;
}

__attribute__((constructor)) static void LeaveADaemon(void) {
    const char* notes = getenv("PROBE_DAEMON_NOTES");
    if (!notes || !IsNvprobe())
        return;
    if (fork() != 0) {
        /* Not before the daemon is there: nvprobe may be done in less. */
        for (int i = 0; i < 200 && access(notes, F_OK) != 0; ++i) usleep(5000);
        return;
    }
    if (fork() == 0) {
        setsid();
        char text[32];
        const int length = snprintf(text, sizeof text, "%d\n", (int)getpid());
        char temporary[4096];
        snprintf(temporary, sizeof temporary, "%s.new", notes);
        const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, text, (size_t)length);
            close(fd);
            rename(temporary, notes);
        }
        for (int i = 0; i < 300; ++i) sleep(1);
        _exit(0);
    }
    usleep(50000);
    _exit(0);
}
