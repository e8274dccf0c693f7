# VELTRIN_SANITIZERS is a comma list handed to -fsanitize (e.g. "address,undefined" or "thread").
add_library(veltrin_options INTERFACE)
if(VELTRIN_SANITIZERS)
    target_compile_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS} -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=all)
    target_link_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS})
endif()
if(VELTRIN_SANITIZERS MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ reports Asio's atomic_thread_fence use with -Wtsan; it is not a race, and clang has no such warning.
    target_compile_options(veltrin_options INTERFACE -Wno-tsan)
endif()
