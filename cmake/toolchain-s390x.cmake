# Cross build for s390x (big-endian, unsigned char) with Debian's cross
# compiler, run under qemu-user. scripts/test-bigendian sets it up and uses it:
#
#   cmake -S . -B build-be -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake \
#         -DREDORI_S390X_LIBS=<folder the s390x library packages were unpacked into>
#
# REDORI_S390X_LIBS holds libssl-dev, libsqlite3-dev and libgtest-dev of the
# s390x architecture unpacked (usr/include, usr/lib/s390x-linux-gnu). Unpacking
# them there, instead of installing them beside the host's own, spares the host
# the multiarch rule that both architectures carry the same version of a
# library, which the archives do not always offer at once.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_LIBRARY_ARCHITECTURE s390x-linux-gnu)

set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# try_compile projects read the toolchain file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES REDORI_S390X_LIBS)
if(NOT REDORI_S390X_LIBS)
  set(REDORI_S390X_LIBS "$ENV{REDORI_S390X_LIBS}")
endif()
if(NOT REDORI_S390X_LIBS)
  message(FATAL_ERROR "REDORI_S390X_LIBS: the folder the s390x library packages were unpacked into")
endif()
set(ENV{REDORI_S390X_LIBS} "${REDORI_S390X_LIBS}")

set(CMAKE_FIND_ROOT_PATH ${REDORI_S390X_LIBS} /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# OpenSSL keeps its configuration header in the architecture's include folder.
set(CMAKE_C_FLAGS_INIT "-isystem ${REDORI_S390X_LIBS}/usr/include/s390x-linux-gnu")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${REDORI_S390X_LIBS}/usr/include/s390x-linux-gnu")

# Programs of this build run under the emulator: tests through ctest, the data
# compilers through the build's custom commands. The unpacked shared libraries
# are found through the build tree's run path.
set(REDORI_S390X_SYSROOT /usr/s390x-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${REDORI_S390X_SYSROOT})
