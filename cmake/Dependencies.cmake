# Every library comes from a Debian package (tools/packages-build.txt); none is vendored.
find_package(PkgConfig REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
pkg_check_modules(gsf REQUIRED IMPORTED_TARGET libgsf-1)
pkg_check_modules(expat REQUIRED IMPORTED_TARGET expat)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(libzip REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
pkg_check_modules(libpsl REQUIRED IMPORTED_TARGET libpsl)
# The core reads large vault payloads and decrypts workbooks on more than one thread.
find_package(Threads REQUIRED)

# The desktop program (not needed by the fuzz build, which builds the core only).
if(NOT QUILLNEST_FUZZ)
    pkg_check_modules(gtk3 REQUIRED IMPORTED_TARGET gtk+-3.0)
    pkg_check_modules(webkit2gtk REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
    pkg_check_modules(libcurl REQUIRED IMPORTED_TARGET libcurl)
    pkg_check_modules(libarchive REQUIRED IMPORTED_TARGET libarchive)
endif()
