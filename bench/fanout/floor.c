/* The floor for a fan-out: N chat requests sent at once over libcurl alone, no engine. Each of T threads
 * drives M multi handles from one epoll set (the socket interface), sends its share of the N requests (the
 * same bytes as a veltrin sub-query: headers, system prompt with the clock text, user question) and
 * counts the answers; the time is from the first request to the last answer. With the provider's fixed
 * delay D the ideal is D, so `ratio` = total / D, the number fanout_bench prints less its split.
 *   cc -O2 -o fanout-floor bench/fanout/floor.c -lcurl -lpthread   (run.sh --floor builds and runs it)
 *   fanout-floor URL [N=1000] [M=16] [T=2] [RUNS=4] [D=200]
 * Run 1 opens every connection (cold); later runs reuse them (warm). */
#include <curl/curl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>

enum { MAX_THREADS = 16, MAX_MULTIS = 64 };

typedef struct {
    CURLM* handle;
    int epoll;
    uint32_t index;
    double deadline; /* ms on the monotonic clock, < 0 when no timer is set */
} Multi;

typedef struct {
    Multi multis[MAX_MULTIS];
    int epoll;
    int count; /* this thread's share of the requests */
    int done;
    double last_answer;
    CURL** easies;
    char** bodies;
} Worker;

static const char* g_url;
static int g_multis = 16;
static struct curl_slist* g_headers;

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static size_t discard(char* data, size_t size, size_t n, void* user) {
    (void)data;
    (void)user;
    return size * n;
}

static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_data) {
    (void)easy;
    (void)socket_data;
    Multi* m = user;
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(m->epoll, EPOLL_CTL_DEL, s, NULL);
        return 0;
    }
    struct epoll_event ev = {0};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0) | (what & CURL_POLL_OUT ? EPOLLOUT : 0);
    ev.data.u64 = ((uint64_t)m->index << 32) | (uint32_t)s;
    if (epoll_ctl(m->epoll, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(m->epoll, EPOLL_CTL_ADD, s, &ev);
    return 0;
}

static int on_timer(CURLM* multi, long ms, void* user) {
    (void)multi;
    Multi* m = user;
    m->deadline = ms < 0 ? -1.0 : now_ms() + (double)ms;
    return 0;
}

static void collect(Worker* w, Multi* m) {
    CURLMsg* msg;
    int left;
    while ((msg = curl_multi_info_read(m->handle, &left)) != NULL) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->data.result != CURLE_OK) fprintf(stderr, "transfer failed: %d\n", msg->data.result);
        ++w->done;
        w->last_answer = now_ms();
        curl_multi_remove_handle(m->handle, msg->easy_handle);
    }
}

