// The virtual board's barcode scanner: a uinput keyboard that is /dev/input/event2, as on
// the real boards, and types the labels it is given as key events.
//
//   board-scanner FIFO
//
// Creates a placeholder input device for each free number below 2 first, so that the
// scanner gets event2; refuses to go on when event2 is taken by another device.
// Then forks (a Type=forking unit: the parent exits once the device exists) and reads
// lines "PROGRAM LABEL" from FIFO. For each it waits until a process named PROGRAM holds
// /dev/input/event2 open (the program opens the scanner once per attempt), then types
// LABEL on a US layout and presses Enter: shift is held across each shifted character.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kScanner[] = "/dev/input/event2";

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The event number of the device behind a uinput handle, or -1.
static int event_number(int fd) {
  char sysname[64] = {0};
  if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname - 1), sysname) < 0) return -1;
  char dir[128];
  snprintf(dir, sizeof dir, "/sys/devices/virtual/input/%s", sysname);
  for (int tries = 0; tries < 500; tries++) {  // up to 10 s: udev and sysfs are slow under emulation
    DIR* d = opendir(dir);
    if (d != NULL) {
      struct dirent* e;
      int n = -1;
      while ((e = readdir(d)) != NULL) {
        if (strncmp(e->d_name, "event", 5) == 0) n = atoi(e->d_name + 5);
      }
      closedir(d);
      if (n >= 0) return n;
    }
    sleep_ms(20);
  }
  return -1;
}

static int create_device(const char* name) {
  int fd = open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("board-scanner: /dev/uinput");
    return -1;
  }
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_SYN);
  for (int code = 1; code < 128; code++) ioctl(fd, UI_SET_KEYBIT, code);
  struct uinput_setup setup;
  memset(&setup, 0, sizeof setup);
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1d50;
  setup.id.product = 0x6100;
  snprintf(setup.name, sizeof setup.name, "%s", name);
  if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) {
    perror("board-scanner: creating the device");
    close(fd);
    return -1;
  }
  return fd;
}

static void emit(int fd, int type, int code, int value) {
  struct input_event ev;
  memset(&ev, 0, sizeof ev);
  ev.type = (unsigned short)type;
  ev.code = (unsigned short)code;
  ev.value = value;
  if (write(fd, &ev, sizeof ev) != (ssize_t)sizeof ev) perror("board-scanner: write");
}

static void key(int fd, int code, int value) {
  emit(fd, EV_KEY, code, value);
  emit(fd, EV_SYN, SYN_REPORT, 0);
  sleep_ms(2);
}

