/* The floor for N calls in flight: N chat requests sent at once through libcurl alone, from one thread,
 * multi handles driven by curl_multi_socket_action on one epoll set, at most 1000 idle connections kept (as
 * the server's pool keeps). Prints, per run, the time from the first request to the last answer and the
 * process's CPU time per request. Run 1 fills the pool; later runs start with the idle connections it
 * kept, as a server does after an earlier burst.
 *
 * PER_HANDLE = 0: every transfer in one multi handle, libcurl's own way (CURLMOPT_MAXCONNECTS 1000).
 * PER_HANDLE = K: at most K transfers per multi handle, the first 1000 in handles that keep their
 * connections, the others with a connection of their own (CURLOPT_FRESH_CONNECT, CURLOPT_FORBID_REUSE), as
 * the server's pool does (src/engine/curl_multis.h).
 *   cc -O2 -o inflight-floor bench/inflight/floor.c -lcurl   (run.sh --floor builds and runs it)
 *   inflight-floor URL [N=5000] [PER_HANDLE=100] [RUNS=2] */
#include <curl/curl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <time.h>

enum { KEPT = 1000, MAX_HANDLES = 4096 };

typedef struct {
    CURLM* multi;
    uint32_t index;
    double deadline; /* ms on the monotonic clock, < 0 when no timer is set */
} Handle;

static int g_epoll;
static Handle g_handles[MAX_HANDLES];
static int g_count;

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static double cpu_us(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

static size_t discard(char* data, size_t size, size_t n, void* user) {
    (void)data;
    (void)user;
    return size * n;
}

static int on_socket(CURL* easy, curl_socket_t s, int what, void* user, void* socket_data) {
    (void)easy;
    (void)socket_data;
    const Handle* h = user;
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(g_epoll, EPOLL_CTL_DEL, s, NULL);
        return 0;
    }
    struct epoll_event ev = {0};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0) | (what & CURL_POLL_OUT ? EPOLLOUT : 0);
    ev.data.u64 = ((uint64_t)h->index << 32) | (uint32_t)s;
    if (epoll_ctl(g_epoll, EPOLL_CTL_MOD, s, &ev) != 0) epoll_ctl(g_epoll, EPOLL_CTL_ADD, s, &ev);
    return 0;
}

static int on_timer(CURLM* multi, long ms, void* user) {
    (void)multi;
    Handle* h = user;
    h->deadline = ms < 0 ? -1.0 : now_ms() + (double)ms;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s URL [N] [PER_HANDLE] [RUNS]\n", argv[0]);
        return 2;
    }
    char url[1024];
    snprintf(url, sizeof url, "%s/v1/chat/completions", argv[1]);
    const int n = argc > 2 ? atoi(argv[2]) : 5000;
    const int per_handle = argc > 3 ? atoi(argv[3]) : 100;
    const int runs = argc > 4 ? atoi(argv[4]) : 2;
    if (n < 1 || runs < 1 || per_handle < 0 || (per_handle > 0 && n / per_handle + 1 > MAX_HANDLES)) {
        fprintf(stderr, "N >= 1, RUNS >= 1, 0 <= PER_HANDLE, at most %d handles\n", MAX_HANDLES);
        return 2;
    }
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    curl_global_init(CURL_GLOBAL_ALL);
    struct curl_slist* headers = curl_slist_append(NULL, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    g_epoll = epoll_create1(EPOLL_CLOEXEC);
    g_count = per_handle == 0 ? 1 : (n + per_handle - 1) / per_handle;
    for (int k = 0; k < g_count; ++k) {
        Handle* h = &g_handles[k];
        h->multi = curl_multi_init();
        h->index = (uint32_t)k;
        h->deadline = -1;
        curl_multi_setopt(h->multi, CURLMOPT_SOCKETFUNCTION, on_socket);
        curl_multi_setopt(h->multi, CURLMOPT_SOCKETDATA, h);
        curl_multi_setopt(h->multi, CURLMOPT_TIMERFUNCTION, on_timer);
        curl_multi_setopt(h->multi, CURLMOPT_TIMERDATA, h);
        curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, per_handle == 0 ? (long)KEPT : (long)per_handle);
    }
    CURL** easies = calloc((size_t)n, sizeof *easies);
    char** bodies = calloc((size_t)n, sizeof *bodies);
    for (int i = 0; i < n; ++i) {
        easies[i] = curl_easy_init();
        bodies[i] = malloc(1024);
    }

    for (int run = 1; run <= runs; ++run) {
        for (int i = 0; i < n; ++i) {
            /* About the size of a direct search's body with a short system prompt. */
            snprintf(bodies[i], 1024,
                     "{\"model\":\"bench-model\",\"messages\":[{\"role\":\"system\",\"content\":"
                     "\"你是一个搜索助手。当前时间: 2026-12-15 15:23:16 Tuesday。请用中文回答，给出来源。"
                     "You are a search assistant; answer with sources, concisely, in the user's "
                     "language.\"},{\"role\":\"user\",\"content\":\"基准查询 %d\"}],\"stream\":false}",
                     i);
            CURL* easy = easies[i];
            const long one_shot = per_handle > 0 && i >= KEPT;
            curl_easy_setopt(easy, CURLOPT_URL, url);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodies[i]);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 60000L);
            curl_easy_setopt(easy, CURLOPT_PROXY, "");
            curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, one_shot);
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, one_shot);
        }
        int running = 0;
        int done = 0;
        int failed = 0;
        const double cpu_started = cpu_us();
        const double started = now_ms();
        double last = started;
        for (int i = 0; i < n; ++i)
            curl_multi_add_handle(g_handles[per_handle == 0 ? 0 : i / per_handle].multi, easies[i]);
        struct epoll_event events[256];
        while (done < n && now_ms() - started < 60000) {
            double next = -1;
            for (int k = 0; k < g_count; ++k) {
                const double d = g_handles[k].deadline;
                if (d >= 0 && (next < 0 || d < next)) next = d;
            }
            int wait = 1000;
            if (next >= 0) {
                const double in = next - now_ms();
                wait = in <= 0 ? 0 : (int)in + 1;
            }
            const int ready = epoll_wait(g_epoll, events, 256, wait);
            for (int i = 0; i < ready; ++i) {
                const int flags = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                                  (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                                  (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
                curl_multi_socket_action(g_handles[events[i].data.u64 >> 32].multi,
                                         (curl_socket_t)(uint32_t)events[i].data.u64, flags, &running);
            }
            const double t = now_ms();
            for (int k = 0; k < g_count; ++k) {
                Handle* h = &g_handles[k];
                if (h->deadline >= 0 && h->deadline <= t) {
                    h->deadline = -1;
                    curl_multi_socket_action(h->multi, CURL_SOCKET_TIMEOUT, 0, &running);
                }
                CURLMsg* msg;
                int left;
                while ((msg = curl_multi_info_read(h->multi, &left)) != NULL) {
                    if (msg->msg != CURLMSG_DONE) continue;
                    if (msg->data.result != CURLE_OK) ++failed;
                    ++done;
                    last = now_ms();
                    curl_multi_remove_handle(h->multi, msg->easy_handle);
                }
            }
        }
        printf("n=%d per_handle=%d run=%d wall_ms=%.0f cpu_us/req=%.0f failed=%d\n", n, per_handle, run,
               last - started, (cpu_us() - cpu_started) / n, failed + (n - done));
        fflush(stdout);
    }
    return 0;
}
