-- The chat request veltrin sends for that search (the same bytes, its date and time fixed), posted through
-- nginx (baseline arm), so that the fake provider does the same work in both arms.
wrk.method = "POST"
wrk.path = "/v1/chat/completions"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench"
wrk.headers["Accept"] = "*/*"
wrk.body = [[{"model":"bench-model","messages":[{"role":"system","content":"你是一个专业的搜索助手,擅长联网搜索并提供准确、详细的答案。\n\n当前时间: 2026-12-15 13:31:35 Tuesday\n\n搜索策略:\n1. 优先使用最新、权威的信息源\n2. 对于时间敏感的查询,明确标注信息的时间\n3. 提供多个来源的信息进行交叉验证\n4. 对于技术问题,优先参考官方文档和最新版本\n\n输出要求:\n- 尽可能全面详细没有遗漏的回答用户问题\n- 时间相关信息必须基于上述当前时间判断"},{"role":"user","content":"北京今天天气怎么样"}],"stream":false}]]
