-- The chat request veltrin sends for that search, posted through nginx (baseline arm).
wrk.method = "POST"
wrk.path = "/v1/chat/completions"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench"
wrk.body = '{"model":"bench-model","messages":[{"role":"system","content":"你是搜索助手"},' ..
           '{"role":"user","content":"北京今天天气怎么样"}],"stream":false}'
