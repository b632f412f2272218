/* Images read over HTTP by one process and one thread: libcurl's multi
 * interface moves the bytes, N transfers in flight on an epoll loop, and a
 * marvolan_reader for each image says which range it needs next. With
 * -floor, no reader: each image's first 16 KiB and nothing more, the least
 * a reader of headers can ask for, so that its rate is what the link and the
 * server carry for one request an image.
 *
 * Usage: curl-reads [-floor] [-n IN_FLIGHT] [-t SECONDS] LIST OUT
 *   LIST: one URL a line. OUT: one line for each, in LIST's order:
 *   "width height t0 t1 t2 t3 t4 t5 epsg" (doubles as %.17g, "-" for what the
 *   image does not give), "ok BYTES" with -floor, or "failed reasonRoom".
 * Prints one line: images, done, seconds, cpu (user and system, of the loop
 * alone). Every transfer has a deadline of its own and the run one of
 * SECONDS (default 600): what is not done by then is "failed deadline". */
#define _POSIX_C_SOURCE 200809L
#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>

#include "marvolan.h"

enum { floorBytes = 16384, reasonRoom = 96 };

typedef struct {
  int done; /* 0 not yet, 1 read, 2 failed */
  unsigned long width, height;
  int hasWidth, hasHeight, hasTransform, epsg;
  double t[6];
  long bytes;
  char reason[reasonRoom];
} result;

typedef struct {
  CURL* easy;
  marvolan_reader* reader;
  size_t image;
  marvolan_uint64 offset; /* the range asked for */
  size_t size;
  marvolan_uint64 at; /* where the answer's next body byte lies in the image */
  long bytes;
  int status;
} slot;

static char** urls;
static size_t count;
static result* results;
static int floorOnly;
static long timerMs = -1;
static double timerDue;
static int epfd;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

static void fail(size_t image, const char* reason) {
  results[image].done = 2;
  snprintf(results[image].reason, reasonRoom, "%s", reason);
}

/* The status line and Content-Range say where the body's bytes lie: a 206
 * from the range's first byte, a 200 (a server that ignores ranges) from the
 * image's first. Either may tell the image's whole length. */
static size_t onHeader(char* line, size_t size, size_t n, void* user) {
  slot* s = user;
  size_t length = size * n;
  unsigned long long first, last, total;
  int status;
  char text[256];
  if (length >= sizeof text) return length;
  memcpy(text, line, length);
  text[length] = 0;
  if (sscanf(text, "HTTP/%*s %d", &status) == 1) {
    s->status = status; /* an interim answer's line is followed by the final one's */
    s->at = 0;
  } else if (strncasecmp(text, "content-range:", 14) == 0) {
    if (sscanf(text + 14, " bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
      s->at = first;
      if (s->reader) marvolan_reader_length(s->reader, total);
    } else if (sscanf(text + 14, " bytes */%llu", &total) == 1 && s->reader) {
      marvolan_reader_length(s->reader, total);
    }
  } else if (strncasecmp(text, "content-length:", 15) == 0 && s->status == 200) {
    if (sscanf(text + 15, " %llu", &total) == 1 && s->reader) marvolan_reader_length(s->reader, total);
  }
  return length;
}

/* Gives the reader what of the body lies in the range it asked for; past the
 * range's end the transfer stops (a 200's whole image is not needed). */
static size_t onBody(char* bytes, size_t size, size_t n, void* user) {
  slot* s = user;
  size_t length = size * n;
  marvolan_uint64 from = s->at, to = s->at + length;
  marvolan_uint64 end = s->offset + s->size;
  s->at = to;
  s->bytes += (long)length;
  if (s->status != 200 && s->status != 206) return length; /* an error's body: nothing to give */
  if (floorOnly) return length;
  if (to > s->offset && from < end) {
    marvolan_uint64 a = from > s->offset ? from : s->offset;
    marvolan_uint64 b = to < end ? to : end;
    if (marvolan_reader_give(s->reader, a, bytes + (a - from), (size_t)(b - a)) != MARVOLAN_OK) return 0;
  }
  return to >= end && s->status == 200 ? 0 : length;
}

static void ask(CURLM* multi, slot* s) {
  char range[64];
  snprintf(range, sizeof range, "%llu-%llu", (unsigned long long)s->offset,
           (unsigned long long)(s->offset + s->size - 1));
  s->status = 0;
  s->at = 0;
  curl_easy_setopt(s->easy, CURLOPT_URL, urls[s->image]);
  curl_easy_setopt(s->easy, CURLOPT_RANGE, range);
  curl_multi_add_handle(multi, s->easy);
}

static void finishRecord(slot* s) {
  marvolan_record* record = NULL;
  result* r = &results[s->image];
  int code = 0, kind;
  marvolan_reader_record(s->reader, &record);
  if (marvolan_read_error(record) != MARVOLAN_READ_OK) {
    fail(s->image, marvolan_read_error_text(marvolan_read_error(record)));
  } else {
    r->done = 1;
    r->hasWidth = marvolan_size(record, MARVOLAN_WIDTH, &r->width);
    r->hasHeight = marvolan_size(record, MARVOLAN_HEIGHT, &r->height);
    r->hasTransform = marvolan_transform(record, r->t) != MARVOLAN_TRANSFORM_NONE;
    /* The CRS the transform's coordinates are in, as the Python package
     * chooses it: the projected one for a projected model, the geographic one
     * for a geographic model, else whichever the file names. */
    switch (marvolan_model_type(record)) {
    case MARVOLAN_MODEL_PROJECTED: kind = marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code); break;
    case MARVOLAN_MODEL_GEOGRAPHIC: kind = marvolan_crs(record, MARVOLAN_CRS_GEOGRAPHIC, &code); break;
    default:
      kind = marvolan_crs(record, MARVOLAN_CRS_PROJECTED, &code);
      if (kind == MARVOLAN_CRS_NONE) kind = marvolan_crs(record, MARVOLAN_CRS_GEOGRAPHIC, &code);
    }
    r->epsg = kind == MARVOLAN_CRS_EPSG ? code : 0;
  }
  marvolan_free_record(record);
}

