# Refuses a platform header in the portable code: the build stops before lorvek_portable compiles,
# naming the file, the line and the header. Platform code has its own rooms (core/posix/,
# platform/linux/, shell/); a portable file reaches what they do only through an interface header.
#
# Run by the build (apps/desktop/CMakeLists.txt) as
#   cmake -DFILES=<file listing the portable sources and headers, one a line> -DSTAMP=<file> -P portable_includes.cmake
# and again whenever one of them changes.
cmake_minimum_required(VERSION 3.25)

# The system's own headers, as opposed to the C and C++ standard libraries: POSIX and Linux, the
# display and sound servers, the toolkit and the libraries only the platform code uses.
set(platform_headers
  "unistd\\.h" "fcntl\\.h" "poll\\.h" "signal\\.h" "dirent\\.h" "pwd\\.h" "grp\\.h" "spawn\\.h"
  "pthread\\.h" "sched\\.h" "semaphore\\.h" "termios\\.h" "dlfcn\\.h" "netdb\\.h" "ifaddrs\\.h" "syslog\\.h"
  "glib[^/]*\\.h" "sys/.*" "linux/.*" "asm/.*" "netinet/.*" "arpa/.*" "X11/.*" "GL/.*" "xcb/.*" "pulse/.*"
  "alsa/.*" "gtk/.*" "gdk/.*" "glib/.*" "gio/.*" "gobject/.*" "webkit2/.*" "libsoup/.*" "libsecret/.*"
  "wayland-.*" "windows\\.h")
list(JOIN platform_headers "|" alternatives)
set(refused "^(${alternatives})$")

# Portable files allowed one named platform header, as "<path below src/>:<header>". Keep it short:
# each entry is a file that still has to move behind an interface.
set(exceptions
)

file(STRINGS "${FILES}" files)
set(found "")
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*[<\"][^>\"\n]+[>\"]" includes "${text}")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE ".*include[ \t]*[<\"]([^>\"\n]+)[>\"]$" "\\1" header "${line}")
    if(NOT header MATCHES "${refused}")
      continue()
    endif()
    string(REGEX REPLACE "^.*/src/" "" short "${file}")
    if("${short}:${header}" IN_LIST exceptions)
      continue()
    endif()
    # The line number: the newlines ahead of the directive.
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX REPLACE "[^\n]" "" newlines "${before}")
    string(LENGTH "${newlines}" number)
    if(line MATCHES "^\n")
      math(EXPR number "${number} + 2")
    else()
      math(EXPR number "${number} + 1")
    endif()
    string(APPEND found "\n  ${file}:${number}: <${header}>")
  endforeach()
endforeach()

if(found)
  message(FATAL_ERROR "Portable code includes a platform header (put the code behind an interface in "
                      "core/posix/ or platform/linux/):${found}")
endif()
file(TOUCH "${STAMP}")
