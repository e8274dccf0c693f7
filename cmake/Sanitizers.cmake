# VELTRIN_SANITIZERS is a comma list handed to -fsanitize (e.g. "address,undefined" or "thread").
add_library(veltrin_options INTERFACE)
# clang-16 keeps a thread_local's address across a co_await that resumes on another thread, and Asio's
# coroutine frame recycling keeps its free-block cache in a thread_local: two workers then share one
# cache and hand out the same block twice. Every translation unit must agree (it changes the inline
# operator new/delete of awaitable frames), so the setting lives here, on every target.
target_compile_definitions(veltrin_options INTERFACE BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING)
if(VELTRIN_SANITIZERS)
    target_compile_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS} -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=all)
    target_link_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS})
endif()
if(VELTRIN_LIBFUZZER)
    # Every library the targets reach carries libFuzzer's coverage hooks; only the fuzz binaries link its
    # driver (fuzz/CMakeLists.txt), so nothing else gains a main() it does not expect.
    target_compile_options(veltrin_options INTERFACE -fsanitize=fuzzer-no-link)
    target_link_options(veltrin_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(VELTRIN_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ reports Asio's atomic_thread_fence use with -Wtsan; it is not a race, and clang has no such warning.
    target_compile_options(veltrin_options INTERFACE -Wno-tsan)
endif()
