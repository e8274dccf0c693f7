-- POST /api/search with the API key (veltrin arm).
wrk.method = "POST"
wrk.path = "/api/search"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer bench-key"
wrk.body = '{"query":"北京今天天气怎么样"}'
