/* The floor for stdio round trips: one thread that reads a request line and writes a fixed answer of
 * about the size of veltrin's tools/list answer, echoing the request's numeric id. No JSON reading, no
 * runtime: what a round trip costs in pipes and wake-ups alone.
 *   cc -O2 -o stdio-floor bench/stdio/floor.c   (compare.sh builds and runs it) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    static const char* const BODY =
        "\"result\":{\"tools\":[{\"name\":\"veltrin\",\"description\":\"Search the web with an AI model "
        "and return a cited answer for the query.\",\"inputSchema\":{\"type\":\"object\",\"properties\":"
        "{\"query\":{\"type\":\"string\",\"description\":\"The search query\"}},\"required\":[\"query\"]}}],"
        "\"protocolVersion\":\"2024-11-05\"}}\n";
    char line[65536];
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    while (fgets(line, sizeof line, stdin) != NULL) {
        const char* id = strstr(line, "\"id\":");
        if (id == NULL) continue;
        printf("{\"jsonrpc\":\"2.0\",\"id\":%ld,%s", strtol(id + 5, NULL, 10), BODY);
        fflush(stdout);
    }
    return 0;
}
