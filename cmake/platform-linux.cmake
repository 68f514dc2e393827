# Linux: the libraries and GoogleTest come from the system's packages.
set(ZELVO_PLATFORM linux)

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(GTest REQUIRED)

# The flags Debian builds its own programs with (dpkg-buildflags, with
# hardening=+bindnow): fortified libc calls, stack protector, format checks as
# errors, full RELRO. _FORTIFY_SOURCE works only with optimisation, so a Debug
# build goes without it. PIE is the compiler's default.
if(ZELVO_HARDEN)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
