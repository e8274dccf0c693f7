# Cross build for 64-bit ARM Linux with clang-16, against Debian's arm64 packages installed beside the
# build machine's through multiarch (scripts/release-deps): the arm64 glibc, GCC runtime and libcurl
# headers, and the configuration files of the header-only libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The build machine's linker knows only its own architecture; lld links any.
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
# No sysroot: with CMAKE_LIBRARY_ARCHITECTURE set, headers, libraries and package configurations are
# looked up in the aarch64-linux-gnu folders of /usr first, programs (ccache) are the build machine's.
