# Cross-compiling for Windows x86-64 with Debian's mingw-w64 toolchain. The
# posix-thread flavour is named explicitly: the unsuffixed compiler is the
# win32-thread flavour, which has no std::thread in gcc 12.
#
# Also used to build the Windows dependencies themselves (scripts/windows-deps.sh),
# so a change here changes the dependency prefix's hash and rebuilds them.
#
#   -DZORVIK_WIN_PREFIX=<dir>  where the Windows builds of the dependencies are
#                              installed (scripts/windows-deps.sh prints it)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZORVIK_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# try_compile projects read this file again; hand them the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORVIK_WIN_PREFIX)

# Static executables: the .exe then imports only Windows' own DLLs, with the
# C++ runtime, libgcc and winpthreads linked in, so a provider copies one file.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# pkg-config must see only the Windows builds, never the host's .pc files.
if(ZORVIK_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZORVIK_WIN_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# CTest (and gtest_discover_tests) run the Windows executables through Wine.
get_filename_component(_zorvik_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_zorvik_wine_run}")