/* Takes the slot's next image, if any is left; 0 when none is. */
static int begin(CURLM* multi, slot* s, size_t* next) {
  if (*next >= count) return 0;
  s->image = (*next)++;
  s->bytes = 0;
  if (floorOnly) {
    s->offset = 0;
    s->size = floorBytes;
  } else {
    const char* url = urls[s->image];
    const char* name = strrchr(url, '/');
    char base[512];
    snprintf(base, sizeof base, "%s", name ? name + 1 : url);
    base[strcspn(base, "?#")] = 0; /* the extension picks the reader */
    if (marvolan_reader_new(base, MARVOLAN_FLAG_GEOREFERENCING | MARVOLAN_FLAG_BIGTIFF, &s->reader) != MARVOLAN_OK ||
        marvolan_reader_next(s->reader, &s->offset, &s->size) != MARVOLAN_OK || s->size == 0) {
      fail(s->image, "reader");
      marvolan_reader_free(s->reader);
      s->reader = NULL;
      return begin(multi, s, next);
    }
  }
  ask(multi, s);
  return 1;
}

/* A transfer ended: the reader told how it went, and asked for its next
 * range, or the image is done and the slot takes the next one. */
static int ended(CURLM* multi, slot* s, CURLcode code, size_t* next) {
  char reason[reasonRoom];
  curl_multi_remove_handle(multi, s->easy);
  if (floorOnly) {
    if (code != CURLE_OK || (s->status != 200 && s->status != 206)) {
      snprintf(reason, sizeof reason, "%s", code != CURLE_OK ? curl_easy_strerror(code) : "HTTP status");
      fail(s->image, reason);
    } else {
      results[s->image].done = 1;
      results[s->image].bytes = s->bytes;
    }
    return begin(multi, s, next);
  }
  /* A 200 stopped on purpose past the range is a whole answer. */
  if (code == CURLE_WRITE_ERROR && s->status == 200 && s->at >= s->offset + s->size) code = CURLE_OK;
  if (code != CURLE_OK) {
    marvolan_reader_fail(s->reader, MARVOLAN_READ_SYSTEM, curl_easy_strerror(code));
  } else if (s->status == 404 || s->status == 410) {
    marvolan_reader_fail(s->reader, MARVOLAN_READ_MISSING, "HTTP 404");
  } else if (s->status == 401 || s->status == 403) {
    marvolan_reader_fail(s->reader, MARVOLAN_READ_NO_PERMISSION, "HTTP 403");
  } else if (s->status != 200 && s->status != 206 && s->status != 416) {
    snprintf(reason, sizeof reason, "HTTP %d", s->status);
    marvolan_reader_fail(s->reader, MARVOLAN_READ_SYSTEM, reason);
  }
  if (marvolan_reader_next(s->reader, &s->offset, &s->size) != MARVOLAN_OK) {
    fail(s->image, "reader out of step");
  } else if (s->size > 0) {
    ask(multi, s);
    return 1;
  } else {
    finishRecord(s);
  }
  marvolan_reader_free(s->reader);
  s->reader = NULL;
  return begin(multi, s, next);
}

