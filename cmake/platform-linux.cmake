# Linux: the libraries and GoogleTest come from the system's packages.
set(ZELVO_PLATFORM linux)

find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(GTest REQUIRED)
