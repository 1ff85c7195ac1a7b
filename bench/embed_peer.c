/* The peer of the embedding benchmark: the least a C program does to embed
 * the same token ids with the same ONNX Runtime library and the same session
 * settings (2 threads per operation, 1 between operations, full graph
 * optimisation, idle spinning off unless --spinning): one run per window,
 * attended token vectors summed, the sum normalised.
 *
 *   embed_peer LIBRARY MODEL_FILE IDS_FILE RUNS [--spinning] [--gap-ms G]
 *
 * IDS_FILE holds one window per line (token ids separated by spaces). One
 * untimed embed, then each of RUNS embeds every window of the file; with
 * --gap-ms the program sleeps G milliseconds before each embed. Prints one
 * line:
 *   embeds=R seconds=S cpu_seconds=C base_kib=B loaded_kib=L rss_kib=X
 *   hwm_kib=Y first=V
 * seconds: wall time of the embeds (sleeps excluded); cpu_seconds: user+system
 * time of the process over the embeds (sleeps included, so idle spinning
 * counts); base_kib: resident size before the library is loaded; loaded_kib:
 * with the model loaded, before any embed; rss_kib: after the embeds;
 * hwm_kib: its peak; first: the first value of the last embedding.
 *
 * Build: cc -O2 -o embed_peer embed_peer.c -ldl -lm
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

typedef void Status;
typedef struct {
    const void* (*GetApi)(uint32_t);
    const char* (*GetVersionString)(void);
} ApiBase;
typedef void (*Fn)(void);

static const Fn* api;
#define SLOT(type, n) ((type)api[n])

typedef const char* (*GetErrorMessage)(const Status*);
typedef Status* (*CreateEnv)(int, const char*, void**);
typedef Status* (*CreateSession)(const void*, const char*, const void*, void**);
typedef Status* (*Run)(void*, const void*, const char* const*, const void* const*, size_t,
                       const char* const*, size_t, void**);
typedef Status* (*CreateSessionOptions)(void**);
typedef Status* (*SetInt)(void*, int);
typedef Status* (*CreateTensor)(const void*, void*, size_t, const int64_t*, size_t, int, void**);
typedef Status* (*GetData)(void*, void**);
typedef Status* (*CreateCpuMemoryInfo)(int, int, void**);
typedef void (*Release)(void*);
typedef Status* (*AddConfig)(void*, const char*, const char*);

static void check(Status* status) {
    if (status) {
        fprintf(stderr, "embed_peer: %s\n", SLOT(GetErrorMessage, 2)(status));
        exit(1);
    }
}

static long status_kib(const char* key) {
    FILE* f = fopen("/proc/self/status", "r");
    char line[256];
    long value = -1;
    size_t len = strlen(key);
    while (f && fgets(line, sizeof line, f)) {
        if (strncmp(line, key, len) == 0) value = atol(line + len + 1);
    }
    if (f) fclose(f);
    return value;
}

static double now(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: embed_peer LIBRARY MODEL_FILE IDS_FILE RUNS [--spinning] [--gap-ms G]\n");
        return 2;
    }
    int spinning = 0;
    long gap_ms = 0;
    for (int i = 5; i < argc; ++i) {
        if (strcmp(argv[i], "--spinning") == 0) spinning = 1;
        if (strcmp(argv[i], "--gap-ms") == 0 && i + 1 < argc) gap_ms = atol(argv[++i]);
    }
    long runs = atol(argv[4]);

    /* Windows: one line each. */
    int64_t* ids[64];
    size_t lens[64];
    size_t windows = 0;
    FILE* f = fopen(argv[3], "r");
    if (!f) return perror(argv[3]), 1;
    char* line = NULL;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0 && windows < 64) {
        size_t n = 0, room = 16;
        int64_t* w = malloc(room * sizeof *w);
        for (char* p = strtok(line, " \n"); p; p = strtok(NULL, " \n")) {
            if (n == room) w = realloc(w, (room *= 2) * sizeof *w);
            w[n++] = atoll(p);
        }
        if (n) ids[windows] = w, lens[windows++] = n;
    }
    fclose(f);
    free(line);

    const long base_kib = status_kib("VmRSS");
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fprintf(stderr, "embed_peer: %s\n", dlerror()), 1;
    const ApiBase* (*get_base)(void) = (const ApiBase* (*)(void))dlsym(lib, "OrtGetApiBase");
    api = (const Fn*)get_base()->GetApi(30);

    void *env, *options, *session, *memory;
    check(SLOT(CreateEnv, 3)(2, "peer", &env));
    check(SLOT(CreateSessionOptions, 10)(&options));
    check(SLOT(SetInt, 24)(options, 2));
    check(SLOT(SetInt, 25)(options, 1));
    check(SLOT(SetInt, 23)(options, 99));
    check(SLOT(AddConfig, 130)(options, "session.intra_op.allow_spinning", spinning ? "1" : "0"));
    check(SLOT(CreateSession, 7)(env, argv[2], options, &session));
    check(SLOT(CreateCpuMemoryInfo, 69)(1, 0, &memory));
    const long loaded_kib = status_kib("VmRSS");

    const char* names[3] = {"input_ids", "attention_mask", "token_type_ids"};
    const char* output_name = "last_hidden_state";
    float sum[384];
    double wall = 0;
    struct timespec gap = {gap_ms / 1000, (gap_ms % 1000) * 1000000L};
    double cpu_start = now(CLOCK_PROCESS_CPUTIME_ID);
    for (long r = -1; r < runs; ++r) {
        if (r == 0) wall = 0, cpu_start = now(CLOCK_PROCESS_CPUTIME_ID);
        if (gap_ms && r >= 0) nanosleep(&gap, NULL);
        const double start = now(CLOCK_MONOTONIC);
        memset(sum, 0, sizeof sum);
        for (size_t w = 0; w < windows; ++w) {
            size_t n = lens[w];
            int64_t* mask = malloc(n * sizeof *mask);
            int64_t* types = calloc(n, sizeof *types);
            for (size_t i = 0; i < n; ++i) mask[i] = 1;
            int64_t shape[2] = {1, (int64_t)n};
            void* inputs[3];
            check(SLOT(CreateTensor, 49)(memory, ids[w], n * 8, shape, 2, 7, &inputs[0]));
            check(SLOT(CreateTensor, 49)(memory, mask, n * 8, shape, 2, 7, &inputs[1]));
            check(SLOT(CreateTensor, 49)(memory, types, n * 8, shape, 2, 7, &inputs[2]));
            void* output = NULL;
            check(SLOT(Run, 9)(session, NULL, names, (const void* const*)inputs, 3, &output_name, 1,
                               &output));
            float* data;
            check(SLOT(GetData, 51)(output, (void**)&data));
            for (size_t i = 0; i < n; ++i) {
                if (!mask[i]) continue;
                for (int k = 0; k < 384; ++k) sum[k] += data[i * 384 + k];
            }
            SLOT(Release, 96)(output);
            for (int i = 0; i < 3; ++i) SLOT(Release, 96)(inputs[i]);
            free(mask);
            free(types);
        }
        float squares = 0;
        for (int k = 0; k < 384; ++k) squares += sum[k] * sum[k];
        float norm = sqrtf(squares);
        for (int k = 0; k < 384; ++k) sum[k] /= norm;
        wall += now(CLOCK_MONOTONIC) - start;
    }
    const double cpu = now(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
    printf("embeds=%ld seconds=%.6f cpu_seconds=%.6f base_kib=%ld loaded_kib=%ld rss_kib=%ld "
           "hwm_kib=%ld first=%.7g\n",
           runs, wall, cpu, base_kib, loaded_kib, status_kib("VmRSS"), status_kib("VmHWM"), sum[0]);
    return 0;
}
