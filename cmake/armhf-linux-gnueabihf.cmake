# Builds for the appliance's instruction set, 32-bit ARM (hard-float EABI),
# with Debian's cross compiler and its armhf libraries (dpkg
# --add-architecture armhf). long, size_t and time_t are 32 bits there, char
# is unsigned, and a 64-bit value is aligned on 8 bytes. The programs run
# under qemu-arm (scripts/test32.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and their CMake packages from the armhf folders only, never the
# host's; programs (ccache, ninja) from the host.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
