# Cross-build for 64-bit Windows with Debian's MinGW-w64 compilers. The
# posix-thread variants are required: the win32 ones have no std::thread.
# Everything is linked statically so the programs run without MinGW DLLs, and
# Wine runs the built programs for tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMO_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMO_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMO_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMO_MINGW_HOST}-windres)

# Third-party libraries cross-built by scripts/build-windows-deps.
get_filename_component(LUMO_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMO_MINGW_HOST} ${LUMO_WINDOWS_DEPS})
set(CMAKE_PREFIX_PATH ${LUMO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the cross-built libraries, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMO_WINDOWS_DEPS}/lib/pkgconfig:${LUMO_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 APIs (the shell's floor) for the headers.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

# Tests run under Wine with a prefix of their own inside the build folder.
find_program(LUMO_WINE wine)
if(LUMO_WINE AND CMAKE_BINARY_DIR)
  set(LUMO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "Wine prefix for test runs")
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${LUMO_WINE_PREFIX} ${LUMO_WINE})
endif()
