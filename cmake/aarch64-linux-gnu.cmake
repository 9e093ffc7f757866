# Cross build of the Python modules for 64-bit Arm Linux (the cp314 aarch64 wheel) with Debian's
# cross toolchain, against the arm64 CPython 3.14 that `scripts/provision.sh --arm64` unpacks.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
# The folder that script printed is TRACER_ARM64 (the environment's, else the checkout's
# .toolchain/arm64). The modules are compiled and linked against the cross C library (Debian 12's
# glibc 2.36, whose older symbol versions the wheel's tag promises), not the interpreter's newer one.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{TRACER_ARM64})
  set(_arm64 "$ENV{TRACER_ARM64}")
else()
  get_filename_component(_arm64 "${CMAKE_CURRENT_LIST_DIR}/../.toolchain/arm64" ABSOLUTE)
endif()
if(NOT EXISTS "${_arm64}/root/usr/bin/python3.14")
  message(FATAL_ERROR "no arm64 CPython 3.14 in ${_arm64} (run scripts/provision.sh --arm64)")
endif()

# What the build runs of its own making (the speed_table tool) goes through the user-mode emulator,
# with the unpacked root as the prefix of the paths it opens.
set(CMAKE_CROSSCOMPILING_EMULATOR "${_arm64}/qemu-aarch64;-L;${_arm64}/root")
# Only the cross compiler's own root for libraries and headers; programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindPython and pybind11 ask the interpreter what it is: the Arm one answers, through the
# emulator (a script that runs it so; the paths it reports are those of the unpacked root).
set(Python_EXECUTABLE "${_arm64}/python3.14" CACHE FILEPATH "the arm64 CPython 3.14, emulated" FORCE)
# Its headers, which the re-rooted search above would not look for outside the cross root.
set(Python_INCLUDE_DIR "${_arm64}/root/usr/include/python3.14" CACHE PATH "its headers" FORCE)
