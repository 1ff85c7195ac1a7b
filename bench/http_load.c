/* Load generators for bench/fs_get_vs_nginx.py, built by it with cc -O2.

   http_load get HOST PORT PATH CONNECTIONS SECONDS [RATE] [HEADER]
       Keep-alive GETs on CONNECTIONS connections, each on its own thread,
       with a 4 MiB receive buffer (the client is never what limits a large
       body). RATE > 0 paces the requests to RATE per second in all.
       Prints "requests bytes seconds".
   http_load put HOST PORT PATH SIZE CONNECTIONS SECONDS HEADER
       Keep-alive PUTs of SIZE bytes, connection i writing PATH-i.
       Prints "requests bytes seconds".
   http_load fsync DIR SIZE THREADS SECONDS
       The plain way to store a file safely: write SIZE bytes to a temporary
       file, fsync it and rename it over the target, in a loop, thread i on
       DIR/file-i. Prints "requests bytes seconds". */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char *host, *path, *header, *dir;
static int port, connections;
static double seconds, rate;
static size_t size;

struct result {
    long requests;
    long long bytes;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int connect_to(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1, big = 4 * 1024 * 1024;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    inet_pton(AF_INET, host, &addr.sin_addr);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

static void send_all(int fd, const char *data, size_t n) {
    while (n > 0) {
        ssize_t sent = send(fd, data, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            perror("send");
            exit(1);
        }
        data += sent;
        n -= (size_t)sent;
    }
}

/* Reads one answer; returns its body length. Exits on an error status. */
static long long read_answer(int fd, char *buf, size_t cap) {
    size_t have = 0;
    char *end = NULL;
    while (!end) {
        ssize_t got = recv(fd, buf + have, cap - have - 1, 0);
        if (got <= 0) {
            fprintf(stderr, "connection closed\n");
            exit(1);
        }
        have += (size_t)got;
        buf[have] = 0;
        end = strstr(buf, "\r\n\r\n");
    }
    int status = atoi(buf + 9);
    if (status >= 400) {
        fprintf(stderr, "status %d\n", status);
        exit(1);
    }
    long long length = 0;
    char *cl = strcasestr(buf, "\r\ncontent-length:");
    if (cl && cl < end) length = atoll(cl + 17);
    if (status == 304) length = 0;
    long long left = length - (long long)(have - (size_t)(end + 4 - buf));
    while (left > 0) {
        ssize_t got = recv(fd, buf, cap, 0);
        if (got <= 0) {
            fprintf(stderr, "body cut short\n");
            exit(1);
        }
        left -= got;
    }
    return length;
}

static void *get_loop(void *arg) {
    struct result *r = arg;
    r->requests = 0;
    size_t cap = 4 * 1024 * 1024;
    char *buf = malloc(cap);
    char request[1024];
    int n = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s\r\n%s%s\r\n", path,
                     host, header ? header : "", header ? "\r\n" : "");
    int fd = connect_to();
    double start = now(), interval = rate > 0 ? connections / rate : 0, next = start;
    while (now() - start < seconds) {
        if (interval > 0) {
            double wait = next - now();
            if (wait > 0) usleep((useconds_t)(wait * 1e6));
            next += interval;
        }
        send_all(fd, request, (size_t)n);
        r->bytes += read_answer(fd, buf, cap);
        r->requests++;
    }
    close(fd);
    free(buf);
    return NULL;
}

static void *put_loop(void *arg) {
    struct result *r = arg;
    char buf[65536];
    char *body = malloc(size);
    memset(body, 'p', size);
    char request[1024];
    int n = snprintf(request, sizeof request,
                     "PUT %s-%ld HTTP/1.1\r\nHost: %s\r\n%s\r\nContent-Length: %zu\r\n\r\n", path,
                     r->requests, host, header, size);
    r->requests = 0;
    int fd = connect_to();
    double start = now();
    while (now() - start < seconds) {
        send_all(fd, request, (size_t)n);
        send_all(fd, body, size);
        read_answer(fd, buf, sizeof buf);
        r->requests++;
        r->bytes += (long long)size;
    }
    close(fd);
    free(body);
    return NULL;
}

static void *fsync_loop(void *arg) {
    struct result *r = arg;
    long index = r->requests;
    r->requests = 0;
    char *body = malloc(size);
    memset(body, 'p', size);
    char target[4096], temp[4096];
    snprintf(target, sizeof target, "%s/file-%ld", dir, index);
    snprintf(temp, sizeof temp, "%s/.file-%ld.tmp", dir, index);
    double start = now();
    while (now() - start < seconds) {
        int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || write(fd, body, size) != (ssize_t)size || fsync(fd) != 0 || close(fd) != 0 ||
            rename(temp, target) != 0) {
            perror("write");
            exit(1);
        }
        r->requests++;
        r->bytes += (long long)size;
    }
    free(body);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    void *(*loop)(void *) = NULL;
    if (!strcmp(argv[1], "get") && argc >= 7) {
        host = argv[2], port = atoi(argv[3]), path = argv[4], connections = atoi(argv[5]);
        seconds = atof(argv[6]);
        rate = argc > 7 ? atof(argv[7]) : 0;
        header = argc > 8 ? argv[8] : NULL;
        loop = get_loop;
    } else if (!strcmp(argv[1], "put") && argc >= 9) {
        host = argv[2], port = atoi(argv[3]), path = argv[4], size = strtoull(argv[5], 0, 10);
        connections = atoi(argv[6]), seconds = atof(argv[7]), header = argv[8];
        loop = put_loop;
    } else if (!strcmp(argv[1], "fsync") && argc >= 6) {
        dir = argv[2], size = strtoull(argv[3], 0, 10), connections = atoi(argv[4]);
        seconds = atof(argv[5]);
        loop = fsync_loop;
    } else {
        return 2;
    }
    pthread_t *threads = calloc((size_t)connections, sizeof *threads);
    struct result *results = calloc((size_t)connections, sizeof *results);
    double start = now();
    for (int i = 0; i < connections; i++) {
        results[i].requests = i; /* the loop's index, reset by the loop */
        pthread_create(&threads[i], NULL, loop, &results[i]);
    }
    long requests = 0;
    long long bytes = 0;
    for (int i = 0; i < connections; i++) {
        pthread_join(threads[i], NULL);
        requests += results[i].requests;
        bytes += results[i].bytes;
    }
    printf("%ld %lld %.6f\n", requests, bytes, now() - start);
    return 0;
}