static void* run(void* arg) {
    Worker* w = arg;
    int running = 0;
    for (int i = 0; i < w->count; ++i) curl_multi_add_handle(w->multis[i % g_multis].handle, w->easies[i]);
    struct epoll_event events[256];
    while (w->done < w->count) {
        double next = -1;
        for (int k = 0; k < g_multis; ++k) {
            const double d = w->multis[k].deadline;
            if (d >= 0 && (next < 0 || d < next)) next = d;
        }
        int wait = -1;
        if (next >= 0) {
            const double in = next - now_ms();
            wait = in <= 0 ? 0 : (int)in + 1;
        }
        const int n = epoll_wait(w->epoll, events, 256, wait);
        for (int i = 0; i < n; ++i) {
            Multi* m = &w->multis[events[i].data.u64 >> 32];
            const int flags = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                              (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                              (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
            curl_multi_socket_action(m->handle, (curl_socket_t)(uint32_t)events[i].data.u64, flags, &running);
            collect(w, m);
        }
        const double t = now_ms();
        for (int k = 0; k < g_multis; ++k) {
            Multi* m = &w->multis[k];
            if (m->deadline < 0 || m->deadline > t) continue;
            m->deadline = -1;
            curl_multi_socket_action(m->handle, CURL_SOCKET_TIMEOUT, 0, &running);
            collect(w, m);
        }
    }
    return NULL;
}

/* The same options a veltrin transfer sets that change what reaches the socket. */
static void prepare(CURL* easy, const char* body) {
    curl_easy_setopt(easy, CURLOPT_URL, g_url);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, g_headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [N] [M] [T] [RUNS] [DELAY_MS]\n", argv[0]);
        return 2;
    }
    char url[1024];
    snprintf(url, sizeof url, "%s/v1/chat/completions", argv[1]);
    g_url = url;
    const int n = argc > 2 ? atoi(argv[2]) : 1000;
    g_multis = argc > 3 ? atoi(argv[3]) : 16;
    const int threads = argc > 4 ? atoi(argv[4]) : 2;
    const int runs = argc > 5 ? atoi(argv[5]) : 4;
    const double delay = argc > 6 ? atof(argv[6]) : 200;
    if (n < 1 || g_multis < 1 || g_multis > MAX_MULTIS || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "N >= 1, 1 <= M <= %d, 1 <= T <= %d\n", MAX_MULTIS, MAX_THREADS);
        return 2;
    }

    curl_global_init(CURL_GLOBAL_ALL);
    g_headers = curl_slist_append(NULL, "Authorization: Bearer bench");
    g_headers = curl_slist_append(g_headers, "Content-Type: application/json");
    static Worker workers[MAX_THREADS];
    for (int t = 0; t < threads; ++t) {
        Worker* w = &workers[t];
        w->epoll = epoll_create1(EPOLL_CLOEXEC);
        w->count = n / threads + (t < n % threads);
        w->easies = calloc((size_t)w->count, sizeof *w->easies);
        w->bodies = calloc((size_t)w->count, sizeof *w->bodies);
        for (int k = 0; k < g_multis; ++k) {
            Multi* m = &w->multis[k];
            m->handle = curl_multi_init();
            m->epoll = w->epoll;
            m->index = (uint32_t)k;
            m->deadline = -1;
            curl_multi_setopt(m->handle, CURLMOPT_SOCKETFUNCTION, on_socket);
            curl_multi_setopt(m->handle, CURLMOPT_SOCKETDATA, m);
            curl_multi_setopt(m->handle, CURLMOPT_TIMERFUNCTION, on_timer);
            curl_multi_setopt(m->handle, CURLMOPT_TIMERDATA, m);
            curl_multi_setopt(m->handle, CURLMOPT_MAXCONNECTS, 1000L);
        }
        for (int i = 0; i < w->count; ++i) {
            w->easies[i] = curl_easy_init();
            w->bodies[i] = malloc(512);
        }
    }

    printf("%6s %4s %10s %10s %8s\n", "N", "run", "total_ms", "ideal_ms", "ratio");
    for (int run_number = 1; run_number <= runs; ++run_number) {
        /* The bodies are built before the clock starts: veltrin's include them, the floor's would not
         * change by it. */
        for (int t = 0; t < threads; ++t) {
            Worker* w = &workers[t];
            w->done = 0;
            for (int i = 0; i < w->count; ++i) {
                snprintf(w->bodies[i], 512,
                         "{\"model\":\"bench-model\",\"messages\":[{\"role\":\"system\",\"content\":"
                         "\"当前时间: 2026-12-15 15:23:16 Tuesday\"},{\"role\":\"user\",\"content\":"
                         "\"子问题 %d: 基准测试查询\"}],\"stream\":false}",
                         i * threads + t + 1);
                prepare(w->easies[i], w->bodies[i]);
            }
        }
        pthread_t ids[MAX_THREADS];
        const double started = now_ms();
        for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, run, &workers[t]);
        double last = started;
        for (int t = 0; t < threads; ++t) {
            pthread_join(ids[t], NULL);
            if (workers[t].last_answer > last) last = workers[t].last_answer;
        }
        printf("%6d %4d %10.1f %10.1f %8.3f\n", n, run_number, last - started, delay,
               (last - started) / delay);
        fflush(stdout);
    }
    return 0;
}
