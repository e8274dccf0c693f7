# VELTRIN_SANITIZERS is a comma list handed to -fsanitize (e.g. "address,undefined" or "thread").
add_library(veltrin_options INTERFACE)
if(VELTRIN_SANITIZERS)
    target_compile_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS} -fno-omit-frame-pointer
                                                     -fno-sanitize-recover=all)
    target_link_options(veltrin_options INTERFACE -fsanitize=${VELTRIN_SANITIZERS})
endif()
if(VELTRIN_SANITIZERS MATCHES "thread")
    # Asio's atomic_thread_fence use is reported by -Wtsan; it is not a race.
    target_compile_options(veltrin_options INTERFACE -Wno-tsan)
endif()