static int onSocket(CURL* easy, curl_socket_t fd, int what, void* user, void* known) {
  struct epoll_event ev;
  (void)easy;
  memset(&ev, 0, sizeof ev);
  ev.data.fd = fd;
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, NULL);
    curl_multi_assign(user, fd, NULL);
    return 0;
  }
  ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0) | (what & CURL_POLL_OUT ? EPOLLOUT : 0);
  if (epoll_ctl(epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
    epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
  if (!known) curl_multi_assign(user, fd, (void*)1);
  return 0;
}

static int onTimer(CURLM* multi, long ms, void* user) {
  (void)multi;
  (void)user;
  timerMs = ms;
  timerDue = ms < 0 ? 0 : now() + ms / 1000.0;
  return 0;
}

static int load(const char* path) {
  FILE* f = fopen(path, "r");
  char line[4096];
  size_t room = 1024;
  if (!f) return 0;
  urls = malloc(room * sizeof *urls);
  while (urls && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) continue;
    if (count == room) urls = realloc(urls, (room *= 2) * sizeof *urls);
    if (urls) urls[count++] = strdup(line);
  }
  fclose(f);
  return urls != NULL;
}

static void writeResults(FILE* out) {
  size_t i;
  int k;
  for (i = 0; i < count; ++i) {
    result* r = &results[i];
    if (r->done != 1) {
      fprintf(out, "failed %s\n", r->done == 2 ? r->reason : "deadline");
    } else if (floorOnly) {
      fprintf(out, "ok %ld\n", r->bytes);
    } else {
      if (r->hasWidth) fprintf(out, "%lu ", r->width); else fputs("- ", out);
      if (r->hasHeight) fprintf(out, "%lu", r->height); else fputs("-", out);
      for (k = 0; k < 6; ++k) {
        if (r->hasTransform) fprintf(out, " %.17g", r->t[k]); else fputs(" -", out);
      }
      if (r->epsg) fprintf(out, " %d\n", r->epsg); else fputs(" -\n", out);
    }
  }
}

int main(int argc, char** argv) {
  long inFlight = 8;
  double limit = 600, started, cpuStarted, deadline;
  int i, active = 0, running = 0;
  size_t next = 0, done = 0, k;
  slot* slots;
  CURLM* multi;
  FILE* out;
  struct epoll_event events[256];

  for (i = 1; i < argc && argv[i][0] == '-'; ++i) {
    if (strcmp(argv[i], "-floor") == 0) floorOnly = 1;
    else if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) inFlight = atol(argv[++i]);
    else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) limit = atof(argv[++i]);
    else break;
  }
  if (argc - i != 2 || inFlight < 1 || !load(argv[i])) {
    fprintf(stderr, "usage: curl-reads [-floor] [-n IN_FLIGHT] [-t SECONDS] LIST OUT\n");
    return 2;
  }
  results = calloc(count ? count : 1, sizeof *results);
  slots = calloc((size_t)inFlight, sizeof *slots);
  if (!results || !slots || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  epfd = epoll_create1(0);
  multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, multi);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onTimer);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, inFlight);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, inFlight);
  for (i = 0; i < inFlight; ++i) {
    CURL* e = slots[i].easy = curl_easy_init();
    if (!e) return 1;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slots[i]);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &slots[i]);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &slots[i]);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  }

  started = now();
  cpuStarted = cpu();
  deadline = started + limit;
  for (i = 0; i < inFlight; ++i) active += begin(multi, &slots[i], &next);
  while (active > 0 && now() < deadline) {
    int n, ms = timerMs < 0 ? 100 : (int)((timerDue - now()) * 1000 + 0.999);
    CURLMsg* msg;
    int left;
    if (ms > 100) ms = 100;
    if (ms < 0) ms = 0;
    n = epoll_wait(epfd, events, 256, ms);
    for (i = 0; i < n; ++i) {
      int flags = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                  (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                  (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(multi, events[i].data.fd, flags, &running);
    }
    /* The timer runs out even while sockets keep the loop busy: new
     * transfers start from it. */
    if (timerMs >= 0 && now() >= timerDue) {
      timerMs = -1;
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    while ((msg = curl_multi_info_read(multi, &left)) != NULL) {
      char* s;
      if (msg->msg != CURLMSG_DONE) continue;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &s);
      active -= 1 - ended(multi, (slot*)s, msg->data.result, &next);
    }
  }
  cpuStarted = cpu() - cpuStarted;
  started = now() - started;
  for (k = 0; k < count; ++k) done += results[k].done == 1;
  out = fopen(argv[argc - 1], "w");
  if (!out) return 1;
  writeResults(out);
  if (fclose(out) != 0) return 1;
  printf("images %lu done %lu seconds %.6f cpu %.6f\n", (unsigned long)count, (unsigned long)done, started, cpuStarted);
  for (i = 0; i < inFlight; ++i) {
    curl_multi_remove_handle(multi, slots[i].easy);
    curl_easy_cleanup(slots[i].easy);
    marvolan_reader_free(slots[i].reader);
  }
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  return 0;
}