// Key code of a character on a US layout, with *shift set for the shifted ones; 0: none.
static int key_code(char ch, int* shift) {
  static const struct {
    int first;
    const char* plain;
    const char* shifted;
  } rows[] = {{2, "1234567890-=", "!@#$%^&*()_+"},
              {16, "qwertyuiop[]", "QWERTYUIOP{}"},
              {30, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
              {43, "\\zxcvbnm,./", "|ZXCVBNM<>?"}};
  for (size_t r = 0; r < sizeof rows / sizeof rows[0]; r++) {
    const char* p = strchr(rows[r].plain, ch);
    if (p != NULL && ch != '\0') {
      *shift = 0;
      return rows[r].first + (int)(p - rows[r].plain);
    }
    p = strchr(rows[r].shifted, ch);
    if (p != NULL && ch != '\0') {
      *shift = 1;
      return rows[r].first + (int)(p - rows[r].shifted);
    }
  }
  if (ch == ' ') {
    *shift = 0;
    return KEY_SPACE;
  }
  return 0;
}

static int type_label(int fd, const char* label) {
  for (const char* c = label; *c != '\0'; c++) {
    int shift = 0;
    int code = key_code(*c, &shift);
    if (code == 0) {
      fprintf(stderr, "board-scanner: no key for '%c'\n", *c);
      return -1;
    }
    if (shift) key(fd, KEY_LEFTSHIFT, 1);
    key(fd, code, 1);
    key(fd, code, 0);
    if (shift) key(fd, KEY_LEFTSHIFT, 0);
  }
  key(fd, KEY_ENTER, 1);
  key(fd, KEY_ENTER, 0);
  return 0;
}

// Whether a process named program (its comm) holds the scanner open.
static int reader_present(const char* program) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) return 0;
  int found = 0;
  struct dirent* p;
  while (!found && (p = readdir(proc)) != NULL) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    char path[300];
    char comm[64] = {0};
    snprintf(path, sizeof path, "/proc/%s/comm", p->d_name);
    FILE* f = fopen(path, "re");
    if (f == NULL) continue;
    if (fgets(comm, sizeof comm, f) == NULL) comm[0] = '\0';
    fclose(f);
    comm[strcspn(comm, "\n")] = '\0';
    if (strcmp(comm, program) != 0) continue;
    snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
    DIR* fds = opendir(path);
    if (fds == NULL) continue;
    struct dirent* e;
    while (!found && (e = readdir(fds)) != NULL) {
      char link[600];
      char target[256];
      snprintf(link, sizeof link, "%s/%s", path, e->d_name);
      ssize_t n = readlink(link, target, sizeof target - 1);
      if (n > 0) {
        target[n] = '\0';
        found = strcmp(target, kScanner) == 0;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: board-scanner FIFO\n");
    return 2;
  }
  // The kernel gives a new device the lowest free event number: a placeholder for each
  // free number below 2, then the scanner. A device of the board's own that appears
  // meanwhile spoils the count: everything is taken down and made again.
  int scanner = -1;
  for (int attempt = 1; attempt <= 5 && scanner < 0; attempt++) {
    if (access("/sys/class/input/event2", F_OK) == 0) {
      fprintf(stderr, "board-scanner: event2 is taken by another device\n");
      return 1;
    }
    int held[2] = {-1, -1};
    for (int n = 0; n < 2; n++) {
      char path[64];
      snprintf(path, sizeof path, "/sys/class/input/event%d", n);
      if (access(path, F_OK) == 0) continue;
      held[n] = create_device("board placeholder");  // held open for the life of the process
      if (held[n] < 0) return 1;
      fprintf(stderr, "board-scanner: placeholder device event%d\n", event_number(held[n]));
    }
    int fd = create_device("board scanner");
    if (fd < 0) return 1;
    int number = event_number(fd);
    if (number == 2) {
      scanner = fd;
      break;
    }
    fprintf(stderr, "board-scanner: the scanner became event%d, not event2 (attempt %d)\n", number, attempt);
    close(fd);
    for (int n = 0; n < 2; n++) {
      if (held[n] >= 0) close(held[n]);
    }
    sleep_ms(1000);
  }
  if (scanner < 0) return 1;
  for (int i = 0; i < 100 && access(kScanner, F_OK) != 0; i++) sleep_ms(20);
  if (access(kScanner, F_OK) != 0) {
    fprintf(stderr, "board-scanner: %s did not appear\n", kScanner);
    return 1;
  }
  fprintf(stderr, "board-scanner: scanner is %s\n", kScanner);

  pid_t child = fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  setsid();
  signal(SIGPIPE, SIG_IGN);
  FILE* in = fopen(argv[1], "r+e");  // read and write: never end of file
  if (in == NULL) {
    perror("board-scanner: FIFO");
    return 1;
  }
  char line[600];
  while (fgets(line, sizeof line, in) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    char* label = strchr(line, ' ');
    if (label == NULL) continue;
    *label++ = '\0';
    int waited = 0;
    while (!reader_present(line) && waited < 300000) {
      sleep_ms(100);
      waited += 100;
    }
    if (!reader_present(line)) {
      fprintf(stderr, "board-scanner: %s never opened %s\n", line, kScanner);
      continue;
    }
    sleep_ms(300);  // the reader is in its read() by now
    if (type_label(scanner, label) == 0) fprintf(stderr, "board-scanner: typed a label for %s\n", line);
  }
  return 0;
}
