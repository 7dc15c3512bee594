# Cross-build for 64-bit Windows with mingw-w64 on Debian.
#
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DTUMO_WIN_SDK_DIR=$(scripts/windows-deps.sh)
#
# TUMO_WIN_SDK_DIR (or the environment variable of that name) is the folder with Qt and curl for
# Windows that scripts/windows-deps.sh prints. Test programs run under wine through
# scripts/wine-run.sh, so ctest works in the build folder as it does natively.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix-thread compilers: the win32-thread ones of GCC 12 lack std::thread and std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT TUMO_WIN_SDK_DIR AND DEFINED ENV{TUMO_WIN_SDK_DIR})
    set(TUMO_WIN_SDK_DIR "$ENV{TUMO_WIN_SDK_DIR}")
endif()
if(NOT TUMO_WIN_SDK_DIR OR NOT EXISTS "${TUMO_WIN_SDK_DIR}/lib/cmake/Qt5")
    message(FATAL_ERROR "TUMO_WIN_SDK_DIR must name the Windows SDK folder (scripts/windows-deps.sh prints it)")
endif()
set(TUMO_WIN_SDK_DIR "${TUMO_WIN_SDK_DIR}" CACHE PATH "Qt and curl built for Windows")
# try_compile projects read the toolchain file again and need the folder too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TUMO_WIN_SDK_DIR)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TUMO_WIN_SDK_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
list(APPEND CMAKE_PREFIX_PATH "${TUMO_WIN_SDK_DIR}")

# pkg-config must see the Windows packages only, never the build machine's (libzbar, libsodium ...).
set(ENV{PKG_CONFIG_LIBDIR} "${TUMO_WIN_SDK_DIR}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;--sdk;${TUMO_WIN_SDK_DIR}")
